// The connections handed out over multiplexed streams. Each sends the
// stream request with its first write and takes the stream response at its
// first read, so data flows without a round trip; a refusal by the server
// surfaces at the first read.
#pragma once

#include <atomic>
#include <mutex>

#include "protocol/mux/protocol.h"

namespace zantor::protocol::mux {

using platform::net::Addr;

// The longest datagram payload the 16-bit length can describe.
inline constexpr size_t kMaxDatagram = 65535;
// "datagram too large": a payload the length field cannot describe.
extern const Error ErrDatagramTooLarge;

// A TCP connection to one destination.
class ClientConn final : public platform::bufio::ForwardingConn<>, public common::net::HandshakeNeeder {
 public:
  ClientConn(ConnPtr stream, Destination d) : ForwardingConn(std::move(stream)), destination_(std::move(d)) {}

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  Addr RemoteAddr() const override;
  bool NeedHandshake() const override { return !requestWritten_; }

 private:
  Destination destination_;
  bool requestWritten_ = false;
  bool responseRead_ = false;
};

// A UDP flow over one stream: connected (one destination) or with an
// address on every datagram. Writers in several tasks must serialise whole
// datagrams themselves. A datagram longer than the reader's buffer fails
// with the short-buffer error and leaves the connection broken, since its
// payload would otherwise be read as the next datagram's header.
class ClientPacketConn final : public platform::bufio::ForwardingConn<platform::bufio::ExtendedPacketConn>,
                               public common::net::HandshakeNeeder {
 public:
  ClientPacketConn(ConnPtr stream, Destination d, bool packetAddr)
      : ForwardingConn(std::move(stream)), destination_(std::move(d)), packetAddr_(packetAddr) {}

  // Stream face: one datagram per call, to the destination.
  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  // Packet face.
  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  IoResult WriteTo(std::span<const uint8_t> p, const Addr& addr) override;
  IoResult WriteToDestination(std::span<const uint8_t> p, const Destination& d);

  Addr RemoteAddr() const override;
  bool NeedHandshake() const override { return !requestWritten_.load(); }

 private:
  platform::net::PacketResult readPacket(std::span<uint8_t> p);

  Destination destination_;
  const bool packetAddr_;
  std::mutex access_;  // the first write
  std::atomic<bool> requestWritten_{false};
  bool responseRead_ = false;
  Error broken_;  // reading task only
};

}  // namespace zantor::protocol::mux
