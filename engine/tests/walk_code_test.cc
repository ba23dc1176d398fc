// The codes a graph search walks on: every instruction-set path sums the
// same integers, so every CPU walks alike; and an estimate stays near the
// exact distance, so the walk finds what a float walk finds.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "codes/walk_code.h"
#include "gaussian.h"

namespace zudarav {
namespace {

// Row bytes and query codes at random, or at the extremes of their ranges,
// where a path that saturates or overflows would show.
struct Codes {
  std::vector<uint8_t> row;
  std::vector<int8_t> query;  // padded as WalkCoder pads: to 64, twice under 4 bits
};

Codes codes(std::mt19937& rng, size_t n, bool extreme) {
  const size_t padded = (n + 63) / 64 * 64;
  Codes c{std::vector<uint8_t>(n), std::vector<int8_t>(2 * padded, 0)};
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t i = 0; i < n; ++i) {
    c.row[i] = extreme ? 255 : static_cast<uint8_t>(byte(rng));
    c.query[i] = static_cast<int8_t>(extreme ? -128 : byte(rng) - 128);
    c.query[padded + i] = static_cast<int8_t>(extreme ? -128 : byte(rng) - 128);
  }
  return c;
}

TEST(WalkCode, EveryPathSumsAsThePortableOne) {
  std::mt19937 rng(5);
  const WalkKernels& reference = walk_code_detail::portable_walk_kernels();
  for (const WalkKernels* kernels : available_walk_kernels()) {
    for (size_t n : {1, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 392, 784, 1000, 65536}) {
      for (bool extreme : {false, true}) {
        SCOPED_TRACE(std::string(kernels->name) + " n=" + std::to_string(n) +
                     (extreme ? " extreme" : ""));
        const Codes c = codes(rng, n, extreme);
        const size_t padded = c.query.size() / 2;
        EXPECT_EQ(kernels->dot8(c.query.data(), c.row.data(), n),
                  reference.dot8(c.query.data(), c.row.data(), n));
        EXPECT_EQ(kernels->dot4(c.query.data(), c.query.data() + padded, c.row.data(), n),
                  reference.dot4(c.query.data(), c.query.data() + padded, c.row.data(), n));
        // Four rows at once, each a different row (the first one reversed).
        std::vector<uint8_t> reversed(c.row.rbegin(), c.row.rend());
        const Codes other = codes(rng, n, false);
        const uint8_t* const rows[4] = {c.row.data(), reversed.data(), other.row.data(),
                                        c.row.data()};
        int32_t four[4];
        kernels->dot8_four(c.query.data(), rows, n, four);
        for (size_t r = 0; r < 4; ++r) {
          EXPECT_EQ(four[r], reference.dot8(c.query.data(), rows[r], n)) << "dot8 row " << r;
        }
        kernels->dot4_four(c.query.data(), c.query.data() + padded, rows, n, four);
        for (size_t r = 0; r < 4; ++r) {
          EXPECT_EQ(four[r], reference.dot4(c.query.data(), c.query.data() + padded, rows[r], n))
              << "dot4 row " << r;
        }
      }
    }
  }
  // The sum at the bound, computed apart from every kernel.
  const Codes c = codes(rng, kMaxWalkDim, true);
  EXPECT_EQ(reference.dot8(c.query.data(), c.row.data(), kMaxWalkDim),
            -128 * 255 * static_cast<int64_t>(kMaxWalkDim));
}

double exact(Metric metric, const float* a, const float* b, size_t dim) {
  double dot = 0, aa = 0, bb = 0, l2 = 0;
  for (size_t i = 0; i < dim; ++i) {
    dot += double{a[i]} * b[i];
    aa += double{a[i]} * a[i];
    bb += double{b[i]} * b[i];
    l2 += (double{a[i]} - b[i]) * (double{a[i]} - b[i]);
  }
  switch (metric) {
    case Metric::L2: return l2;
    case Metric::Dot: return -dot;
    case Metric::Cosine: break;
  }
  return 1 - dot / std::sqrt(aa * bb);
}

// How far an estimate may stray, relative to the scale of the pair's
// distances (|a| |b|, or |a|^2 + |b|^2 under L2).
struct Tolerance {
  Quantize quantize;
  double relative;
};

TEST(WalkCode, EstimatesStayNearTheExactDistance) {
  constexpr size_t kDim = 96;
  std::mt19937 rng(9);
  std::vector<float> rows = testing::gaussian(rng, 40 * kDim);
  for (size_t i = 0; i < 10 * kDim; ++i) rows[i] += 4.0f;  // an offset shared by some rows
  for (Metric metric : {Metric::L2, Metric::Dot, Metric::Cosine}) {
    for (Tolerance t : {Tolerance{Quantize::Int8, 0.01}, Tolerance{Quantize::Int4, 0.12}}) {
      const WalkCoder coder(metric, kDim, t.quantize);
      std::vector<uint8_t> row(coder.row_bytes());
      WalkQuery query;
      for (size_t a = 0; a < 40; a += 3) {
        const float* q = rows.data() + a * kDim;
        coder.code_query(q, query);
        for (size_t b = 0; b < 40; ++b) {
          const float* r = rows.data() + b * kDim;
          coder.code_row(r, row.data());
          const double aa = -exact(Metric::Dot, q, q, kDim), bb = -exact(Metric::Dot, r, r, kDim);
          const double scale = metric == Metric::L2    ? aa + bb
                               : metric == Metric::Dot ? std::sqrt(aa * bb)
                                                       : 1.0;
          EXPECT_NEAR(coder.distance(query, row.data()), exact(metric, q, r, kDim),
                      t.relative * scale)
              << "metric " << static_cast<int>(metric) << " rows " << a << ", " << b;
        }
      }
    }
  }
}

TEST(WalkCode, RowsOfOneValueAndExtremeValuesEstimateSoundly) {
  const WalkCoder coder(Metric::L2, 5, Quantize::Int8);
  std::vector<uint8_t> row(coder.row_bytes());
  WalkQuery query;
  const float same[5] = {3, 3, 3, 3, 3};
  coder.code_row(same, row.data());
  coder.code_query(same, query);
  EXPECT_NEAR(coder.distance(query, row.data()), 0.0f, 1e-4f);
  // A range past the float limits still codes; its estimate is finite or
  // +inf, never NaN, so the walk can order it.
  const float wide[5] = {-3e38f, 3e38f, 0, 1, -1};
  coder.code_row(wide, row.data());
  coder.code_query(wide, query);
  EXPECT_FALSE(std::isnan(coder.distance(query, row.data())));
}

}  // namespace
}  // namespace zudarav
