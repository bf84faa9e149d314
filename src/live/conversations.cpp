#include "live/conversations.hpp"

#include <algorithm>

#include "core/json.hpp"

namespace zelvane::live {

namespace {

using Value = core::json::Value;

core::Status read_text(const Value& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_string()) return core::fail(std::string("struct Conv: ") + key + ": expected a string");
  out = it->get<std::string>();
  return {};
}

core::Result<Conv> read_conv(const Value& v) {
  static constexpr const char* kFields[] = {"id", "kind", "name", "notify", "notifyAll", "mutedUntil"};
  Conv c;
  Value obj = Value::object();
  if (v.is_array()) {
    if (v.size() > std::size(kFields)) return core::fail("struct Conv: too many elements");
    for (std::size_t i = 0; i < v.size(); ++i) obj[kFields[i]] = v[i];
  } else if (v.is_object()) {
    obj = v;
  } else {
    return core::fail("struct Conv: expected an object");
  }
  const auto id = obj.find("id");
  if (id == obj.end()) return core::fail("struct Conv: missing field `id`");
  if (auto st = read_text(obj, "id", c.id); !st) return std::unexpected(st.error());
  if (auto st = read_text(obj, "kind", c.kind); !st) return std::unexpected(st.error());
  if (auto st = read_text(obj, "name", c.name); !st) return std::unexpected(st.error());
  if (auto st = read_text(obj, "notify", c.notify); !st) return std::unexpected(st.error());
  if (const auto it = obj.find("notifyAll"); it != obj.end() && !it->is_null()) {
    if (!it->is_boolean()) return core::fail("struct Conv: notifyAll: expected a boolean");
    c.notify_all = it->get<bool>();
  }
  if (const auto it = obj.find("mutedUntil"); it != obj.end() && !it->is_null()) {
    if (!it->is_string()) return core::fail("struct Conv: mutedUntil: expected a string");
    c.muted_until = it->get<std::string>();
  }
  return c;
}

}  // namespace

core::Result<ConvMap> parse_conversation_list(std::string_view body) {
  // parse() refuses a repeated member anywhere, as the list's rules ask.
  auto doc = core::json::parse(body);
  if (!doc) return std::unexpected(doc.error());
  const Value* items = nullptr;
  if (doc->is_object()) {
    if (const auto it = doc->find("items"); it != doc->end()) items = &*it;
  } else if (doc->is_array()) {
    if (doc->size() > 1) return core::fail("struct List: too many elements");
    if (!doc->empty()) items = &(*doc)[0];
  } else {
    return core::fail("struct List: expected an object");
  }
  ConvMap out;
  if (items == nullptr) return out;
  if (!items->is_array()) return core::fail("struct List: items: expected an array");
  const std::size_t n = std::min(items->size(), kMaxConversations);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto c = read_conv((*items)[i]);
    if (!c) return std::unexpected(c.error());
    out.insert_or_assign(c->id, std::move(*c));
  }
  return out;
}

}  // namespace zelvane::live
