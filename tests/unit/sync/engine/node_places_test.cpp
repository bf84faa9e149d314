// The round's table of where each node is: it answers as a plain map from id
// to path would through growth and removals, and a node's path follows its
// entry's key wherever the remote map re-keys that entry.

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sync/engine/node_places.hpp"
#include "sync/local/paths.hpp"

namespace zelvane::sync {
namespace {

RNode node_of(std::string id) {
  RNode node;
  node.id = std::move(id);
  return node;
}

// Random puts, keeps and removals over few ids, so that runs of probes wrap
// around the table's end and removals shift slots back across it.
TEST(NodePlaces, AnswersAsAMapThroughGrowthAndRemovals) {
  std::mt19937 random(7);
  std::deque<RNode> nodes;
  RemotePathMap remote;
  for (int i = 0; i < 300; ++i) {
    nodes.push_back(node_of("node-" + std::to_string(i)));
    remote.emplace("f/" + std::to_string(i), &nodes.back());
  }
  nodes.push_back(node_of(""));  // an empty id is an id like any other
  remote.emplace("", &nodes.back());
  NodePlaces places;
  std::unordered_map<std::string, std::string> model;
  for (int step = 0; step < 20000; ++step) {
    const RNode& node = nodes[random() % nodes.size()];
    switch (random() % 4) {
      case 0:
      case 1: {
        const auto& e = *std::next(remote.begin(), static_cast<long>(random() % remote.size()));
        places.put(node.id, e);
        model[node.id] = e.first;
        break;
      }
      case 2: {
        const std::string path = "kept/" + std::to_string(random() % 1000);
        places.keep(node.id, path);
        model[node.id] = path;
        break;
      }
      default:
        places.erase(node.id);
        model.erase(node.id);
    }
    ASSERT_EQ(places.size(), model.size());
    if (step % 97 == 0) {
      for (const auto& probe : nodes) {
        const auto got = places.find(probe.id);
        const auto want = model.find(probe.id);
        ASSERT_EQ(got.has_value(), want != model.end()) << "step " << step << ", id " << probe.id;
        if (got) {
          ASSERT_EQ(*got, want->second) << "step " << step << ", id " << probe.id;
        }
      }
    }
  }
  EXPECT_THROW((void)NodePlaces{}.at("x"), std::out_of_range);
}

// A folder's move re-keys its entries in their own map nodes: the places
// follow with nothing told, and a node whose entry another one took keeps
// the path it had.
TEST(NodePlaces, PlacesFollowTheirEntriesThroughAFoldersMove) {
  const RNode a = node_of("a"), f = node_of("f"), g = node_of("g"), other = node_of("o");
  RemotePathMap remote{{"a", &a}, {"a/f", &f}, {"a/g", &g}, {"b/g", &other}};
  NodePlaces places;
  for (const auto& e : remote) places.put(e.second->id, e);
  std::vector<std::string> displaced;
  rekey_under(remote, "a", "b", [&](const RemotePathMap::value_type& e, const RNode* const* before) {
    if (before == nullptr) return;
    displaced.push_back((*before)->id);
    places.keep((*before)->id, e.first);
    places.put(e.second->id, e);
  });
  EXPECT_EQ(remote, (RemotePathMap{{"b", &a}, {"b/f", &f}, {"b/g", &g}}));
  EXPECT_EQ(displaced, std::vector<std::string>{"o"});
  EXPECT_EQ(places.at("a"), "b");
  EXPECT_EQ(places.at("f"), "b/f");
  EXPECT_EQ(places.at("g"), "b/g");
  EXPECT_EQ(places.at("o"), "b/g");
  remote.erase("b/g");
  places.erase("g");
  EXPECT_EQ(places.at("o"), "b/g");
  EXPECT_FALSE(places.find("g"));
}

}  // namespace
}  // namespace zelvane::sync
