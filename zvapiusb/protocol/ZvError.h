#pragma once
// The project's one error value: a domain, a code and a user-facing message, optionally with the
// context of the failure (what failed, on which device) and the lower error it wraps.
// Plain data, copyable, safe to pass across threads and callbacks.
//
// ZvResult<T> is what a fallible call returns: a value, or the ZvError that says why there is
// none. It is [[nodiscard]], so a caller that ignores a failure gets a warning.

#include "zvapiusb/protocol/ZvApiExport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace zvapiusb {

struct ZVAPIUSB_EXPORT ZvError {
    ZvError() = default;
    ZvError(std::string domain_, int64_t code_, std::string message_, std::string context_ = {})
        : domain(std::move(domain_)), code(code_), message(std::move(message_)), context(std::move(context_)) {}

    /// The error domain, e.g. "kZorvalinDeviceErrorDomain" or "com.drelmontlabs.service".
    std::string domain;
    /// The code within the domain (negative for the device library's statuses).
    int64_t code = 0;
    /// The user-facing description (the localized description of the error).
    std::string message;
    /// What failed and where ("writing partition 2 of ZV0000000000000042"); for logs, may be empty.
    std::string context;
    /// The lower error this one wraps, if any.
    std::shared_ptr<const ZvError> cause;

    /// Equality of domain, code, message and context (the wrapped cause is not compared).
    friend bool operator==(const ZvError &a, const ZvError &b) {
        return a.domain == b.domain && a.code == b.code && a.message == b.message && a.context == b.context;
    }
    /// "Error Domain=<domain> Code=<code> \"<message>\"", then " (<context>)" and
    /// "; caused by: <cause's description>" when present — for logs.
    std::string description() const;
    /// A copy of this error with `what` as its context, keeping domain, code and message: the
    /// caller's view of a lower failure ("reading the partition table of ZV...").
    ZvError withContext(std::string what) const;
    /// A new error of the given domain, code and message that wraps this one as its cause.
    ZvError wrappedAs(std::string domain, int64_t code, std::string message, std::string what = {}) const;
};

/// A value or the error that prevented it.
template <class T>
class [[nodiscard]] ZvResult {
public:
    ZvResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}        // NOLINT: implicit by design
    ZvResult(ZvError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    /// The value; throws std::logic_error when there is none (a programming error).
    const T &value() const & {
        check();
        return std::get<0>(v_);
    }
    T &value() & {
        check();
        return std::get<0>(v_);
    }
    T &&value() && {
        check();
        return std::get<0>(std::move(v_));
    }
    /// The value, or `fallback` when there is none.
    T value_or(T fallback) const & { return ok() ? std::get<0>(v_) : std::move(fallback); }
    T value_or(T fallback) && { return ok() ? std::get<0>(std::move(v_)) : std::move(fallback); }
    const T &operator*() const & { return value(); }
    const T *operator->() const { return &value(); }
    /// The error; throws std::logic_error on success (a programming error).
    const ZvError &error() const {
        if (ok())
            throw std::logic_error("ZvResult: no error in a successful result");
        return std::get<1>(v_);
    }

private:
    void check() const {
        if (!ok())
            throw std::logic_error("ZvResult: no value in a failed result: " + std::get<1>(v_).description());
    }
    std::variant<T, ZvError> v_;
};

/// The result of a fallible call without a value.
template <>
class [[nodiscard]] ZvResult<void> {
public:
    ZvResult() = default;
    ZvResult(ZvError error) : e_(std::move(error)) {}  // NOLINT: implicit by design
    static ZvResult success() { return {}; }

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const ZvError &error() const {
        if (ok())
            throw std::logic_error("ZvResult: no error in a successful result");
        return *e_;
    }

private:
    std::optional<ZvError> e_;
};

}  // namespace zvapiusb
