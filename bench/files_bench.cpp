/*
 * Times write_atomic, without a backup, on one target path in a scratch directory, at 1 KiB and 10
 * MiB.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/files.hpp"

namespace {

// A private directory under $TMPDIR for the run, removed afterwards.
struct BenchDir {
  std::filesystem::path path;
  // mkdtemp replaces the X's in the string itself, so path is taken from it afterwards; on failure
  // path stays empty and the destructor removes nothing.
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zt-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~BenchDir() {
    // The error_code overload reports file system errors without throwing, which would end the
    // program from a destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

void WriteAtomic(benchmark::State& state) {
  BenchDir dir;
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  const auto target = dir.path / "settings.json";
  for (auto _ : state) {
    auto status = zelvane::core::write_atomic(target, bytes, /*backup=*/false);
    if (!status) {
      state.SkipWithError(status.error().text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(WriteAtomic)->Arg(1024)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
