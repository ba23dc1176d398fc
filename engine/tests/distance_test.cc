#include "distance/distance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <ostream>
#include <tuple>
#include <vector>

namespace zudarav {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr size_t kMaxLength = 70;

// --- The reference: every step of the fixed order, one float at a time. ---

float term(Metric metric, float x, float y) {
  if (metric == Metric::L2) {
    const float d = x - y;
    return d * d;
  }
  return x * y;
}

float reference_l2_or_dot(Metric metric, const float* a, const float* b, size_t n) {
  float V[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  size_t i = 0;
  if (n >= 16) {
    float A0[4] = {}, A1[4] = {}, A2[4] = {}, A3[4] = {};
    for (; i + 16 <= n; i += 16) {
      for (size_t l = 0; l < 4; ++l) {
        A0[l] += term(metric, a[i + l], b[i + l]);
        A1[l] += term(metric, a[i + 4 + l], b[i + 4 + l]);
        A2[l] += term(metric, a[i + 8 + l], b[i + 8 + l]);
        A3[l] += term(metric, a[i + 12 + l], b[i + 12 + l]);
      }
    }
    for (size_t l = 0; l < 4; ++l) V[l] = (A0[l] + A1[l]) + (A2[l] + A3[l]);
    i = n / 16 * 16;
  }
  while (i + 4 <= n) {
    for (size_t l = 0; l < 4; ++l) V[l] += term(metric, a[i + l], b[i + l]);
    i += 4;
  }
  float s = (V[0] + V[1]) + (V[2] + V[3]);
  for (; i < n; ++i) s += term(metric, a[i], b[i]);
  return metric == Metric::Dot ? -s : s;
}

struct CosineSums {
  float dot, aa, bb;
};

CosineSums reference_cosine_sums(const float* a, const float* b, size_t n) {
  float D[4] = {}, P[4] = {}, Q[4] = {};
  size_t i = 0;
  if (n >= 8) {
    float D0[4] = {}, P0[4] = {}, Q0[4] = {}, D1[4] = {}, P1[4] = {}, Q1[4] = {};
    for (; i + 8 <= n; i += 8) {
      for (size_t l = 0; l < 4; ++l) {
        D0[l] += a[i + l] * b[i + l];
        P0[l] += a[i + l] * a[i + l];
        Q0[l] += b[i + l] * b[i + l];
        D1[l] += a[i + 4 + l] * b[i + 4 + l];
        P1[l] += a[i + 4 + l] * a[i + 4 + l];
        Q1[l] += b[i + 4 + l] * b[i + 4 + l];
      }
    }
    for (size_t l = 0; l < 4; ++l) {
      D[l] = D0[l] + D1[l];
      P[l] = P0[l] + P1[l];
      Q[l] = Q0[l] + Q1[l];
    }
    i = n / 8 * 8;
  }
  while (i + 4 <= n) {
    for (size_t l = 0; l < 4; ++l) {
      D[l] += a[i + l] * b[i + l];
      P[l] += a[i + l] * a[i + l];
      Q[l] += b[i + l] * b[i + l];
    }
    i += 4;
  }
  float dot = (D[0] + D[1]) + (D[2] + D[3]);
  float aa = (P[0] + P[1]) + (P[2] + P[3]);
  float bb = (Q[0] + Q[1]) + (Q[2] + Q[3]);
  for (; i < n; ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return {dot, aa, bb};
}

float reference_cosine(const float* a, const float* b, size_t n) {
  const auto [dot, aa, bb] = reference_cosine_sums(a, b, n);
  const float denom = std::sqrt(bb) * std::sqrt(aa);
  if (denom > 0.0f && denom < kInf) {
    float c = dot / denom;
    if (c < -1.0f) c = -1.0f;
    if (c > 1.0f) c = 1.0f;
    return 1.0f - c;
  }
  return 1.0f;
}

float reference(Metric metric, const float* a, const float* b, size_t n) {
  return metric == Metric::Cosine ? reference_cosine(a, b, n) : reference_l2_or_dot(metric, a, b, n);
}

// --- Helpers ---

// Bit patterns, so that -0 differs from +0 and NaNs are compared exactly.
uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// Exponents spread over a wide range make every change of summation order
// visible in the rounded result.
std::vector<float> random_vector(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-8, 8);
  std::vector<float> v(n);
  for (float& x : v) x = std::ldexp(mantissa(gen), exponent(gen));
  return v;
}

std::vector<float> scaled(const std::vector<float>& v, float factor) {
  std::vector<float> out(v);
  for (float& x : out) x *= factor;
  return out;
}

// The metric's scan of `count` rows as an index runs it: for cosine with
// every norm taken beforehand by the path's cosine_norm.
std::vector<float> scan(const KernelSet& set, Metric metric, RowSource source,
                        const float* query, const float* rows, size_t count, size_t dim) {
  std::vector<float> out(count);
  switch (metric) {
    case Metric::L2: set.scan.l2(query, rows, count, dim, source, out.data()); break;
    case Metric::Dot: set.scan.dot(query, rows, count, dim, source, out.data()); break;
    case Metric::Cosine: {
      std::vector<float> norms(count);
      for (size_t r = 0; r < count; ++r) norms[r] = set.scan.cosine_norm(rows + r * dim, dim);
      set.scan.cosine(query, set.scan.cosine_norm(query, dim), rows, norms.data(), count, dim,
                      source, out.data());
      break;
    }
  }
  return out;
}

// The metric's block scan of `nq` queries against `count` rows as an index
// runs it (norms taken beforehand for cosine): out[q * count + r].
std::vector<float> block_scan(const KernelSet& set, Metric metric, const float* queries, size_t nq,
                              const float* rows, size_t count, size_t dim) {
  std::vector<float> out(nq * count);
  switch (metric) {
    case Metric::L2: set.scan.l2_block(queries, nq, rows, count, dim, out.data()); break;
    case Metric::Dot: set.scan.dot_block(queries, nq, rows, count, dim, out.data()); break;
    case Metric::Cosine: {
      std::vector<float> query_norms(nq), row_norms(count);
      for (size_t q = 0; q < nq; ++q) query_norms[q] = set.scan.cosine_norm(queries + q * dim, dim);
      for (size_t r = 0; r < count; ++r) row_norms[r] = set.scan.cosine_norm(rows + r * dim, dim);
      set.scan.cosine_block(queries, query_norms.data(), nq, rows, row_norms.data(), count, dim,
                            out.data());
      break;
    }
  }
  return out;
}

constexpr RowSource kSources[] = {RowSource::Cache, RowSource::Memory};

// The distance from a to b through every form of one path: the single kernel,
// b in each slot of the four-at-a-time kernel, b as each of five scanned
// rows (one group of four and one row left over) from either source, and
// every pair of a block scan of five copies of a against five of b (whole
// tiles and leftovers on every path); for cosine also the single and
// four-row kernels with both norms known.
std::vector<float> every_form(const KernelSet& set, Metric metric, const std::vector<float>& a,
                              const std::vector<float>& b) {
  const MetricKernels& k = set.for_metric(metric);
  const size_t n = a.size();
  std::vector<float> results{k.one(a.data(), b.data(), n)};
  const std::vector<float> other = random_vector(n, 99);
  const NormFn norm = set.scan.cosine_norm;
  const float norm_a = norm(a.data(), n), norm_b = norm(b.data(), n);
  const float norm_other = norm(other.data(), n);
  if (metric == Metric::Cosine) {
    results.push_back(set.normed_cosine.one(a.data(), norm_a, b.data(), norm_b, n));
  }
  for (size_t slot = 0; slot < 4; ++slot) {
    const float* rows[4] = {other.data(), other.data(), other.data(), other.data()};
    rows[slot] = b.data();
    float out[4];
    k.four(a.data(), rows, n, out);
    results.push_back(out[slot]);
    if (metric == Metric::Cosine) {
      float norms[4] = {norm_other, norm_other, norm_other, norm_other};
      norms[slot] = norm_b;
      set.normed_cosine.four(a.data(), norm_a, rows, norms, n, out);
      results.push_back(out[slot]);
    }
  }
  constexpr size_t kRows = 5;
  std::vector<float> rows(kRows * n);
  for (size_t r = 0; r < kRows; ++r) std::copy(b.begin(), b.end(), rows.begin() + r * n);
  for (RowSource source : kSources) {
    const std::vector<float> out = scan(set, metric, source, a.data(), rows.data(), kRows, n);
    results.insert(results.end(), out.begin(), out.end());
  }
  std::vector<float> queries(kRows * n);
  for (size_t q = 0; q < kRows; ++q) std::copy(a.begin(), a.end(), queries.begin() + q * n);
  const std::vector<float> block = block_scan(set, metric, queries.data(), kRows, rows.data(), kRows, n);
  results.insert(results.end(), block.begin(), block.end());
  return results;
}

const char* metric_name(Metric metric) {
  switch (metric) {
    case Metric::L2: return "L2";
    case Metric::Cosine: return "Cosine";
    case Metric::Dot: return "Dot";
  }
  return "?";
}

// --- Every path and form against the reference, bit for bit ---

struct PathAndMetric {
  const KernelSet* set;
  Metric metric;

  std::string name() const { return std::string(set->name) + "_" + metric_name(metric); }
  friend void PrintTo(const PathAndMetric& p, std::ostream* os) { *os << p.name(); }
};

std::vector<PathAndMetric> every_path_and_metric() {
  std::vector<PathAndMetric> out;
  for (const KernelSet* set : available_kernel_sets()) {
    for (Metric metric : {Metric::L2, Metric::Cosine, Metric::Dot}) out.push_back({set, metric});
  }
  return out;
}

class KernelPathTest : public ::testing::TestWithParam<PathAndMetric> {
 protected:
  Metric metric() const { return GetParam().metric; }
  const KernelSet& set() const { return *GetParam().set; }
  const MetricKernels& kernels() const { return set().for_metric(metric()); }
  float expected(const std::vector<float>& a, const std::vector<float>& b) const {
    return reference(metric(), a.data(), b.data(), a.size());
  }
};

// Lengths 1..70 cover every mix of block loop, four-lane loop and scalar tail.
TEST_P(KernelPathTest, SingleMatchesReferenceInBothArgumentOrders) {
  for (size_t n = 1; n <= kMaxLength; ++n) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      const auto a = random_vector(n, seed), b = random_vector(n, seed + 1000);
      const uint32_t want = bits(expected(a, b));
      EXPECT_EQ(bits(kernels().one(a.data(), b.data(), n)), want) << "n=" << n << " seed=" << seed;
      EXPECT_EQ(bits(kernels().one(b.data(), a.data(), n)), want) << "n=" << n << " seed=" << seed;
    }
  }
}

TEST_P(KernelPathTest, FourMatchesReference) {
  for (size_t n = 1; n <= kMaxLength; ++n) {
    const auto query = random_vector(n, 7);
    std::vector<std::vector<float>> rows;
    for (uint32_t r = 0; r < 4; ++r) rows.push_back(random_vector(n, 100 + r));
    const float* row_ptrs[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
    float out[4];
    kernels().four(query.data(), row_ptrs, n, out);
    for (size_t r = 0; r < 4; ++r) {
      EXPECT_EQ(bits(out[r]), bits(expected(query, rows[r]))) << "n=" << n << " row=" << r;
    }
    if (metric() != Metric::Cosine) continue;
    // The graph's forms, every norm taken beforehand by the path's cosine_norm.
    const NormFn norm = set().scan.cosine_norm;
    const float query_norm = norm(query.data(), n);
    float row_norms[4];
    for (size_t r = 0; r < 4; ++r) row_norms[r] = norm(rows[r].data(), n);
    set().normed_cosine.four(query.data(), query_norm, row_ptrs, row_norms, n, out);
    for (size_t r = 0; r < 4; ++r) {
      const uint32_t want = bits(expected(query, rows[r]));
      EXPECT_EQ(bits(out[r]), want) << "normed four, n=" << n << " row=" << r;
      EXPECT_EQ(bits(set().normed_cosine.one(query.data(), query_norm, row_ptrs[r], row_norms[r], n)),
                want)
          << "normed one, n=" << n << " row=" << r;
    }
  }
}

// The bounded four-row form, with bounds below, among and above the four
// distances: each result is the distance bit for bit, or, for a distance at
// or above the bound only, a value from the bound up to the distance. Rows
// long enough for several checks of the bound are included.
TEST_P(KernelPathTest, BoundedFourIsExactUnlessAtOrAboveTheBound) {
  for (size_t n : {size_t{1}, size_t{17}, size_t{70}, size_t{129}, size_t{300}, size_t{784}}) {
    const auto query = random_vector(n, 8);
    std::vector<std::vector<float>> rows;
    for (uint32_t r = 0; r < 4; ++r) rows.push_back(random_vector(n, 200 + r));
    const float* row_ptrs[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
    float want[4];
    for (size_t r = 0; r < 4; ++r) want[r] = expected(query, rows[r]);
    std::vector<float> bounds{-kInf, 0.0f, kInf};
    for (float d : want) bounds.insert(bounds.end(), {d, std::nextafter(d, kInf), d * 0.5f});
    for (float bound : bounds) {
      float out[4];
      kernels().four_bounded(query.data(), row_ptrs, n, bound, out);
      for (size_t r = 0; r < 4; ++r) {
        if (bits(out[r]) == bits(want[r])) continue;
        EXPECT_GE(want[r], bound) << "n=" << n << " row=" << r << " bound=" << bound;
        EXPECT_GE(out[r], bound) << "n=" << n << " row=" << r << " bound=" << bound;
        EXPECT_LE(out[r], want[r]) << "n=" << n << " row=" << r << " bound=" << bound;
      }
    }
  }
}

// The vector paths stop long L2 rows once every sum so far reaches the bound.
TEST(DistanceBounded, VectorPathsStopLongL2RowsEarly) {
  constexpr size_t n = 784;
  const auto query = random_vector(n, 9);
  std::vector<std::vector<float>> rows;
  for (uint32_t r = 0; r < 4; ++r) rows.push_back(random_vector(n, 300 + r));
  const float* row_ptrs[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
  for (const KernelSet* set : available_kernel_sets()) {
    if (std::string(set->name) == "scalar") continue;
    float out[4];
    set->l2.four_bounded(query.data(), row_ptrs, n, 0.0f, out);
    for (size_t r = 0; r < 4; ++r) {
      EXPECT_LT(out[r], reference(Metric::L2, query.data(), rows[r].data(), n)) << set->name;
    }
  }
}

// Rows held as bytes give the bits of the same rows held as floats, through
// every graph form, bounded ones included (where a bound stops a row, both
// stop at the same place). The values span 0..255, so a signed or scaled
// widening shows.
TEST_P(KernelPathTest, ByteRowsGiveTheFloatRowsBits) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t n : {size_t{1}, size_t{7}, size_t{16}, size_t{37}, size_t{70}, size_t{300},
                   size_t{784}}) {
    const auto query = scaled(random_vector(n, 11), 128.0f);
    std::vector<uint8_t> bytes[4];
    std::vector<float> floats[4];
    for (size_t r = 0; r < 4; ++r) {
      for (size_t i = 0; i < n; ++i) bytes[r].push_back(static_cast<uint8_t>(byte(rng)));
      floats[r].assign(bytes[r].begin(), bytes[r].end());
    }
    const uint8_t* byte_rows[4] = {bytes[0].data(), bytes[1].data(), bytes[2].data(),
                                   bytes[3].data()};
    const float* float_rows[4] = {floats[0].data(), floats[1].data(), floats[2].data(),
                                  floats[3].data()};
    float want[4], got[4];
    if (metric() == Metric::Cosine) {
      const NormFn norm = set().scan.cosine_norm;
      const float query_norm = norm(query.data(), n);
      float norms[4];
      for (size_t r = 0; r < 4; ++r) norms[r] = norm(float_rows[r], n);
      set().normed_cosine.four(query.data(), query_norm, float_rows, norms, n, want);
      set().byte_rows.cosine.four(query.data(), query_norm, byte_rows, norms, n, got);
      for (size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(bits(got[r]), bits(want[r])) << "four, n=" << n << " row=" << r;
        EXPECT_EQ(bits(set().byte_rows.cosine.one(query.data(), query_norm, byte_rows[r], norms[r],
                                                  n)),
                  bits(want[r]))
            << "one, n=" << n << " row=" << r;
      }
      continue;
    }
    const ByteRowKernels& byte_kernels = set().byte_rows.for_metric(metric());
    for (size_t r = 0; r < 4; ++r) {
      EXPECT_EQ(bits(byte_kernels.one(query.data(), byte_rows[r], n)),
                bits(kernels().one(query.data(), float_rows[r], n)))
          << "one, n=" << n << " row=" << r;
    }
    kernels().four(query.data(), float_rows, n, want);
    std::vector<float> bounds{kInf};
    for (float d : want) bounds.insert(bounds.end(), {d, d * 0.5f});
    for (float bound : bounds) {
      kernels().four_bounded(query.data(), float_rows, n, bound, want);
      byte_kernels.four_bounded(query.data(), byte_rows, n, bound, got);
      for (size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(bits(got[r]), bits(want[r])) << "n=" << n << " row=" << r << " bound=" << bound;
      }
    }
  }
}

// A whole-byte query against byte rows gives the float kernels' bits from
// exact integer sums, and NaN just where a sum passes 2^24 (there the float
// sums may round). Uniform bytes put the sums of the longer rows on both
// sides of 2^24; an all-zero query gives DOT's -0.
TEST_P(KernelPathTest, WholeByteQueriesGiveTheFloatBits) {
  if (metric() == Metric::Cosine) GTEST_SKIP() << "cosine keeps its float query";
  const ByteRowKernels& byte_kernels = set().byte_rows.for_metric(metric());
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t n : {size_t{1}, size_t{15}, size_t{16}, size_t{37}, size_t{300}, size_t{784},
                   size_t{1000}}) {
    std::vector<uint8_t> rows[4];
    for (auto& row : rows) {
      for (size_t i = 0; i < n; ++i) row.push_back(static_cast<uint8_t>(byte(rng)));
    }
    std::vector<uint8_t> random_query(n), zero_query(n, 0);
    for (uint8_t& b : random_query) b = static_cast<uint8_t>(byte(rng));
    for (const auto& query : {random_query, zero_query}) {
      const std::vector<float> float_query(query.begin(), query.end());
      const uint8_t* row_ptrs[4] = {rows[0].data(), rows[1].data(), rows[2].data(),
                                    rows[3].data()};
      float four[4];
      byte_kernels.pair_four(query.data(), row_ptrs, n, four);
      for (size_t r = 0; r < 4; ++r) {
        int64_t sum = 0;
        for (size_t i = 0; i < n; ++i) {
          const int64_t a = query[i], b = rows[r][i];
          sum += metric() == Metric::L2 ? (a - b) * (a - b) : a * b;
        }
        const float one = byte_kernels.pair_one(query.data(), row_ptrs[r], n);
        if (sum > (int64_t{1} << 24)) {
          EXPECT_TRUE(std::isnan(one) && std::isnan(four[r])) << "n=" << n << " sum=" << sum;
          continue;
        }
        const float want = byte_kernels.one(float_query.data(), row_ptrs[r], n);
        EXPECT_EQ(bits(one), bits(want)) << "one, n=" << n << " row=" << r;
        EXPECT_EQ(bits(four[r]), bits(want)) << "four, n=" << n << " row=" << r;
      }
    }
  }
}

// Short rows go through the four-at-a-time loop whatever their source; rows
// of 256 floats and more from memory are walked one at a time.
TEST_P(KernelPathTest, ScanMatchesReference) {
  // Three groups of four and one row left over.
  constexpr size_t kCount = 13;
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= kMaxLength; ++n) lengths.push_back(n);
  for (size_t n : {255, 256, 257, 771}) lengths.push_back(n);
  for (size_t n : lengths) {
    const auto query = random_vector(n, 11);
    const auto rows = random_vector(kCount * n, 12);
    for (RowSource source : kSources) {
      const std::vector<float> out = scan(set(), metric(), source, query.data(), rows.data(), kCount, n);
      for (size_t r = 0; r < kCount; ++r) {
        const std::vector<float> row(rows.begin() + r * n, rows.begin() + (r + 1) * n);
        EXPECT_EQ(bits(out[r]), bits(expected(query, row)))
            << "n=" << n << " row=" << r << " from memory=" << (source == RowSource::Memory);
      }
    }
  }
}

// Every (query, row) pair of a block scan against the reference, over shapes
// that mix whole tiles (up to 4 x 4 on any path) with leftover queries and
// rows, and a larger one that crosses many tiles.
TEST_P(KernelPathTest, BlockScanMatchesReferenceForEveryPair) {
  struct Shape {
    size_t queries, rows;
  };
  constexpr Shape kShapes[] = {{1, 1}, {1, 6}, {2, 2}, {2, 5}, {3, 4}, {4, 4},
                               {4, 9}, {5, 3}, {6, 8}, {9, 13}, {17, 21}};
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= kMaxLength; ++n) lengths.push_back(n);
  for (size_t n : {128, 255, 256, 257, 771}) lengths.push_back(n);
  for (size_t n : lengths) {
    for (const Shape& shape : kShapes) {
      if (n > kMaxLength && shape.queries * shape.rows > 100) continue;  // keeps the run short
      const auto queries = random_vector(shape.queries * n, 13 + static_cast<uint32_t>(n));
      const auto rows = random_vector(shape.rows * n, 14 + static_cast<uint32_t>(n));
      const std::vector<float> out =
          block_scan(set(), metric(), queries.data(), shape.queries, rows.data(), shape.rows, n);
      for (size_t q = 0; q < shape.queries; ++q) {
        const std::vector<float> query(queries.begin() + q * n, queries.begin() + (q + 1) * n);
        for (size_t r = 0; r < shape.rows; ++r) {
          const std::vector<float> row(rows.begin() + r * n, rows.begin() + (r + 1) * n);
          ASSERT_EQ(bits(out[q * shape.rows + r]), bits(expected(query, row)))
              << "n=" << n << " shape=" << shape.queries << "x" << shape.rows << " q=" << q
              << " r=" << r;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, KernelPathTest, ::testing::ValuesIn(every_path_and_metric()),
                         [](const auto& info) { return info.param.name(); });

// --- Properties of each path's kernels ---

class KernelSetTest : public ::testing::TestWithParam<const KernelSet*> {};

// A vector against itself: l2 is +0, dot is the negated squared norm (which
// is the l2 distance to the zero vector, negated, in the same order).
TEST_P(KernelSetTest, VectorAgainstItself) {
  const KernelSet& set = *GetParam();
  for (size_t n = 1; n <= kMaxLength; ++n) {
    const auto x = random_vector(n, 21);
    const std::vector<float> zero(n, 0.0f);
    const float squared_norm = set.l2.one(x.data(), zero.data(), n);
    ASSERT_GT(squared_norm, 0.0f);
    for (float got : every_form(set, Metric::L2, x, x)) EXPECT_EQ(bits(got), bits(0.0f)) << "n=" << n;
    for (float got : every_form(set, Metric::Dot, x, x)) {
      EXPECT_EQ(bits(got), bits(-squared_norm)) << "n=" << n;
    }
  }
}

// The norms the cosine scan takes from its caller are exactly the square
// roots cosine_distance takes itself: of aa for its first argument and of bb
// for its second.
TEST_P(KernelSetTest, CosineNormIsTheReferenceRoot) {
  const KernelSet& set = *GetParam();
  for (size_t n = 1; n <= kMaxLength; ++n) {
    const auto x = random_vector(n, 23), y = random_vector(n, 24);
    const CosineSums sums = reference_cosine_sums(x.data(), y.data(), n);
    EXPECT_EQ(bits(set.scan.cosine_norm(x.data(), n)), bits(std::sqrt(sums.aa))) << "n=" << n;
    EXPECT_EQ(bits(set.scan.cosine_norm(y.data(), n)), bits(std::sqrt(sums.bb))) << "n=" << n;
  }
}

// The ratio is clamped before the subtraction, so cosine stays in [0, 2]
// even for parallel and opposite vectors, where rounding pushes |c| past 1.
TEST_P(KernelSetTest, CosineStaysWithinZeroAndTwo) {
  const KernelSet& set = *GetParam();
  for (size_t n = 1; n <= kMaxLength; ++n) {
    const auto x = random_vector(n, 31);
    for (float factor : {3.0f, 0.7f, -1.0f, -5.0f}) {
      for (float got : every_form(set, Metric::Cosine, x, scaled(x, factor))) {
        EXPECT_GE(got, 0.0f) << "n=" << n << " factor=" << factor;
        EXPECT_LE(got, 2.0f) << "n=" << n << " factor=" << factor;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, KernelSetTest, ::testing::ValuesIn(available_kernel_sets()),
                         [](const auto& info) { return std::string(info.param->name); });

// --- Special values, through every path and form ---

struct SpecialCase {
  const char* name;
  Metric metric;
  std::vector<float> a, b;
  // The result lies in [low, high]; equal bounds demand exactly those bits,
  // NaN bounds demand a NaN.
  float low, high;

  friend void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<float> filled(size_t n, float value) { return std::vector<float>(n, value); }

// Lanes 0 and 1 of every four positive, lanes 2 and 3 negative: with large
// values the partial sums overflow to +inf and -inf, and their sum is NaN.
std::vector<float> signs_by_lane(size_t n, float value) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i % 4 < 2 ? value : -value;
  return v;
}

// 37 = two 16-blocks (four 8-blocks) + one four-lane step + one tail element.
constexpr size_t kSpecialLength = 37;
const float kUlpBelowOne = std::ldexp(1.0f, -24);
const float kUlpBelowTwo = std::ldexp(1.0f, -23);

const std::vector<float> kX = random_vector(kSpecialLength, 41);
const std::vector<float> kZero = filled(kSpecialLength, 0.0f);
const std::vector<float> kHuge = filled(kSpecialLength, 1e20f);

const SpecialCase kSpecialCases[] = {
    {"L2OverflowsToInfinity", Metric::L2, kHuge, kZero, kInf, kInf},
    {"CosineWithOverflowingNormIsOne", Metric::Cosine, kHuge, kZero, 1.0f, 1.0f},
    {"DotOverflowsToMinusInfinity", Metric::Dot, kHuge, kHuge, -kInf, -kInf},
    {"DotOverflowOfBothSignsIsNaN", Metric::Dot, filled(64, 1e19f), signs_by_lane(64, 1e19f), kNaN,
     kNaN},
    {"CosineOfTwoOverflowingNormsIsOne", Metric::Cosine, kHuge, scaled(kHuge, -1.0f), 1.0f, 1.0f},
    {"CosineWithZeroVectorIsOne", Metric::Cosine, kX, kZero, 1.0f, 1.0f},
    {"CosineOfTwoZeroVectorsIsOne", Metric::Cosine, kZero, kZero, 1.0f, 1.0f},
    {"CosineWithDoubleIsNearZero", Metric::Cosine, kX, scaled(kX, 2.0f), 0.0f, 4 * kUlpBelowOne},
    {"CosineWithNegationIsNearTwo", Metric::Cosine, kX, scaled(kX, -1.0f), 2.0f - 4 * kUlpBelowTwo,
     2.0f},
};

class SpecialValueTest : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialValueTest, EveryPathAndForm) {
  const SpecialCase& c = GetParam();
  for (const KernelSet* set : available_kernel_sets()) {
    for (float got : every_form(*set, c.metric, c.a, c.b)) {
      if (std::isnan(c.low)) {
        EXPECT_TRUE(std::isnan(got)) << set->name << ": " << got;
      } else if (c.low == c.high) {
        EXPECT_EQ(bits(got), bits(c.low)) << set->name << ": " << got;
      } else {
        EXPECT_GE(got, c.low) << set->name;
        EXPECT_LE(got, c.high) << set->name;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SpecialValueTest, ::testing::ValuesIn(kSpecialCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The span functions and the chosen path ---

TEST(DistanceSpans, UnequalLengthsUseTheShorterPrefix) {
  const auto five = random_vector(5, 51), nine = random_vector(9, 52);
  const std::span<const float> nine_head(nine.data(), 5);
  using SpanFn = float (*)(std::span<const float>, std::span<const float>);
  const std::tuple<Metric, SpanFn> functions[] = {{Metric::L2, l2_squared},
                                                  {Metric::Cosine, cosine_distance},
                                                  {Metric::Dot, dot_distance}};
  for (const auto& [metric, fn] : functions) {
    const uint32_t want = bits(reference(metric, five.data(), nine.data(), 5));
    EXPECT_EQ(bits(fn(five, nine)), want) << metric_name(metric);
    EXPECT_EQ(bits(fn(nine, five)), want) << metric_name(metric);
    EXPECT_EQ(bits(fn(five, nine_head)), want) << metric_name(metric);
  }
}

TEST(DistanceSpans, ChosenPathIsTheMostCapableAvailable) {
  const auto sets = available_kernel_sets();
  ASSERT_FALSE(sets.empty());
  EXPECT_STREQ(sets.front()->name, "scalar");
  EXPECT_EQ(&kernels(), sets.back());
}

}  // namespace
}  // namespace zudarav
