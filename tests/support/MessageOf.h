// The text of an exception a call is expected to raise.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace nelvo::test {

// The message of the exception of class E that f raises; a test failure when it raises none.
template <class E, class F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "nothing raised";
    return {};
}

}  // namespace nelvo::test
