/*
 * Produces the random levels of new graph nodes from a ChaCha generator with 12 rounds. StdRng
 * keys the ChaCha input from the seed, refill turns four consecutive blocks into a 64-word buffer,
 * and next_u64 and next_u32 read words from that buffer in order. get_level turns one 64-bit draw
 * into a level. The output depends only on the seed and the order of draws, because the block
 * counter is the only input word that changes.
 */
#include "level_generator.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace zudarav {

namespace {

constexpr int kRounds = 12;

inline void quarter_round(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16>& input, int rounds) {
  std::array<uint32_t, 16> x = input;
  // Each pass runs a column round and then a diagonal round, so 12 rounds take six passes.
  for (int i = 0; i < rounds; i += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

StdRng::StdRng(uint64_t seed) {
  // "expand 32-byte k" as little-endian words.
  input_ = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  uint64_t state = seed;
  for (int i = 0; i < 8; ++i) {
    state = state * 6364136223846793005ull + 11634580027462260723ull;
    const auto x = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    // The top five bits of the stepped state choose the rotation, from 0 to 31.
    input_[4 + i] = std::rotr(x, static_cast<int>(state >> 59));
  }
  // Counter (words 12, 13) and nonce (words 14, 15) start at zero.
}

void StdRng::refill() {
  for (int block = 0; block < 4; ++block) {
    const std::array<uint32_t, 16> out = chacha_block(input_, kRounds);
    std::copy(out.begin(), out.end(), buffer_.begin() + 16 * block);
    // Words 12 and 13 form one 64-bit counter: when the low word wraps to zero, the high word
    // takes the carry.
    if (++input_[12] == 0) ++input_[13];
  }
}

uint64_t StdRng::next_u64() {
  uint32_t lo, hi;
  // At index 63 only one word is left. The draw takes that word as its low half and the first word
  // after a refill as its high half, which leaves index at 1.
  if (index_ < 63) {
    lo = buffer_[index_];
    hi = buffer_[index_ + 1];
    index_ += 2;
  } else if (index_ == 63) {
    lo = buffer_[63];
    refill();
    hi = buffer_[0];
    index_ = 1;
  } else {
    refill();
    lo = buffer_[0];
    hi = buffer_[1];
    index_ = 2;
  }
  return uint64_t{lo} | (uint64_t{hi} << 32);
}

uint32_t StdRng::next_u32() {
  if (index_ >= 64) {
    refill();
    index_ = 0;
  }
  return buffer_[index_++];
}

int32_t get_level(StdRng& rng, double mult) {
  // The top 53 bits times 2^-53 give a double in [0, 1) with no rounding. The 1e-9 floor keeps the
  // log finite, so x is at most about 20.72 * mult.
  double u = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
  u = std::max(u, 1e-9);
  // With mult 0.3607, u = 0.01 gives x = 4.605 * 0.3607, about 1.66, which truncates to level 1. A
  // mult of zero or below gives x <= 0, and a NaN x fails x > 0, so both return level 0.
  const double x = -std::log(u) * mult;
  // Truncation toward zero, saturating, then the 0..32 clamp.
  if (!(x > 0)) return 0;
  if (x >= kMaxLevel) return kMaxLevel;
  return static_cast<int32_t>(x);
}

}  // namespace zudarav
