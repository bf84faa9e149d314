// Downloading a PAC script from a small HTTP server on 127.0.0.1: limits,
// statuses and redirects, and the worker answering with what it fetched.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "net/pac/sources.hpp"
#include "net/pac/worker.hpp"

namespace zelvane::net::pac {
namespace {

// Runs load_pac_script against a loopback server that answers from a fixed table, then puts the
// same loader behind the PAC worker. TinyHttp binds and listens in its constructor, so url() is
// usable as soon as the object exists; its own thread then accepts one connection at a time and
// answers by exact path. The last test sends a request through the channel to the worker thread,
// which downloads the script and returns the proxy it yields through the reply receiver.
struct Response {
  std::string status = "200 OK";
  std::string body;
  // Each header here must end in its own CRLF, since serve() puts the closing blank line right
  // after them.
  std::string extra_headers;
};

// One request per connection, answered from a fixed table of paths.
class TinyHttp {
 public:
  explicit TinyHttp(std::map<std::string, Response> routes) : routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // No port was set above, so bind got port 0 and the kernel chose a free one; getsockname reads
    // it back for url().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyHttp() {
    // The flag goes up before the shutdown, which wakes a thread blocked in accept with an error
    // so that serve() returns; without it the join could wait forever.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // The path lies between the first two spaces: "GET /ok.pac HTTP/1.1" gives "/ok.pac". A
      // request without a space gives an empty path.
      const auto sp1 = req.find(' ');
      const auto sp2 = req.find(' ', sp1 + 1);
      const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      auto it = routes_.find(path);
      const Response r = it != routes_.end() ? it->second : Response{"404 Not Found", "nope", ""};
      std::string out = "HTTP/1.1 " + r.status + "\r\nContent-Length: " + std::to_string(r.body.size()) +
                        "\r\nConnection: close\r\n" + r.extra_headers + "\r\n" + r.body;
      std::size_t off = 0;
      // send may take only part of a large body. MSG_NOSIGNAL turns a client that hung up early
      // into an error return instead of a SIGPIPE that would end the test process.
      while (off < out.size()) {
        const ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
  std::map<std::string, Response> routes_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Response redirect(const std::string& to) { return {"302 Found", "", "Location: " + to + "\r\n"}; }

const std::string kFetchedScript = "function FindProxyForURL(url, host) { return 'PROXY fetched.example:3128'; }";

TEST(PacFetch, StatusesLimitsAndRedirects) {
  // /c3 reaches /ok.pac in three redirects and /c4 in four. The \xe9 in /latin.pac is a lone
  // Latin-1 byte, which is not valid UTF-8.
  TinyHttp http({
      {"/ok.pac", {"200 OK", kFetchedScript, ""}},
      {"/exact.pac", {"200 OK", std::string(kMaxPacBytes, 'a'), ""}},
      {"/over.pac", {"200 OK", std::string(kMaxPacBytes + 1, 'a'), ""}},
      {"/latin.pac", {"200 OK", "// caf\xe9", ""}},
      {"/gone.pac", {"410 Gone", "", ""}},
      {"/odd.pac", {"299 Whatever", kFetchedScript, ""}},
      {"/r1", redirect("/ok.pac")},
      {"/c4", redirect("/c3")},
      {"/c3", redirect("/c2")},
      {"/c2", redirect("/c1")},
      {"/c1", redirect("/ok.pac")},
      {"/to-file", redirect("file:///etc/hostname")},
  });
  EXPECT_EQ(load_pac_script(http.url("/ok.pac")).value(), kFetchedScript);
  EXPECT_EQ(load_pac_script(http.url("/exact.pac")).value().size(), kMaxPacBytes);
  EXPECT_EQ(load_pac_script(http.url("/over.pac")).error().message, "PAC dosyası çok büyük");
  EXPECT_EQ(load_pac_script(http.url("/latin.pac")).error().message, "PAC dosyası UTF-8 değil");
  EXPECT_EQ(load_pac_script(http.url("/missing.pac")).error().message, "PAC indirilemedi: HTTP 404 Not Found");
  EXPECT_EQ(load_pac_script(http.url("/gone.pac")).error().message, "PAC indirilemedi: HTTP 410 Gone");
  EXPECT_EQ(load_pac_script(http.url("/odd.pac")).value(), kFetchedScript);
  EXPECT_EQ(load_pac_script(http.url("/r1")).value(), kFetchedScript);
  EXPECT_EQ(load_pac_script(http.url("/c3")).value(), kFetchedScript);  // three redirects
  // One redirect more than the chain above, and the loader gives up.
  auto four = load_pac_script(http.url("/c4"));
  ASSERT_FALSE(four.has_value());
  EXPECT_NE(four.error().message.find("edirect"), std::string::npos) << four.error().message;
  EXPECT_FALSE(load_pac_script(http.url("/to-file")).has_value());
}

TEST(PacFetch, UnreachableServerIsAnErrorText) {
  auto r = load_pac_script("http://127.0.0.1:9/p.pac");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(r.error().message.find('\n'), std::string::npos);
}

TEST(PacFetch, WorkerAnswersWithTheDownloadedScript) {
  TinyHttp http({{"/wpad.dat", {"200 OK", kFetchedScript, ""}}});
  auto [tx, rx] = make_pac_channel();
  const std::string location = *parse_pac_location(http.url("/wpad.dat"));
  std::thread worker(run_pac_worker, std::move(rx), [location] { return load_pac_script(location); },
                     PacWorkerOptions{});
  auto [reply, answer_rx] = make_pac_reply();
  ASSERT_TRUE(tx.send(PacRequest{std::move(reply), "https://tarsel.example/", "tarsel.example"}));
  PacAnswer answer;
  ASSERT_EQ(answer_rx.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20), answer),
            PacReplyReceiver::Outcome::Answered);
  // The script's "PROXY fetched.example:3128" comes back as a URL with the http scheme.
  EXPECT_EQ(answer, "http://fetched.example:3128");
  // Replacing the sender closes this end of the channel, so the worker can finish before the join.
  tx = PacSender();
  worker.join();
}

}  // namespace
}  // namespace zelvane::net::pac
