/*
 * Converts a response body of declared or marked encoding to UTF-8. decode_body_text looks for a
 * byte-order mark first, then takes the charset parameter of the content type, maps that label to
 * an encoding name through a fixed table and picks a decoder. UTF-8 and the "replacement" encoding
 * are handled without iconv; the others go through a converter opened for that one call.
 * Undecodable input yields replacement characters rather than an error, so callers have no failure
 * to handle.
 */
#include "net/text_decode.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include "core/text.hpp"

namespace zelvane::net {

namespace {

struct LabelEntry {
  // Must be lower case: the lookup lowers its key and then compares for equality.
  std::string_view label;
  // The WHATWG name, not always one that iconv knows. "replacement" is no iconv encoding at all
  // and has to be caught before a converter is opened.
  std::string_view encoding;
};

// The labels of the WHATWG Encoding Standard for the encodings iconv can
// decode. Note the historic quirks: "latin1", "ascii" and "iso-8859-1" all
// mean windows-1252 on the web.
constexpr LabelEntry kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"}, {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"}, {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"}, {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"}, {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"}, {"windows-949", "EUC-KR"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
};

// iconv's names where they differ from the WHATWG ones.
std::string_view iconv_name(std::string_view encoding) {
  if (encoding == "x-mac-cyrillic") return "MAC-CYRILLIC";
  // The two names share one byte mapping and differ only in the direction in which the text is
  // laid out.
  if (encoding == "ISO-8859-8-I") return "ISO-8859-8";
  if (encoding == "windows-874") return "CP874";
  // On the web Shift_JIS includes the Windows extensions, which CP932 covers.
  if (encoding == "Shift_JIS") return "CP932";
  // Likewise the web's EUC-KR is the larger windows-949 set, as the label table shows by listing
  // "windows-949" under it.
  if (encoding == "EUC-KR") return "CP949";
  // The web's Big5 includes the Hong Kong extensions.
  if (encoding == "Big5") return "BIG5-HKSCS";
  if (encoding == "GBK") return "GB18030";  // the web decodes GBK with the gb18030 decoder
  return encoding;
}

// Converts in rounds through a fixed buffer, with iconv moving the input and output pointers as it
// goes. Each failed sequence costs one input byte and adds one replacement character, so bad input
// cannot stall the loop.
std::string decode_with_iconv(std::string_view bytes, std::string_view encoding) {
  // The copy into a string supplies the terminating NUL that iconv_open needs and a string_view
  // does not promise.
  iconv_t cd = ::iconv_open("UTF-8", std::string(iconv_name(encoding)).c_str());
  // An encoding this iconv does not support is read as UTF-8 with invalid bytes replaced, so its
  // ASCII part stays legible.
  if (cd == reinterpret_cast<iconv_t>(-1)) return core::utf8_replace_invalid(bytes);
  std::string out;
  // iconv's signature wants a non-const pointer, though it does not write to the input.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    const std::size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    // Runs before the result is examined, because a call that stops on an error may already have
    // converted the bytes ahead of it.
    out.append(buf, sizeof buf - o_left);
    if (r == static_cast<std::size_t>(-1)) {
      // The buffer was full and the input is fine: go round again with the buffer emptied. Output
      // of 10000 bytes needs at least three rounds of 4096.
      if (errno == E2BIG) continue;
      // EILSEQ or a truncated sequence at the end: one replacement, skip a byte.
      out += core::kReplacementChar;
      // For UTF-16LE bytes 41 00 42, the first call yields "A" and stops at the lone 42; this step
      // uses it up and the result is "A" plus one replacement character. The call after it puts
      // the converter back in its initial shift state.
      ++in;
      --in_left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  // A call without input flushes the converter. One for windows-1258 can hold back the last letter
  // in case a combining mark follows, and without this flush that letter would be lost.
  char* o = buf;
  std::size_t o_left = sizeof buf;
  ::iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, sizeof buf - o_left);
  ::iconv_close(cd);
  return out;
}

}  // namespace

// A linear search for the trimmed, lowered label: " Latin1 " becomes "latin1" and gives
// "windows-1252". A label not in the table, the empty one included, gives none.
std::optional<std::string> encoding_for_label(std::string_view label) {
  const std::string key = core::lower_ascii(core::trim_ascii(label));
  for (const auto& e : kLabels)
    if (e.label == key) return std::string(e.encoding);
  return std::nullopt;
}

// Walks the parameters after the first ';' and returns the first one named charset, in any letter
// case. The value keeps its own case, since encoding_for_label lowers it. "charset=" gives an
// empty string, not none.
std::optional<std::string> charset_param(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = core::trim_ascii(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    // A parameter without "=" is passed over, not treated as the end of the list.
    if (eq != std::string_view::npos && core::lower_ascii(core::trim_ascii(param.substr(0, eq))) == "charset") {
      std::string_view value = core::trim_ascii(param.substr(eq + 1));
      // The size check keeps front() and back() off an empty value and leaves a single quote mark
      // as it is.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    // next counts from the start of rest, which lies at pos + 1. In "a/b;x=1;charset=l2" pos is 3
    // and next is 3, so the search moves on to the ';' at 7.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  // A byte-order mark wins over the header and is not part of the text.
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") return core::utf8_replace_invalid(body.substr(3));
  // The mark is cut off here, so the byte order has to be named explicitly to the converter.
  if (body.size() >= 2 && body.substr(0, 2) == "\xFE\xFF") return decode_with_iconv(body.substr(2), "UTF-16BE");
  if (body.size() >= 2 && body.substr(0, 2) == "\xFF\xFE") return decode_with_iconv(body.substr(2), "UTF-16LE");
  // Stays in force when the header has no charset parameter or names an unknown label.
  std::string encoding = "UTF-8";
  if (auto cs = charset_param(content_type))
    if (auto e = encoding_for_label(*cs)) encoding = *e;
  if (encoding == "UTF-8") return core::utf8_replace_invalid(body);
  // The whole body collapses into a single replacement character, however long it is; an empty
  // body stays empty.
  if (encoding == "replacement") return body.empty() ? std::string() : std::string(core::kReplacementChar);
  // With "text/html; charset=iso-8859-1" the encoding is windows-1252, and the body byte E9 comes
  // out as C3 A9, the UTF-8 form of "é".
  return decode_with_iconv(body, encoding);
}

}  // namespace zelvane::net
