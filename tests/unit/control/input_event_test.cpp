/*
 * Checks how JSON becomes an input event and how key names become key codes. Reading has two
 * stages: parse_ev settles the form and the types, then ev_within_rules settles the ranges, and
 * judge folds both into one verdict. Events come as objects with named members or as arrays with
 * fixed places.
 */
#include "control/input_event.hpp"

#include <gtest/gtest.h>

#include "control/key_table.hpp"

namespace zelvane::control {
namespace {

using core::json::Value;

// What remote_input makes of an event: unreadable, breaking a value rule, or fine.
enum class Verdict { Unparseable, Invalid, Ok };

Verdict judge(const std::string& json) {
  auto value = core::json::parse(json);
  if (!value) ADD_FAILURE() << "bad fixture " << json;
  auto ev = parse_ev(*value);
  if (!ev) return Verdict::Unparseable;
  return ev_within_rules(*ev) ? Verdict::Ok : Verdict::Invalid;
}

TEST(InputEvent, ReadingAndValueRules) {
  std::string s2000, s2001, wide2000;
  // wide2000 holds 2000 characters in 4000 bytes; it passes below, which shows that the text limit
  // counts characters.
  for (int i = 0; i < 2000; ++i) s2000 += 'a', wide2000 += "\xC3\xA9";
  s2001 = s2000 + "a";
  // A number that does not fit its field's type is Unparseable, such as b of 256 or dx of
  // 2147483648, one above the 32-bit maximum. One that fits but exceeds the rule is Invalid, such
  // as b of 3 or dx of 51. A wheel event with no steps is Invalid, and an array with one item too
  // many is Unparseable.
  struct Case {
    std::string json;
    Verdict verdict;
  } cases[] = {
      {R"({"t":"m"})", Verdict::Ok},
      {R"({"t":"d"})", Verdict::Ok},
      {R"({"t":"m","x":1,"y":0})", Verdict::Ok},
      {R"({"t":"m","x":-0.0,"y":0})", Verdict::Ok},
      {R"({"t":"m","x":1.0000001,"y":0})", Verdict::Invalid},
      {R"({"t":"m","x":-0.5})", Verdict::Invalid},
      {R"({"y":0.5,"t":"m","b":7})", Verdict::Ok},  // any order; foreign members ignored
      {R"({"t":"d","x":0.5,"y":0.5,"b":2})", Verdict::Ok},
      {R"({"t":"d","x":0.5,"y":0.5,"b":3})", Verdict::Invalid},
      {R"({"t":"d","b":1.5})", Verdict::Unparseable},
      {R"({"t":"u","b":256})", Verdict::Unparseable},
      {R"({"t":"u","b":-1})", Verdict::Unparseable},
      {R"({"t":"w","x":0.5,"y":0.5})", Verdict::Invalid},
      {R"({"t":"w","x":0.5,"y":0.5,"dx":51})", Verdict::Invalid},
      {R"({"t":"w","x":0.5,"y":0.5,"dy":-50})", Verdict::Ok},
      {R"({"t":"w","dx":1.5})", Verdict::Unparseable},
      {R"({"t":"w","dx":2147483648})", Verdict::Unparseable},
      {R"({"t":"kd","c":"KeyA"})", Verdict::Ok},
      {R"({"t":"ku","c":"keya"})", Verdict::Invalid},
      {R"({"t":"kd"})", Verdict::Unparseable},
      {R"({"t":"kd","c":5})", Verdict::Unparseable},
      {R"({"t":"txt","s":")" + s2000 + R"("})", Verdict::Ok},
      {R"({"t":"txt","s":")" + wide2000 + R"("})", Verdict::Ok},
      {R"({"t":"txt","s":")" + s2001 + R"("})", Verdict::Invalid},
      {R"({"t":"txt","s":""})", Verdict::Invalid},
      {R"({"t":"txt","s":"a\u0000b"})", Verdict::Invalid},
      {R"({"t":"txt"})", Verdict::Unparseable},
      {R"(["m", 0.25, 0.75])", Verdict::Ok},
      {R"(["m", 0.25, 0.75, 1])", Verdict::Unparseable},
      {R"(["d", 0.5, 0.25, 2])", Verdict::Ok},
      {R"(["kd"])", Verdict::Unparseable},
      {R"(["txt", "hi"])", Verdict::Ok},
      {R"([])", Verdict::Unparseable},
      {R"({"t":"M"})", Verdict::Unparseable},
      {R"({"t":1})", Verdict::Unparseable},
      {R"({"x":0})", Verdict::Unparseable},
      {R"("m")", Verdict::Unparseable},
      {R"(null)", Verdict::Unparseable},
  };
  // The message is cut to 80 bytes because the text fixtures run to thousands.
  for (const auto& c : cases) EXPECT_EQ(judge(c.json), c.verdict) << c.json.substr(0, 80);
}

TEST(InputEvent, ArrayFormFillsFieldsInOrder) {
  // The places after the tag are x, y, dx and dy; four different values would reveal any swap.
  auto ev = parse_ev(*core::json::parse(R"(["w", 0.5, 0.25, 3, -2])"));
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<Wheel>(*ev), (Wheel{0.5, 0.25, 3, -2}));
  ev = parse_ev(*core::json::parse(R"({"t":"u","x":1,"y":0.5,"b":2})"));
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<Up>(*ev), (Up{1.0, 0.5, 2}));
}

// X key codes are the evdev codes plus 8: KeyA is 30 in evdev, hence 38, and Escape is 1, hence 9.
TEST(KeyTable, LookupGivesEvdevPlusEight) {
  EXPECT_EQ(key_code_table().size(), 111u);
  EXPECT_EQ(lookup_key_code("KeyA"), 38);
  EXPECT_EQ(lookup_key_code("Escape"), 9);
  EXPECT_EQ(lookup_key_code("F15"), 193);
  EXPECT_EQ(lookup_key_code("Pause"), 127);
  // Names match exactly; neither a different case nor a trailing space is forgiven.
  EXPECT_EQ(lookup_key_code("keyA"), std::nullopt);
  EXPECT_EQ(lookup_key_code("KeyA "), std::nullopt);
  for (const auto& row : key_code_table()) EXPECT_TRUE(lookup_key_code(row.name)) << row.name;
}

}  // namespace
}  // namespace zelvane::control
