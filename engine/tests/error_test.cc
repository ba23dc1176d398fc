/*
 * Checks that each LumraError constructor renders its exact display text, that from_io sorts I/O
 * failures by their error number alone, and that metric codes decode from and encode to their file
 * values. The expected strings are fixed, except where they include the platform's strerror text.
 */
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "base/error.h"
#include "distance/metric.h"

namespace zudarav {
namespace {

struct DisplayCase {
  LumraError error;
  const char* text;
};

TEST(LumraError, DisplaysEveryKind) {
  const std::string enoent = std::string(std::strerror(ENOENT)) + " (os error 2)";
  // In the 2^40 case, the product of ids and dimension does not fit in 64 bits. The expected text
  // shows the needed float count pinned at the largest 64-bit value rather than wrapped.
  const DisplayCase cases[] = {
      {LumraError::dimension_mismatch(4, 3), "dimension mismatch: expected 4, got 3"},
      {LumraError::batch_rows_mismatch(2, 3), "ids length 2 does not match number of vectors 3"},
      {LumraError::batch_length_mismatch(3, 10, 4),
       "batch length mismatch: 3 ids need 12 floats at dimension 4, got 10"},
      {LumraError::batch_length_mismatch(1ull << 40, 7, 1ull << 40),
       "batch length mismatch: 1099511627776 ids need 18446744073709551615 floats at "
       "dimension 1099511627776, got 7"},
      {LumraError::zero_dimension(), "dimension must be > 0"},
      {LumraError::vector_not_found(18446744073709551615ull),
       "vector not found: 18446744073709551615"},
      {LumraError::duplicate_id(7), "duplicate id: 7"},
      {LumraError::zero_k(), "k must be > 0"},
      {LumraError::non_finite("vector batch"), "vector batch must contain only finite values"},
      {LumraError::invalid_parameter("M must be >= 2"), "invalid parameter: M must be >= 2"},
      {LumraError::corrupt("invalid metric in file"), "corrupt file: invalid metric in file"},
      {LumraError::backend_unavailable("none"), "compute backend unavailable: none"},
      {LumraError::from_io("mmap", IoError::from_message("memory map length overflows isize")),
       "mmap: memory map length overflows isize"},
      {LumraError::closed(), "index is closed"},
  };
  // Each case compares display() to its text as a whole string, so any change of wording or
  // punctuation fails here.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  // strerror text differs between C libraries, so the expected message is built at run time. It is
  // followed by the errno number in parentheses.
  EXPECT_EQ(LumraError::from_io("open", IoError::from_errno(ENOENT)).display(),
            "open: " + enoent);
}

// Only ENOENT maps to FileNotFound; any other errno, and any error built from a message, is
// Kind::Io.
TEST(LumraError, FromIoClassifiesByErrorKindOnly) {
  using Kind = LumraError::Kind;
  EXPECT_EQ(LumraError::from_io("open", IoError::from_errno(ENOENT)).kind(), Kind::FileNotFound);
  EXPECT_EQ(LumraError::from_io("open", IoError::from_errno(EACCES)).kind(), Kind::Io);
  EXPECT_EQ(LumraError::from_io("rename", IoError::from_errno(EISDIR)).kind(), Kind::Io);
  // A message that reads like not-found is still an ordinary I/O error.
  EXPECT_EQ(LumraError::from_io("read", IoError::from_message("No such file or directory")).kind(),
            Kind::Io);
  std::string permission = LumraError::from_io("create", IoError::from_errno(EACCES)).display();
  EXPECT_EQ(permission, "create: " + std::string(std::strerror(EACCES)) + " (os error 13)");
}

TEST(Metric, DecodesFileCodes) {
  EXPECT_EQ(u32_to_metric(0).value(), Metric::L2);
  EXPECT_EQ(u32_to_metric(1).value(), Metric::Cosine);
  EXPECT_EQ(u32_to_metric(2).value(), Metric::Dot);
  // Every code above 2, up to the largest uint32_t, must fail with the corrupt-file error rather
  // than yield a metric.
  for (uint32_t bad : {3u, 4294967295u}) {
    Result<Metric> decoded = u32_to_metric(bad);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().display(), "corrupt file: invalid metric in file");
  }
  // metric_code gives back the file code that u32_to_metric decodes, here 2 for Dot.
  EXPECT_EQ(metric_code(Metric::Dot), 2u);
}

}  // namespace
}  // namespace zudarav
