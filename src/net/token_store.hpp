#pragma once
// Bearer tokens of the known accounts: the desktop keyring (Secret Service)
// first, a user-only file per account when the keyring cannot be used.
//
// Threading: every operation may run on any thread and blocks it while the
// keyring answers over the session bus, at most kKeyringAnswerLimit; never
// call it on the main thread. Callers keep two set_token
// calls for one key apart.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zelvane::net {

// The few keyring operations the store needs; each reports failure plainly.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // The stored secret, or none on any failure (no entry, locked, no keyring).
  virtual std::optional<std::string> get(std::string_view service, std::string_view user) = 0;
  virtual bool set(std::string_view service, std::string_view user, std::string_view secret) = 0;
  virtual void remove(std::string_view service, std::string_view user) = 0;
};

// How long a keyring call may stay unanswered before it counts as a failure
// (a locked keyring waits on an unlock prompt: long enough for a person to
// answer one), and how long a keyring that stayed silent is then left alone.
inline constexpr std::chrono::milliseconds kKeyringAnswerLimit{20'000};
inline constexpr std::chrono::milliseconds kKeyringSilentPause{60'000};

// The Secret Service through libsecret. A call unanswered within `limit` is
// cancelled and fails; for `pause` after that, and while another call has
// waited more than a second, a call fails at once instead of queueing.
std::unique_ptr<Keyring> make_secret_service_keyring(std::chrono::milliseconds limit = kKeyringAnswerLimit,
                                                     std::chrono::milliseconds pause = kKeyringSilentPause);

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual std::optional<std::string> get_token(std::string_view key) = 0;
  virtual core::Status set_token(std::string_view key, std::string_view token) = 0;
  virtual void delete_token(std::string_view key) = 0;
};

class KeyringTokenStore final : public TokenStore {
 public:
  explicit KeyringTokenStore(std::filesystem::path dir, std::unique_ptr<Keyring> keyring = make_secret_service_keyring());

  std::optional<std::string> get_token(std::string_view key) override;
  core::Status set_token(std::string_view key, std::string_view token) override;
  void delete_token(std::string_view key) override;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Keyring> keyring_;
};

inline constexpr std::string_view kTokenService = "com.zelvane.tarsel";

// dir / "token-<sha256_hex(key)>.secret"
std::filesystem::path token_file_path(const std::filesystem::path& dir, std::string_view key);

}  // namespace zelvane::net
