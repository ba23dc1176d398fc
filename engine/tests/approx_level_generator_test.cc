#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "approx/graph/level_generator.h"

namespace zudarav {
namespace {

// ---------------------------------------------------------------------------
// The block function against published keystreams of the original ChaCha
// (64-bit counter, 64-bit nonce), starting at block counter 0.

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

uint32_t le_word(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Keystream bytes of ChaCha with `rounds` for a 32-byte key and 8-byte nonce.
std::vector<uint8_t> keystream(const std::string& key_hex, const std::string& nonce_hex,
                               int rounds, size_t length) {
  const std::vector<uint8_t> key = from_hex(key_hex), nonce = from_hex(nonce_hex);
  std::array<uint32_t, 16> input{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (int i = 0; i < 8; ++i) input[4 + i] = le_word(key.data() + 4 * i);
  input[14] = le_word(nonce.data());
  input[15] = le_word(nonce.data() + 4);
  std::vector<uint8_t> out;
  for (uint32_t counter = 0; out.size() < length; ++counter) {
    input[12] = counter;
    for (uint32_t word : chacha_block(input, rounds)) {
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(word >> (8 * b)));
    }
  }
  out.resize(length);
  return out;
}

struct PublishedVector {
  const char* source;
  const char* key;
  const char* nonce;
  int rounds;
  const char* stream;
};

const char kZeroKey[] = "0000000000000000000000000000000000000000000000000000000000000000";

// 20-round cases: draft-agl-tls-chacha20poly1305-04 section 7 (the last one
// spans four blocks, one whole refill). 8- and 12-round cases:
// draft-strombergson-chacha-test-vectors-00, all-zero key and IV.
const PublishedVector kPublished[] = {
    {"agl TC1", kZeroKey, "0000000000000000", 20,
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
     "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
    {"agl TC2", "0000000000000000000000000000000000000000000000000000000000000001",
     "0000000000000000", 20,
     "4540f05a9f1fb296d7736e7b208e3c96eb4fe1834688d2604f450952ed432d41"
     "bbe2a0b6ea7566d2a5d1e7e20d42af2c53d792b1c43fea817e9ad275ae546963"},
    {"agl TC3", kZeroKey, "0000000000000001", 20,
     "de9cba7bf3d69ef5e786dc63973f653a0b49e015adbff7134fcb7df137821031"
     "e85a050278a7084527214f73efc7fa5b5277062eb7a0433e445f41e3"},
    {"agl TC4", kZeroKey, "0100000000000000", 20,
     "ef3fdfd6c61578fbf5cf35bd3dd33b8009631634d21e42ac33960bd138e50d32"
     "111e4caf237ee53ca8ad6426194a88545ddc497a0b466e7d6bbdb004"},
    {"agl TC5", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "0001020304050607", 20,
     "f798a189f195e66982105ffb640bb7757f579da31602fc93ec01ac56f85ac3c1"
     "34a4547b733b46413042c9440049176905d3be59ea1c53f15916155c2be8241a"
     "38008b9a26bc35941e2444177c8ade6689de95264986d95889fb60e84629c9bd"
     "9a5acb1cc118be563eb9b3a4a472f82e09a7e778492b562ef7130e88dfe031c7"
     "9db9d4f7c7a899151b9a475032b63fc385245fe054e3dd5a97a5f576fe064025"
     "d3ce042c566ab2c507b138db853e3d6959660996546cc9c4a6eafdc777c040d7"
     "0eaf46f76dad3979e5c5360c3317166a1c894c94a371876a94df7628fe4eaaf2"
     "ccb27d5aaae0ad7ad0f9d4b6ad3b54098746d4524d38407a6deb3ab78fab78c9"},
    {"strombergson 8 rounds", kZeroKey, "0000000000000000", 8,
     "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
     "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"},
    {"strombergson 12 rounds", kZeroKey, "0000000000000000", 12,
     "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
     "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"},
};

TEST(ChaChaBlock, MatchesPublishedKeystreams) {
  for (const PublishedVector& v : kPublished) {
    const std::vector<uint8_t> expected = from_hex(v.stream);
    EXPECT_EQ(keystream(v.key, v.nonce, v.rounds, expected.size()), expected) << v.source;
  }
}

// ---------------------------------------------------------------------------
// StdRng against a model written from the generator's definition alone: the
// 32-bit words of one continuous ChaCha12 keystream (counter 0, 1, 2, ...,
// nonce 0) under a key made of eight PCG32 outputs of the seed. A 64-bit draw
// is the next two words, low word first, wherever they fall relative to a
// refill; a 32-bit draw is the next word.

class ModelStream {
 public:
  explicit ModelStream(uint64_t seed) {
    uint64_t state = seed;
    for (int i = 0; i < 8; ++i) {
      state = state * 6364136223846793005ull + 11634580027462260723ull;
      const uint32_t xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
      const uint32_t rot = static_cast<uint32_t>(state >> 59);
      key_[i] = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
    }
  }

  uint32_t word() {
    if (position_ % 16 == 0) block_ = block(position_ / 16);
    return block_[position_++ % 16];
  }
  uint64_t u64() {
    const uint64_t lo = word();
    return lo | uint64_t{word()} << 32;
  }

 private:
  static uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

  // One 12-round block, written out as its eight quarter-round positions.
  std::array<uint32_t, 16> block(uint64_t counter) const {
    std::array<uint32_t, 16> in{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (int i = 0; i < 8; ++i) in[4 + i] = key_[i];
    in[12] = static_cast<uint32_t>(counter);
    in[13] = static_cast<uint32_t>(counter >> 32);
    std::array<uint32_t, 16> x = in;
    static const int kQuarters[8][4] = {{0, 4, 8, 12}, {1, 5, 9, 13}, {2, 6, 10, 14},
                                        {3, 7, 11, 15}, {0, 5, 10, 15}, {1, 6, 11, 12},
                                        {2, 7, 8, 13},  {3, 4, 9, 14}};
    for (int round = 0; round < 12; round += 2) {
      for (const auto& q : kQuarters) {
        uint32_t &a = x[q[0]], &b = x[q[1]], &c = x[q[2]], &d = x[q[3]];
        a += b; d = rotl(d ^ a, 16);
        c += d; b = rotl(b ^ c, 12);
        a += b; d = rotl(d ^ a, 8);
        c += d; b = rotl(b ^ c, 7);
      }
    }
    for (int i = 0; i < 16; ++i) x[i] += in[i];
    return x;
  }

  std::array<uint32_t, 8> key_{};
  std::array<uint32_t, 16> block_{};
  uint64_t position_ = 0;
};

const uint64_t kSeeds[] = {0, 1, 42, 0xDEADBEEFCAFEF00Dull, ~uint64_t{0}};

// 100 draws cross the first refill (draw 33) and the second (draw 65).
TEST(StdRng, SixtyFourBitDrawsFollowTheModelPastTwoRefills) {
  for (uint64_t seed : kSeeds) {
    StdRng rng(seed);
    ModelStream model(seed);
    for (int draw = 0; draw < 100; ++draw) {
      ASSERT_EQ(rng.next_u64(), model.u64()) << "seed " << seed << " draw " << draw;
    }
  }
}

// After one 32-bit draw every 64-bit draw starts at an odd word, so the 32nd
// of them takes word 63 of one refill and word 0 of the next.
TEST(StdRng, DrawStraddlingARefillTakesWord63ThenWord0) {
  for (uint64_t seed : kSeeds) {
    StdRng rng(seed);
    ModelStream model(seed);
    ASSERT_EQ(rng.next_u32(), model.word());
    for (int draw = 0; draw < 100; ++draw) {
      ASSERT_EQ(rng.next_u64(), model.u64()) << "seed " << seed << " draw " << draw;
    }
    // Mixed widths keep following the one stream.
    for (int draw = 0; draw < 70; ++draw) {
      if (draw % 3 == 0) {
        ASSERT_EQ(rng.next_u32(), model.word());
      } else {
        ASSERT_EQ(rng.next_u64(), model.u64());
      }
    }
  }
}

TEST(StdRng, EqualSeedsGiveEqualStates) {
  StdRng a(7), b(7), c(8);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  a.next_u64();
  EXPECT_FALSE(a == b);
  b.next_u64();
  EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------------------
// get_level

int32_t model_level(uint64_t draw, double mult) {
  double u = std::ldexp(static_cast<double>(draw >> 11), -53);
  if (u < 1e-9) u = 1e-9;
  const double x = std::floor(-std::log(u) * mult);
  return x > 32 ? 32 : static_cast<int32_t>(x);
}

TEST(GetLevel, UsesOneDrawPerLevel) {
  const double mult = 1 / std::log(16.0);
  StdRng rng(42);
  ModelStream model(42);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(get_level(rng, mult), model_level(model.u64(), mult));
}

TEST(GetLevel, StaysWithinZeroToThirtyTwo) {
  StdRng rng(3);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(get_level(rng, 1e12), 32);
    ASSERT_EQ(get_level(rng, 0.0), 0);
    const int32_t level = get_level(rng, 1 / std::log(2.0));
    ASSERT_GE(level, 0);
    ASSERT_LE(level, 32);
  }
}

// With M = 16 about one node in 16 reaches layer 1 and one in 256 layer 2.
TEST(GetLevel, LayerSharesFollowTheMultiplier) {
  StdRng rng(11);
  const double mult = 1 / std::log(16.0);
  const int n = 200000;
  int above0 = 0, above1 = 0;
  for (int i = 0; i < n; ++i) {
    const int32_t level = get_level(rng, mult);
    above0 += level >= 1;
    above1 += level >= 2;
  }
  EXPECT_NEAR(above0 / double(n), 1 / 16.0, 0.003);
  EXPECT_NEAR(above1 / double(n), 1 / 256.0, 0.0006);
}

}  // namespace
}  // namespace zudarav
