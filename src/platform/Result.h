// A value, or the reason there is none: what a function gives back when failing is an expected
// outcome (a file that cannot be read, a program that cannot start) rather than a fault. It lives
// in the lowest layer so that every layer can return it. The reason is a text by default, the
// form the callers log; a function whose callers tell failures apart names its own error type.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace nelvo {

// The failure a function returns; `return TFailure{"why"};` converts to any TResult.
template <class E = std::string>
struct TFailure {
    E error;
};
template <class E>
TFailure(E) -> TFailure<E>;
TFailure(const char*)->TFailure<std::string>;

template <class T, class E = std::string>
class [[nodiscard]] TResult {
public:
    TResult(T value) : State_(std::in_place_index<0>, std::move(value)) {}
    template <class F>
    TResult(TFailure<F> failure) : State_(std::in_place_index<1>, std::move(failure.error)) {}

    bool Ok() const { return State_.index() == 0; }
    explicit operator bool() const { return Ok(); }

    T& operator*() & { return std::get<0>(State_); }
    const T& operator*() const& { return std::get<0>(State_); }
    T&& operator*() && { return std::get<0>(std::move(State_)); }
    T* operator->() { return &std::get<0>(State_); }
    const T* operator->() const { return &std::get<0>(State_); }

    // The reason; only when there is no value.
    const E& Error() const { return std::get<1>(State_); }

private:
    std::variant<T, E> State_;
};

// Success with nothing to give back, or the reason.
template <class E>
class [[nodiscard]] TResult<void, E> {
public:
    TResult() = default;
    template <class F>
    TResult(TFailure<F> failure) : Error_(std::move(failure.error)) {}

    bool Ok() const { return !Error_.has_value(); }
    explicit operator bool() const { return Ok(); }
    const E& Error() const { return *Error_; }

private:
    std::optional<E> Error_;
};

using TStatus = TResult<void>;

}  // namespace nelvo
