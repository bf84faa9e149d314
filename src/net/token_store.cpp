#include "net/token_store.hpp"

#include <fcntl.h>
#include <glib.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace zelvane::net {

namespace {

const SecretSchema* token_schema() {
  static const SecretSchema schema = {
      "com.zelvane.tarsel.Token",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// One keyring call in flight: the result is kept until the call's thread
// reads it. Shared, so a call given up on may still complete into it.
struct Pending {
  GAsyncResult* result = nullptr;
  ~Pending() {
    if (result) g_object_unref(result);
  }
};

void on_ready(GObject*, GAsyncResult* res, gpointer data) {
  auto* slot = static_cast<std::shared_ptr<Pending>*>(data);
  (*slot)->result = G_ASYNC_RESULT(g_object_ref(res));
  delete slot;
}

gboolean on_limit(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

class SecretServiceKeyring final : public Keyring {
 public:
  SecretServiceKeyring(std::chrono::milliseconds limit, std::chrono::milliseconds pause)
      : limit_(limit), pause_(pause) {}

  std::optional<std::string> get(std::string_view service, std::string_view user) override {
    const std::string s(service), u(user);
    auto res = call([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_password_lookup(token_schema(), c, cb, data, "service", s.c_str(), "username", u.c_str(), nullptr);
    });
    if (!res) return std::nullopt;
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_finish(res->result, &error);
    if (error) {
      g_error_free(error);
      return std::nullopt;
    }
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);
    return out;
  }

  bool set(std::string_view service, std::string_view user, std::string_view secret) override {
    const std::string s(service), u(user), p(secret);
    const std::string label = "Zelvane Tarsel — " + u;
    auto res = call([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_password_store(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), p.c_str(), c, cb, data,
                            "service", s.c_str(), "username", u.c_str(), nullptr);
    });
    if (!res) return false;
    GError* error = nullptr;
    const gboolean ok = secret_password_store_finish(res->result, &error);
    if (error) {
      g_error_free(error);
      return false;
    }
    return ok;
  }

  void remove(std::string_view service, std::string_view user) override {
    const std::string s(service), u(user);
    auto res = call([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_password_clear(token_schema(), c, cb, data, "service", s.c_str(), "username", u.c_str(), nullptr);
    });
    if (!res) return;
    GError* error = nullptr;
    secret_password_clear_finish(res->result, &error);
    if (error) g_error_free(error);
  }

 private:
  // Runs one asynchronous keyring call on a main context of this thread's
  // own (what the library's blocking calls do too), but gives up once the
  // keyring has been silent for limit_: a locked keyring asks an unlock
  // prompt that may never be answered. Calls do not queue behind a silent
  // keyring: while another call has waited longer than kBusyGrace, or for
  // pause_ after a call went unanswered, a call fails at once.
  template <class Start>
  std::shared_ptr<Pending> call(Start&& start) {
    std::multiset<Clock::time_point>::iterator mine;
    {
      const auto now = Clock::now();
      std::lock_guard lock(mu_);
      if (now < silent_until_) return nullptr;
      if (!in_flight_.empty() && now - *in_flight_.begin() > kBusyGrace) return nullptr;
      mine = in_flight_.insert(now);
    }

    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    auto pending = std::make_shared<Pending>();
    start(cancellable, &on_ready, new std::shared_ptr<Pending>(pending));

    bool expired = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit_.count()));
    g_source_set_callback(timer, &on_limit, &expired, nullptr);
    g_source_attach(timer, context);
    while (!pending->result && !expired) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);

    if (!pending->result) {
      {
        std::lock_guard lock(mu_);
        silent_until_ = Clock::now() + pause_;
      }
      // Cancelling withdraws the prompt; the call then ends at once. It is
      // waited for only briefly: whatever still comes lands in `pending`.
      g_cancellable_cancel(cancellable);
      bool gone = false;
      GSource* grace = g_timeout_source_new(kCancelGraceMs);
      g_source_set_callback(grace, &on_limit, &gone, nullptr);
      g_source_attach(grace, context);
      while (!pending->result && !gone) g_main_context_iteration(context, TRUE);
      g_source_destroy(grace);
      g_source_unref(grace);
    }
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    {
      std::lock_guard lock(mu_);
      in_flight_.erase(mine);
    }
    if (expired) return nullptr;
    return pending;
  }

  using Clock = std::chrono::steady_clock;
  static constexpr guint kCancelGraceMs = 500;
  // Longer than a keyring that answers ever takes.
  static constexpr std::chrono::seconds kBusyGrace{1};
  const std::chrono::milliseconds limit_;
  const std::chrono::milliseconds pause_;
  std::mutex mu_;
  Clock::time_point silent_until_{};
  std::multiset<Clock::time_point> in_flight_;
};

}  // namespace

std::unique_ptr<Keyring> make_secret_service_keyring(std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
  return std::make_unique<SecretServiceKeyring>(limit, pause);
}

std::filesystem::path token_file_path(const std::filesystem::path& dir, std::string_view key) {
  return dir / ("token-" + core::sha256_hex(key) + ".secret");
}

KeyringTokenStore::KeyringTokenStore(std::filesystem::path dir, std::unique_ptr<Keyring> keyring)
    : dir_(std::move(dir)), keyring_(std::move(keyring)) {}

std::optional<std::string> KeyringTokenStore::get_token(std::string_view key) {
  // A token in the fallback file was written while the keyring refused it, so
  // it is newer than any keyring item still there: the file wins.
  if (auto bytes = core::read_regular_file(token_file_path(dir_, key), core::kMaxSmallFileBytes);
      bytes && g_utf8_validate(bytes->data(), static_cast<gssize>(bytes->size()), nullptr)) {
    std::string token(core::trim_c_space(*bytes));
    if (!token.empty()) return token;
  }
  if (keyring_)
    if (auto secret = keyring_->get(kTokenService, key)) return secret;
  return std::nullopt;
}

core::Status KeyringTokenStore::set_token(std::string_view key, std::string_view token) {
  const auto file = token_file_path(dir_, key);
  if (keyring_ && keyring_->set(kTokenService, key, token)) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return {};
  }
  log::warn(log::target::secrets, "işletim sistemi anahtar deposu kullanılamıyor; belirteç kullanıcıya özel dosyada");
  // An older keyring item would otherwise be read back instead of this token.
  if (keyring_) keyring_->remove(kTokenService, key);
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return std::unexpected(core::Error(ec.message()));
  // A new user-only file, renamed into place: an older file with looser bits
  // or a failed write never leaves the token readable by others or cut short.
  const auto tmp = std::filesystem::path(file.native() + ".tmp");
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(core::Error::from_errno(errno, ""));
  if (int err = core::real_file_ops().write_all(fd, token)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(core::Error::from_errno(err, ""));
  }
  const int sync_err = core::real_file_ops().fsync(fd);
  ::close(fd);
  if (sync_err) {
    ::unlink(tmp.c_str());
    return std::unexpected(core::Error::from_errno(sync_err, ""));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(core::Error::from_errno(err, ""));
  }
  return {};
}

void KeyringTokenStore::delete_token(std::string_view key) {
  if (keyring_) keyring_->remove(kTokenService, key);
  std::error_code ec;
  std::filesystem::remove(token_file_path(dir_, key), ec);
}

}  // namespace zelvane::net
