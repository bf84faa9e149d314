/*
 * Checks that normalize_server reduces typed server text to scheme, host and port, or fails with
 * one of three error texts. One table pairs inputs with the expected text and outcome, and one
 * loop runs the rows.
 */
#include "core/server_address.hpp"

#include <gtest/gtest.h>

namespace zelvane::core {
namespace {

TEST(NormalizeServer, Table) {
  struct Case {
    const char* in;
    const char* want;  // a normal form, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"tarsel.example", "https://tarsel.example", true},
      {"  https://Tarsel.Example/activity?x=1#y \n", "https://tarsel.example", true},
      {"https://tarsel.example:443", "https://tarsel.example", true},
      {"https://tarsel.example:8443/", "https://tarsel.example:8443", true},
      {"tarsel.example:80", "https://tarsel.example:80", true},
      {"http://localhost:8080", "http://localhost:8080", true},
      {"http://127.0.0.1", "http://127.0.0.1", true},
      {"http://[::1]:9000/x", "http://[::1]:9000", true},
      {"https://[2001:db8::1]", "https://[2001:db8::1]", true},
      {"", "empty", false},
      {" \t\n", "empty", false},
      {"http://tarsel.example", "https-required", false},
      {"http://127.0.0.2", "https-required", false},
      {"http://LOCALHOST.", "https-required", false},
      {"ftp://tarsel.example", "invalid", false},
      {"https://user:pw@tarsel.example", "invalid", false},
      {"https://user@tarsel.example", "invalid", false},
      {"https://", "invalid", false},
      {"https://exa mple.com", "invalid", false},
      {"https://[::1", "invalid", false},
      {"mailto:someone@tarsel.example", "invalid", false},
  };
  for (const auto& c : cases) {
    auto r = normalize_server(c.in);
    if (c.ok) {
      // The streamed message is evaluated only on failure, so error() is read only when r holds
      // one.
      ASSERT_TRUE(r) << c.in << " -> " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in << " -> " << *r;
      EXPECT_EQ(r.error().text(), c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace zelvane::core
