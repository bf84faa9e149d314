/*
 * Measures SHA-256 throughput over generated bytes through the wrapper's one-shot call, OpenSSL's
 * EVP_Digest and the wrapper's incremental hasher. Each benchmark fills its input before the timed
 * loop, so that cost stays out of the result. Bytes processed are iterations times input size,
 * which lets different sizes be compared by rate.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/digest.hpp"

namespace {

std::vector<std::uint8_t> buffer(std::int64_t size) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  // 131 is odd, so the low byte takes all 256 values before it repeats; i = 2 gives 262, stored as
  // 6.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 131u);
  return out;
}

void Sha256(benchmark::State& state) {
  const auto data = buffer(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(zelvane::core::sha256(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Sha256)->Arg(64)->Arg(64 << 10)->Arg(16 << 20);

// The same digest straight through OpenSSL, for comparison with our wrapper.
void Sha256RawEvp(benchmark::State& state) {
  const auto data = buffer(state.range(0));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Sha256RawEvp)->Arg(64)->Arg(64 << 10)->Arg(16 << 20);

void Sha256Incremental(benchmark::State& state) {
  const auto data = buffer(state.range(0));
  const std::span<const std::uint8_t> all(data);
  for (auto _ : state) {
    // Built inside the loop, so each pass hashes the whole input from a new object; 16 MiB makes
    // 256 updates of 64 KiB.
    zelvane::core::Sha256 h;
    constexpr std::size_t kChunk = 64 << 10;
    for (std::size_t off = 0; off < all.size(); off += kChunk) {
      h.update(all.subspan(off, std::min(kChunk, all.size() - off)));
    }
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Sha256Incremental)->Arg(16 << 20);

}  // namespace
