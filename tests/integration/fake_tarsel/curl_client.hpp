/*
 * Each call goes through send(), which resets the handle, sets its options anew and has two static
 * callbacks fill a local Reply while the transfer runs. get() and post() only fix the method and
 * body. A transfer that fails does not throw: its curl code sits in the Reply beside whatever
 * status, headers and bytes had arrived. The handle has no lock, so one Client serves one thread
 * at a time.
 */
#pragma once
// A very small blocking HTTP client over libcurl for the fake server's own
// tests. One Client is one curl handle, so consecutive calls may reuse its
// connection, as the real client's pool does.

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

namespace zelvane::fake::testing {

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::string> header_lines;
  // 0 means an open connection was reused.
  long new_connections = 0;  // connections curl had to open for this call
};

class Client {
 public:
  Client() : curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply send(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
             const std::string* body = nullptr) {
    Reply reply;
    // Clears options left by the last call, such as NOBODY after a HEAD, but keeps live
    // connections for reuse.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Without NOBODY curl would wait for the body that a HEAD answer's Content-Length announces.
    if (method == "HEAD") curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    if (body) {
      // curl does not copy these bytes, so body must outlive the perform call.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Client::on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.header_lines);
    reply.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &reply.new_connections);
    curl_slist_free_all(list);
    return reply;
  }

  Reply get(const std::string& url, const std::vector<std::string>& headers = {}) {
    return send("GET", url, headers);
  }
  Reply post(const std::string& url, const std::string& body, const std::vector<std::string>& headers = {}) {
    return send("POST", url, headers, &body);
  }

 private:
  static size_t on_body(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    // Any other count makes curl abort the transfer.
    return size * n;
  }
  static size_t on_header(char* data, size_t size, size_t n, void* out) {
    // Also runs for the status line and the closing blank line, which is stored as an empty
    // string.
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    static_cast<std::vector<std::string>*>(out)->push_back(std::move(line));
    return size * n;
  }

  CURL* curl_;
};

}  // namespace zelvane::fake::testing
