#include "core/json.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <variant>

namespace zelvane::core::json {

namespace {

// Where a value sits in the document: object keys and array indices from the
// root.
using Step = std::variant<std::string, std::size_t>;
using Steps = std::vector<Step>;

// Builds the document from nlohmann's SAX events. nlohmann itself would keep
// the last of two equal keys silently; here every key is checked. Pointers on
// the stack stay valid because only the innermost open container grows.
//
// Objects with a repeated key are remembered by their place, not by address:
// an ordered object copies its members when it grows, so a nested object's
// address is final only once the whole document is built (see resolve()).
class StrictBuilder {
 public:
  using J = Value;

  StrictBuilder(detail::Document& doc, bool refuse_duplicates)
      : doc_(doc), refuse_duplicates_(refuse_duplicates) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(J::number_integer_t v) { return put(J(v)); }
  bool number_unsigned(J::number_unsigned_t v) { return put(J(v)); }
  bool number_float(J::number_float_t v, const J::string_t&) { return put(J(v)); }
  bool string(J::string_t& v) { return put(J(std::move(v))); }
  bool binary(J::binary_t&) { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(J::string_t& k) {
    Frame& frame = stack_.back();
    J& obj = *frame.value;
    bool seen;
    if (frame.keys) {
      seen = frame.keys->contains(k);
    } else {
      seen = obj.contains(k);
    }
    if (seen) {
      if (refuse_duplicates_) return refuse_here("duplicate key \"" + k + "\"");
      Steps here = steps();
      // The first value is dropped: what was remembered inside it is gone too.
      Steps slot_steps = here;
      slot_steps.emplace_back(k);
      std::erase_if(duplicates_, [&](const auto& d) {
        return d.first.size() >= slot_steps.size() &&
               std::equal(slot_steps.begin(), slot_steps.end(), d.first.begin());
      });
      if (std::ranges::none_of(duplicates_, [&](const auto& d) { return d.first == here; })) {
        duplicates_.emplace_back(std::move(here), k);
      }
      J& slot = obj[k];
      slot = nullptr;
      element_ = &slot;
    } else {
      element_ = &obj[k];
      if (frame.keys) {
        frame.keys->insert(k);
      } else if (obj.size() > 16) {
        // Large objects get a hash set so that checking stays linear overall.
        frame.keys = std::make_unique<std::unordered_set<std::string>>();
        for (const auto& item : obj.items()) frame.keys->insert(item.key());
      }
    }
    frame.current_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      const auto close_bracket = what.find("] ");
      if (close_bracket != std::string_view::npos) what.remove_prefix(close_bracket + 2);
    }
    // Drop the "last read" excerpt: it may quote a secret from an answer or
    // bytes that are not UTF-8, and error texts end up in logs.
    std::string text(what);
    const auto excerpt = text.find("; last read: '");
    if (excerpt != std::string::npos) {
      const auto expected = text.rfind("'; expected ");
      std::string tail = expected != std::string::npos && expected > excerpt ? text.substr(expected + 1) : "";
      text = text.substr(0, excerpt) + tail;
    }
    error_ = Error("invalid JSON: " + text);
    return false;
  }

  std::optional<Error> take_error() { return std::move(error_); }

  // Records the remembered objects by address, once nothing grows any more.
  void resolve() {
    for (const auto& [where, key] : duplicates_) {
      const J* j = &doc_.root;
      for (const Step& step : where) {
        if (const auto* index = std::get_if<std::size_t>(&step)) {
          j = &(*j)[*index];
        } else {
          j = &*j->find(std::get<std::string>(step));
        }
      }
      doc_.duplicates.try_emplace(&j->get_ref<const J::object_t&>(), key);
    }
  }

 private:
  struct Frame {
    J* value;
    std::string current_key;  // the object's key being read, for error paths
    std::unique_ptr<std::unordered_set<std::string>> keys;
  };

  J* place(J&& v) {
    if (stack_.empty()) {
      doc_.root = std::move(v);
      return &doc_.root;
    }
    J& top = *stack_.back().value;
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *element_ = std::move(v);
    return element_;
  }

  bool put(J&& v) {
    place(std::move(v));
    return true;
  }

  bool open(J&& v) {
    if (stack_.size() >= kMaxDepth) return refuse_here("nested too deeply");
    J* p = place(std::move(v));
    stack_.push_back(Frame{p, {}, nullptr});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool refuse(std::string message) {
    error_ = Error(std::move(message));
    return false;
  }

  // The place of the innermost open container.
  Steps steps() const {
    Steps out;
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      const Frame& parent = stack_[i - 1];
      if (parent.value->is_array()) {
        out.emplace_back(parent.value->size() - 1);
      } else {
        out.emplace_back(parent.current_key);
      }
    }
    return out;
  }

  // The error with the path of the innermost open container.
  bool refuse_here(const std::string& message) {
    std::string path;
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      const Frame& parent = stack_[i - 1];
      if (parent.value->is_array()) {
        // Containers are always the last element of their parent while open.
        path += '[' + std::to_string(parent.value->size() - 1) + ']';
      } else {
        if (!path.empty()) path += '.';
        path += parent.current_key;
      }
    }
    error_ = Error(path.empty() ? message : path + ": " + message);
    return false;
  }

  detail::Document& doc_;
  bool refuse_duplicates_;
  std::vector<Frame> stack_;
  J* element_ = nullptr;
  std::optional<Error> error_;
  std::vector<std::pair<Steps, std::string>> duplicates_;  // object's place -> first repeated key
};

Result<detail::Document> parse_impl(std::string_view bytes, bool refuse_duplicates) {
  // nlohmann skips a byte-order mark silently; a file that starts with one is
  // not ours.
  if (bytes.starts_with("\xEF\xBB\xBF")) return fail("invalid JSON: byte-order mark");
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("invalid JSON: empty document");
  detail::Document doc;
  StrictBuilder builder(doc, refuse_duplicates);
  try {
    const bool ok = Value::sax_parse(bytes.begin(), bytes.end(), &builder, nlohmann::json::input_format_t::json,
                                     /*strict=*/true);
    if (!ok) {
      if (auto e = builder.take_error()) return std::unexpected(std::move(*e));
      return fail("invalid JSON");
    }
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  builder.resolve();
  return doc;
}

}  // namespace

Result<Value> parse(std::string_view bytes) {
  auto doc = parse_impl(bytes, true);
  if (!doc) return std::unexpected(doc.error());
  return std::move(doc->root);
}

std::string dump_pretty(const Value& value) {
  return value.dump(2, ' ', false, Value::error_handler_t::replace);
}

std::string dump_compact(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

namespace detail {

Result<Document> parse_document(std::string_view bytes) { return parse_impl(bytes, false); }

std::string path_text(const Path* path) {
  std::vector<const Path*> steps;
  for (const Path* p = path; p != nullptr; p = p->parent) steps.push_back(p);
  std::string out;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const Path* p = *it;
    if (p->is_index) {
      out += '[' + std::to_string(p->index) + ']';
    } else {
      if (!out.empty()) out += '.';
      out += p->key;
    }
  }
  return out;
}

std::unexpected<Error> error_at(const Path* path, std::string_view message) {
  if (path == nullptr) return fail(std::string(message));
  return fail(path_text(path) + ": " + std::string(message));
}

}  // namespace detail

}  // namespace zelvane::core::json
