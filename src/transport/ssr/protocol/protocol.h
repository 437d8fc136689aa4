// ShadowsocksR protocols: the innermost layer, which authenticates a
// connection in its first packet and frames the payload. The object that
// PickProtocol returns belongs to the adapter; StreamConn and PacketConn
// make each connection's own state.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "platform/bufio/forward.h"
#include "platform/net/conn.h"
#include "runtime/result.h"

namespace zantor::transport::ssr::protocol {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using runtime::Error;
using runtime::IoResult;
using runtime::Result;

struct Base {
  Bytes Key;         // the cipher key (16 bytes derived from the password for none)
  int Overhead = 0;  // obfuscation's overhead plus the protocol's
  std::string Param;
};

class Protocol {
 public:
  virtual ~Protocol() = default;
  // Moves every complete frame at the front of src into dst as payload; an
  // incomplete frame stays in src.
  virtual Error Decode(Bytes& dst, Bytes& src) = 0;
  virtual Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) = 0;
  virtual Error Encode(Bytes& dst, ByteView b) = 0;
  virtual Error EncodePacket(Bytes& dst, ByteView b) = 0;
  virtual platform::net::PacketConnPtr PacketConn(platform::net::PacketConnPtr pc) = 0;
  virtual platform::net::ConnPtr StreamConn(platform::net::ConnPtr c, ByteView iv) = 0;
};
using ProtocolPtr = std::shared_ptr<Protocol>;

// Names match exactly. The row's overhead is added to base.Overhead.
Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base);

// How many leading bytes of the first write go into the first packet: the
// SOCKS address head plus up to 31 more, never past the payload.
size_t GetDataLength(ByteView b);

// A stream connection that runs a protocol over the cipher connection.
// After a decode failure every later read fails with that error: bytes the
// protocol could not authenticate never reach the caller.
class Conn final : public platform::bufio::ForwardingConn<> {
 public:
  Conn(platform::net::ConnPtr inner, ProtocolPtr p) : ForwardingConn(std::move(inner)), p_(std::move(p)) {}
  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;

 private:
  ProtocolPtr p_;
  std::mutex rmu_, wmu_;
  // Kept for the connection's life and reused by every read and write: a
  // frame costs no allocation, nor a take and give-back of a pool.
  Bytes decoded_, underDecoded_, rbuf_, wbuf_;
  size_t decodedOff_ = 0;
  Error failed_;   // a decode failure, given to every later read
  Error pending_;  // an inner error that came with bytes, given next
};

// One protocol framing per datagram.
class PacketConn final : public platform::bufio::ForwardingPacketConn<> {
 public:
  PacketConn(platform::net::PacketConnPtr inner, ProtocolPtr p)
      : ForwardingPacketConn(std::move(inner)), p_(std::move(p)) {}
  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  IoResult WriteTo(std::span<const uint8_t> p, const platform::net::Addr& addr) override;

 private:
  ProtocolPtr p_;
  // Each datagram is encoded here, under wmu_, as the stream's writes are.
  std::mutex wmu_;
  Bytes wbuf_;
};

}  // namespace zantor::transport::ssr::protocol
