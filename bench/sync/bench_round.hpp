#pragma once
// What every sync bench needs to run the real round against the fake Tarsel
// in its own process: a session with the bench's token, the bench's folder
// and tree on both sides, the set-up rounds and one round of a pair, and the
// small figures every bench prints. Header-only and kept to the round's
// public interface, so that a bench built against an older commit of the
// engine (moves_baseline.cmake) still compiles with it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fake_tarsel/fake_tarsel.hpp"
#include "net/http_client.hpp"
#include "net/tarsel.hpp"
#include "sync/engine/round.hpp"
#include "sync/pair/state.hpp"

namespace zelvane::bench {

inline constexpr const char* kToken = "tok-bench-0123456789abcdef";

inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline net::TarselSession session_for(const std::string& url) {
  net::ClientSettings settings;
  settings.user_agent = "zt-bench";
  settings.proxy = std::string();
  auto client = net::make_http_client(std::move(settings));
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().c_str());
    std::exit(2);
  }
  return net::new_tarsel_session(url, kToken, *client);
}

// The bench's account on the fake server and the top folder its pair syncs
// with; gives that folder's id.
inline std::string bench_folder(fake::FakeTarsel& tarsel) {
  tarsel.add_account({.id = "u-1", .display_name = "Bench", .org_name = ""});
  tarsel.add_token(kToken, "u-1");
  fake::VaultoNode top;
  top.kind = "folder";
  top.name = "Bench";
  top.role = "editor";
  return tarsel.vaulto().put_node(top);
}

// The same tree here under `root` and on the server under `remote_id`:
// folders "d0".."d<folders-1>" of `files` files each, named and filled by
// name(d, f) and content(d, f). Gives the server's file ids in that order.
template <class Name, class Content>
std::vector<std::string> make_tree_on_both_sides(fake::FakeTarsel& tarsel, const std::string& remote_id,
                                                 const std::filesystem::path& root, int folders, int files, Name name,
                                                 Content content) {
  auto& v = tarsel.vaulto();
  std::vector<std::string> ids;
  for (int d = 0; d < folders; ++d) {
    const std::string folder = "d" + std::to_string(d);
    const auto fid = v.add_folder(remote_id, folder);
    std::filesystem::create_directories(root / folder);
    for (int f = 0; f < files; ++f) {
      const std::string file = name(d, f);
      const std::string bytes = content(d, f);
      std::ofstream(root / folder / file, std::ios::binary) << bytes;
      ids.push_back(v.add_file(fid, file, bytes));
    }
  }
  return ids;
}

// Every item below `root` given the time `when` (older than the round's busy
// window, so the first round takes it), each `step` after the one before.
inline void backdate_tree(const std::filesystem::path& root, std::filesystem::file_time_type when,
                          std::chrono::milliseconds step = {}) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::filesystem::last_write_time(e.path(), when);
    when += step;
  }
}

inline std::expected<sync::RoundStats, sync::SyncError> one_round(sync::PairState& state,
                                                                  const sync::PairConfig& config,
                                                                  const net::TarselSession& session,
                                                                  std::shared_ptr<sync::LocalScan> scan = nullptr) {
  sync::RoundContext ctx{state, "bench", session, config, nullptr, nullptr, sync::DeleteDecision::None, core::Lang::En};
  ctx.local_scan = std::move(scan);
  return sync::run_round(ctx);
}

// The set-up rounds before the timed part: rounds over the state in `file`
// until every one of `entries` items has its base (a busy machine may leave
// some to the next round) and two rounds found nothing to do. False, having
// said why, when a round did work or failed.
inline bool sync_until_quiet(sync::PairStateFile& file, const sync::PairConfig& config,
                             const net::TarselSession& session, std::size_t entries) {
  for (int round = 0, quiet = 0; quiet < 2; ++round) {
    sync::PairState state = file.load();
    auto r = one_round(state, config, session);
    if (!r || r->uploaded + r->downloaded + r->deleted_local + r->deleted_remote + r->moved != 0 || round > 20) {
      std::fprintf(stderr, "set-up round %d did work or failed (%s, %zu entries)\n", round,
                   r ? "did work" : r.error().text().c_str(), state.entries.size());
      return false;
    }
    if (round == 0 && state.entries.size() != entries) {
      std::fprintf(stderr, "set-up round 0: %zu entries, %u skipped, %zu errors%s%s\n", state.entries.size(), r->skipped,
                   r->errors.size(), r->errors.empty() ? "" : ", first: ", r->errors.empty() ? "" : r->errors[0].c_str());
    }
    quiet = state.entries.size() == entries ? quiet + 1 : 0;
    if (!file.save(std::move(state))) return false;
  }
  return true;
}

// The requests in `journal` that move or rename a node, so that two builds
// are seen to do the same work.
inline std::ptrdiff_t node_moves(const std::vector<fake::Request>& journal) {
  return std::count_if(journal.begin(), journal.end(), [](const fake::Request& q) {
    return q.method == "PATCH" && q.path.starts_with("/api/v1/vaulto/nodes/");
  });
}

// With ZT_SYNC_BENCH_PERF_CTL naming the control FIFO of a `perf record -D -1
// --control fifo:...` run that wraps the child, only the timed part is
// recorded.
inline void perf_control(const char* command) {
  const char* fifo = std::getenv("ZT_SYNC_BENCH_PERF_CTL");
  if (!fifo || !*fifo) return;
  const int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, command, std::strlen(command)) < 0) std::perror("perf control");
  ::close(fd);
}

}  // namespace zelvane::bench
