// UDP over TCP: datagrams carried over one stream, each as its address
// (unless the stream is in connect mode), a 16-bit length and the payload.
// Version 1 writes frames from the start; version 2 first writes a request
// header (connect flag and destination) with the first frame.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "common/net/conn.h"
#include "platform/bufio/forward.h"
#include "platform/net/conn.h"
#include "platform/socksaddr/socksaddr.h"
#include "runtime/result.h"

namespace zantor::protocol::uot {

using platform::socksaddr::Destination;
using runtime::Error;
using runtime::IoResult;
using runtime::Result;
using Bytes = std::vector<uint8_t>;

// The placeholder destinations (port 0) that ask a server for UDP over TCP
// on a stream; shared with the servers.
extern const char* const kMagicAddressV1;  // "sp.v1.udp-over-tcp.arpa"
extern const char* const kMagicAddressV2;  // "sp.v2.udp-over-tcp.arpa"

struct Request {
  bool IsConnect = false;
  platform::socksaddr::Destination Destination;
};

// The version 2 request header.
Result<Bytes> EncodeRequest(const Request& r);

// "UoT read: <cause>": a payload that did not fit the caller's buffer or
// failed while being read.
Error ReadError(const Error& cause);

// The largest payload the length field can carry.
inline constexpr size_t kMaxPayload = 65535;

class Conn final : public platform::bufio::StreamPacketConn<> {
 public:
  Conn(platform::net::ConnPtr stream, Request r)
      : StreamPacketConn(std::move(stream)), isConnect_(r.IsConnect), destination_(std::move(r.Destination)) {}

  // A payload over 65535 bytes is refused (the length field cannot say it);
  // each datagram leaves in one stream write.
  IoResult WriteTo(std::span<const uint8_t> p, const platform::net::Addr& addr) override;
  // A datagram longer than p cannot be cut (the rest would stay in the
  // stream and be read as the next frame): it fails with the read error
  // and the connection is broken from then on.
  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override;

 private:
  bool isConnect_;
  Destination destination_;
  std::mutex rmu_, wmu_;
  Error broken_;
};

// Version 2's stream: the request header goes in front of the first write.
class LazyClientConn final : public platform::bufio::ForwardingConn<>, public common::net::HandshakeNeeder {
 public:
  LazyClientConn(platform::net::ConnPtr stream, Request r)
      : ForwardingConn(std::move(stream)), request_(std::move(r)) {}
  IoResult Write(std::span<const uint8_t> p) override;
  bool NeedHandshake() const override { return !written_.load(); }

 private:
  Request request_;
  std::atomic<bool> written_{false};
};

std::shared_ptr<Conn> NewConn(platform::net::ConnPtr stream, Request r);
std::shared_ptr<Conn> NewLazyConn(platform::net::ConnPtr stream, Request r);

}  // namespace zantor::protocol::uot
