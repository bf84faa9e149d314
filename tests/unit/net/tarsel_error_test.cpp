#include "net/tarsel_error.hpp"
#include "net/tarsel.hpp"
#include "net/text_decode.hpp"

#include <gtest/gtest.h>

namespace zelvane::net {
namespace {

TEST(TarselError, StatusTableAndTexts) {
  struct Case { std::uint16_t status; const char* body; const char* text; };
  const Case cases[] = {
      {401, "nope", "unauthorized"}, {403, "x", "forbidden"}, {404, "x", "not-found"}, {410, "", "not-found"},
      {409, "x", "conflict"}, {412, "x", "precondition-failed"}, {507, "x", "quota"},
      {500, "", "http 500: "}, {402, "pay", "http 402: pay"}, {405, "m", "http 405: m"}, {422, "bad", "http 422: bad"},
      {429, "slow", "http 429: slow"}, {503, "down", "http 503: down"}, {301, "", "http 301: "},
  };
  for (const auto& c : cases) EXPECT_EQ(tarsel_error_from_status(c.status, c.body).text(), c.text) << c.status;
  EXPECT_EQ(TarselError::network("timed out").text(), "network: timed out");
  EXPECT_EQ(TarselError::invalid("bad json").text(), "invalid: bad json");
}

TEST(TarselError, HttpMessageKeepsFirst200Characters) {
  EXPECT_EQ(tarsel_error_from_status(502, std::string(300, 'a')).message, std::string(200, 'a'));
  std::string multi;
  for (int i = 0; i < 250; ++i) multi += "ş";  // two bytes each
  const auto e = tarsel_error_from_status(502, multi);
  EXPECT_EQ(e.message.size(), 400u);  // 200 characters, never cut inside one
  EXPECT_EQ(tarsel_error_from_status(500, "short").message, "short");
}

TEST(CheckStatus, SuccessPassesUntouchedFailureDecodesBody) {
  HttpResponse ok{204, {}, "\xff not read"};
  auto r = check_status(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\xff not read");
  HttpResponse legacy{500, {{"Content-Type", "text/plain; charset=ISO-8859-9"}}, "hata: \xFE"};
  EXPECT_EQ(check_status(legacy).error().text(), "http 500: hata: ş");  // windows-1254 on the web
  HttpResponse no_charset{500, {}, "hata: \xFE"};
  EXPECT_EQ(check_status(no_charset).error().text(), "http 500: hata: \xEF\xBF\xBD");
  HttpResponse redirect{301, {{"Location", "https://elsewhere"}}, ""};
  EXPECT_EQ(check_status(redirect).error().text(), "http 301: ");
}

TEST(TextDecode, LabelsBomAndReplacement) {
  EXPECT_EQ(encoding_for_label(" Latin1 "), "windows-1252");
  EXPECT_EQ(encoding_for_label("utf8"), "UTF-8");
  EXPECT_EQ(encoding_for_label("x-nonsense"), std::nullopt);
  EXPECT_EQ(charset_param("text/html; Charset=\"koi8-r\""), "koi8-r");
  EXPECT_EQ(charset_param("text/html"), std::nullopt);
  // A byte-order mark wins over the header.
  EXPECT_EQ(decode_body_text("\xEF\xBB\xBFok", "text/plain; charset=windows-1251"), "ok");
  EXPECT_EQ(decode_body_text(std::string("\xFF\xFE" "o\0k\0", 6), "text/plain"), "ok");
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=latin1"), "café");
  EXPECT_EQ(decode_body_text("a\xC3(b", "text/plain; charset=unknown-thing"), "a\xEF\xBF\xBD(b");
}

TEST(TarselRequest, UrlAndHeaders) {
  const auto s = new_tarsel_session("https://t.example///", "tok", nullptr);
  EXPECT_EQ(s.server, "https://t.example");
  const auto r = tarsel_request(s, "POST", "/api/v1/auth/logout");
  EXPECT_EQ(r.url, "https://t.example/api/v1/auth/logout");
  EXPECT_EQ(r.method, "POST");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer tok"}));
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"X-Client", "desktop"}));
}

TEST(ItemsBody, StrictReading) {
  EXPECT_EQ(parse_items_body(R"({"items":[1,{"a":2}],"next":null})")->size(), 2u);
  EXPECT_TRUE(parse_items_body(R"({"items":[]})")->empty());
  EXPECT_TRUE(parse_items_body(R"({"other":1})")->empty());
  for (const char* bad : {"null", "not json", R"({"items":3})", R"({"items":[],"items":[]})", "[1]"})
    EXPECT_EQ(parse_items_body(bad).error().kind, TarselError::Kind::Invalid) << bad;
}

}  // namespace
}  // namespace zelvane::net
