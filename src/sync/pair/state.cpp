#include "sync/pair/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/processors.hpp"
#include "sync/local/bounded_read.hpp"
#include "sync/pair/identity.hpp"
#include "sync/transfer/upload_location.hpp"

namespace zelvane::sync {

namespace {

// A well-formed UTF-8 lead byte: how many continuation bytes follow and the
// range the first of them must lie in (no overlongs, no surrogates, nothing
// above U+10FFFF). The reader and the writer both check text with it.
inline bool utf8_lead(unsigned char c, std::size_t& tail, unsigned char& lo, unsigned char& hi) {
  if (c >= 0xC2 && c <= 0xDF) tail = 1;
  else if (c == 0xE0) tail = 2, lo = 0xA0;
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) tail = 2;
  else if (c == 0xED) tail = 2, hi = 0x9F;
  else if (c == 0xF0) tail = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) tail = 3;
  else if (c == 0xF4) tail = 3, hi = 0x8F;
  else return false;
  return true;
}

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
    case 1: {
      std::map<std::string, RNode> tree;
      if (auto st = json::detail::read_into(j, tree, dups, &here); !st) return st;
      out.tree.clear();
      for (auto& [id, node] : tree) out.tree.emplace_hint(out.tree.end(), id, std::move(node));
      return {};
    }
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

// Reads exactly the form encode_pair_state writes, without a parser's events
// or a document per item. It knows one spelling of each value; at the first
// byte it does not expect it gives up, and the general reader judges the
// file by its own rules, so damaged or hand-edited files fare as before.
// Map names must come in strictly ascending byte order, as they are written:
// that alone rules out a repeated name and lets every map grow at its end.
//
// From a file it reads through a window of fixed size, refilled between
// items, so that the file's text is never held whole beside the state it
// becomes; an item longer than the window's margin gives up like any other
// surprise.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view bytes)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()), eof_(true) {}

  // Reads the file from `start` on (pread: readers at two places may share
  // one descriptor).
  CanonicalReader(int fd, std::size_t max_bytes, std::size_t start = 0)
      : fd_(fd), max_bytes_(max_bytes), total_(start), window_(kWindow, '\0') {
    p_ = end_ = window_.data();
  }

  std::optional<PairState> read() {
    PairState s;
    if (!fill() || !entries(s) || !rest(s)) return std::nullopt;
    return s;
  }

  // A large file's two maps are read in pieces side by side: after a start
  // this read is most of what a large pair's first round waits for. The
  // pieces are cut where an item ends, found by a search, and taken only
  // when each ends exactly where the next begins and their names still
  // ascend across the cuts; anything else reads the file in one go.
  // With two processors or fewer the walk, started beside this read, has
  // them all already: pieces would only take turns with it and each other,
  // and every thread's allocations grow a heap of its own.
  static std::optional<PairState> read_file(int fd, std::size_t size, std::size_t max_bytes) {
    constexpr std::size_t kSplitFrom = 8u << 20;
    const unsigned usable = core::usable_processors();
    const unsigned threads = usable > 2 ? std::min(3u, usable) : 1u;
    if (size >= kSplitFrom && size <= max_bytes && threads > 1) {
      if (auto pieces = read_in_pieces(fd, size, max_bytes, threads)) return pieces;
    }
    return CanonicalReader(fd, max_bytes).read();
  }

 private:
  static constexpr std::size_t kWindow = 1024 * 1024;
  static constexpr std::size_t kMargin = 256 * 1024;
  // The searches for where pieces begin mostly read a few hundred bytes.
  static constexpr std::size_t kSearchChunk = 64 * 1024;

  // In the written form no text holds a bare quote and no item's value holds
  // an object. So "}," followed by a quote lies only between two items of a
  // map (or after a whole map), "}}" only at a map's end, and the runs below
  // each occur once: after the entries' last item, after the tree's.
  static constexpr std::string_view kHead = "{\"entries\":{";
  static constexpr std::string_view kTreeSeam = "}},\"tree\":{";
  static constexpr std::string_view kTailSeam = "}},\"cursor\":";
  static constexpr std::string_view kBetweenItems = "},\"";

  struct Region {
    std::size_t begin = 0;  // the first item's first byte
    std::size_t end = 0;    // the map's closing brace
  };

  static std::optional<PairState> read_in_pieces(int fd, std::size_t size, std::size_t max_bytes, unsigned threads) {
    const auto tree_seam = find_forward(fd, 0, size, kTreeSeam);
    const auto tail_seam = find_backward(fd, size, kTailSeam);
    if (!tree_seam || !tail_seam || *tail_seam <= *tree_seam) return std::nullopt;
    const Region entries{kHead.size(), *tree_seam + 1};
    const Region tree{*tree_seam + kTreeSeam.size(), *tail_seam + 1};
    if (entries.end <= entries.begin || tree.end <= tree.begin) return std::nullopt;
    // Pieces in proportion to each map's bytes, at least one each.
    const double share = static_cast<double>(entries.end - entries.begin) /
                         static_cast<double>(entries.end - entries.begin + tree.end - tree.begin);
    const unsigned entry_pieces =
        std::clamp(static_cast<unsigned>(share * threads + 0.5), 1u, threads - 1);
    const auto entry_cuts = cuts(fd, entries, entry_pieces);
    const auto tree_cuts = cuts(fd, tree, threads - entry_pieces);

    std::vector<std::map<std::string, Base>> entry_parts(entry_cuts.size() - 1);
    std::vector<NodeMap> tree_parts(tree_cuts.size() - 1);
    PairState s;
    std::vector<std::function<bool()>> tasks;
    for (std::size_t i = 0; i < entry_parts.size(); ++i) {
      tasks.emplace_back([&, i] {
        CanonicalReader r(fd, max_bytes, i == 0 ? 0 : entry_cuts[i]);
        return r.fill() && (i > 0 || r.lit(kHead)) &&
               r.items(entry_parts[i], [&r](Base& b) { return r.base(b); }, entry_cuts[i + 1], i > 0);
      });
    }
    for (std::size_t i = 0; i < tree_parts.size(); ++i) {
      tasks.emplace_back([&, i] {
        CanonicalReader r(fd, max_bytes, tree_cuts[i]);
        return r.fill() && r.items(tree_parts[i], [&r](RNode& n) { return r.node(n); }, tree_cuts[i + 1], i > 0);
      });
    }
    // The short tail (cursor, uploads, ...) goes with the first piece.
    tasks.front() = [first = std::move(tasks.front()), &s, fd, max_bytes, at = *tail_seam + 2] {
      if (!first()) return false;
      CanonicalReader r(fd, max_bytes, at);
      return r.fill() && r.tail(s);
    };
    std::vector<std::future<bool>> others;
    try {
      for (std::size_t i = 1; i < tasks.size(); ++i) others.push_back(std::async(std::launch::async, tasks[i]));
    } catch (const std::system_error&) {
      for (auto& f : others) f.wait();
      return std::nullopt;
    }
    bool ok = tasks.front()();
    for (auto& f : others) ok = f.get() && ok;
    if (!ok) return std::nullopt;

    for (auto& part : entry_parts) {
      if (!s.entries.empty() && !(std::prev(s.entries.end())->first < part.begin()->first)) return std::nullopt;
      while (!part.empty()) s.entries.insert(s.entries.end(), part.extract(part.begin()));
    }
    for (auto& part : tree_parts) {
      if (!s.tree.empty() && !(std::prev(s.tree.end())->first < part.begin()->first)) return std::nullopt;
      s.tree.append(std::move(part));
    }
    return s;
  }

  // The region's start, then where each further piece begins (the comma
  // before its first item), then the region's end: about even in bytes.
  static std::vector<std::size_t> cuts(int fd, const Region& region, unsigned pieces) {
    std::vector<std::size_t> out{region.begin};
    const std::size_t length = region.end - region.begin;
    for (unsigned j = 1; j < pieces; ++j) {
      const std::size_t nominal = std::max(region.begin + length / pieces * j, out.back());
      const auto hit = find_forward(fd, nominal, region.end, kBetweenItems);
      if (!hit) break;
      if (*hit + 1 > out.back()) out.push_back(*hit + 1);
    }
    out.push_back(region.end);
    return out;
  }

  // The first place at or after `from` where `what` lies wholly before
  // `limit`.
  static std::optional<std::size_t> find_forward(int fd, std::size_t from, std::size_t limit, std::string_view what) {
    std::string chunk(kSearchChunk, '\0');
    std::size_t at = from;  // file offset of chunk[0]
    std::size_t have = 0;
    while (at + have < limit) {
      const std::size_t want = std::min(chunk.size() - have, limit - at - have);
      const ssize_t n = ::pread(fd, chunk.data() + have, want, static_cast<off_t>(at + have));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      have += static_cast<std::size_t>(n);
      if (const auto hit = std::string_view(chunk.data(), have).find(what); hit != std::string_view::npos) {
        return at + hit;
      }
      // Keep the tail that could begin a match cut by the chunk's end.
      const std::size_t keep = std::min(have, what.size() - 1);
      std::memmove(chunk.data(), chunk.data() + have - keep, keep);
      at += have - keep;
      have = keep;
    }
    return std::nullopt;
  }

  // The last place where `what` lies wholly before `limit`.
  static std::optional<std::size_t> find_backward(int fd, std::size_t limit, std::string_view what) {
    std::string chunk(kSearchChunk, '\0');
    std::size_t end = limit;  // one past the bytes still to look at
    while (end >= what.size()) {
      const std::size_t begin = end > chunk.size() ? end - chunk.size() : 0;
      std::size_t have = 0;
      while (have < end - begin) {
        const ssize_t n = ::pread(fd, chunk.data() + have, end - begin - have, static_cast<off_t>(begin + have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        have += static_cast<std::size_t>(n);
      }
      if (const auto hit = std::string_view(chunk.data(), have).rfind(what); hit != std::string_view::npos) {
        return begin + hit;
      }
      if (begin == 0) break;
      // Overlap by the length of a match cut at the chunk's start.
      end = begin + what.size() - 1;
    }
    return std::nullopt;
  }

  bool entries(PairState& s) {
    return lit(kHead) && map(s.entries, [this](Base& b) { return base(b); });
  }

  // From the tree on, to the file's end.
  bool rest(PairState& s) {
    return fill() && lit(",\"tree\":{") && map(s.tree, [this](RNode& n) { return node(n); }) && tail(s);
  }

  // After the tree, to the file's end.
  bool tail(PairState& s) {
    return fill() && lit(",\"cursor\":") && text(s.cursor) && fill() && lit(",\"uploads\":{") &&
           map(s.uploads, [this](std::string& t) { return text(t); }) && fill() &&
           lit(",\"pending_deletes\":[") && list(s.pending_deletes) && fill() &&
           lit(",\"trash_purged\":") && integer(s.trash_purged) && lit(",\"blocked\":{") &&
           map(s.blocked, [this](BlockedMark& m) { return mark(m); }) && lit("}") && at_end();
  }

  // One "name":value item of a map, its name after the last one's.
  template <class Map, class F>
  bool next_item(Map& out, F& item) {
    using T = typename Map::mapped_type;
    if (!fill()) return false;
    std::string name;
    if (!text(name)) return false;
    if (!out.empty() && !(std::prev(out.end())->first < name)) return false;
    T value{};
    if (!lit(":") || !item(value)) return false;
    out.emplace_hint(out.end(), std::move(name), std::move(value));
    return true;
  }

  // One piece of a map's items: after a comma unless it is the map's first,
  // up to exactly `to` (the next piece's comma, or the map's closing brace).
  template <class Map, class F>
  bool items(Map& out, F&& item, std::size_t to, bool after_comma) {
    if (after_comma && !lit(",")) return false;
    for (;;) {
      if (!next_item(out, item)) return false;
      const std::size_t at = position();
      if (at == to) return true;
      if (at > to || !lit(",")) return false;
    }
  }

  // Where in the file the next byte to parse lies.
  std::size_t position() const { return total_ - static_cast<std::size_t>(end_ - p_); }

  // Tops the window up when less than the margin is left; false on a read
  // error or a file beyond the bound.
  bool fill() {
    if (eof_ || static_cast<std::size_t>(end_ - p_) >= kMargin) return true;
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    std::memmove(window_.data(), p_, left);
    std::size_t have = left;
    while (!eof_ && have < window_.size()) {
      const ssize_t n = ::pread(fd_, window_.data() + have, window_.size() - have, static_cast<off_t>(total_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) eof_ = true;
      have += static_cast<std::size_t>(n);
      total_ += static_cast<std::size_t>(n);
      if (total_ > max_bytes_) return false;
    }
    p_ = window_.data();
    end_ = p_ + have;
    return true;
  }

  bool at_end() {
    while (p_ == end_ && !eof_) {
      if (!fill()) return false;
    }
    return p_ == end_;
  }

  bool lit(std::string_view s) {
    if (static_cast<std::size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
    p_ += s.size();
    return true;
  }

  // After the opening brace.
  template <class Map, class F>
  bool map(Map& out, F&& item) {
    if (lit("}")) return true;
    for (;;) {
      if (!next_item(out, item)) return false;
      if (lit("}")) return true;
      if (!lit(",")) return false;
    }
  }

  // After the opening bracket.
  bool list(std::vector<std::string>& out) {
    if (lit("]")) return true;
    for (;;) {
      if (!fill()) return false;
      std::string t;
      if (!text(t)) return false;
      out.push_back(std::move(t));
      if (lit("]")) return true;
      if (!lit(",")) return false;
    }
  }

  bool base(Base& b) {
    return lit("{\"id\":") && text(b.id) && lit(",\"dir\":") && boolean(b.dir) && lit(",\"sha\":") && digest(b.sha) &&
           lit(",\"size\":") && integer(b.size) && lit(",\"mtime\":") && integer(b.mtime) && lit(",\"ino\":") &&
           integer(b.ino) && (lit("}") || (lit(",\"birth\":") && integer(b.birth) && lit("}")));
  }

  bool node(RNode& n) {
    return lit("{\"id\":") && text(n.id) && lit(",\"parent_id\":") && text_or_null(n.parent_id) &&
           lit(",\"kind\":") && text(n.kind) && lit(",\"name\":") && text(n.name) && lit(",\"size\":") &&
           integer(n.size) && lit(",\"sha256\":") && digest(n.sha256) && lit(",\"trashed_at\":") &&
           text_or_null(n.trashed_at) && lit(",\"role\":") && text(n.role) && lit("}");
  }

  // The written spelling straight from the window; any other through a text.
  bool digest(HexDigest& out) {
    constexpr std::size_t kQuoted = 64 + 2;
    if (static_cast<std::size_t>(end_ - p_) >= kQuoted && p_[0] == '"' && p_[kQuoted - 1] == '"') {
      HexDigest d(std::string_view(p_ + 1, kQuoted - 2));
      if (d.is_hex()) {
        out = std::move(d);
        p_ += kQuoted;
        return true;
      }
    }
    std::string t;
    if (!text(t)) return false;
    out = HexDigest(t);
    return true;
  }

  bool mark(BlockedMark& m) { return lit("[") && integer(m.size) && lit(",") && integer(m.mtime) && lit("]"); }

  bool boolean(bool& out) {
    if (lit("true")) out = true;
    else if (lit("false")) out = false;
    else return false;
    return true;
  }

  // JSON's integer spelling only: no leading zeros, no fraction or exponent
  // (what follows must be a separator, which the caller checks), and within
  // the member's range.
  template <class N>
  bool integer(N& out) {
    const char* digits = p_ != end_ && *p_ == '-' ? p_ + 1 : p_;
    if (digits == end_ || *digits < '0' || *digits > '9') return false;
    if (*digits == '0' && digits + 1 != end_ && digits[1] >= '0' && digits[1] <= '9') return false;
    const auto [next, ec] = std::from_chars(p_, end_, out);
    if (ec != std::errc{}) return false;
    p_ = next;
    return true;
  }

  bool text_or_null(std::optional<std::string>& out) {
    if (lit("null")) {
      out.reset();
      return true;
    }
    std::string t;
    if (!text(t)) return false;
    out = std::move(t);
    return true;
  }

  bool text(std::string& out) {
    if (!lit("\"")) return false;
    out.clear();
    const char* run = p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        // Made at its exact size: appending to an empty text rounds its room
        // up to 30 bytes, which across a large pair's paths adds up.
        if (out.empty()) out = std::string(run, p_);
        else out.append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        out.append(run, p_);
        if (!escape(out)) return false;
        run = p_;
      } else if (c < 0x80) {
        ++p_;
      } else if (!utf8_sequence()) {
        return false;
      }
    }
    return false;
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong forms,
  // no surrogates, nothing above U+10FFFF).
  bool utf8_sequence() {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const unsigned char c = u[0];
    std::size_t tail = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (!utf8_lead(c, tail, lo, hi)) return false;
    if (static_cast<std::size_t>(end_ - p_) <= tail) return false;
    if (u[1] < lo || u[1] > hi) return false;
    for (std::size_t i = 2; i <= tail; ++i)
      if (u[i] < 0x80 || u[i] > 0xBF) return false;
    p_ += tail + 1;
    return true;
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }

  bool escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    const char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    long cp = hex4();
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (!lit("\\u")) return false;
      const long low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  bool eof_ = false;
  int fd_ = -1;
  std::size_t max_bytes_ = 0;
  std::size_t total_ = 0;
  std::string window_;
};

// Compact JSON in the form the shared writer gives (keys in byte order,
// texts escaped as it escapes them), made in one of three ways:
// - counting only, so that the text can then be made in one buffer of its
//   final size (growing it would hold the old and the new buffer at once,
//   for a large pair several times the file's size);
// - into that one string;
// - in chunks handed to a sink, which may stop the run early.
class StateWriter {
 public:
  using Sink = std::function<bool(std::string_view chunk)>;
  enum class Mode { Count, String, Chunks };

  explicit StateWriter(Mode mode, Sink sink = {}) : mode_(mode), sink_(std::move(sink)) {
    if (mode_ == Mode::Chunks) out_.reserve(kChunk + 4096);
  }

  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  std::size_t size() const { return mode_ == Mode::Count ? counted_ : out_.size(); }
  bool stopped() const { return stopped_; }

  void raw(std::string_view s) {
    if (mode_ == Mode::Count) {
      counted_ += s.size();
      return;
    }
    if (stopped_) return;
    out_ += s;
    if (mode_ == Mode::Chunks && out_.size() >= kChunk) flush();
  }

  // Hands the rest to the sink.
  void finish() {
    if (mode_ == Mode::Chunks && !stopped_ && !out_.empty()) flush();
  }

  void text(std::string_view s) {
    // Plain printable ASCII needs no escaping and valid UTF-8 only the
    // escapes below; invalid UTF-8 is replaced exactly as the shared writer
    // replaces it, so that rare case goes through it.
    const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
      raw("\"");
      raw(s);
      raw("\"");
    } else if (valid_utf8(s)) {
      escaped(s);
    } else {
      raw(json::dump_compact(Value(std::string(s))));
    }
  }

  void digest(const HexDigest& d) {
    if (!d.is_hex()) return text(d.text());
    const auto hex = d.hex_digits();
    raw("\"");
    raw(std::string_view(hex.data(), hex.size()));
    raw("\"");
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
  static constexpr std::size_t kChunk = 256 * 1024;

  void flush() {
    if (!sink_(out_)) stopped_ = true;
    out_.clear();
  }

  static bool valid_utf8(std::string_view s) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
      const unsigned char c = u[i];
      if (c < 0x80) {
        ++i;
        continue;
      }
      std::size_t tail = 0;
      unsigned char lo = 0x80;
      unsigned char hi = 0xBF;
      if (!utf8_lead(c, tail, lo, hi)) return false;
      if (n - i <= tail || u[i + 1] < lo || u[i + 1] > hi) return false;
      for (std::size_t k = 2; k <= tail; ++k)
        if (u[i + k] < 0x80 || u[i + k] > 0xBF) return false;
      i += tail + 1;
    }
    return true;
  }

  void escaped(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    raw("\"");
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      raw(s.substr(run, i - run));
      run = i + 1;
      switch (c) {
        case '"': raw("\\\""); break;
        case '\\': raw("\\\\"); break;
        case '\b': raw("\\b"); break;
        case '\f': raw("\\f"); break;
        case '\n': raw("\\n"); break;
        case '\r': raw("\\r"); break;
        case '\t': raw("\\t"); break;
        default: {
          const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          raw(std::string_view(u, sizeof u));
        }
      }
    }
    raw(s.substr(run));
    raw("\"");
  }

  Mode mode_;
  Sink sink_;
  bool stopped_ = false;
  std::size_t counted_ = 0;
  std::string out_;
};

}  // namespace

NodeMap::NodeMap(const NodeMap& other) {
  // Keyed afresh: the other map's keys view its own nodes.
  for (const auto& [key, node] : other) emplace_hint(map_.end(), key, node);
}

NodeMap::NodeMap(std::initializer_list<std::pair<std::string_view, RNode>> items) {
  for (const auto& [key, node] : items) emplace(key, node);
}

NodeMap& NodeMap::operator=(const NodeMap& other) {
  if (this != &other) *this = NodeMap(other);
  return *this;
}

RNode& NodeMap::at(std::string_view key) {
  const auto it = map_.find(key);
  if (it == map_.end()) throw std::out_of_range("no node with this id");
  return it->second;
}

const RNode& NodeMap::at(std::string_view key) const {
  const auto it = map_.find(key);
  if (it == map_.end()) throw std::out_of_range("no node with this id");
  return it->second;
}

RNode& NodeMap::operator[](std::string_view key) {
  if (const auto it = map_.find(key); it != map_.end()) return it->second;
  const auto kept = foreign_.emplace(key).first;
  return map_.emplace(std::string_view(*kept), RNode{}).first->second;
}

std::pair<NodeMap::iterator, bool> NodeMap::emplace(std::string_view key, RNode node) {
  const auto at = map_.lower_bound(key);
  if (at != map_.end() && at->first == key) return {at, false};
  return {place(at, key, std::move(node)), true};
}

std::pair<NodeMap::iterator, bool> NodeMap::insert_or_assign(std::string_view key, RNode node) {
  const auto at = map_.lower_bound(key);
  if (at == map_.end() || at->first != key) return {place(at, key, std::move(node)), true};
  // Replaced in the map's own node, which keeps its address (the round's
  // remote map points at nodes of the tree), and keyed afresh: the key may
  // view the id being replaced, so its text is copied first.
  const std::string text(key);
  const bool foreign = at->first.data() != at->second.id.data();
  const auto next = std::next(at);
  auto handle = map_.extract(at);
  if (foreign) foreign_.erase(foreign_.find(text));
  handle.mapped() = std::move(node);
  set_key(handle, text);
  return {map_.insert(next, std::move(handle)), false};
}

bool NodeMap::set_key(Map::node_type& handle, std::string_view key) {
  if (key == handle.mapped().id) {
    handle.key() = handle.mapped().id;
    return false;
  }
  const auto [kept, inserted] = foreign_.emplace(key);
  handle.key() = *kept;
  return inserted;
}

NodeMap::iterator NodeMap::emplace_hint(const_iterator hint, std::string_view key, RNode node) {
  return place(hint, key, std::move(node));
}

NodeMap::iterator NodeMap::place(const_iterator hint, std::string_view key, RNode&& node) {
  // A map hands out a node of its own only by extracting it.
  Map scratch;
  scratch.emplace(std::string_view(), std::move(node));
  auto handle = scratch.extract(scratch.begin());
  const bool kept_here = set_key(handle, key);
  const auto it = map_.insert(hint, std::move(handle));
  // Not put in (the key was there): the copy made for it goes too.
  if (!handle.empty() && kept_here) foreign_.erase(foreign_.find(handle.key()));
  return it;
}

void NodeMap::append(NodeMap&& later) {
  // Node handles move the nodes and the kept key texts without copying, so
  // every key still views the text it viewed.
  while (!later.foreign_.empty()) foreign_.insert(later.foreign_.extract(later.foreign_.begin()));
  while (!later.map_.empty()) map_.insert(map_.end(), later.map_.extract(later.map_.begin()));
}

NodeMap::iterator NodeMap::erase(const_iterator it) {
  const std::string_view key = it->first;
  const bool foreign = key.data() != it->second.id.data();
  const auto next = map_.erase(it);
  // The kept text outlives the map's entry, which was its only user.
  if (foreign) foreign_.erase(foreign_.find(key));
  return next;
}

std::size_t NodeMap::erase(std::string_view key) {
  const auto it = map_.find(key);
  if (it == map_.end()) return 0;
  erase(it);
  return 1;
}

void NodeMap::clear() {
  map_.clear();
  foreign_.clear();
}

bool operator==(const NodeMap& a, const NodeMap& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::filesystem::path pair_state_path(const std::filesystem::path& sync_dir, std::string_view pair_id) {
  return sync_dir / (std::string(pair_id) + ".json");
}

namespace {

// The same rules as the strict reader, but the large maps are read entry by
// entry instead of through a document of the whole file: an ordered document
// inserts each key with a linear search, and holds many times the file's
// size, both of which a pair of 100,000 items cannot afford.
core::Result<PairState> decode_general(std::string_view bytes) {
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

// The file through the window when it is in the written form, else whole
// through the general reader.
core::Result<PairState> read_state_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(core::Error::from_errno(errno, "open"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(core::Error::from_errno(errno, "fstat"));
  if (!S_ISREG(st.st_mode)) return core::fail("not a regular file");
  if (auto fast = CanonicalReader::read_file(fd, static_cast<std::size_t>(st.st_size), kMaxStateBytes)) {
    return std::move(*fast);
  }
  auto bytes = read_regular_file(path, kMaxStateBytes);
  if (!bytes) return std::unexpected(bytes.error());
  return decode_general(*bytes);
}

}  // namespace

core::Result<PairState> decode_pair_state(std::string_view bytes) {
  if (auto fast = CanonicalReader(bytes).read()) return std::move(*fast);
  return decode_general(bytes);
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
    w.digest(b.sha);
    w.raw(",\"size\":");
    w.number(b.size);
    w.raw(",\"mtime\":");
    w.number(b.mtime);
    w.raw(",\"ino\":");
    w.number(b.ino);
    w.raw(",\"birth\":");
    w.number(b.birth);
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
    w.digest(n.sha256);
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
  StateWriter count(StateWriter::Mode::Count);
  write_pair_state(count, state);
  StateWriter w(StateWriter::Mode::String);
  w.reserve(count.size());
  write_pair_state(w, state);
  return w.take();
}

PairState load_pair_state(const std::filesystem::path& path) {
  auto state = read_state_file(path);
  if (!state) return {};
  // The file is as trustworthy as anything else on disk: a location that
  // would not pass as a fresh one is forgotten, and the upload starts over.
  std::erase_if(state->uploads, [](const auto& kv) { return !is_upload_location(kv.second); });
  return std::move(*state);
}

core::Status save_pair_state(const std::filesystem::path& path, const PairState& state) {
  // Written as it is made: the text of a large pair is about as large as the
  // state it encodes, and held whole beside it, it made the pair loop's peak
  // after a round that recorded every base.
  return core::write_atomic_pieces(
      path,
      [&state](const core::PieceWriter& put) {
        StateWriter w(StateWriter::Mode::Chunks, put);
        write_pair_state(w, state);
        w.finish();
      },
      false);
}

namespace {

FileStamp stamp_from(const struct stat& st, std::uint64_t birth) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), birth,
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_from(st, identity_stamp(AT_FDCWD, path.c_str()));
}

// Reads `want` bytes, fewer only at the end of the file or on an error.
bool read_exactly(int fd, std::string& buf, std::size_t want) {
  buf.resize(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, buf.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return got == want;
}

// The stamp of the file when its bytes are exactly the state's encoding,
// compared chunk by chunk, so that neither side is ever held whole.
std::optional<FileStamp> stamp_if_holding(const std::filesystem::path& path, const PairState& state) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string disk;
  StateWriter w(StateWriter::Mode::Chunks, [&](std::string_view chunk) {
    return read_exactly(fd, disk, chunk.size()) && std::memcmp(disk.data(), chunk.data(), chunk.size()) == 0;
  });
  write_pair_state(w, state);
  w.finish();
  if (w.stopped()) return std::nullopt;
  char extra = 0;
  if (::read(fd, &extra, 1) != 0) return std::nullopt;  // longer than the state, or unreadable
  return stamp_from(st, identity_stamp(fd, ""));
}

}  // namespace

PairState PairStateFile::load() {
  if (kept_) {
    std::optional<PairState> kept = std::exchange(kept_, std::nullopt);
    if (const auto now = stamp_of(path_); now && *now == stamp_) return std::move(*kept);
  }
  return load_pair_state(path_);
}

core::Status PairStateFile::save(PairState&& state) {
  kept_.reset();
  if (const auto same = stamp_if_holding(path_, state)) {
    stamp_ = *same;
    kept_ = std::move(state);
    return {};
  }
  if (auto saved = save_pair_state(path_, state); !saved) return saved;
  if (const auto written = stamp_of(path_)) {
    stamp_ = *written;
    kept_ = std::move(state);
  }
  return {};
}

}  // namespace zelvane::sync
