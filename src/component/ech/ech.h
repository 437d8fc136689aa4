// The engine's Encrypted Client Hello setting: where the ECHConfigList of a
// server comes from (a fixed list from the options, or a look-up of the
// server's HTTPS record at connection time), and how it reaches a TLS
// client's configuration just before the handshake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tls/tls.h"
#include "platform/utls/conn.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::component::ech {

using runtime::Context;
using runtime::Error;
using runtime::Result;

struct Config {
  // The ECHConfigList for a server name.
  std::function<Result<std::vector<uint8_t>>(const Context& ctx, const std::string& serverName)>
      GetEncryptedClientHelloConfigList;

  // Fetch the list for the configuration's server name and put it into the
  // configuration; a version range set below TLS 1.3 is raised to it. The
  // configuration is left as it was when the fetch fails.
  Error ClientHandle(const Context& ctx, platform::tls::Config& tlsConfig) const;
  Error ClientHandleUTLS(const Context& ctx, platform::utls::Config& tlsConfig) const;
};

// An absent Config (null) means ECH is off: both calls change nothing.
using ConfigPtr = std::shared_ptr<const Config>;
Error ClientHandle(const ConfigPtr& cfg, const Context& ctx, platform::tls::Config& tlsConfig);
Error ClientHandleUTLS(const ConfigPtr& cfg, const Context& ctx, platform::utls::Config& tlsConfig);

}  // namespace zantor::component::ech
