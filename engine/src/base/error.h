// Error values shared by every engine module.
//
// Every fallible engine operation returns Result<T>: either its value or one
// LumraError whose display() text is exactly what the Python user sees.
// Nothing in the engine aborts or throws on bad input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zudarav {

// An I/O failure as the platform reports it: an operating-system error number,
// or a plain message for failures that have no number.
struct IoError {
  int os_error = 0;     // 0 when the error was created from a message
  std::string message;  // used only when os_error is 0

  static IoError from_errno(int errnum) { return IoError{errnum, {}}; }
  static IoError from_message(std::string text) { return IoError{0, std::move(text)}; }
  bool is_not_found() const;
  // "{description} (os error {n})" for system errors, the message otherwise.
  std::string to_string() const;
};

class LumraError {
 public:
  enum class Kind {
    DimensionMismatch,
    BatchLengthMismatch,
    BatchRowsMismatch,
    ZeroDimension,
    VectorNotFound,
    DuplicateId,
    ZeroK,
    NonFinite,
    InvalidParameter,
    FileNotFound,
    Corrupt,
    BackendUnavailable,
    Io,
    Closed,
  };

  static LumraError dimension_mismatch(uint64_t expected, uint64_t got);
  static LumraError batch_length_mismatch(uint64_t ids, uint64_t floats, uint64_t dim);
  // A batch given as rows: one id per row.
  static LumraError batch_rows_mismatch(uint64_t ids, uint64_t rows);
  static LumraError zero_dimension();
  static LumraError vector_not_found(uint64_t id);
  static LumraError duplicate_id(uint64_t id);
  static LumraError zero_k();
  static LumraError non_finite(const char* what);
  static LumraError invalid_parameter(const char* what);
  static LumraError corrupt(std::string message);
  static LumraError backend_unavailable(std::string message);
  // FileNotFound when the error is the platform's not-found, Io otherwise.
  static LumraError from_io(const char* op, IoError error);
  // from_io of the system's error number errnum.
  static LumraError os_error(const char* op, int errnum) {
    return from_io(op, IoError::from_errno(errnum));
  }
  // A call on an index whose close() has run.
  static LumraError closed();

  Kind kind() const { return kind_; }
  // An I/O error the system reported with this error number.
  bool is_os_error(int errnum) const { return kind_ == Kind::Io && io_.os_error == errnum; }
  std::string display() const;

 private:
  explicit LumraError(Kind kind) : kind_(kind) {}

  Kind kind_;
  uint64_t a_ = 0, b_ = 0, c_ = 0;  // numeric fields, by kind
  const char* static_text_ = "";    // NonFinite, InvalidParameter, operation names
  std::string text_;                // Corrupt, BackendUnavailable
  IoError io_;                      // FileNotFound, Io
};

// A value or a LumraError, in the manner of std::expected.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(LumraError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const LumraError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, LumraError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(LumraError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const LumraError& error() const { return *error_; }

 private:
  std::optional<LumraError> error_;
};

using Status = Result<void>;

}  // namespace zudarav
