#pragma once
// The network configuration every Tarsel client is built from. Built once at
// start-up from the managed configuration and never changed afterwards.

#include <memory>
#include <optional>
#include <string>

#include "net/pac_handle.hpp"

namespace zelvane::net {

struct NetConfig {
  std::string user_agent;               // "ZelvaneTarselDesktop/<version> (linux)"
  std::optional<std::string> proxy;     // managed: explicit proxy URL
  std::optional<std::string> no_proxy;  // managed: bypass list
  std::optional<std::string> ca_file;   // managed: extra trusted roots (PEM)
  std::shared_ptr<PacHandle> pac;       // only when a PAC source was found
};

std::string default_user_agent();

}  // namespace zelvane::net
