/*
 * Builds the engine's error values and their user-facing text. Each LumraError factory sets a kind
 * and fills only the fields that kind's message reads: numbers in a_, b_ and c_, a static string,
 * an owned string or an IoError. display() then switches on the kind to rebuild the text from
 * those fields. IoError supplies the platform half of I/O messages.
 */
#include "error.h"

#include <cerrno>
#include <cstring>

#include "saturating.h"

namespace zudarav {

bool IoError::is_not_found() const { return os_error == ENOENT; }

std::string IoError::to_string() const {
  // An error number of 0 marks an error built from a message, so the message is returned
  // unchanged.
  if (os_error == 0) return message;
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(os_error, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(os_error) + ")";
}

LumraError LumraError::dimension_mismatch(uint64_t expected, uint64_t got) {
  LumraError e(Kind::DimensionMismatch);
  e.a_ = expected;
  e.b_ = got;
  return e;
}

// display() reads a_ as the id count, b_ as the floats given and c_ as the dimension; the argument
// order here differs from the message's order.
LumraError LumraError::batch_length_mismatch(uint64_t ids, uint64_t floats, uint64_t dim) {
  LumraError e(Kind::BatchLengthMismatch);
  e.a_ = ids;
  e.b_ = floats;
  e.c_ = dim;
  return e;
}

LumraError LumraError::batch_rows_mismatch(uint64_t ids, uint64_t rows) {
  LumraError e(Kind::BatchRowsMismatch);
  e.a_ = ids;
  e.b_ = rows;
  return e;
}

LumraError LumraError::zero_dimension() { return LumraError(Kind::ZeroDimension); }

LumraError LumraError::vector_not_found(uint64_t id) {
  LumraError e(Kind::VectorNotFound);
  e.a_ = id;
  return e;
}

LumraError LumraError::duplicate_id(uint64_t id) {
  LumraError e(Kind::DuplicateId);
  e.a_ = id;
  return e;
}

LumraError LumraError::zero_k() { return LumraError(Kind::ZeroK); }

// Only the pointer is stored, so `what` must stay valid for as long as display() may be called on
// this error.
LumraError LumraError::non_finite(const char* what) {
  LumraError e(Kind::NonFinite);
  e.static_text_ = what;
  return e;
}

LumraError LumraError::invalid_parameter(const char* what) {
  LumraError e(Kind::InvalidParameter);
  e.static_text_ = what;
  return e;
}

LumraError LumraError::corrupt(std::string message) {
  LumraError e(Kind::Corrupt);
  e.text_ = std::move(message);
  return e;
}

LumraError LumraError::backend_unavailable(std::string message) {
  LumraError e(Kind::BackendUnavailable);
  e.text_ = std::move(message);
  return e;
}

// The kind follows the error number: ENOENT gives FileNotFound, anything else Io. `op` becomes the
// prefix of the message.
LumraError LumraError::from_io(const char* op, IoError error) {
  LumraError e(error.is_not_found() ? Kind::FileNotFound : Kind::Io);
  e.static_text_ = op;
  e.io_ = std::move(error);
  return e;
}

LumraError LumraError::closed() { return LumraError(Kind::Closed); }

std::string LumraError::display() const {
  using std::to_string;
  switch (kind_) {
    case Kind::DimensionMismatch:
      return "dimension mismatch: expected " + to_string(a_) + ", got " + to_string(b_);
    case Kind::BatchLengthMismatch:
      // For example, 3 ids at dimension 4 with 10 floats read "batch length mismatch: 3 ids need
      // 12 floats at dimension 4, got 10".
      return "batch length mismatch: " + to_string(a_) + " ids need " +
             to_string(saturating_mul(a_, c_)) + " floats at dimension " + to_string(c_) +
             ", got " + to_string(b_);
    case Kind::BatchRowsMismatch:
      return "ids length " + to_string(a_) + " does not match number of vectors " + to_string(b_);
    case Kind::ZeroDimension:
      return "dimension must be > 0";
    case Kind::VectorNotFound:
      return "vector not found: " + to_string(a_);
    case Kind::DuplicateId:
      return "duplicate id: " + to_string(a_);
    case Kind::ZeroK:
      return "k must be > 0";
    case Kind::NonFinite:
      return std::string(static_text_) + " must contain only finite values";
    case Kind::InvalidParameter:
      return std::string("invalid parameter: ") + static_text_;
    case Kind::Corrupt:
      return "corrupt file: " + text_;
    case Kind::BackendUnavailable:
      return "compute backend unavailable: " + text_;
    case Kind::FileNotFound:
    case Kind::Io:
      return std::string(static_text_) + ": " + io_.to_string();
    case Kind::Closed:
      return "index is closed";
  }
  // Reached only when kind_ holds a value outside the enumeration; yields an empty string.
  return {};
}

}  // namespace zudarav
