// The client side of the VLESS wire format: the request header that travels
// with the first write, the response header in front of the first read, and
// the 2-byte length framing of UDP packets over one stream. After the two
// headers a stream carries raw bytes; VLESS adds no framing to them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "platform/bufio/forward.h"
#include "platform/net/conn.h"
#include "runtime/error.h"
#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::transport::vless {

using runtime::Error;
using runtime::IoResult;
using runtime::Result;

inline constexpr uint8_t Version = 0;
inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 2;
inline constexpr uint8_t CommandMux = 3;
inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 2;
inline constexpr uint8_t AtypIPv6 = 3;
inline constexpr std::string_view XRV = "xtls-rprx-vision";
// The largest datagram the 16-bit length of the UDP framing can carry.
inline constexpr size_t MaxPacketLength = 65535;

// The request's add-ons, a proto3 message: 1 Flow (string), 2 Seed (bytes).
struct Addons {
  std::string Flow;
  std::vector<uint8_t> Seed;
};

// The standard binary form: fields in number order, empty ones left out.
std::vector<uint8_t> EncodeAddons(const Addons& a);

struct DstAddr {
  bool UDP = false;
  uint8_t AddrType = AtypDomainName;
  std::vector<uint8_t> Addr;  // 4 or 16 address bytes, or a length byte and the name
  uint16_t Port = 0;
  bool Mux = false;
};

// A domain destination; names longer than 255 bytes do not fit the length
// byte and are refused.
Result<DstAddr> DomainAddr(std::string_view name, uint16_t port, bool udp, bool mux);

struct Client {
  std::array<uint8_t, 16> uuid{};
  std::optional<Addons> addons;
};

// The whole request header followed by payload, as one buffer.
std::vector<uint8_t> EncodeRequest(std::span<const uint8_t, 16> id, const std::optional<Addons>& addons,
                                   const DstAddr& dst, std::span<const uint8_t> payload);

// One VLESS stream. The request header goes out with the first write, the
// response header is read in front of the first read; both sides progress
// on their own, so one reader and one writer may run at once.
class Conn final : public platform::bufio::ForwardingConn<>,
                   public platform::bufio::ReaderWithUpstream,
                   public platform::bufio::WriterWithUpstream,
                   public common::net::HandshakeNeeder {
 public:
  Conn(platform::net::ConnPtr conn, const Client& client, DstAddr dst)
      : ForwardingConn(std::move(conn)), id_(client.uuid), addons_(client.addons), dst_(std::move(dst)) {}

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  Error ReadBuffer(platform::bufio::Buffer& b) override { return platform::bufio::ReadBufferFrom(*this, b); }
  Error WriteBuffer(platform::bufio::Buffer& b) override { return platform::bufio::WriteBufferTo(*this, b); }

  bool NeedHandshake() const override { return !sent_.load(); }
  bool ReaderReplaceable() const override { return received_.load(); }
  bool WriterReplaceable() const override { return sent_.load(); }

 private:
  Error recvResponse();

  std::array<uint8_t, 16> id_;
  std::optional<Addons> addons_;
  DstAddr dst_;
  // Each is touched by one side only; atomics so the copy loops' queries
  // from the other side read them safely.
  std::atomic<bool> received_{false};
  std::atomic<bool> sent_{false};
};

// The VLESS stream over conn for dst; with the flow "xtls-rprx-vision" the
// Vision stream over it (conn must then be, or stand over, our TLS 1.3
// client).
Result<platform::net::ConnPtr> NewConn(platform::net::ConnPtr conn, const Client& client, DstAddr dst);

// UDP over one stream opened with the UDP command: each datagram behind its
// 2-byte big-endian length. Every datagram comes from and goes to the one
// destination of the stream, so addresses are reported as rAddr and
// ignored when writing.
//
// The length and the payload go out as one write under a lock, so writers
// from several tasks never interleave. A read that cannot deliver a whole
// datagram (the caller's buffer is too short) still consumes it, so the
// stream stays at a packet boundary; a read failing inside a datagram
// leaves no boundary to find, and every later read fails with that error.
class PacketConn final : public platform::bufio::StreamPacketConn<> {
 public:
  PacketConn(platform::net::ConnPtr conn, platform::net::Addr rAddr)
      : StreamPacketConn(std::move(conn)), rAddr_(std::move(rAddr)) {}

  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  IoResult WriteTo(std::span<const uint8_t> p, const platform::net::Addr& addr) override;

 private:
  platform::net::Addr rAddr_;
  std::mutex rmu_, wmu_;
  Error broken_;
};

}  // namespace zantor::transport::vless
