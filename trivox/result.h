// Failures of the library face, returned as values: nothing in the face prints
// or throws. A caller checks ok() and reads either the value or the error.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace trivox {

// What kind of failure: callers map these to exit statuses or Python errors.
enum class ErrorCode {
  kInvalidArgument,  // a setting, factor or array the face cannot use
  kInvalidInput,     // a file or buffer whose contents are damaged or unsupported
  kTooLong,          // sizes beyond what the stages can index (2^31 - 1 samples or frames)
  kOutOfMemory,      // an allocation failed, or a run was refused as not fitting
  kIoError,          // opening, reading, writing or renaming a file failed
};

struct Error {
  ErrorCode code = ErrorCode::kInvalidArgument;
  std::string message;  // one line in a user's words, without a trailing newline
};

// Success, or an Error.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT: implicit by design
  bool ok() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

// A value of type T, or an Error.
template <typename T>
class Result {
 public:
  Result(T value) : data_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : data_(std::move(error)) {}  // NOLINT: implicit by design
  bool ok() const { return data_.index() == 0; }
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  const Error& error() const { return std::get<1>(data_); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> data_;
};

}  // namespace trivox
