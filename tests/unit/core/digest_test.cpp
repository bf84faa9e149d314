/*
 * Checks the SHA-256 helpers against known digests and the loopback host test against near misses.
 * The hasher is run both in one call and piece by piece, and the two must agree.
 */
#include "core/digest.hpp"
#include "core/loopback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvane::core {
namespace {

TEST(Digest, ShortAndFullDigests) {
  // The short form is the first 16 hex digits of the full digest, as the two "abc" lines show.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c14");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("https://tarsel.example.com").size(), 16u);
}

TEST(Digest, IncrementalMatchesOneShotAcrossChunkings) {
  std::string data;
  // 31 is odd, so the low byte of i * 31 runs through all 256 values before it repeats.
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 31));
  const auto expected = sha256(data);
  // 63, 64 and 65 straddle the 64-byte block of SHA-256, where buffering of partial blocks can go
  // wrong; 100000 feeds the data whole. substr shortens the last piece.
  for (std::size_t chunk : {1u, 63u, 64u, 65u, 4096u, 100000u}) {
    Sha256 h;
    for (std::size_t off = 0; off < data.size(); off += chunk) h.update(std::string_view(data).substr(off, chunk));
    EXPECT_EQ(h.finish(), expected) << chunk;
  }
  Sha256 reused;
  reused.update("x");
  (void)reused.finish();
  reused.update("abc");
  EXPECT_EQ(reused.finish(), sha256("abc"));  // finish starts over
}

TEST(Digest, ToHex) {
  const std::vector<std::uint8_t> bytes{0, 255, 10};
  EXPECT_EQ(to_hex(bytes), "00ff0a");
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>{}), "");
}

TEST(Loopback, ExactTextsOnly) {
  for (const char* h : {"localhost", "127.0.0.1", "::1", "[::1]"}) EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"LOCALHOST", "127.0.0.2", "localhost.", "0.0.0.0", "example.com", "", " localhost",
                        "[::1]:80", "::ffff:127.0.0.1"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

}  // namespace
}  // namespace zelvane::core
