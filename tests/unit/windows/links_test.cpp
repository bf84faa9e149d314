// Routes, deep links, mail links and a second start's documents.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "windows/links.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::windows {
namespace {

// Turns links and start arguments into what the program opens, and checks the results against
// literal tables. A link goes in as text and comes out as a LinkRoute, a path with its query plus
// a flag for a window of its own, or as nullopt when it is refused. The smaller tests pin the
// pieces such routes are made of: path safety, query reading and writing, and ids. The last one
// feeds argument lists to collect_documents with real files in a temporary folder.
struct LinkCase {
  const char* link;
  std::optional<LinkRoute> expected;
};

TEST(DeepLinkRoute, RouteTable) {
  // The host picks the page, in any case of letters, and the segments after it must fit that page
  // exactly: "planner/task/t1" gives a task, while "planner/t1" is refused rather than opened as
  // the plain planner. In a compose link the flag turns true for window=1 but not for window=2,
  // and bcc is dropped.
  const LinkCase cases[] = {
      {"zelvanetarsel://activity", LinkRoute{"/activity", false}},
      {"zelvanetarsel:", LinkRoute{"/activity", false}},
      {"zelvanetarsel://activity/x", std::nullopt},
      {"zelvanetarsel://mail", LinkRoute{"/mail", false}},
      {"zelvanetarsel://mail/m-1_a", LinkRoute{"/mail?id=m-1_a", false}},
      {"zelvanetarsel://mail/box/Inbox", LinkRoute{"/mail?box=Inbox", false}},
      {"zelvanetarsel://mail/box", LinkRoute{"/mail?id=box", false}},
      {"zelvanetarsel://CHAT/c-42", LinkRoute{"/chat?c=c-42", false}},
      {"zelvanetarsel://chat", LinkRoute{"/chat", false}},
      {"zelvanetarsel://chat/a/b", std::nullopt},
      {"zelvanetarsel://chat/bad.id", std::nullopt},
      {"zelvanetarsel://meet/room1", LinkRoute{"/m/room1", false}},
      {"zelvanetarsel://m/room1", LinkRoute{"/m/room1", false}},
      {"zelvanetarsel://meet", std::nullopt},
      {"zelvanetarsel://planner", LinkRoute{"/planner", false}},
      {"zelvanetarsel://planner/task/t1", LinkRoute{"/planner?task=t1", false}},
      {"zelvanetarsel://planner/t1", std::nullopt},
      {"zelvanetarsel://calendar", LinkRoute{"/calendar", false}},
      {"zelvanetarsel://calendar?event=e-9", LinkRoute{"/calendar?event=e-9", false}},
      {"zelvanetarsel://calendar?event=a%20b", std::nullopt},
      {"zelvanetarsel://calendar/e1", std::nullopt},
      {"zelvanetarsel://calendar/event/e1", LinkRoute{"/calendar?event=e1", false}},
      {"zelvanetarsel://settings", LinkRoute{"/settings/security", false}},
      {"zelvanetarsel://settings/secure-mail", LinkRoute{"/settings/secure-mail", false}},
      {"zelvanetarsel://settings/profile", std::nullopt},
      {"zelvanetarsel://unknown", std::nullopt},
      {"zelvanetarsel://mail/a/b/c", std::nullopt},
      // Compose: empty segments around, window=1, an escaped "to" re-encoded.
      {"zelvanetarsel://mail//compose/?to=a%40b.c&subject=hi there&window=1&bcc=x",
       LinkRoute{"/mail?compose=1&to=a%40b.c&subject=hi+there", true}},
      {"zelvanetarsel://mail/compose?window=2", LinkRoute{"/mail?compose=1", false}},
      // Refused before parsing.
      {"zelvanetarsel://chat/%2E%2e", std::nullopt},
      {"zelvanetarsel://chat/x/..", std::nullopt},
      {"zelvanetarsel://chat\\x", std::nullopt},
      {"https://example.com/chat", std::nullopt},
      {"  zelvanetarsel://chat/c1  ", LinkRoute{"/chat?c=c1", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deep_link_route(c.link), c.expected) << c.link;
  }
  // An id may have 64 characters: the 65 here are refused, and substr(1) takes one off to hit the
  // bound exactly.
  const std::string long_id(65, 'a');
  EXPECT_EQ(deep_link_route("zelvanetarsel://chat/" + long_id), std::nullopt);
  EXPECT_EQ(deep_link_route("zelvanetarsel://chat/" + long_id.substr(1))->route, "/chat?c=" + long_id.substr(1));
}

TEST(DeepLinkRoute, MailLinks) {
  // Recipients in the path and in "to" are joined by a comma, which leaves as %2C, and bcc
  // survives here. Escapes are decoded before the address is judged, so %3C is refused just like a
  // bare "<". A broken escape such as %zz refuses the link, but a cut one at the end stays
  // literal, so "%4" becomes "%254".
  const LinkCase cases[] = {
      {"mailto:ada@example.com", LinkRoute{"/mail?compose=1&to=ada%40example.com", false}},
      {"mailto:ada@example.com?subject=a%20b&body=x",
       LinkRoute{"/mail?compose=1&to=ada%40example.com&subject=a+b&body=x", false}},
      {"mailto:a@x.org?to=b@y.org&cc=c@z.org&bcc=d@w.org",
       LinkRoute{"/mail?compose=1&to=a%40x.org%2Cb%40y.org&cc=c%40z.org&bcc=d%40w.org", false}},
      {"mailto:?to=b@y.org", LinkRoute{"/mail?compose=1&to=b%40y.org", false}},
      {"mailto:%C3%BC@x.org", LinkRoute{"/mail?compose=1&to=%C3%BC%40x.org", false}},
      {"mailto:a%zz@x.org", std::nullopt},
      {"mailto:a@x.org%4", LinkRoute{"/mail?compose=1&to=a%40x.org%254", false}},
      {"mailto:%3Ca@x.org%3E", std::nullopt},
      {"mailto:a<b@x.org", std::nullopt},
      {"mailto:a%0Ab@x.org", std::nullopt},
      {"mailto:%FF@x.org", std::nullopt},
      {"MAILTO:a@x.org", LinkRoute{"/mail?compose=1&to=a%40x.org", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deep_link_route(c.link), c.expected) << c.link;
  }
}

TEST(Routes, SafeRoutePath) {
  EXPECT_TRUE(is_safe_route_path("/"));
  EXPECT_TRUE(is_safe_route_path("/mail?compose=1&to=a%40b"));
  EXPECT_TRUE(is_safe_route_path("/ü"));
  EXPECT_FALSE(is_safe_route_path(""));
  EXPECT_FALSE(is_safe_route_path("mail"));
  EXPECT_FALSE(is_safe_route_path("//evil.example"));
  EXPECT_FALSE(is_safe_route_path("/a\\b"));
  EXPECT_FALSE(is_safe_route_path("/a\nb"));
  EXPECT_FALSE(is_safe_route_path("/a\x7f"));
  // C2 85 is the UTF-8 form of the control character U+0085; the accepted "ü" shows that bytes
  // above ASCII are not refused as such.
  EXPECT_FALSE(is_safe_route_path("/a\xc2\x85"));
  // The slash counts: 2048 bytes pass and 2049 do not.
  EXPECT_TRUE(is_safe_route_path("/" + std::string(2047, 'a')));
  EXPECT_FALSE(is_safe_route_path("/" + std::string(2048, 'a')));
}

TEST(Routes, QueryHelpers) {
  auto url = core::parse_url("zelvanetarsel://x/a//b/?To=a+b%21&to=second&long=" + std::string(4100, 'z'));
  ASSERT_TRUE(url);
  // The name matches whatever its case, the first of two values wins, and both "+" and %21 are
  // decoded.
  EXPECT_EQ(query_param(*url, "to"), "a b!");
  EXPECT_EQ(query_param(*url, "missing"), "");
  EXPECT_EQ(query_param(*url, "long").size(), 4000u);
  EXPECT_EQ(path_segments(*url), (std::vector<std::string>{"a", "b"}));
  // Pairs with an empty value are left out, and with none left there is no "?" either.
  EXPECT_EQ(build_query({{"a", ""}, {"b", ""}}), "");
  EXPECT_EQ(build_query({{"a", ""}, {"k", "x y*-._~/"}}), "?k=x+y*-._%7E%2F");
  EXPECT_TRUE(is_valid_id("a_b-C9"));
  EXPECT_FALSE(is_valid_id(""));
  EXPECT_FALSE(is_valid_id("a.b"));
}

TEST(SecondStart, DocumentsResolveAgainstTheSecondStartsDirectory) {
  test::TempDir dir;
  for (int i = 0; i < 12; ++i) std::ofstream(dir.path() / ("d" + std::to_string(i) + ".docx")) << "x";
  // Of these, one document remains: d0.docx, resolved against the given directory and listed once
  // although it is named twice.
  std::vector<std::string> args = {"/usr/bin/zelvane-tarsel", "--hidden", "d0.docx", "mailto:a@b",
                                   "https://x/y.docx", "d0.docx"};
  auto accept = [](const std::filesystem::path& p) { return std::filesystem::is_regular_file(p); };
  auto kept = collect_documents(args, dir.path(), accept);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], dir.path() / "d0.docx");

  args = {"prog"};
  for (int i = 0; i < 12; ++i) args.push_back((dir.path() / ("d" + std::to_string(i) + ".docx")).string());
  args.push_back(core::file_url_from_path(dir.path() / "d0.docx")->href());
  kept = collect_documents(args, "/", accept);
  // Ten documents at most, taken in the order of the arguments, so d10 and d11 fall away.
  EXPECT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept.back(), dir.path() / "d9.docx");

  // A file URL is turned back into its path; missing.docx fails the accept test, as no such file
  // was made.
  kept = collect_documents({"prog", core::file_url_from_path(dir.path() / "d11.docx")->href(), "missing.docx"},
                           dir.path(), accept);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], dir.path() / "d11.docx");
}

}  // namespace
}  // namespace zelvane::windows
