// Every path that codes rows stores, byte for byte, what coding each row on
// its own with the portable filter's vector coder gives, laid out as
// CodedGroup describes: a table appended to in pieces, a file's rows as
// opening it checks them, and the blocks a batch codes for itself, in order
// or gathered from a slot list.
#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter_cases.h"

#include "batch/row_codes.h"
#include "codes/stored_codes.h"
#include "disk_file/disk_format.h"
#include "search/exact_scan.h"

namespace zudarav {
namespace {

// kRows rows of dim floats.
struct Table {
  std::string name;
  size_t dim;
  std::vector<float> rows;
};

constexpr size_t kRows = 203;  // whole groups, then one left unfinished

std::vector<Table> tables() {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  // Element (r, i) from value(r, i).
  const auto table = [&](std::string name, size_t dim,
                         const std::function<float(size_t, size_t)>& value) {
    std::vector<float> rows(kRows * dim);
    for (size_t r = 0; r < kRows; ++r) {
      for (size_t i = 0; i < dim; ++i) rows[r * dim + i] = value(r, i);
    }
    return Table{name + "_" + std::to_string(dim), dim, std::move(rows)};
  };
  std::vector<Table> out;
  // Dimensions below a block of sixteen, whole blocks, whole blocks with a
  // tail, and fours that the last block leaves unfinished.
  for (size_t dim : {1, 5, 16, 37, 128, 130}) {
    out.push_back(table("gaussian", dim, [&](size_t, size_t) { return normal(rng); }));
    out.push_back(table("offset", dim, [&](size_t, size_t i) {
      return 1000.0f + float(i) + 1e-3f * normal(rng);
    }));
    out.push_back(table("tiny", dim, [&](size_t, size_t) { return 1e-40f * normal(rng); }));
    // Squares that overflow, and centred values whose scale is not finite.
    out.push_back(table("huge", dim, [&](size_t r, size_t i) {
      return (r + i) % 5 == 0 ? 3e38f * (rng() % 2 ? 1.0f : -1.0f) : 1e18f * normal(rng);
    }));
    out.push_back(table("zeros", dim, [&](size_t r, size_t) {
      return r % 3 == 0 ? 0.0f : normal(rng);
    }));
  }
  return out;
}

// What a row's entry of a group holds.
struct Entry {
  std::vector<uint8_t> codes;  // code_fours(dim) * 4 bytes
  uint32_t scale, residual, code_norm, base;  // the terms' bits
  bool operator==(const Entry&) const = default;
};

// `row` coded on its own about `centre` with the portable coder, its codes
// stored for `filter`; a place past the last row (row null) holds a code of
// zero with zero terms.
Entry reference(const CodeFilterKernels& filter, Metric metric, const float* row, float norm,
                size_t dim, const std::vector<float>& centre) {
  Entry entry{std::vector<uint8_t>(code_fours(dim) * 4, static_cast<uint8_t>(filter.row_offset)),
              0, 0, 0, 0};
  if (row == nullptr) return entry;
  const CodeFilterKernels& portable = *available_code_filters().front();
  std::vector<int8_t> code(dim);
  const VectorCode c = portable.code(row, centre.data(), metric != Metric::Cosine, dim,
                                     filter.row_offset - 1, code.data());
  for (size_t i = 0; i < dim; ++i) {
    entry.codes[i] = static_cast<uint8_t>(code[i] + filter.row_offset);
  }
  double centre2 = 0;
  for (float x : centre) centre2 += static_cast<double>(x) * x;
  float base = static_cast<float>(1.0 / norm);
  if (metric == Metric::L2) base = c.norm2;
  if (metric == Metric::Dot) base = std::sqrt(c.plain2) + static_cast<float>(std::sqrt(centre2));
  entry.scale = std::bit_cast<uint32_t>(c.scale);
  entry.residual = std::bit_cast<uint32_t>(c.residual);
  entry.code_norm = std::bit_cast<uint32_t>(c.code_norm);
  entry.base = std::bit_cast<uint32_t>(base);
  return entry;
}

Entry stored(const CodedGroup& group, size_t t, size_t dim) {
  Entry entry{{},
              std::bit_cast<uint32_t>(group.scale[t]),
              std::bit_cast<uint32_t>(group.residual[t]),
              std::bit_cast<uint32_t>(group.code_norm[t]),
              std::bit_cast<uint32_t>(group.base[t])};
  for (size_t j = 0; j < code_fours(dim); ++j) {
    const uint8_t* four = group.codes + j * 4 * kCodeGroupRows + t * 4;
    entry.codes.insert(entry.codes.end(), four, four + 4);
  }
  return entry;
}

using Case = testing::FilterCase;

class RowCodingTest : public ::testing::TestWithParam<Case> {
 protected:
  // Expects entry a of the `groups` groups group(g) to hold the reference
  // coder's code of the row of slots[a] (of slot a without a slot list), and
  // the entries from `count` on to hold no row.
  void expect_reference(const char* path, const Table& table, const std::vector<float>& norms,
                        const std::vector<float>& centre, size_t groups, size_t count,
                        const std::function<CodedGroup(size_t)>& group,
                        const std::vector<size_t>& slots = {}) const {
    const auto [filter, metric] = GetParam();
    for (size_t a = 0; a < groups * kCodeGroupRows; ++a) {
      const size_t slot = a >= count ? 0 : slots.empty() ? a : slots[a];
      const float* row = a < count ? table.rows.data() + slot * table.dim : nullptr;
      ASSERT_EQ(stored(group(a / kCodeGroupRows), a % kCodeGroupRows, table.dim),
                reference(*filter, metric, row, norms[slot], table.dim, centre))
          << path << ", entry " << a;
    }
  }
};

TEST_P(RowCodingTest, EveryPathStoresTheReferenceCodes) {
  const auto [filter, metric] = GetParam();
  for (const Table& table : tables()) {
    SCOPED_TRACE(table.name);
    const size_t dim = table.dim;
    std::vector<float> norms(kRows);
    cosine_norms(table.rows.data(), kRows, dim, norms.data());

    // Pieces that start and end inside groups and inside fours of rows.
    StoredCodes appended(*filter, metric, dim);
    appended.recentre(table.rows.data(), kRows);
    size_t done = 0;
    for (size_t piece : {1, 2, 6, 23, 33, 64, 74}) {
      appended.reserve(piece);
      appended.append(table.rows.data() + done * dim, norms.data() + done, piece);
      done += piece;
    }
    ASSERT_EQ(done, kRows);
    expect_reference("appended", table, norms, appended.coder().centre(), appended.groups(),
                     kRows, [&](size_t g) { return appended.group(g); });

    std::vector<uint64_t> ids(kRows);
    for (size_t i = 0; i < kRows; ++i) ids[i] = i * 5;
    StoredCodes opened(*filter, metric, dim);
    StopPoll poll(nullptr);
    ASSERT_TRUE(disk_format::check_rows({dim, metric, ids, table.rows}, poll, &opened).ok());
    expect_reference("opened", table, norms, opened.coder().centre(), opened.groups(), kRows,
                     [&](size_t g) { return opened.group(g); });

    const ExactRows rows{metric, table.rows.data(), norms.data(), ids.data(), kRows, dim};
    BatchStop stop(nullptr);
    CodedRows block(rows, *filter, kRows);
    ASSERT_TRUE(block.code(rows, 0, kRows, 2, stop).ok());
    expect_reference("a block", table, norms, block.coder().centre(), block.groups(), kRows,
                     [&](size_t g) { return block.group(g); });
    std::vector<size_t> slots;
    for (size_t slot = 1; slot < kRows; slot += 3) slots.push_back(slot);
    ASSERT_TRUE(block.code(rows, 2, slots.size() - 2, 2, stop, slots.data()).ok());
    expect_reference("a gathered block", table, norms, block.coder().centre(), block.groups(),
                     slots.size() - 2, [&](size_t g) { return block.group(g); },
                     std::vector<size_t>(slots.begin() + 2, slots.end()));
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RowCodingTest, ::testing::ValuesIn(testing::filter_cases()),
                         testing::filter_case_name);

}  // namespace
}  // namespace zudarav
