#include "sync/pair/state.hpp"

#include <array>
#include <string>

#include "core/files.hpp"
#include "sync/local/bounded_read.hpp"
#include "sync/transfer/upload_location.hpp"

namespace zelvane::sync {

namespace {

namespace json = core::json;
using json::Value;
using json::detail::Duplicates;
using json::detail::Path;

// A state with 400000 remote nodes and 200000 local entries stays far below
// this; anything larger is not a file this program wrote.
constexpr std::size_t kMaxStateBytes = 512u * 1024 * 1024;

constexpr std::array<const char*, 7> kKeys = {"entries", "tree", "cursor", "uploads", "pending_deletes",
                                              "trash_purged", "blocked"};
constexpr std::size_t kRequired = 3;

core::Status read_blocked(const Value& j, std::map<std::string, BlockedMark>& out, const Path* path) {
  if (!j.is_object()) return json::detail::error_at(path, "expected an object");
  std::map<std::string, BlockedMark> result;
  for (const auto& [key, mark] : j.items()) {
    const Path here{path, key};
    if (!mark.is_array() || mark.size() != 2) return json::detail::error_at(&here, "expected [size, mtime]");
    BlockedMark m;
    if (auto st = json::detail::read_into(mark[0], m.size, nullptr, &here); !st) return st;
    if (auto st = json::detail::read_into(mark[1], m.mtime, nullptr, &here); !st) return st;
    result.insert_or_assign(key, m);
  }
  out = std::move(result);
  return {};
}

core::Status read_member(std::size_t index, const Value& j, PairState& out, const Duplicates* dups) {
  const Path here{nullptr, kKeys[index]};
  switch (index) {
    case 0:
      return json::detail::read_into(j, out.entries, dups, &here);
    case 1:
      return json::detail::read_into(j, out.tree, dups, &here);
    case 2:
      return json::detail::read_into(j, out.cursor, dups, &here);
    case 3:
      return json::detail::read_into(j, out.uploads, dups, &here);
    case 4:
      return json::detail::read_into(j, out.pending_deletes, dups, &here);
    case 5:
      return json::detail::read_into(j, out.trash_purged, dups, &here);
    default:
      return read_blocked(j, out.blocked, &here);
  }
}

}  // namespace

std::filesystem::path pair_state_path(const std::filesystem::path& sync_dir, std::string_view pair_id) {
  return sync_dir / (std::string(pair_id) + ".json");
}

core::Result<PairState> decode_pair_state(std::string_view bytes) {
  // The strict parse refuses a key given twice anywhere in the file. The
  // record reader's own per-object check loses track of an object that its
  // parent copies while growing, so it is not relied on here.
  auto parsed = json::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const Value& root = *parsed;
  const Duplicates* dups = nullptr;
  PairState out;
  try {
    if (root.is_object()) {
      for (std::size_t i = 0; i < kKeys.size(); ++i) {
        const auto it = root.find(kKeys[i]);
        if (it == root.end()) {
          if (i < kRequired) return core::fail(std::string(kKeys[i]) + ": missing");
          continue;
        }
        if (auto st = read_member(i, *it, out, dups); !st) return std::unexpected(st.error());
      }
    } else if (root.is_array()) {
      if (root.size() > kKeys.size()) return core::fail("too many elements");
      if (root.size() < kRequired) return core::fail(std::string(kKeys[root.size()]) + ": missing");
      for (std::size_t i = 0; i < root.size(); ++i) {
        if (auto st = read_member(i, root[i], out, dups); !st) return std::unexpected(st.error());
      }
    } else {
      return core::fail("expected an object");
    }
  } catch (const std::exception& e) {
    return core::fail(std::string("JSON: ") + e.what());
  }
  return out;
}

std::string encode_pair_state(const PairState& state) {
  Value out = Value::object();
  out["entries"] = json::to_value(state.entries);
  out["tree"] = json::to_value(state.tree);
  out["cursor"] = state.cursor;
  out["uploads"] = json::to_value(state.uploads);
  out["pending_deletes"] = json::to_value(state.pending_deletes);
  out["trash_purged"] = state.trash_purged;
  Value blocked = Value::object();
  for (const auto& [path, mark] : state.blocked) blocked[path] = Value::array({mark.size, mark.mtime});
  out["blocked"] = std::move(blocked);
  return json::dump_compact(out);
}

PairState load_pair_state(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path, kMaxStateBytes);
  if (!bytes) return {};
  auto state = decode_pair_state(*bytes);
  if (!state) return {};
  // The file is as trustworthy as anything else on disk: a location that
  // would not pass as a fresh one is forgotten, and the upload starts over.
  std::erase_if(state->uploads, [](const auto& kv) { return !is_upload_location(kv.second); });
  return std::move(*state);
}

core::Status save_pair_state(const std::filesystem::path& path, const PairState& state) {
  return core::write_atomic(path, encode_pair_state(state), false);
}

}  // namespace zelvane::sync
