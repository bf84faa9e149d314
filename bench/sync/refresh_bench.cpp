// One change-feed page of 1,000 deletions applied to a remote tree of
// 100,000 files (100 folders of 1,000), printed beside its baseline:
//   - DeletionPage: the feed's own path (apply_changes_page on a tree whose
//     parent index is built for the page).
//   - DeletionPageByScanning: the same page with each removal looking for
//     children over the whole tree, the cost before the index.
// Run: build/ci/bench/zt_sync_refresh_bench

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sync/engine/refresh.hpp"

namespace {

using namespace zelvane::sync;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

RNode node(std::string id, std::optional<std::string> parent, std::string kind) {
  std::string name = "name-" + id;
  return RNode{std::move(id), std::move(parent), std::move(kind), std::move(name), 1, "ab", std::nullopt, ""};
}

const RemoteTree& big_tree() {
  static const RemoteTree tree = [] {
    RemoteTree t;
    t.emplace("root", node("root", std::nullopt, "folder"));
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = "d" + std::to_string(f);
      t.emplace(folder, node(folder, "root", "folder"));
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const std::string id = folder + "-f" + std::to_string(i);
        t.emplace(id, node(id, folder, "file"));
      }
    }
    return t;
  }();
  return tree;
}

// Ten files of each folder.
ChangesPage deletion_page() {
  ChangesPage page{{}, "c", false};
  for (int f = 0; f < kFolders; ++f)
    for (int i = 0; i < 10; ++i) page.items.push_back(Change{"d" + std::to_string(f) + "-f" + std::to_string(i * 97), {}});
  return page;
}

void remove_by_scanning(RemoteTree& tree, const std::string& id) {
  std::vector<std::string> work{id};
  while (!work.empty()) {
    const std::string current = work.back();
    work.pop_back();
    tree.erase(current);
    for (const auto& [child, n] : tree)
      if (n.parent_id == current) work.emplace_back(child);
  }
}

void DeletionPage(benchmark::State& state) {
  const ChangesPage page = deletion_page();
  for (auto _ : state) {
    state.PauseTiming();
    RemoteTree tree = big_tree();
    state.ResumeTiming();
    apply_changes_page(tree, "root", page);
    benchmark::DoNotOptimize(tree.size());
    state.PauseTiming();
    tree.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(DeletionPage)->Unit(benchmark::kMillisecond);

void DeletionPageByScanning(benchmark::State& state) {
  const ChangesPage page = deletion_page();
  for (auto _ : state) {
    state.PauseTiming();
    RemoteTree tree = big_tree();
    state.ResumeTiming();
    for (const auto& c : page.items) remove_by_scanning(tree, c.node_id);
    benchmark::DoNotOptimize(tree.size());
    state.PauseTiming();
    tree.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(DeletionPageByScanning)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
