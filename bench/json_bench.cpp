/*
 * Times reading and writing a settings document of 50 sync pairs, with nlohmann's plain parse as
 * the yardstick. The json_fields overloads tie JSON keys to the members of the records in
 * bench_records, and settings_with_pairs fills those records and turns them into text. Both
 * parsing benchmarks take that same text and count its bytes, so their rates compare directly. The
 * write benchmark reads the text back once, then serialises the result in its loop.
 */
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

// A settings-shaped record family; the real one belongs to the settings module.
namespace bench_records {

struct Pair {
  std::string id, server, local;
  std::optional<std::string> vaulto;
  std::string remote_id, remote_name;
  bool paused = false;
  std::vector<std::string> ignore;
};
// The unnamed argument serves only to select the overload. Having Pair as its template argument
// makes bench_records an associated namespace, so an unqualified json_fields call can find this
// function there; keep each overload in its record's namespace.
inline auto json_fields(zelvane::core::json::For<Pair>) {
  using namespace zelvane::core::json;
  return std::tuple{required("id", &Pair::id),        required("server", &Pair::server),
                    required("local", &Pair::local),  field("vaulto", &Pair::vaulto),
                    required("remote_id", &Pair::remote_id), field("remote_name", &Pair::remote_name),
                    field("paused", &Pair::paused),   field("ignore", &Pair::ignore)};
}

struct Sync {
  std::vector<Pair> pairs;
  std::uint32_t up_kbps = 0, down_kbps = 0;
  bool paused = false;
};
inline auto json_fields(zelvane::core::json::For<Sync>) {
  using namespace zelvane::core::json;
  return std::tuple{field("pairs", &Sync::pairs), field("up_kbps", &Sync::up_kbps),
                    field("down_kbps", &Sync::down_kbps), field("paused", &Sync::paused)};
}

struct Notif {
  bool enabled = true;
  std::map<std::string, bool> modules;
  bool sound = true;
};
inline auto json_fields(zelvane::core::json::For<Notif>) {
  using namespace zelvane::core::json;
  return std::tuple{field("enabled", &Notif::enabled), field("modules", &Notif::modules),
                    field("sound", &Notif::sound)};
}

struct Settings {
  std::optional<std::string> server, channel;
  Notif notifications;
  Sync sync;
  bool memory_saver = false;
};
inline auto json_fields(zelvane::core::json::For<Settings>) {
  using namespace zelvane::core::json;
  return std::tuple{field("server", &Settings::server), field("channel", &Settings::channel),
                    field("notifications", &Settings::notifications), field("sync", &Settings::sync),
                    field("memory_saver", &Settings::memory_saver)};
}

}  // namespace bench_records

namespace {

namespace json = zelvane::core::json;

std::string settings_with_pairs(int n) {
  bench_records::Settings s;
  s.server = "https://tarsel.example.org";
  // std::map orders by key, so the modules are held with approvals first, whatever the order of
  // this list.
  for (const char* m : {"chat", "mentions", "mail", "calendar", "tasks", "approvals", "vaulto", "calls", "other"}) {
    s.notifications.modules[m] = true;
  }
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    // Aggregate initialisation goes by position, so these values must follow Pair's declaration
    // order; two swapped strings would still compile. With 50 pairs, i % 7 == 0 pauses eight of
    // them: 0, 7 and so on up to 49.
    s.sync.pairs.push_back({"pair-" + k, "https://tarsel.example.org", "/home/user/Vaulto/Folder " + k,
                            std::nullopt, "remote-" + k, "Folder " + k, i % 7 == 0, {"*.tmp", "~$*"}});
  }
  return json::write_pretty(s);
}

void ReadSettings50Pairs(benchmark::State& state) {
  const std::string text = settings_with_pairs(50);
  for (auto _ : state) {
    auto s = json::read<bench_records::Settings>(text);
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(ReadSettings50Pairs);

// nlohmann's own parse of the same text, for the cost of our strictness.
void NlohmannParse50Pairs(benchmark::State& state) {
  const std::string text = settings_with_pairs(50);
  // Builds a generic document that keeps key order, with no conversion into the Settings records.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(NlohmannParse50Pairs);

// Sets no byte count, so it reports time without a rate.
void WriteSettings50Pairs(benchmark::State& state) {
  const auto s = json::read<bench_records::Settings>(settings_with_pairs(50));
  for (auto _ : state) benchmark::DoNotOptimize(json::write_pretty(*s));
}
BENCHMARK(WriteSettings50Pairs);

}  // namespace
