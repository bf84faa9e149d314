#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/log.hpp"

namespace {

using namespace std::chrono;

const zelvane::core::SysTime kAt = zelvane::core::SysTime(sys_days(2026y / March / 4)) + hours(9) + microseconds(7);

// Typical records: plain ASCII, Turkish text with a path, and a server name
// that carries controls.
const std::string kMessages[] = {
    "tur: +3 yüklendi, +0 indirildi, 0 taşındı, 0 yerel / 0 uzak silme, 0 çakışma",
    "eşitlenemeyen yol: Belgeler/Sözleşmeler/2026/İmzalı sözleşme (güncel).pdf",
    "eşitlenemeyen yol: d/a\n2026-12-15T00:00:00Z ERROR zelvane::sync: FORGED\x1b[2J\xC2\x9B.",
};

void LogFormatLine(benchmark::State& state) {
  const std::string& message = kMessages[state.range(0)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(zelvane::log::format_line(kAt, zelvane::log::Level::Info, "zelvane::sync", message));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
}
BENCHMARK(LogFormatLine)->DenseRange(0, 2);

// The same line formatted with no escaping at all, the floor of the above.
void LogFormatLineUnescaped(benchmark::State& state) {
  const std::string& message = kMessages[state.range(0)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(fmt::format("{} {:<5} {}: {}", zelvane::log::log_timestamp(kAt), "INFO",
                                         "zelvane::sync", message));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
}
BENCHMARK(LogFormatLineUnescaped)->DenseRange(0, 2);

// A sink that only takes the record, so that the facade's own cost shows:
// formatting the message from its arguments and handing it over.
class DiscardSink final : public zelvane::log::Sink {
 public:
  bool log_enabled(zelvane::log::Level, std::string_view) const override { return true; }
  void log_record(zelvane::log::Level, std::string_view, std::string_view message) override {
    benchmark::DoNotOptimize(message.data());
  }
};

void LogFacadeInfo(benchmark::State& state) {
  zelvane::log::reset_for_tests();
  zelvane::log::set_logger(std::make_unique<DiscardSink>());
  zelvane::log::set_max_level(zelvane::log::Level::Info);
  const std::string& path = kMessages[state.range(0)];
  for (auto _ : state) zelvane::log::info(zelvane::log::target::sync, "eşitlenemeyen yol: {}", path);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(path.size()));
  zelvane::log::reset_for_tests();
}
BENCHMARK(LogFacadeInfo)->DenseRange(0, 2);

}  // namespace
