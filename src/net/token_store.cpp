#include "net/token_store.hpp"

#include <fcntl.h>
#include <glib.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

class SecretServiceKeyring final : public Keyring {
 public:
  std::optional<std::string> get(std::string_view service, std::string_view user) override {
    const std::string s(service), u(user);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &error, "service", s.c_str(), "username",
                                                u.c_str(), nullptr);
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
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                   p.c_str(), nullptr, &error, "service", s.c_str(), "username",
                                                   u.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      return false;
    }
    return ok;
  }

  void remove(std::string_view service, std::string_view user) override {
    const std::string s(service), u(user);
    GError* error = nullptr;
    secret_password_clear_sync(token_schema(), nullptr, &error, "service", s.c_str(), "username", u.c_str(), nullptr);
    if (error) g_error_free(error);
  }
};

}  // namespace

std::unique_ptr<Keyring> make_secret_service_keyring() { return std::make_unique<SecretServiceKeyring>(); }

std::filesystem::path token_file_path(const std::filesystem::path& dir, std::string_view key) {
  return dir / ("token-" + core::sha256_hex(key) + ".secret");
}

KeyringTokenStore::KeyringTokenStore(std::filesystem::path dir, std::unique_ptr<Keyring> keyring)
    : dir_(std::move(dir)), keyring_(std::move(keyring)) {}

std::optional<std::string> KeyringTokenStore::get_token(std::string_view key) {
  // A token in the fallback file was written while the keyring refused it, so
  // it is newer than any keyring item still there: the file wins.
  if (auto bytes = core::read_file(token_file_path(dir_, key));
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
