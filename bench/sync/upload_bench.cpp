// The initial upload of 10,000 small files to the fake Vaulto: upload_file
// (read, PUT through the session's client, node decoded) beside a bare
// libcurl easy handle that PUTs the same files in a loop over one kept-alive
// connection, which is the floor the sync path is measured against. Both
// runs put their files into a fresh folder of their own.
// Run: build/ci/bench/zt_sync_bench

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/url.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "net/http_client.hpp"
#include "support/temp_dir.hpp"
#include "sync/remote/transfers.hpp"

namespace {

using namespace zelvane;

constexpr int kFiles = 10000;
constexpr std::size_t kFileSize = 2048;
constexpr const char* kToken = "tok-bench-0123456789abcdef";

struct Setup {
  fake::FakeTarsel tarsel;
  test::TempDir dir;
  std::vector<std::filesystem::path> files;
  std::vector<std::string> digests;

  Setup() {
    tarsel.add_account({.id = "u-1", .display_name = "Bench", .org_name = ""});
    tarsel.add_token(kToken, "u-1");
    for (int i = 0; i < kFiles; ++i) {
      const auto path = dir.path() / ("f" + std::to_string(i) + ".txt");
      std::string bytes(kFileSize, static_cast<char>('a' + i % 26));
      bytes += std::to_string(i);
      std::ofstream(path, std::ios::binary) << bytes;
      files.push_back(path);
      digests.push_back(fake::FakeVaulto::sha256_hex(bytes));
    }
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

double connections_used(fake::Server& server) {
  std::set<std::uint64_t> ids;
  for (const auto& r : server.journal()) ids.insert(r.connection);
  server.clear_journal();
  return static_cast<double>(ids.size());
}

void BM_SyncUploadFiles(benchmark::State& st) {
  auto& s = setup();
  net::ClientSettings settings;
  settings.user_agent = "zt-bench";
  settings.proxy = std::string();
  auto client = net::make_http_client(std::move(settings));
  if (!client) {
    st.SkipWithError(client.error().c_str());
    return;
  }
  const auto session = net::new_tarsel_session(s.tarsel.base_url(), kToken, *client);
  auto root = sync::SafeRoot::open(s.dir.path());
  if (!root) {
    st.SkipWithError(root.error().text().c_str());
    return;
  }
  std::int64_t done = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const auto folder = s.tarsel.vaulto().add_folder(std::nullopt, "sync-" + std::to_string(done));
    s.tarsel.server().clear_journal();
    st.ResumeTiming();
    for (int i = 0; i < kFiles; ++i) {
      sync::UploadRequest req;
      req.root = &*root;
      req.disk_path = s.files[i].filename().string();
      req.name = s.files[i].filename().string();
      req.sha256 = s.digests[i];
      req.parent_id = folder;
      req.size = std::filesystem::file_size(s.files[i]);
      // The identity the upload checks the file against, as a round hashes it.
      if (auto seen = root->stat(req.disk_path)) {
        req.mtime_ns = seen->mtime;
        req.ino = seen->ino;
      }
      sync::UploadSlot slot;
      auto node = sync::upload_file(session, req, sync::Throttle{}, slot);
      if (!node) {
        st.SkipWithError(node.error().text().c_str());
        return;
      }
      benchmark::DoNotOptimize(node->id.data());
    }
    done += kFiles;
  }
  st.counters["files/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  st.counters["conns"] = connections_used(s.tarsel.server());
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_PlainCurlUploadFiles(benchmark::State& st) {
  auto& s = setup();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + kToken).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  headers = curl_slist_append(headers, "Expect:");
  std::string reply;
  std::int64_t done = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const auto folder = s.tarsel.vaulto().add_folder(std::nullopt, "curl-" + std::to_string(done));
    s.tarsel.server().clear_journal();
    st.ResumeTiming();
    for (int i = 0; i < kFiles; ++i) {
      std::ifstream in(s.files[i], std::ios::binary);
      const std::string body((std::istreambuf_iterator<char>(in)), {});
      const std::string url = s.tarsel.base_url() + "/api/v1/vaulto/files?parent=" + folder +
                              "&name=" + core::form_urlencode(s.files[i].filename().string()) + "&conflict=fail";
      reply.clear();
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
      long status = 0;
      if (curl_easy_perform(easy) != CURLE_OK ||
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status / 100 != 2) {
        st.SkipWithError("plain libcurl upload failed");
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        return;
      }
      benchmark::DoNotOptimize(reply.data());
    }
    done += kFiles;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  st.counters["files/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  st.counters["conns"] = connections_used(s.tarsel.server());
}

// Each side once first and once last (A B B A), so neither always meets
// the warmer or the quieter machine.
BENCHMARK(BM_SyncUploadFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PlainCurlUploadFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PlainCurlUploadFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SyncUploadFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
