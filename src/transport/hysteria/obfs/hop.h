// The port-hopping packet connection of a Hysteria (version 1) client: every
// hop interval it opens a new local socket and picks a new server port at
// random from the list, and keeps reading the previous socket for one more
// interval, so answers still in flight to the old port arrive. Every read
// reports the same source (network "udp-hop", the server address text), so
// the QUIC connection above sees one peer however the ports change.
#pragma once

#include <functional>
#include <shared_mutex>

#include "runtime/signal.h"
#include "transport/hysteria/obfs/obfs.h"
#include "transport/hysteria/obfs/packet_queue.h"

namespace zantor::transport::hysteria::obfs {

inline constexpr size_t kHopQueue = 1024;

// The ports of a list like "1000-1002,443", in the text's order; a range
// given high-low counts up from the low end. Duplicates are kept. Errors:
// "invalid port" (a bad number, one outside 1 to 65535, or no port at all)
// and "invalid port range".
runtime::Result<std::vector<uint16_t>> parsePorts(std::string_view text);

// Opens one new UDP socket towards the server's resolved address.
using ListenFunc = std::function<runtime::Result<net::PacketConnPtr>()>;

class ObfsUDPHopClientPacketConn final : public net::PacketConn,
                                         public std::enable_shared_from_this<ObfsUDPHopClientPacketConn> {
 public:
  ~ObfsUDPHopClientPacketConn() override;

  net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  // Goes to the current server port whatever addr says.
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  Error Close() override;
  net::Addr LocalAddr() const override;
  Error SetDeadline(runtime::TimePoint t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(runtime::TimePoint t) override;
  // Writes do not block on anything but the socket; none is kept.
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }

  // Moves to a new socket and server port now (the hop task's step; for
  // tests too). A socket that cannot be opened skips the hop.
  void Hop();
  // The server port writes go to now (for tests).
  uint16_t CurrentPort() const;

 private:
  friend runtime::Result<net::PacketConnPtr> NewObfsUDPHopClientPacketConn(std::string_view, const net::IP&,
                                                                           std::string_view, runtime::Duration,
                                                                           ObfuscatorPtr, ListenFunc);
  ObfsUDPHopClientPacketConn(std::string serverAddr, std::vector<net::AddrPort> serverAddrs,
                             runtime::Duration hopInterval, ObfuscatorPtr obfs, ListenFunc listen);
  net::PacketConnPtr wrap(net::PacketConnPtr c) const;
  void startReceive(const net::PacketConnPtr& c);

  struct udpPacket {
    std::vector<uint8_t> buf;
  };

  const net::Addr serverAddr_;
  std::vector<net::AddrPort> serverAddrs_;
  const runtime::Duration hopInterval_;
  const ObfuscatorPtr obfs_;
  const ListenFunc listen_;
  mutable std::shared_mutex connMutex_;
  net::PacketConnPtr prevConn_, currentConn_;
  size_t addrIndex_ = 0;
  bool closed_ = false;
  const std::shared_ptr<PacketQueue<udpPacket>> recvQueue_ = std::make_shared<PacketQueue<udpPacket>>(kHopQueue);
  const runtime::SignalPtr closeChan_ = runtime::NewSignal();
};

// serverAddr: the server's address text (the source every read reports);
// ip: its resolved address, paired with each listed port. The first socket
// comes from listen at once (its error is returned); later ones at each hop.
runtime::Result<net::PacketConnPtr> NewObfsUDPHopClientPacketConn(std::string_view serverAddr, const net::IP& ip,
                                                                 std::string_view ports, runtime::Duration hopInterval,
                                                                 ObfuscatorPtr obfs, ListenFunc listen);

}  // namespace zantor::transport::hysteria::obfs
