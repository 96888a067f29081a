// The outcome of one of the SDK's own fallible calls.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace veltrane {

// Why a call was refused; `ok` when it was not.
enum class ResultCode {
    ok,
    invalidArgument,  // the call's input is not what it takes: nothing changed
    unavailable,      // what the call needs is missing here (no display, no file)
    failed,           // the call tried and could not finish
};

// What a call refused with: its code, and a message a user can act on.
struct Refusal {
    ResultCode code = ResultCode::failed;
    std::string message;
};

// Done, or refused with a Refusal. It tests true when done, so `if (!call(...))` reads "refused".
// Result<T> carries the call's value when done, reached as an optional's is (`*`, `->`).
//
// Threads: a value like any other; no state is shared.
// Ownership: it owns its value and its message.
// Errors: a Result does not throw; reading the value of a refused one is undefined, as an empty
// optional's is.
// Kept names: none; every name here is the SDK's own.
// Example:
//   const auto price = veltrane::Money::parse("15.00 USD");
//   if (!price) std::cerr << price.message() << "\n";   // why it is not an amount
//   order.amount = price->amountField();
template <class Value = void>
class Result {
public:
    // Implicit, so that a call returns its value or its Refusal as they are.
    Result(Value value) : value_(std::move(value)) {}
    Result(Refusal refusal) : refusal_(std::move(refusal)) {}

    explicit operator bool() const noexcept { return value_.has_value(); }
    // An optional's name, so that code written for the optional a Result replaces compiles as it was.
    // NOLINTNEXTLINE(readability-identifier-naming)
    [[nodiscard]] bool has_value() const noexcept { return value_.has_value(); }
    [[nodiscard]] ResultCode code() const noexcept { return value_ ? ResultCode::ok : refusal_.code; }
    [[nodiscard]] const std::string& message() const noexcept { return refusal_.message; }

    const Value& operator*() const& { return *value_; }
    Value& operator*() & { return *value_; }
    Value&& operator*() && { return *std::move(value_); }
    const Value* operator->() const { return &*value_; }
    Value* operator->() { return &*value_; }

    // The value, or none: for code that keeps it as an optional.
    [[nodiscard]] const std::optional<Value>& optional() const noexcept { return value_; }

    friend bool operator==(const Result& a, const Result& b) {
        return a.value_ == b.value_ && a.code() == b.code();
    }
    friend bool operator==(const Result& a, const std::optional<Value>& b) { return a.value_ == b; }
    friend bool operator==(const Result& a, const Value& b) { return a.value_ == b; }

private:
    std::optional<Value> value_;
    Refusal refusal_;
};

// Done or refused, with no value.
template <>
class Result<void> {
public:
    Result() = default;  // done
    Result(Refusal refusal) : refusal_(std::move(refusal)) {}

    explicit operator bool() const noexcept { return refusal_.code == ResultCode::ok; }
    [[nodiscard]] ResultCode code() const noexcept { return refusal_.code; }
    [[nodiscard]] const std::string& message() const noexcept { return refusal_.message; }

private:
    Refusal refusal_{ResultCode::ok, {}};
};

}  // namespace veltrane
