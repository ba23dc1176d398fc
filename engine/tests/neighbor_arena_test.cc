// The neighbour arena against a plain list of lists: every list reads back
// as written through widening, keeping apart and bringing back, and one long
// list under a widening limit leaves every other block as narrow as it was.
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "approx/graph/neighbor_arena.h"

namespace zudarav {
namespace {

using Lists = std::vector<std::vector<uint32_t>>;

// The width of every block: the distance between two neighbouring blocks.
uint64_t stride(const NeighborArena& arena) { return arena.block(1) - arena.block(0) - 1; }

// Whether list i sits in its block rather than apart from it.
bool in_block(const NeighborArena& arena, uint64_t i) {
  return arena.list(i).data() == arena.block(i) + 1;
}

void expect_lists(const NeighborArena& arena, const Lists& want) {
  ASSERT_EQ(arena.blocks(), want.size());
  for (uint64_t i = 0; i < want.size(); ++i) {
    const std::span<const uint32_t> got = arena.list(i);
    ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.end()), want[i]) << "list " << i;
  }
}

struct ArenaCase {
  const char* name;
  uint64_t cap;
  // A widening limit set before the first list and lifted halfway through,
  // or none.
  uint64_t limit;
};

class ArenaModel : public ::testing::TestWithParam<ArenaCase> {};

// Random assignments, appends and resizes of random lengths up to the cap,
// with blocks added along the way, read back after every step.
TEST_P(ArenaModel, ListsReadBackAsWritten) {
  const ArenaCase& c = GetParam();
  NeighborArena arena(c.cap);
  Lists want;
  if (c.limit > 0) arena.limit_widening(c.limit);
  std::mt19937 rng(5);
  auto length = [&] {
    // Mostly short lists, now and then one up to the cap.
    const uint64_t top = rng() % 8 == 0 ? c.cap : std::min<uint64_t>(c.cap, 40);
    return std::uniform_int_distribution<uint64_t>(0, top)(rng);
  };
  constexpr int kSteps = 3000;
  for (int step = 0; step < kSteps; ++step) {
    if (step == kSteps / 2) arena.lift_widening_limit();
    if (want.empty() || rng() % 16 == 0) {
      const uint64_t n = 1 + rng() % 3;
      arena.add_blocks(n);
      want.resize(want.size() + n);
    }
    const uint64_t i = rng() % want.size();
    switch (rng() % 3) {
      case 0: {
        std::vector<uint32_t> slots(length());
        for (uint32_t& s : slots) s = static_cast<uint32_t>(rng());
        arena.assign(i, slots);
        want[i] = slots;
        break;
      }
      case 1:
        if (want[i].size() < c.cap) {
          const auto slot = static_cast<uint32_t>(rng());
          arena.append(i, slot);
          want[i].push_back(slot);
        }
        break;
      default: {
        const uint64_t n = length();
        std::span<uint32_t> entries = arena.resize_list(i, n);
        ASSERT_EQ(entries.size(), n);
        want[i].resize(n);
        for (uint64_t k = 0; k < n; ++k) entries[k] = want[i][k] = static_cast<uint32_t>(rng());
        break;
      }
    }
    expect_lists(arena, want);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arenas, ArenaModel,
    ::testing::Values(ArenaCase{"cap_within_the_initial_stride", 40, 0},
                      ArenaCase{"widens_on_demand", 700, 0},
                      ArenaCase{"kept_apart_then_widened", 700, 1},
                      ArenaCase{"limited_to_a_middle_stride", 1500, 400}),
    [](const auto& info) { return std::string(info.param.name); });

// Under a limit, a list longer than the stride is kept apart and the other
// blocks keep their width; once the limit is lifted, the first list that
// outgrows its block widens them all and brings back what now fits.
TEST(NeighborArena, KeepsALongListApartUnderALimit) {
  NeighborArena arena(2000);
  arena.limit_widening(0);
  arena.add_blocks(100);
  std::vector<uint32_t> long_list(900), longest(1500);
  for (uint32_t i = 0; i < long_list.size(); ++i) long_list[i] = i;
  for (uint32_t i = 0; i < longest.size(); ++i) longest[i] = 2 * i;
  arena.assign(3, long_list);
  arena.assign(7, longest);
  arena.append(3, 9999);
  long_list.push_back(9999);
  // A full block's list moves apart whole when it grows by one.
  std::vector<uint32_t> full(NeighborArena::kInitialStride, 4);
  full[0] = 1;
  arena.assign(20, full);
  EXPECT_TRUE(in_block(arena, 20));
  arena.append(20, 77);
  full.push_back(77);
  EXPECT_EQ(stride(arena), NeighborArena::kInitialStride);
  EXPECT_FALSE(in_block(arena, 3));
  EXPECT_FALSE(in_block(arena, 7));
  EXPECT_FALSE(in_block(arena, 20));

  arena.lift_widening_limit();
  std::vector<uint32_t> wide(1000, 5);
  arena.assign(50, wide);
  // The stride widens to the new list's length: the list of 901 fits again.
  EXPECT_EQ(stride(arena), 1000u);
  EXPECT_TRUE(in_block(arena, 3));
  EXPECT_TRUE(in_block(arena, 50));
  EXPECT_FALSE(in_block(arena, 7));
  EXPECT_TRUE(in_block(arena, 20));
  Lists want(100);
  want[3] = long_list;
  want[7] = longest;
  want[20] = full;
  want[50] = wide;
  expect_lists(arena, want);

  // A list kept apart that shrinks comes back into its block.
  arena.assign(7, std::span<const uint32_t>(longest).first(10));
  want[7].resize(10);
  EXPECT_TRUE(in_block(arena, 7));
  expect_lists(arena, want);
}

}  // namespace
}  // namespace zudarav
