// The multiplexer: owns every underlay of one client profile. Each dial
// opens a new session on an existing underlay (shared by the multiplexing
// factor) or on a new one; a 5-second maintenance pass retires underlays
// that are idle, past their traffic limit or dead. A server multiplexer
// listens on its endpoints, wraps every accepted connection in an underlay
// that finds its user through the registry, and hands the sessions clients
// open out through Accept.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/mieru/apis/common/common.h"
#include "protocol/mieru/protocol/registry.h"
#include "protocol/mieru/protocol/underlay.h"
#include "protocol/mieru/trafficpattern/trafficpattern.h"
#include "runtime/context.h"
#include "runtime/signal.h"
#include "runtime/sync.h"

namespace zantor::protocol::mieru::protocol {

// One server endpoint: its MTU, transport and address ("tcp"/"udp" network
// and "host:port" text).
struct UnderlayProperties {
  int mtu = 1400;
  TransportProtocol transport = TransportProtocol::TCPTransport;
  net::Addr localAddr;
  net::Addr remoteAddr;
};

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  static std::shared_ptr<Mux> NewMux(bool isClient);
  ~Mux();

  Mux& SetDialer(std::shared_ptr<apis::common::Dialer> d);
  Mux& SetPacketDialer(std::shared_ptr<apis::common::PacketDialer> d);
  Mux& SetResolver(std::shared_ptr<apis::common::DNSResolver> r);
  Mux& SetClientDNSConfig(apis::common::ClientDNSConfig c);
  Mux& SetTrafficPattern(std::shared_ptr<trafficpattern::Config> c);
  Mux& SetClientUserNamePassword(std::string user, Bytes password);
  Mux& SetClientMultiplexFactor(int n);
  Mux& SetEndpoints(std::vector<UnderlayProperties> endpoints);
  // Server: the users the server accepts (a new generation of the registry).
  Mux& SetServerUsers(const std::vector<appctl::User>& users);
  Mux& SetStreamListenerFactory(std::shared_ptr<apis::common::StreamListenerFactory> f);
  Mux& SetPacketListenerFactory(std::shared_ptr<apis::common::PacketListenerFactory> f);
  std::shared_ptr<Registry> ServerUsers() const { return serverUsers_; }
  // Client: replaces the endpoints. A started server keeps its endpoints
  // and starts listening on the new ones.
  runtime::Error UpdateEndpoints(std::vector<UnderlayProperties> endpoints);

  // Server: listens on every endpoint; fails when any cannot listen.
  runtime::Error Start();
  // Server: the next session a client opened.
  runtime::Result<SessionPtr> Accept();
  // Server: the local addresses the endpoints listen on, once started.
  std::vector<net::Addr> ListenAddrs();

  // A new session, attached to an underlay.
  runtime::Result<SessionPtr> DialContext(const runtime::Context& ctx);
  // Closes every underlay and joins every task of the multiplexer.
  runtime::Error Close();
  size_t UnderlayCount();

 private:
  explicit Mux(bool isClient);
  runtime::Result<UnderlayPtr> newUnderlay(const runtime::Context& ctx);
  UnderlayPtr pickExisting();
  void cleanUnderlay();
  void runMaintenance();
  // The first error of a group of accept loops; setting it wakes Accept.
  struct acceptErr {
    std::mutex mu;
    runtime::Error err;
    runtime::SignalPtr done = runtime::NewSignal();
    void set(const runtime::Error& e);
    runtime::Error get();
  };
  // Starts one accept loop per endpoint and waits until each listens or
  // fails; the endpoints that listen are returned. Called under mu_.
  std::vector<UnderlayProperties> startAcceptLoops(const std::vector<UnderlayProperties>& eps,
                                                   const std::shared_ptr<acceptErr>& errs);
  void runAcceptLoop(UnderlayProperties ep, std::shared_ptr<acceptErr> errs, runtime::SignalPtr started,
                     std::shared_ptr<bool> listening);
  void addServerUnderlay(const UnderlayPtr& u);

  const bool isClient_;
  std::mutex mu_;
  std::vector<UnderlayProperties> endpoints_;
  std::vector<UnderlayPtr> underlays_;
  std::shared_ptr<apis::common::Dialer> dialer_;
  std::shared_ptr<apis::common::PacketDialer> packetDialer_;
  std::shared_ptr<apis::common::DNSResolver> resolver_;
  apis::common::ClientDNSConfig dnsConfig_;
  std::shared_ptr<trafficpattern::Config> trafficPattern_;
  bool used_ = false;
  runtime::SignalPtr done_ = runtime::NewSignal();
  runtime::SignalPtr closeDone_ = runtime::NewSignal();
  // Shared with the tasks, which may outlive a multiplexer being destroyed.
  std::shared_ptr<runtime::WaitGroup> tasks_ = std::make_shared<runtime::WaitGroup>();
  std::string username_;
  Bytes password_;
  int multiplexFactor_ = 1;
  // Server only.
  std::shared_ptr<Registry> serverUsers_ = std::make_shared<Registry>();
  std::shared_ptr<apis::common::StreamListenerFactory> streamListenerFactory_;
  std::shared_ptr<apis::common::PacketListenerFactory> packetListenerFactory_;
  std::shared_ptr<acceptErr> acceptErr_ = std::make_shared<acceptErr>();
  runtime::Chan<SessionPtr> chAccept_{64};
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  bool started_ = false;
  // Filled by the accept loops, which run at once while Start holds mu_.
  std::mutex addrsMu_;
  std::vector<net::Addr> listenAddrs_;
};

// 512 MiB times 2^factor (0 from factor 64 on).
uint64_t underlayTrafficLimit(int factor);

}  // namespace zantor::protocol::mieru::protocol
