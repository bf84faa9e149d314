// Where a path is after the folder moves a round carried: each move takes
// along what is at or below its folder at that moment, in the order sent.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sync/engine/folder_moves.hpp"
#include "sync/local/paths.hpp"

namespace zelvane::sync {
namespace {

using MoveList = std::vector<std::pair<std::string, std::string>>;

struct FolderMovesCase {
  const char* name;
  MoveList moves;
  int undone = 0;  // the last moves taken back
  std::vector<std::pair<std::string, std::string>> at;  // path -> where it is now
};

TEST(FolderMoves, PathsFollowTheMovesInTheOrderSent) {
  const std::vector<FolderMovesCase> cases = {
      {"none", {}, 0, {{"a/f", "a/f"}, {"", ""}}},
      {"renamed", {{"a", "x"}}, 0, {{"a", "x"}, {"a/f", "x/f"}, {"a/s/f", "x/s/f"}, {"ab/f", "ab/f"}, {"b/a", "b/a"}}},
      {"moved on after", {{"a", "b"}, {"b", "c"}}, 0, {{"a/f", "c/f"}, {"b/f", "c/f"}}},
      {"moved before it came", {{"b", "c"}, {"a", "b"}}, 0, {{"a/f", "b/f"}, {"b/f", "c/f"}}},
      {"out of a folder that moved", {{"a/s", "t"}, {"a", "x"}}, 0, {{"a/s/f", "t/f"}, {"a/g", "x/g"}}},
      {"a folder gone before a move from below its old place",
       {{"a", "x"}, {"a/s", "t"}},
       0,
       {{"a/s/f", "x/s/f"}, {"x/s/f", "x/s/f"}}},
      {"into a folder that moved, then on with it",
       {{"d", "e"}, {"a", "e/a"}, {"e", "z"}},
       0,
       {{"a/f", "z/a/f"}, {"d/g", "z/g"}, {"e/g", "z/g"}}},
      {"swapped through an aside name",
       {{"a", "a~1"}, {"b", "a"}, {"a~1", "b"}},
       0,
       {{"a/f", "b/f"}, {"b/f", "a/f"}}},
      {"the same folder twice", {{"a", "b"}, {"c", "a"}, {"a", "d"}}, 0, {{"a/f", "b/f"}, {"c/f", "d/f"}}},
      {"a chain taken back", {{"a", "x"}, {"x", "y"}, {"b", "x"}}, 2, {{"a/f", "x/f"}, {"b/f", "b/f"}}},
  };
  for (const auto& c : cases) {
    FolderMoves moves;
    for (const auto& [from, to] : c.moves) moves.emplace_back(from, to);
    for (int i = 0; i < c.undone; ++i) moves.pop_back();
    for (const auto& [p, want] : c.at) EXPECT_EQ(moves.now_at(p), want) << c.name << ": " << p;
  }
}

// The index answers as a look at every move in turn would, over random
// moves and undos among a few nested folders.
TEST(FolderMoves, AnswersAsEveryMoveInTurn) {
  const std::vector<std::string> places = {"a", "b", "c", "a/b", "a/c", "b/a", "a/b/c", "ab", "c/a/b", "a~1"};
  std::mt19937 random(81);
  const auto any = [&] { return places[random() % places.size()]; };
  for (int history = 0; history < 200; ++history) {
    FolderMoves moves;
    MoveList plain;
    for (int step = 0; step < 12; ++step) {
      if (!plain.empty() && random() % 4 == 0) {
        moves.pop_back();
        plain.pop_back();
      } else {
        auto from = any(), to = any();
        moves.emplace_back(from, to);
        plain.emplace_back(std::move(from), std::move(to));
      }
      for (const auto& place : places) {
        for (const std::string& p : {place, place + "/f"}) {
          std::string want = p;
          for (const auto& [from, to] : plain) {
            if (is_same_or_under(want, from)) want = to + want.substr(from.size());
          }
          ASSERT_EQ(moves.now_at(p), want) << "history " << history << " step " << step << ": " << p;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelvane::sync
