// The multiplexer: owns every underlay of one client profile. Each dial
// opens a new session on an existing underlay (shared by the multiplexing
// factor) or on a new one; a 5-second maintenance pass retires underlays
// that are idle, past their traffic limit or dead. This build carries the
// client role only.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/mieru/apis/common/common.h"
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
};

// 512 MiB times 2^factor (0 from factor 64 on).
uint64_t underlayTrafficLimit(int factor);

}  // namespace zantor::protocol::mieru::protocol
