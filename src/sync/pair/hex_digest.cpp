/*
 * Packs a 64-digit lower-case hex text into 32 bytes, and keeps any other non-empty text as an
 * owned heap string whose pointer sits in those same bytes. form_ says which reading applies, so
 * it must be checked before bytes_ is used. Copies clone the heap string, while moves hand it over
 * and leave the source empty, so each string has one owner.
 */
#include "sync/pair/hex_digest.hpp"

#include <cstring>
#include <utility>

namespace zelvane::sync {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

HexDigest::HexDigest(std::string_view text) {
  if (text.empty()) return;
  if (text.size() == 2 * bytes_.size()) {
    // Every digit looked up before judging: no branch per digit.
    unsigned bad = 0;
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
      const unsigned hi = kLowerHexValue[static_cast<unsigned char>(text[2 * i])];
      const unsigned lo = kLowerHexValue[static_cast<unsigned char>(text[2 * i + 1])];
      // Valid digits are 0 to 15 and leave bit 0x10 clear, so one bad digit anywhere keeps it set
      // in the sum. "a7" gives 10 and 7, stored as 0xA7.
      bad |= hi | lo;
      bytes_[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 0xF));
    }
    if ((bad & 0x10) == 0) {
      form_ = Form::Hex;
      return;
    }
  }
  // Also reached by 64 characters with a bad digit; the pointer then overwrites the first bytes
  // filled above, and the rest are never read.
  const std::string* copy = new std::string(text);
  std::memcpy(bytes_.data(), &copy, sizeof copy);
  form_ = Form::Other;
}

HexDigest::HexDigest(const HexDigest& other) : bytes_(other.bytes_), form_(other.form_) {
  if (form_ == Form::Other) {
    // The initializer copied the other object's pointer; without a string of its own, both
    // destructors would delete the same one.
    const std::string* copy = new std::string(*other.other());
    std::memcpy(bytes_.data(), &copy, sizeof copy);
  }
}

HexDigest::HexDigest(HexDigest&& other) noexcept
    : bytes_(other.bytes_), form_(std::exchange(other.form_, Form::Empty)) {}

HexDigest& HexDigest::operator=(const HexDigest& other) {
  // The copy is made before anything is released, so a failed allocation leaves this object as it
  // was.
  if (this != &other) *this = HexDigest(other);
  return *this;
}

HexDigest& HexDigest::operator=(HexDigest&& other) noexcept {
  if (this != &other) {
    // Must come before bytes_ is overwritten, or the pointer to the old string would be lost.
    release();
    bytes_ = other.bytes_;
    form_ = std::exchange(other.form_, Form::Empty);
  }
  return *this;
}

HexDigest::~HexDigest() { release(); }

void HexDigest::release() {
  if (form_ == Form::Other) delete other();
  form_ = Form::Empty;
}

const std::string* HexDigest::other() const {
  const std::string* text = nullptr;
  std::memcpy(&text, bytes_.data(), sizeof text);
  return text;
}

std::string HexDigest::text() const {
  std::string out;
  append_to(out);
  return out;
}

void HexDigest::append_to(std::string& out) const {
  switch (form_) {
    case Form::Empty:
      return;
    case Form::Other:
      out += *other();
      return;
    case Form::Hex: {
      const auto hex = hex_digits();
      out.append(hex.data(), hex.size());
      return;
    }
  }
}

std::array<char, 64> HexDigest::hex_digits() const {
  std::array<char, 64> hex{};
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    hex[2 * i] = kHex[bytes_[i] >> 4];
    hex[2 * i + 1] = kHex[bytes_[i] & 0xF];
  }
  return hex;
}

bool operator==(const HexDigest& a, const HexDigest& b) {
  // The constructor picks the form from the text alone, so different forms mean different texts.
  if (a.form_ != b.form_) return false;
  switch (a.form_) {
    case HexDigest::Form::Empty:
      return true;
    case HexDigest::Form::Hex:
      return a.bytes_ == b.bytes_;
    case HexDigest::Form::Other:
      return *a.other() == *b.other();
  }
  return false;
}

}  // namespace zelvane::sync
