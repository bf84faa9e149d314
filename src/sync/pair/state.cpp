#include "sync/pair/state.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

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


// Reads a state file's events from nlohmann's SAX parser. The root record and
// the four maps (entries, tree, uploads, blocked) are followed here; every
// other value, including each map's single items, is built as a small
// document and read with the shared record reader, so the rules stay theirs.
class StateReader {
 public:
  using J = Value;

  explicit StateReader(PairState& out) : out_(out) {}

  bool null() { return scalar(J(nullptr)); }
  bool boolean(bool v) { return scalar(J(v)); }
  bool number_integer(J::number_integer_t v) { return scalar(J(v)); }
  bool number_unsigned(J::number_unsigned_t v) { return scalar(J(v)); }
  bool number_float(J::number_float_t v, const J::string_t&) { return scalar(J(v)); }
  bool string(J::string_t& v) { return scalar(J(std::move(v))); }
  bool binary(J::binary_t&) { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(J::string_t& k) {
    if (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.keys) {
        if (!f.keys->insert(k).second) return refuse("duplicate key \"" + k + "\"");
      } else if (f.value->contains(k)) {
        return refuse("duplicate key \"" + k + "\"");
      } else if (f.value->size() >= 16) {
        f.keys = std::make_unique<std::unordered_set<std::string>>();
        for (const auto& item : f.value->items()) f.keys->insert(item.key());
        f.keys->insert(k);
      }
      f.key = std::move(k);
      return true;
    }
    if (level_ == 1) {  // a member of the root object
      if (!members_seen_.insert(k).second) return refuse("duplicate key \"" + k + "\"");
      member_ = kUnknown;
      for (std::size_t i = 0; i < kKeys.size(); ++i)
        if (k == kKeys[i]) member_ = static_cast<int>(i);
      return true;
    }
    // level 2: a name in one of the streamed maps
    if (!map_names_.insert(k).second) return refuse("duplicate key \"" + k + "\"");
    map_name_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    // nlohmann's text may quote the bytes read; a short text is enough here.
    if (!error_) error_ = core::Error("invalid JSON");
    return false;
  }

  core::Error take_error() { return error_.value_or(core::Error("invalid JSON")); }

  // After the parse: the required members are there.
  core::Status finish() {
    if (root_array_) {
      if (elements_ < kRequired) return core::fail(std::string(kKeys[elements_]) + ": missing");
      return {};
    }
    for (std::size_t i = 0; i < kRequired; ++i)
      if (!members_seen_.contains(kKeys[i])) return core::fail(std::string(kKeys[i]) + ": missing");
    return {};
  }

 private:
  static constexpr int kUnknown = -1;

  // An open container of a value being built as a document.
  struct Frame {
    J* value;
    std::string key;  // objects: the key whose value comes next
    std::unique_ptr<std::unordered_set<std::string>> keys;
  };

  static bool streamed(int member) { return member == 0 || member == 1 || member == 3 || member == 6; }

  // Where the next value goes, as the root's containers see it.
  bool begin_member() {
    if (root_array_ && level_ == 1) {
      if (elements_ >= kKeys.size()) return refuse("too many elements");
      member_ = static_cast<int>(elements_++);
    }
    return true;
  }

  bool scalar(J&& v) {
    if (!frames_.empty()) {
      place(std::move(v));
      return true;
    }
    if (level_ == 0) return refuse("expected an object");
    if (level_ == 1 && !begin_member()) return false;
    return take(std::move(v));
  }

  bool open(bool object) {
    if (level_ + frames_.size() >= core::json::kMaxDepth) return refuse("nested too deeply");
    if (!frames_.empty()) {
      J* p = place(object ? J::object() : J::array());
      frames_.push_back(Frame{p, {}, nullptr});
      return true;
    }
    if (level_ == 0) {
      root_array_ = !object;
      level_ = 1;
      return true;
    }
    if (level_ == 1) {
      if (!begin_member()) return false;
      if (object && streamed(member_)) {
        map_names_.clear();
        level_ = 2;
        return true;
      }
    }
    // A value built as a document: a member, or one item of a map.
    building_ = object ? J::object() : J::array();
    frames_.push_back(Frame{&building_, {}, nullptr});
    return true;
  }

  bool close() {
    if (!frames_.empty()) {
      frames_.pop_back();
      if (frames_.empty()) return take(std::move(building_));
      return true;
    }
    --level_;  // the end of a streamed map, or of the root
    return true;
  }

  J* place(J&& v) {
    J& top = *frames_.back().value;
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    J& slot = top[frames_.back().key];
    slot = std::move(v);
    return &slot;
  }

  // A whole value at the root's level (a member) or a map's level (an item).
  bool take(J&& v) {
    if (level_ == 1) {
      if (member_ == kUnknown) return true;  // parsed, then skipped
      if (auto st = read_member(static_cast<std::size_t>(member_), v, out_, nullptr); !st) return refuse(st.error().text());
      return true;
    }
    const Path map{nullptr, kKeys[static_cast<std::size_t>(member_)]};
    const Path here{&map, map_name_};
    core::Status st;
    switch (member_) {
      case 0: {
        Base b;
        st = json::detail::read_into(v, b, nullptr, &here);
        if (st) out_.entries.insert_or_assign(std::move(map_name_), std::move(b));
        break;
      }
      case 1: {
        RNode n;
        st = json::detail::read_into(v, n, nullptr, &here);
        if (st) out_.tree.insert_or_assign(std::move(map_name_), std::move(n));
        break;
      }
      case 3: {
        std::string location;
        st = json::detail::read_into(v, location, nullptr, &here);
        if (st) out_.uploads.insert_or_assign(std::move(map_name_), std::move(location));
        break;
      }
      default: {
        J one = J::object();
        one[map_name_] = std::move(v);
        std::map<std::string, BlockedMark> item;
        st = read_blocked(one, item, &map);
        if (st) out_.blocked.merge(item);
        break;
      }
    }
    if (!st) return refuse(st.error().text());
    return true;
  }

  bool refuse(std::string message) {
    if (!error_) error_ = core::Error(std::move(message));
    return false;
  }

  PairState& out_;
  // 0 before the root, 1 inside the root, 2 inside a streamed map.
  std::size_t level_ = 0;
  bool root_array_ = false;
  std::size_t elements_ = 0;  // the root array's elements so far
  int member_ = kUnknown;
  std::set<std::string> members_seen_;
  std::unordered_set<std::string> map_names_;
  std::string map_name_;
  J building_;
  std::vector<Frame> frames_;
  std::optional<core::Error> error_;
};

// Compact JSON written straight into one string, in the form the shared
// writer gives (keys in byte order, texts escaped as it escapes them).
//
// Run once counting and once writing: the text is then made in one buffer
// of its final size, where growing it would hold the old and the new buffer
// at once (for a large pair, several times the file's size).
class StateWriter {
 public:
  explicit StateWriter(bool count_only) : count_only_(count_only) {}

  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  std::size_t size() const { return count_only_ ? counted_ : out_.size(); }

  void raw(std::string_view s) {
    if (count_only_) counted_ += s.size();
    else out_ += s;
  }

  void text(std::string_view s) {
    // Plain printable ASCII needs no escaping; anything else is escaped (and
    // invalid UTF-8 replaced) exactly as the shared writer does.
    const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
      raw("\"");
      raw(s);
      raw("\"");
    } else {
      raw(json::dump_compact(Value(std::string(s))));
    }
  }

  void text_or_null(const std::optional<std::string>& s) {
    if (s) text(*s);
    else raw("null");
  }

  void key(std::string_view k, bool& first) {
    if (!first) raw(",");
    first = false;
    text(k);
    raw(":");
  }

  template <class N>
  void number(N v) {
    std::array<char, 24> buf{};
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    raw(std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data())));
  }

  std::string take() { return std::move(out_); }

 private:
  bool count_only_;
  std::size_t counted_ = 0;
  std::string out_;
};

}  // namespace

std::filesystem::path pair_state_path(const std::filesystem::path& sync_dir, std::string_view pair_id) {
  return sync_dir / (std::string(pair_id) + ".json");
}

core::Result<PairState> decode_pair_state(std::string_view bytes) {
  // The same rules as the strict reader, but the large maps are read entry by
  // entry instead of through a document of the whole file: an ordered
  // document inserts each key with a linear search, and holds many times the
  // file's size, both of which a pair of 100,000 items cannot afford on
  // every round.
  if (bytes.starts_with("\xEF\xBB\xBF")) return core::fail("invalid JSON: byte-order mark");
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) return core::fail("invalid JSON: empty document");
  PairState out;
  StateReader reader(out);
  try {
    if (!Value::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::json,
                          /*strict=*/true)) {
      return std::unexpected(reader.take_error());
    }
  } catch (const std::exception& e) {
    return core::fail(std::string("invalid JSON: ") + e.what());
  }
  if (auto st = reader.finish(); !st) return std::unexpected(st.error());
  return out;
}

namespace {

void write_pair_state(StateWriter& w, const PairState& state) {
  w.raw("{\"entries\":{");
  bool first = true;
  for (const auto& [path, b] : state.entries) {
    w.key(path, first);
    w.raw("{\"id\":");
    w.text(b.id);
    w.raw(",\"dir\":");
    w.raw(b.dir ? "true" : "false");
    w.raw(",\"sha\":");
    w.text(b.sha);
    w.raw(",\"size\":");
    w.number(b.size);
    w.raw(",\"mtime\":");
    w.number(b.mtime);
    w.raw(",\"ino\":");
    w.number(b.ino);
    w.raw("}");
  }
  w.raw("},\"tree\":{");
  first = true;
  for (const auto& [id, n] : state.tree) {
    w.key(id, first);
    w.raw("{\"id\":");
    w.text(n.id);
    w.raw(",\"parent_id\":");
    w.text_or_null(n.parent_id);
    w.raw(",\"kind\":");
    w.text(n.kind);
    w.raw(",\"name\":");
    w.text(n.name);
    w.raw(",\"size\":");
    w.number(n.size);
    w.raw(",\"sha256\":");
    w.text(n.sha256);
    w.raw(",\"trashed_at\":");
    w.text_or_null(n.trashed_at);
    w.raw(",\"role\":");
    w.text(n.role);
    w.raw("}");
  }
  w.raw("},\"cursor\":");
  w.text(state.cursor);
  w.raw(",\"uploads\":{");
  first = true;
  for (const auto& [path, location] : state.uploads) {
    w.key(path, first);
    w.text(location);
  }
  w.raw("},\"pending_deletes\":[");
  first = true;
  for (const auto& path : state.pending_deletes) {
    if (!first) w.raw(",");
    first = false;
    w.text(path);
  }
  w.raw("],\"trash_purged\":");
  w.number(state.trash_purged);
  w.raw(",\"blocked\":{");
  first = true;
  for (const auto& [path, mark] : state.blocked) {
    w.key(path, first);
    w.raw("[");
    w.number(mark.size);
    w.raw(",");
    w.number(mark.mtime);
    w.raw("]");
  }
  w.raw("}}");
}

}  // namespace

std::string encode_pair_state(const PairState& state) {
  StateWriter count(true);
  write_pair_state(count, state);
  StateWriter w(false);
  w.reserve(count.size());
  write_pair_state(w, state);
  return w.take();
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
