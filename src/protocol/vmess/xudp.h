// XUDP: UDP packets to any number of destinations over one proxied stream
// (opened with the mux command), as frames of session 0 of the mux frame
// format. The first frame opens the session and may carry a global id that
// lets the server keep the mapping when the client reconnects.
#pragma once

#include <array>
#include <mutex>

#include "platform/bufio/forward.h"
#include "platform/net/conn.h"
#include "platform/socksaddr/socksaddr.h"

namespace zantor::protocol::vmess {

using GlobalID = std::array<uint8_t, 8>;

// The socket address of a packet destination as the address forms see it;
// an empty or unparsable address gives none.
std::optional<platform::socksaddr::Destination> DestinationOf(const platform::net::Addr& a);
platform::net::Addr UDPAddrOf(const platform::socksaddr::Destination& d);

// The frame header of one packet of n bytes (first: the session's new
// frame). Fails with the address encoder's error.
runtime::Result<std::vector<uint8_t>> XUDPFrameHeader(bool first, const GlobalID& id,
                                                      const platform::socksaddr::Destination& d, size_t n);

class XUDPConn final : public platform::bufio::StreamPacketConn<> {
 public:
  XUDPConn(platform::net::ConnPtr conn, platform::socksaddr::Destination destination, GlobalID id);

  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const platform::net::Addr& addr) override;
  bool NeedHandshake() const;
  size_t FrontHeadroom() const;

 private:
  platform::socksaddr::Destination destination_;
  GlobalID id_;
  std::mutex writeMu_;
  bool requestWritten_ = false;
  std::vector<uint8_t> frame_;
  runtime::Error broken_;  // a read failed inside a frame: the stream is out of step
};

// Errors of the frame reader.
extern const runtime::Error ErrUnexpectedFrameNew;  // "unexpected frame new"

}  // namespace zantor::protocol::vmess
