// The seeded level generator: ChaCha with 12 rounds behind a 64-word buffer.
//
// The generator's state is never stored: it is always the state seeded from
// the index seed and advanced by one get_level per slot ever created, so a
// loaded index replays its draws and continues the same sequence.
#pragma once

#include <array>
#include <cstdint>

namespace zudarav {

// One ChaCha block (original layout: constants, 8 key words, 64-bit counter
// in words 12-13, 64-bit nonce in words 14-15) with the given number of
// rounds, output = permuted state + input state.
std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16>& input, int rounds);

class StdRng {
 public:
  // Eight key words from PCG32 steps over the seed; counter and nonce 0.
  explicit StdRng(uint64_t seed);

  uint64_t next_u64();
  // Single words make the read position odd, which a 64-bit draw then has to
  // straddle across a refill.
  uint32_t next_u32();

  bool operator==(const StdRng&) const = default;

 private:
  // Four consecutive blocks into the buffer; the counter advances by four.
  void refill();

  std::array<uint32_t, 16> input_;
  std::array<uint32_t, 64> buffer_{};
  uint32_t index_ = 64;  // next unread word; 64 means used up
};

// The highest level a node may have: where get_level clamps, and the bound
// every loaded file is checked against.
inline constexpr int32_t kMaxLevel = 32;

// The top layer of a new node: floor(-ln(max(u, 1e-9)) * mult) clamped to
// 0..32, u uniform in [0, 1) from the top 53 bits of one 64-bit draw.
int32_t get_level(StdRng& rng, double mult);

}  // namespace zudarav
