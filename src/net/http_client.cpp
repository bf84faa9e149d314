#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/url.hpp"
#include "zelvane/version.hpp"

namespace zelvane::net {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

constexpr std::size_t kMaxErrorBody = 64 * 1024;

struct Transfer {
  CURL* easy = nullptr;
  HttpRequest request;
  HttpClient::Callback done;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::optional<std::string> proxy;  // per-request proxy decided by PAC ("" = direct)
  bool use_pac_answer = false;
  HttpResponse response;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool receiver_aborted = false;
  int head_status = 0;          // status of the response head being read
  bool too_large = false;       // a success's body passed max_body
  bool error_body_cut = false;  // a failure's body was cut off at its excerpt
  ~Transfer() { curl_slist_free_all(headers); }
};

std::size_t on_write(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->request.on_data) {
    bool keep = false;
    try {
      keep = t->request.on_data(std::string_view(ptr, len));
    } catch (...) {
    }
    if (!keep) {
      t->receiver_aborted = true;
      return 0;
    }
    return len;
  }
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    // Only a short excerpt of a failure's body is ever used: keep 64 KiB and
    // stop reading there, so that an endless failure body cannot hold the
    // request open for ever; the answer is delivered with what was kept.
    const std::size_t room = kMaxErrorBody - std::min(kMaxErrorBody, t->response.body.size());
    if (len <= room) {
      t->response.body.append(ptr, len);
      return len;
    }
    t->response.body.append(ptr, room);
    t->error_body_cut = true;
    return 0;
  }
  if (t->response.body.size() + len > t->request.max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(ptr, len);
  return len;
}

int status_of_head(std::string_view line) {
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int status = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// A declared length over the bound fails the request before any of the body
// is read.
bool declared_too_large(const Transfer& t) {
  // A HEAD answer states the length of a body it does not carry.
  if (t.request.on_data || t.request.method == "HEAD" || t.head_status < 200 || t.head_status > 299) return false;
  const auto length = t.response.header("Content-Length");
  if (!length) return false;
  std::uint64_t n = 0;
  for (char c : *length) {
    if (c == ' ' || c == '\t') continue;
    if (c < '0' || c > '9') return false;
    if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return true;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n > t.request.max_body;
}

std::size_t on_header(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(ptr, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response head (after 100, a proxy CONNECT, …)
    t->head_status = status_of_head(line);
    return size * n;
  }
  if (line.empty() && declared_too_large(*t)) {
    t->too_large = true;
    return 0;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return t->request.body_source(buf, size * n);
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancelled->load()) return 1;
  if (t->request.on_progress) {
    try {
      t->request.on_progress(static_cast<std::uint64_t>(dlnow),
                             dltotal > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(dltotal))
                                         : std::nullopt);
    } catch (...) {
    }
  }
  return 0;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* roots = static_cast<std::vector<X509Ptr>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& cert : *roots) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();  // a certificate that is already present is fine
  return CURLE_OK;
}

class CurlClient final : public HttpClient, public std::enable_shared_from_this<CurlClient> {
 public:
  CurlClient(ClientSettings settings, std::vector<X509Ptr> roots)
      : core_(std::make_shared<Core>(std::move(settings), std::move(roots))) {
    core_->start();
  }
  ~CurlClient() override { core_->stop(); }

  RequestHandle send(HttpRequest request, Callback done) override {
    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    t->done = std::move(done);
    t->cancelled = std::make_shared<std::atomic<bool>>(false);
    RequestHandle handle(t->cancelled);
    core_->submit(std::move(t));
    return handle;
  }

  const ClientSettings& settings() const override { return core_->settings; }

 private:
  // Owned jointly by the client and its threads, so a client dropped inside
  // one of its own callbacks never joins the thread it runs on.
  struct Core : std::enable_shared_from_this<Core> {
    ClientSettings settings;
    std::vector<X509Ptr> roots;
    CURLM* multi = nullptr;
    std::mutex mu;
    std::deque<std::shared_ptr<Transfer>> incoming;
    std::deque<std::shared_ptr<Transfer>> pac_queue;
    std::condition_variable pac_cv;
    bool stopping = false;
    bool pac_thread_started = false;

    Core(ClientSettings s, std::vector<X509Ptr> r) : settings(std::move(s)), roots(std::move(r)) {
      multi = curl_multi_init();
      // Idle connections kept for reuse; a session's client talks to one host.
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
      curl_multi_setopt(multi, CURLMOPT_PIPELINING, settings.http1_only ? CURLPIPE_NOTHING : CURLPIPE_MULTIPLEX);
    }
    ~Core() { curl_multi_cleanup(multi); }

    void start() {
      std::thread([self = shared_from_this()] { self->run(); }).detach();
    }

    void stop() {
      {
        std::lock_guard lock(mu);
        stopping = true;
      }
      pac_cv.notify_all();
      curl_multi_wakeup(multi);
    }

    void submit(std::shared_ptr<Transfer> t) {
      const bool ask_pac = settings.pac && !settings.proxy;
      {
        std::lock_guard lock(mu);
        if (stopping) {
          fail(*t, "client closed");
          return;
        }
        if (ask_pac) {
          pac_queue.push_back(std::move(t));
          if (!pac_thread_started) {
            pac_thread_started = true;
            std::thread([self = shared_from_this()] { self->run_pac(); }).detach();
          }
        } else {
          incoming.push_back(std::move(t));
        }
      }
      if (ask_pac) pac_cv.notify_one();
      else curl_multi_wakeup(multi);
    }

    static void fail(Transfer& t, std::string text, bool too_large = false) {
      if (t.done) t.done(std::unexpected(TransportError{std::move(text), too_large}));
    }

    // Waits for proxy auto-config answers off the transfer thread, so a slow
    // script delays only the requests that need its answer.
    void run_pac() {
      for (;;) {
        std::shared_ptr<Transfer> t;
        {
          std::unique_lock lock(mu);
          pac_cv.wait(lock, [&] { return stopping || !pac_queue.empty(); });
          if (stopping) break;
          t = std::move(pac_queue.front());
          pac_queue.pop_front();
        }
        std::optional<std::string> answer = settings.pac->resolve(t->request.url);
        t->use_pac_answer = true;
        t->proxy = answer ? parse_proxy_url(*answer).value_or("") : "";
        {
          std::lock_guard lock(mu);
          incoming.push_back(std::move(t));
        }
        curl_multi_wakeup(multi);
      }
      std::deque<std::shared_ptr<Transfer>> left;
      {
        std::lock_guard lock(mu);
        left.swap(pac_queue);
      }
      for (auto& t : left) fail(*t, "client closed");
    }

    bool configure(CURL* easy, Transfer& t) {
      const HttpRequest& r = t.request;
      t.easy = easy;
      curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
      curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 15L);
      // Each wait for data ends after 120 s; no limit on the request as a whole.
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 120L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
      curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                       settings.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
      if (settings.proxy) {
        curl_easy_setopt(easy, CURLOPT_PROXY, settings.proxy->c_str());
        if (settings.no_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, settings.no_proxy->c_str());
      } else if (t.use_pac_answer) {
        // "" means direct, and also keeps the environment's proxy out.
        curl_easy_setopt(easy, CURLOPT_PROXY, t.proxy->c_str());
        if (settings.no_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, settings.no_proxy->c_str());
      }
      if (!roots.empty()) {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &roots);
      }
      for (const auto& [name, value] : r.headers) {
        if (!valid_header_value(value) || !valid_header_value(name) || name.find(':') != std::string::npos)
          return false;
        t.headers = curl_slist_append(t.headers, (name + ": " + value).c_str());
      }
      t.headers = curl_slist_append(t.headers, "Expect:");
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

      const std::string& m = r.method;
      if (r.body_source) {
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &t);
        if (m == "PUT") {
          curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
          if (r.body_size) curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*r.body_size));
        } else {
          curl_easy_setopt(easy, CURLOPT_POST, 1L);
          if (r.body_size) curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*r.body_size));
          if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
        }
      } else if (m == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      } else if (m == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      } else {
        if (!r.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
          curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
          curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
        }
        if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
      }
      return true;
    }

    void run() {
      std::vector<std::pair<std::shared_ptr<Transfer>, CURL*>> active;
      auto finish = [&](CURL* easy, CURLcode code) {
        curl_multi_remove_handle(multi, easy);
        auto it = std::find_if(active.begin(), active.end(), [&](const auto& p) { return p.second == easy; });
        if (it == active.end()) {
          curl_easy_cleanup(easy);
          return;
        }
        std::shared_ptr<Transfer> t = std::move(it->first);
        active.erase(it);
        if (code == CURLE_OK || (t->error_body_cut && !t->cancelled->load())) {
          long status = 0;
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
          t->response.status = static_cast<std::uint16_t>(status);
          curl_easy_cleanup(easy);
          if (t->done) t->done(std::move(t->response));
          return;
        }
        std::string text;
        if (t->too_large && !t->cancelled->load()) {
          curl_easy_cleanup(easy);
          fail(*t, fmt::format("answer larger than {} bytes", t->request.max_body), true);
          return;
        }
        if (code == CURLE_ABORTED_BY_CALLBACK || t->cancelled->load()) text = "cancelled";
        else if (t->receiver_aborted) text = "cancelled by receiver";
        else if (code == CURLE_OPERATION_TIMEDOUT && t->response.status == 0 && !t->errbuf[0]) text = "timed out";
        else text = t->errbuf[0] ? fmt::format("{}: {}", curl_easy_strerror(code), t->errbuf) : curl_easy_strerror(code);
        curl_easy_cleanup(easy);
        fail(*t, std::move(text));
      };

      for (;;) {
        std::deque<std::shared_ptr<Transfer>> batch;
        bool stop = false;
        {
          std::lock_guard lock(mu);
          batch.swap(incoming);
          stop = stopping;
        }
        if (stop) {
          for (auto& t : batch) fail(*t, "client closed");
          for (auto& [t, easy] : active) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            fail(*t, "client closed");
          }
          active.clear();
          break;
        }
        for (auto& t : batch) {
          if (t->request.build_error) {
            fail(*t, *t->request.build_error);
            continue;
          }
          CURL* easy = curl_easy_init();
          if (!easy) {
            fail(*t, "out of memory");
            continue;
          }
          if (!configure(easy, *t)) {
            curl_easy_cleanup(easy);
            fail(*t, "invalid header value");
            continue;
          }
          active.emplace_back(t, easy);
          curl_multi_add_handle(multi, easy);
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
    }
  };

  std::shared_ptr<Core> core_;
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

HttpResult HttpClient::send_blocking(HttpRequest request) {
  auto promise = std::make_shared<std::promise<HttpResult>>();
  auto future = promise->get_future();
  send(std::move(request), [promise](HttpResult r) { promise->set_value(std::move(r)); });
  return future.get();
}

std::expected<HttpClientPtr, std::string> make_http_client(ClientSettings settings) {
  global_init_once();
  if (!valid_header_value(settings.user_agent)) return std::unexpected(std::string("invalid user agent"));
  std::vector<X509Ptr> roots;
  for (const auto& der : settings.extra_roots_der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
      ERR_clear_error();
      return std::unexpected(std::string("invalid root certificate"));
    }
    roots.push_back(std::move(cert));
  }
  return std::make_shared<CurlClient>(std::move(settings), std::move(roots));
}

std::optional<std::string> parse_proxy_url(std::string_view text) {
  std::string input(text);
  if (input.find("://") == std::string::npos) input = "http://" + input;
  auto url = core::parse_url(input);
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  const std::string& s = url->scheme;
  if (s != "http" && s != "https" && s != "socks4" && s != "socks4a" && s != "socks5" && s != "socks5h")
    return std::nullopt;
  std::string out = s + "://";
  if (!url->username.empty() || !url->password.empty()) {
    out += url->username;
    if (!url->password.empty()) out += ":" + url->password;
    out += "@";
  }
  out += *url->host;
  if (url->port) out += fmt::format(":{}", *url->port);
  return out;
}

std::vector<std::string> load_ca_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (st.st_size > 1048576) return {};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::vector<std::string> out;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read(f, &name, &header, &data, &len) == 0) {
      const unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      std::fclose(f);
      // Running out of sections is the normal end; anything else spoils the file.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) return out;
      return {};
    }
    if (std::string_view(name) == "CERTIFICATE") out.emplace_back(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

std::string default_user_agent() { return fmt::format("ZelvaneTarselDesktop/{} ({})", kAppVersion, kOsName); }

std::expected<HttpClientPtr, std::string> build_http_client(const NetConfig& net, bool http1_only, bool extra_roots) {
  ClientSettings s;
  s.user_agent = net.user_agent;
  s.http1_only = http1_only;
  if (net.proxy && !net.proxy->empty()) {
    s.proxy = parse_proxy_url(*net.proxy);  // an unusable value is ignored silently
    s.no_proxy = net.no_proxy;
  } else if (net.pac) {
    s.pac = net.pac;
    s.no_proxy = net.no_proxy;
  }
  if (extra_roots && net.ca_file) s.extra_roots_der = load_ca_file(*net.ca_file);
  return make_http_client(std::move(s));
}

std::expected<HttpClientPtr, std::string> build_tarsel_client(const NetConfig& net, bool http1_only) {
  auto client = build_http_client(net, http1_only, true);
  if (client || !net.ca_file) return client;
  log::warn(log::target::net, "ek kök sertifika uygulanamadı, sistem deposu kullanılıyor: {}", client.error());
  return build_http_client(net, http1_only, false);
}

}  // namespace zelvane::net
