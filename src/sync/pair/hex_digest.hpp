#pragma once
// A SHA-256 as the pair state and the server spell it (64 lower-case hex
// digits), kept as its 32 bytes: a large pair holds two for every file, and
// as texts they were a heap block each. Any other text (empty for folders,
// or a value in another spelling) is kept exactly as it came, so a state
// read and written back is unchanged, and two digests are equal exactly
// when their texts are.
//
// Threading: a plain value.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zelvane::sync {

// A lower-case hex digit's value; 0x10 for anything else, upper case
// included, so that only the one spelling is kept as bytes. A table: a large
// state holds two digests per file, and the kept proofs more numbers still,
// read digit by digit at every start.
inline constexpr std::array<std::uint8_t, 256> kLowerHexValue = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0x10);
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return t;
}();

class HexDigest {
 public:
  HexDigest() = default;
  // Implicit: the digest of a text, wherever a text was taken before.
  HexDigest(std::string_view text);  // NOLINT(google-explicit-constructor)
  HexDigest(const std::string& text) : HexDigest(std::string_view(text)) {}  // NOLINT
  HexDigest(const char* text) : HexDigest(std::string_view(text)) {}  // NOLINT
  HexDigest(const HexDigest& other);
  HexDigest(HexDigest&& other) noexcept;
  HexDigest& operator=(const HexDigest& other);
  HexDigest& operator=(HexDigest&& other) noexcept;
  ~HexDigest();

  bool empty() const { return form_ == Form::Empty; }
  // The text as it was given.
  std::string text() const;
  // Appends the text; for the common form without building it first.
  void append_to(std::string& out) const;
  // The 64 lower-case hex digits were given (no other text is kept as bytes).
  bool is_hex() const { return form_ == Form::Hex; }
  // Those digits; only when is_hex().
  std::array<char, 64> hex_digits() const;

  friend bool operator==(const HexDigest& a, const HexDigest& b);

 private:
  enum class Form : std::uint8_t { Empty, Hex, Other };

  // Other: the text lives on the heap, its pointer copied into the bytes.
  const std::string* other() const;
  void release();

  std::array<std::uint8_t, 32> bytes_{};
  Form form_ = Form::Empty;
};

// The state file and the server's answers hold it as a JSON text.
inline HexDigest json_from_text(core::json::For<HexDigest>, std::string_view text) { return HexDigest(text); }
inline std::string json_to_text(const HexDigest& d) { return d.text(); }

}  // namespace zelvane::sync
