// The round's table of where each node is: it must answer as a plain map
// would through growth and removals, and a path it handed out must still
// read as it was once the node moved on.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sync/engine/node_places.hpp"

namespace zelvane::sync {
namespace {

// Random puts, re-puts and removals over few ids, so that runs of probes
// wrap around the table's end and removals shift slots back across it.
TEST(NodePlaces, AnswersAsAMapThroughGrowthAndRemovals) {
  std::mt19937 random(7);
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back("node-" + std::to_string(i));
  ids.push_back("");  // an empty id is an id like any other
  NodePlaces places;
  std::unordered_map<std::string, std::string> model;
  for (int step = 0; step < 20000; ++step) {
    const std::string& id = ids[random() % ids.size()];
    switch (random() % 3) {
      case 0:
      case 1: {
        const std::string path = random() % 10 == 0 ? "" : "f" + std::to_string(random() % 1000) + "/" + id;
        places.put(id, path);
        model[id] = path;
        break;
      }
      default:
        places.erase(id);
        model.erase(id);
    }
    if (step % 97 == 0) {
      for (const auto& probe : ids) {
        const auto got = places.find(probe);
        const auto want = model.find(probe);
        ASSERT_EQ(got.has_value(), want != model.end()) << "step " << step << ", id " << probe;
        if (got) {
          ASSERT_EQ(*got, want->second) << "step " << step << ", id " << probe;
        }
      }
    }
  }
  EXPECT_THROW((void)NodePlaces{}.at("x"), std::out_of_range);
}

TEST(NodePlaces, APathHandedOutOutlivesTheNodesMoves) {
  NodePlaces places;
  places.reserve(2);
  places.put("n", "a/f");
  const std::string_view before = places.at("n");
  // Enough to fill several blocks and grow the table many times.
  for (int i = 0; i < 50000; ++i) places.put("m" + std::to_string(i), std::string(40, 'x') + std::to_string(i));
  places.put("big", std::string(20000, 'y'));  // past a block's share: a block of its own
  places.put("n", "b/f");
  places.erase("n");
  EXPECT_EQ(before, "a/f");
  EXPECT_FALSE(places.find("n"));
  EXPECT_EQ(places.at("m49999"), std::string(40, 'x') + "49999");
  EXPECT_EQ(places.at("big"), std::string(20000, 'y'));
}

}  // namespace
}  // namespace zelvane::sync
