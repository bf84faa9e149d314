#include "sync/engine/sent_moves.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "sync/engine/items.hpp"

namespace zelvane::sync {

namespace {

// A round sends a few moves; a file past this is not ours to trust.
constexpr std::size_t kMaxNotesBytes = std::size_t{4} << 20;

std::filesystem::path notes_file(const RoundWork& w) {
  return w.ctx.pair.root / std::string(kMetaDirName) / "sent-moves";
}

std::vector<SentMove> read_notes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text(kMaxNotesBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxNotesBytes) return {};
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  std::vector<SentMove> out;
  if (!parsed.is_array()) return out;
  for (const auto& note : parsed) {
    if (!note.is_array() || note.size() != 3 || !note[0].is_string() || !note[1].is_string() || !note[2].is_string()) {
      continue;
    }
    out.push_back(SentMove{note[0].get<std::string>(), note[1].get<std::string>(), note[2].get<std::string>()});
  }
  return out;
}

bool write_notes(const RoundWork& w, const std::vector<SentMove>& notes) {
  const auto file = notes_file(w);
  std::error_code ec;
  if (notes.empty()) {
    std::filesystem::remove(file, ec);
    return !ec;
  }
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return false;
  nlohmann::json all = nlohmann::json::array();
  for (const auto& n : notes) all.push_back({n.id, n.from, n.to});
  return core::write_atomic(file, all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), false)
      .has_value();
}

}  // namespace

void recall_sent_moves(RoundWork& w) {
  BaseMap& entries = w.ctx.state.entries;
  const std::vector<SentMove> notes = read_notes(notes_file(w));
  // Each node's moves of the round, as one: from where its base was to
  // where it went (a ring's set-aside name in between is no place of it).
  std::vector<SentMove> net;
  for (const auto& note : notes) {
    const auto it = std::find_if(net.begin(), net.end(), [&](const SentMove& m) { return m.id == note.id; });
    if (it == net.end()) {
      net.push_back(note);
    } else {
      it->to = note.to;
    }
  }
  // Those the server shows done and the bases do not know, taken out all at
  // once (a swap's bases trade places), then put at their places.
  std::vector<std::pair<SentMove, BaseMap>> moving;
  for (const auto& m : net) {
    const auto there = w.remote.find(m.to);
    const auto base = entries.find(m.from);
    if (m.from == m.to || there == w.remote.end() || there->second->id != m.id || base == entries.end() ||
        base->second.id != m.id) {
      continue;
    }
    BaseMap subtree;
    for (const auto& key : keys_under(entries, m.from)) {
      subtree.emplace(key.substr(m.from.size()), entries.at(key));
      entries.erase(key);
    }
    moving.emplace_back(m, std::move(subtree));
  }
  std::set<std::string> applied;
  for (auto& [m, subtree] : moving) {
    // A base still at the destination whose node the server has there is
    // another item's: this note is not put back. Any other is of a node the
    // server no longer has there, and what it held still tells its bytes.
    bool taken = false;
    for (const auto& key : keys_under(entries, m.to)) {
      const auto r = w.remote.find(key);
      taken = taken || (r != w.remote.end() && r->second->id == entries.at(key).id);
    }
    const std::string& at = taken ? m.from : m.to;
    if (!taken) {
      for (const auto& key : keys_under(entries, m.to)) {
        w.replaced_bases.emplace_back(key, entries.at(key));
        entries.erase(key);
      }
      applied.insert(m.id);
    }
    for (auto& [rest, b] : subtree) entries.insert_or_assign(at + rest, std::move(b));
  }
  w.sent_moves.clear();
  for (const auto& note : notes) {
    if (applied.contains(note.id)) w.sent_moves.push_back(note);
  }
  (void)write_notes(w, w.sent_moves);
}

bool note_sent_move(RoundWork& w, const std::string& id, const std::string& from, const std::string& to) {
  w.sent_moves.push_back(SentMove{id, from, to});
  if (write_notes(w, w.sent_moves)) return true;
  w.sent_moves.pop_back();
  return false;
}

}  // namespace zelvane::sync
