#pragma once
// The strict JSON reader and the writer every stored record and every server
// answer goes through.
//
// Reading rules:
// - one JSON value followed by nothing but whitespace; no byte-order mark;
//   strings must be valid UTF-8; nesting deeper than kMaxDepth is refused;
// - a key given twice in one record's object is an error; a name given twice
//   in a map (std::map<std::string, T>) takes its last value;
// - keys a record does not know are skipped (their values are still parsed);
// - an absent key leaves the member's default from the record's default
//   constructor, or fails when the field is required;
// - `null` is accepted only for std::optional<std::string> (none);
// - integers must be written as JSON integers ("1.0" and "1e2" are not
//   integers) and fit the member's type;
// - a JSON array may stand in for any record's object: its elements are the
//   record's fields in declaration order; missing trailing elements take their
//   defaults (or fail when required) and a surplus element fails.
// Errors carry a short path to the bad field: "sync.pairs[1].id: missing".
//
// Declaring a record: next to the struct, in its own namespace, a function
// found by argument-dependent lookup lists the fields in declaration order:
//
//   struct Account { std::string server; std::optional<std::string> user_id; };
//   inline auto json_fields(core::json::For<Account>) {
//     using namespace core::json;
//     return std::tuple{required("server", &Account::server), field("user_id", &Account::user_id)};
//   }
//
// Supported member types: std::string, std::optional<std::string>, bool,
// 8- to 64-bit integers, double/float, std::vector<T>, std::map<std::string, T>,
// records, and std::optional<T> of any other supported T (absent key = none;
// `null` is refused; the writer omits the key when it holds none).
//
// Writing: to_value() gives an ordered_json with every field in declaration
// order (an absent optional text as null, map names in ascending byte order);
// dump_pretty()/dump_compact() never throw on invalid UTF-8 (it is replaced).
//
// Threading: everything here is stateless and may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zelvane::core::json {

using Value = nlohmann::ordered_json;

inline constexpr std::size_t kMaxDepth = 512;

// Tag type for the record's json_fields() declaration.
template <class T>
struct For {};

template <class R, class M>
struct Field {
  const char* name;
  M R::*member;
  bool required;
};

// A field whose absence leaves the member's default.
template <class R, class M>
constexpr Field<R, M> field(const char* name, M R::*member) {
  return {name, member, false};
}

// A field that must be present.
template <class R, class M>
constexpr Field<R, M> required(const char* name, M R::*member) {
  return {name, member, true};
}

template <class T>
concept Record = requires { json_fields(For<T>{}); };

// A value kept in memory in a form of its own but read and written as a JSON
// text: json_from_text(For<T>, text) and json_to_text(value), found beside T.
template <class T>
concept TextValue = requires(const T& v, std::string_view text) {
  { json_from_text(For<T>{}, text) } -> std::same_as<T>;
  { json_to_text(v) } -> std::same_as<std::string>;
};

// Generic strict parse for JSON that is not read into a record (server
// answers handled by hand): the same rules, and a duplicate key anywhere is
// an error.
Result<Value> parse(std::string_view bytes);

// Text forms. Pretty: two-space indent, no trailing line break, non-ASCII as
// is. Invalid UTF-8 in strings is replaced by U+FFFD, never thrown.
std::string dump_pretty(const Value& value);
std::string dump_compact(const Value& value);

namespace detail {

// A parsed document for record reading: duplicates are kept (last wins) and
// remembered per object, so that records can refuse them while maps accept.
// The addresses hold while root is moved, not copied, and left unchanged.
struct Document {
  Value root;
  std::unordered_map<const void*, std::string> duplicates;  // object -> first repeated key
};

Result<Document> parse_document(std::string_view bytes);

// One step of the path to the value being read; formatted only on error.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

std::string path_text(const Path* path);
std::unexpected<Error> error_at(const Path* path, std::string_view message);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

using Duplicates = std::unordered_map<const void*, std::string>;

template <class J, class T>
Status read_into(const J& j, T& out, const Duplicates* dups, const Path* path);

template <class J, class R, class M>
Status read_field(const J* j, R& out, const Field<R, M>& f, const Duplicates* dups, const Path* path) {
  const Path here{path, f.name};
  if (j == nullptr) {
    if (f.required) return error_at(&here, "missing");
    return {};
  }
  return read_into(*j, out.*(f.member), dups, &here);
}

template <class J, Record T>
Status read_record(const J& j, T& out, const Duplicates* dups, const Path* path) {
  const auto fields = json_fields(For<T>{});
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  Status status;
  if (j.is_object()) {
    if (dups != nullptr && !dups->empty()) {
      const auto it = dups->find(&j.template get_ref<const typename J::object_t&>());
      if (it != dups->end()) return error_at(path, "duplicate key \"" + it->second + "\"");
    }
    std::apply(
        [&](const auto&... f) {
          (void)((status = [&] {
                    const auto it = j.find(f.name);
                    return read_field(it == j.end() ? nullptr : &*it, out, f, dups, path);
                  }(),
                  status.has_value()) &&
                 ...);
        },
        fields);
    return status;
  }
  if (j.is_array()) {
    if (j.size() > count) {
      return error_at(path, "too many elements (" + std::to_string(j.size()) + ", at most " +
                                std::to_string(count) + ")");
    }
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (void)((status = [&] {
                    const std::size_t i = index++;
                    return read_field(i < j.size() ? &j[i] : nullptr, out, f, dups, path);
                  }(),
                  status.has_value()) &&
                 ...);
        },
        fields);
    return status;
  }
  return error_at(path, "expected an object");
}

template <class J, class T>
Status read_into(const J& j, T& out, const Duplicates* dups, const Path* path) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return error_at(path, "expected a text");
    out = j.template get_ref<const std::string&>();
    return {};
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    if (!j.is_string()) return error_at(path, "expected a text or null");
    out = j.template get_ref<const std::string&>();
    return {};
  } else if constexpr (TextValue<T>) {
    if (!j.is_string()) return error_at(path, "expected a text");
    out = json_from_text(For<T>{}, j.template get_ref<const std::string&>());
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return error_at(path, "expected a boolean");
    out = j.template get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(sizeof(T) >= 1 && sizeof(T) <= 8);
    if (!j.is_number_integer()) return error_at(path, "expected an integer");
    if (j.is_number_unsigned()) {
      const auto v = j.template get<std::uint64_t>();
      if (!std::in_range<T>(v)) return error_at(path, "out of range");
      out = static_cast<T>(v);
    } else {
      const auto v = j.template get<std::int64_t>();
      if (!std::in_range<T>(v)) return error_at(path, "out of range");
      out = static_cast<T>(v);
    }
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return error_at(path, "expected a number");
    const double v = j.template get<double>();
    if constexpr (!std::is_same_v<T, double>) {
      if (v > std::numeric_limits<T>::max() || v < std::numeric_limits<T>::lowest()) {
        return error_at(path, "out of range");
      }
    }
    out = static_cast<T>(v);
    return {};
  } else if constexpr (is_vector<T>::value) {
    if (!j.is_array()) return error_at(path, "expected a list");
    T result;
    result.reserve(j.size());
    std::size_t i = 0;
    for (const auto& element : j) {
      const Path here{path, {}, i++, true};
      typename T::value_type item{};
      if (auto st = read_into(element, item, dups, &here); !st) return st;
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return {};
  } else if constexpr (is_string_map<T>::value) {
    if (!j.is_object()) return error_at(path, "expected an object");
    T result;
    for (const auto& [name, element] : j.items()) {
      const Path here{path, name};
      typename T::mapped_type item{};
      if (auto st = read_into(element, item, dups, &here); !st) return st;
      result.insert_or_assign(name, std::move(item));
    }
    out = std::move(result);
    return {};
  } else if constexpr (is_optional<T>::value) {
    typename T::value_type item{};
    if (auto st = read_into(j, item, dups, path); !st) return st;
    out = std::move(item);
    return {};
  } else if constexpr (Record<T>) {
    T result{};
    if (auto st = read_record(j, result, dups, path); !st) return st;
    out = std::move(result);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON reader");
  }
}

template <class T>
Value write_value(const T& v) {
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return v ? Value(*v) : Value(nullptr);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return Value(v);
  } else if constexpr (TextValue<T>) {
    return Value(json_to_text(v));
  } else if constexpr (is_vector<T>::value) {
    Value out = Value::array();
    for (const auto& item : v) out.push_back(write_value(item));
    return out;
  } else if constexpr (is_string_map<T>::value) {
    // std::map<std::string> orders by char_traits<char>, i.e. by unsigned bytes.
    Value out = Value::object();
    for (const auto& [name, item] : v) out[name] = write_value(item);
    return out;
  } else if constexpr (Record<T>) {
    Value out = Value::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& member = v.*(f.member);
                using M = std::remove_cvref_t<decltype(member)>;
                if constexpr (is_optional<M>::value && !std::is_same_v<M, std::optional<std::string>>) {
                  if (member) out[f.name] = write_value(*member);
                } else {
                  out[f.name] = write_value(member);
                }
              }(),
              ...);
        },
        json_fields(For<T>{}));
    return out;
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON writer");
  }
}

}  // namespace detail

// Reads a T (usually a record) from the bytes of a file or an answer.
template <class T>
Result<T> read(std::string_view bytes) {
  auto doc = detail::parse_document(bytes);
  if (!doc) return std::unexpected(doc.error());
  T out{};
  try {
    if (auto st = detail::read_into(doc->root, out, &doc->duplicates, nullptr); !st) {
      return std::unexpected(st.error());
    }
  } catch (const std::exception& e) {
    return fail(std::string("JSON: ") + e.what());
  }
  return out;
}

// Reads a T out of a value parsed elsewhere (nlohmann::json or ordered_json).
// Duplicate keys cannot be seen any more there; parse() has refused them.
template <class T, class J>
Result<T> from_value(const J& j) {
  T out{};
  try {
    if (auto st = detail::read_into(j, out, nullptr, nullptr); !st) return std::unexpected(st.error());
  } catch (const std::exception& e) {
    return fail(std::string("JSON: ") + e.what());
  }
  return out;
}

template <class T>
Value to_value(const T& v) {
  return detail::write_value(v);
}

template <class T>
std::string write_pretty(const T& v) {
  return dump_pretty(to_value(v));
}

template <class T>
std::string write_compact(const T& v) {
  return dump_compact(to_value(v));
}

}  // namespace zelvane::core::json
