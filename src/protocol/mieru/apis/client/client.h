// The one entry through which the adapter uses Mieru: it keeps a client
// configuration with one profile, checks it, builds the client multiplexer
// from it when started, and dials destinations (a new session each, with
// the client handshake on it).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/net/conn.h"
#include "protocol/mieru/apis/client/handshake.h"
#include "protocol/mieru/apis/common/common.h"
#include "protocol/mieru/appctl/appctl.h"
#include "protocol/mieru/protocol/mux.h"
#include "protocol/mieru/socks5/client.h"
#include "runtime/context.h"

namespace zantor::protocol::mieru::apis::client {

extern const runtime::Error& ErrNoClientConfig;       // "no client config"
extern const runtime::Error& ErrInvalidConfigConfig;  // "invalid client config"
extern const runtime::Error& ErrClientIsNotRunning;   // "client is not running"
extern const runtime::Error& ErrStoreClientConfigAfterStart;  // "can't store client config after start"

struct ClientConfig {
  std::optional<appctl::ClientProfile> Profile;
  std::shared_ptr<common::Dialer> Dialer;
  std::shared_ptr<common::PacketDialer> PacketDialer;
  std::shared_ptr<common::DNSResolver> Resolver;
  std::optional<common::ClientDNSConfig> DNSConfig;
};

class Client {
 public:
  virtual ~Client() = default;
  // dst: its network ("tcp...", "udp...") and "host:port" text.
  virtual runtime::Result<net::ConnPtr> DialContext(const runtime::Context& ctx, const model::NetAddrSpec& dst) = 0;
  virtual bool IsRunning() = 0;
  virtual runtime::Result<std::shared_ptr<ClientConfig>> Load() = 0;
  virtual runtime::Error Start() = 0;
  virtual runtime::Error Stop() = 0;
  virtual runtime::Error Store(std::shared_ptr<ClientConfig> config) = 0;
};

// A new client; its one-time set-up silences the Mieru log.
std::shared_ptr<Client> NewClient();

runtime::Error ValidateClientConfigSingleProfile(const appctl::ClientProfile& profile);
runtime::Result<std::vector<appctl::PortBinding>> FlatPortBindings(const std::vector<appctl::PortBinding>& bindings);
runtime::Result<std::vector<protocol::UnderlayProperties>> clientEndpointsFromProfile(const appctl::ClientProfile& p);
// The SOCKS5 upstream a profile's dialer names; a proxy host name is
// looked up through resolver.
std::shared_ptr<socks5::ClientDialer> newSocks5Dialer(const appctl::ClientDialer& d,
                                                     std::shared_ptr<common::DNSResolver> resolver);
runtime::Result<std::shared_ptr<protocol::Mux>> NewClientMuxFromProfile(const appctl::ClientProfile& profile,
                                                                        const ClientConfig& config);
// The multiplexing factor of a profile's level.
int multiplexFactor(const appctl::ClientProfile& profile);

}  // namespace zantor::protocol::mieru::apis::client
