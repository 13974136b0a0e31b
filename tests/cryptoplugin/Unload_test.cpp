// A host unloads the plugin on every restart and loads it again. Nothing in the plugin may keep
// its file mapped after the last release (thread-local destructors or unique symbols would).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "TestSystem.h"

namespace nelvo::cryptoplugin::test {
namespace {

using ExecuteExFn = std::int32_t (*)(const char*, std::int32_t, char*, std::int32_t*, std::int32_t);

// Asks whether the plugin's file is mapped in this process without loading it, so the check itself
// cannot keep the library mapped.
bool IsMapped() {
    return IsLibraryLoaded(NELVO_PLUGIN_FILE);
}

// A full two-phase exchange: phase 1 without a buffer yields the reply size, and phase 2 fills a
// string of exactly that size; the length passed counts the terminator.
void VersionExchange(ExecuteExFn executeEx) {
    const std::string command =
        R"({"ID":"","Plugin":"VUDuded","Method":"GetProperty","Params":[{"Version":""}]})";
    std::int32_t size = 0;
    ASSERT_EQ(executeEx(command.c_str(), static_cast<std::int32_t>(command.size() + 1), nullptr,
                        &size, 1),
              0);
    std::string reply(static_cast<std::size_t>(size), '\0');
    ASSERT_EQ(executeEx(command.c_str(), static_cast<std::int32_t>(command.size() + 1),
                        reply.data(), &size, 2),
              0);
    EXPECT_NE(reply.find(NELVO_EXPECTED_VERSION), std::string::npos) << reply;
}

// The crypto engine loads OpenSSL's GOST engine and reads keys; none of that may pin the file.
void EngineExchange(ExecuteExFn executeEx) {
    const std::string command =
        R"({"ID":"","Plugin":"VEDuzoziVavodaDizodizi","Method":"InitCryptoEngineByType","Params":[{"sCryptoEngineType":"8"}]})";
    std::int32_t size = 0;
    ASSERT_EQ(executeEx(command.c_str(), static_cast<std::int32_t>(command.size() + 1), nullptr,
                        &size, 1),
              0);
    std::string reply(static_cast<std::size_t>(size), '\0');
    // Phase 2 is passed a length of 1 and is still expected to succeed, so delivering the prepared
    // reply does not depend on that length.
    ASSERT_EQ(executeEx(command.c_str(), 1, reply.data(), &size, 2), 0);
    EXPECT_NE(reply.find("InitCryptoEngineByType"), std::string::npos) << reply;
}

TEST(CryptoPluginUnload, TheLastReleaseUnmapsTheLibraryAndItLoadsAgain) {
#ifdef _WIN32
    GTEST_SKIP()
        << "OpenSSL, linked into the DLL, pins it: its clean-up runs at the process's exit "
           "and needs the DLL mapped then";
#endif
    // Freeing a library that was already mapped leaves it mapped, because the loader counts
    // references, so the final check could not pass.
    if (IsMapped()) GTEST_SKIP() << "the plugin is already loaded in this process";
    for (int load = 0; load < 2; ++load) {
        std::string error;
        void* handle = LoadLibraryFile(NELVO_PLUGIN_FILE, error);
        ASSERT_NE(handle, nullptr) << error;
        auto executeEx = reinterpret_cast<ExecuteExFn>(LibrarySymbol(handle, "WS_ExecuteEx"));
        auto shutdown = reinterpret_cast<void (*)()>(LibrarySymbol(handle, "WS_Shutdown"));
        ASSERT_NE(executeEx, nullptr);
        ASSERT_NE(shutdown, nullptr);

        VersionExchange(executeEx);
        EngineExchange(executeEx);
        // The extra thread makes the plugin set up per-thread state; the thread ends before
        // shutdown, so anything that state registered has already run by the time the file is
        // freed.
        std::thread([executeEx] { VersionExchange(executeEx); }).join();
        // Shutdown runs before the handle is freed, the same order a host follows when it releases
        // the plugin.
        shutdown();
        FreeLibraryFile(handle);
        // Checked after each of the two loads, so the second pass also proves that the library
        // loads and works again after being unmapped.
        EXPECT_FALSE(IsMapped()) << "load " << load;
    }
}

}  // namespace
}  // namespace nelvo::cryptoplugin::test
