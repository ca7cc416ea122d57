// Errors are values: a Result carries either the value or the error text that
// the caller (often the page) will see. Nothing here throws across a module.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kivo {

struct Error {
    std::string message;
};

inline Error makeError(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    // Both constructors are implicit, so a function can return a plain value or makeError(...)
    // directly. The index in data_ alone tells success (0) from failure (1).
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Check ok() first: on a failed Result, std::get throws std::bad_variant_access. The same
    // holds for error() on a successful one.
    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(data_).message; }
    // Moves the error out so that it can be returned as a Result of another type; callers write
    // std::move(result).takeError().
    Error takeError() && { return std::get<1>(std::move(data_)); }

private:
    std::variant<T, Error> data_;
};

// With no value to hold, success is the default state, so "return {};" reports it.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error.message)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    // Empty on success, where the general template would throw.
    const std::string& error() const { return error_; }
    Error takeError() && { return Error{std::move(error_)}; }

private:
    std::string error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace kivo
