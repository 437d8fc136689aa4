// The engine dialer: the one place where the engine opens its own TCP
// connections and UDP sockets. It resolves the host through the resolution
// front, decides the order in which the addresses are tried (one after
// another, all at once, or IPv4 racing IPv6), applies the per-dial socket
// settings (keep-alive, multipath TCP, interface binding, TCP Fast Open) and
// returns the first connection that succeeds.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/keepalive/keepalive.h"
#include "component/resolver/resolver.h"
#include "constant/constant.h"
#include "platform/net/addr.h"
#include "platform/net/conn.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::component::dialer {

using platform::net::Addr;
using platform::net::AddrPort;
using platform::net::ConnPtr;
using platform::net::IP;
using platform::net::PacketConnPtr;
using runtime::Context;
using runtime::Error;
using runtime::Result;

extern const Error ErrInvalidNetworkStack;  // "invalided network stack"
extern const Error ErrNoIPAddress;          // "no ip address"
extern const Error ErrClosedPipe;           // "io: read/write on closed pipe"
// What a VPN host's socket-protection hook fails with (no such hook runs on
// this platform); HTTP CONNECT's stage errors name them as their reason.
extern const Error ErrSocketProtectionRejected;  // "VPN socket protection was rejected"
extern const Error ErrSocketProtectionInactive;  // "VPN socket protection is not active"
extern const Error ErrSocketProtectionFailed;    // "VPN socket protection callback failed"

// A socket control: runs on a created socket before it is bound or
// connected. network carries the socket's family ("tcp4", "udp6", ...);
// address is the remote address of a dial or the local one of a listen.
using Control =
    std::function<Error(const Context& ctx, std::string_view network, std::string_view address, int fd)>;

// The low-level dialer that makes a raw connection to an address literal.
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                      std::string_view address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

class NetDialerFunc final : public NetDialer {
 public:
  using Fn = std::function<Result<ConnPtr>(const Context&, std::string_view, std::string_view)>;
  explicit NetDialerFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override {
    return fn_(ctx, network, address);
  }

 private:
  Fn fn_;
};

// The platform's standard TCP/UDP dialer. The engine copies its settings
// and adds its own socket settings on top.
class StdNetDialer final : public NetDialer {
 public:
  keepalive::KeepAliveSettings KeepAlive;
  bool MultipathTCP = false;
  std::optional<AddrPort> LocalAddr;
  std::vector<Control> Controls;

  // network: "tcp", "tcp4", "tcp6", "udp", "udp4" or "udp6"; address: an
  // IP literal and a port.
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override;

  // A created and configured socket for a dial to remote (not connected):
  // keep-alive, local address and controls applied. For TCP Fast Open,
  // which connects with the first write.
  Result<int> Socket(const Context& ctx, std::string_view network, const AddrPort& remote) const;
};

// Settings of a packet socket.
struct ListenConfig {
  std::vector<Control> Controls;
  // network: "udp", "udp4" or "udp6"; address: empty, ":port" or an IP
  // literal and a port.
  Result<PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network,
                                     std::string_view address) const;
};

// The dial option record.
struct option {
  std::string interfaceName;
  bool fallbackBind = false;
  bool addrReuse = false;
  int routingMark = 0;
  int network = 0;  // 0, or 4 / 6
  int prefer = 0;   // 0, or 4 / 6
  bool tfo = false;
  bool mpTcp = false;
  resolver::ResolverPtr resolver;
  NetDialerPtr netDialer;
};

using Option = std::function<void(option&)>;

Option WithInterface(std::string name);
Option WithAddrReuse(bool reuse);
Option WithRoutingMark(int mark);
Option WithResolver(resolver::ResolverPtr r);
Option WithOnlySingleStack(bool isIPv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool tfo);
Option WithMPTCP(bool mpTcp);
Option WithNetDialer(NetDialerPtr d);
Option WithOption(option o);
Option WithOptions(std::vector<Option> options);

// Package-wide settings, read on every dial; set at start only.
bool GetTcpConcurrent();
void SetTcpConcurrent(bool on);
std::string DefaultInterface();
void SetDefaultInterface(std::string name);
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual std::string FindInterfaceName(const IP& ip) = 0;
};
std::shared_ptr<InterfaceFinder> DefaultInterfaceFinder();
void SetDefaultInterfaceFinder(std::shared_ptr<InterfaceFinder> f);
int32_t DefaultRoutingMark();
void SetDefaultRoutingMark(int32_t mark);
// When set, the hook is the only socket control: interface binding, the
// routing mark and TCP Fast Open are skipped.
using SocketHook = std::function<Error(std::string_view network, std::string_view address, int fd)>;
std::shared_ptr<SocketHook> DefaultSocketHook();
void SetDefaultSocketHook(std::shared_ptr<SocketHook> hook);
bool DisableTFO();
void SetDisableTFO(bool off);

Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address,
                            const std::vector<Option>& options = {});

// A refusal watch, for a dial that tries a server's addresses one after
// another over UDP with a handshake on each: a UDP socket that ListenPacket
// opens for a remote under a context that carries the watch hears the
// network refuse that remote (a port unreachable, nothing listens there),
// as a connected socket would: its next read fails with ECONNREFUSED, so
// the handshake fails at once and the dial moves on, as it does for a
// refused TCP connect. The watch ends once the handshake is over (at the
// latest when it goes); the sockets then hear no more reports.
class RefusalWatch {
 public:
  RefusalWatch() = default;
  RefusalWatch(const RefusalWatch&) = delete;
  RefusalWatch& operator=(const RefusalWatch&) = delete;
  ~RefusalWatch() { End(); }

  // Watches pc (a UDP socket; anything else is left alone) for refusals of
  // remote, unless the watch has ended.
  void Watch(const PacketConnPtr& pc, const AddrPort& remote);
  void End();

 private:
  std::mutex mu_;
  bool ended_ = false;
  std::vector<std::weak_ptr<platform::net::PacketConn>> watched_;
};

// ctx carrying watch, for ListenPacket.
Context WithRefusalWatch(const Context& ctx, std::shared_ptr<RefusalWatch> watch);

// Opens a packet socket on address (commonly empty); remote only steers
// interface binding (a loopback remote binds no interface), and names the
// peer a refusal watch of ctx listens for.
Result<PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network, std::string_view address,
                                   const AddrPort& remote, const std::vector<Option>& options = {});

// A dialer that keeps an option record and applies it on every call.
class Dialer final : public constant::Dialer {
 public:
  Dialer() = default;
  explicit Dialer(option opt) : Opt(std::move(opt)) {}
  option Opt;
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override;
  Result<PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network, std::string_view address,
                                     const AddrPort& remote) override;
};

Dialer NewDialer(const std::vector<Option>& options);

// The local socket address on the interface suited to network and dst.
Result<Addr> LookupLocalAddrFromIfaceName(std::string_view ifaceName, std::string_view network,
                                          std::optional<IP> dst, uint16_t port);

// Whether ip is a global unicast address (private ranges included).
bool IsGlobalUnicast(const IP& ip);

}  // namespace zantor::component::dialer
