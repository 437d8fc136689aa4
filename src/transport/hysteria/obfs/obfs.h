// The UDP socket layers under a Hysteria (version 1) client's QUIC
// connection: datagram obfuscators (XPlus, keyed by the `obfs` setting, and
// a copying one), the packet connection that obfuscates every datagram, the
// one that puts a fixed 13-byte video-call header in front of each
// datagram, and (hop.h) the one that hops between server ports.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bufio/forward.h"
#include "platform/net/conn.h"

namespace zantor::transport::hysteria::obfs {

namespace net = platform::net;
using ByteView = std::span<const uint8_t>;
using runtime::Error;

inline constexpr size_t kXPlusSaltLen = 16;
inline constexpr size_t kBufferSize = 65535;
inline constexpr size_t kWeChatHeaderLen = 13;

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // The bytes written to out; 0: in is no valid datagram (or out is too
  // short for it).
  virtual size_t Deobfuscate(ByteView in, std::span<uint8_t> out) const = 0;
  // The bytes written to out (out holds at least in.size() + Overhead()).
  virtual size_t Obfuscate(ByteView in, std::span<uint8_t> out) const = 0;
};
using ObfuscatorPtr = std::shared_ptr<const Obfuscator>;

class DummyObfuscator final : public Obfuscator {
 public:
  size_t Deobfuscate(ByteView in, std::span<uint8_t> out) const override;
  size_t Obfuscate(ByteView in, std::span<uint8_t> out) const override;
};

// 16 random salt bytes, then the payload XOR-ed with SHA-256(key || salt),
// repeated. Nothing authenticates the payload.
class XPlusObfuscator final : public Obfuscator {
 public:
  explicit XPlusObfuscator(std::string key) : key_(std::move(key)) {}
  size_t Deobfuscate(ByteView in, std::span<uint8_t> out) const override;
  size_t Obfuscate(ByteView in, std::span<uint8_t> out) const override;
  // Obfuscate with a given salt (for tests).
  size_t ObfuscateWithSalt(ByteView in, std::span<const uint8_t, kXPlusSaltLen> salt, std::span<uint8_t> out) const;

 private:
  std::string key_;
};

// Obfuscates every datagram written and deobfuscates every one read; a
// datagram that deobfuscates to nothing is dropped and the read goes on.
// One reader and one writer may work at once (a buffer and a lock each).
class ObfsUDPConn final : public platform::bufio::ForwardingPacketConn<> {
 public:
  ObfsUDPConn(net::PacketConnPtr orig, ObfuscatorPtr obfs);
  net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;

 private:
  ObfuscatorPtr obfs_;
  std::mutex readMutex_, writeMutex_;
  std::vector<uint8_t> readBuf_, writeBuf_;
};

// Every datagram sent is A1 08, a 32-bit sequence number (from a random
// start below 65,536), 00 10 11 18 30 22 30, then the obfuscated payload.
// A received datagram's header is not checked; one of 13 bytes or fewer
// gives a read of 0 bytes.
class ObfsWeChatUDPConn final : public platform::bufio::ForwardingPacketConn<> {
 public:
  ObfsWeChatUDPConn(net::PacketConnPtr orig, ObfuscatorPtr obfs);
  net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  uint32_t NextSequence() const { return sn_.load(); }

 private:
  ObfuscatorPtr obfs_;
  std::mutex readMutex_, writeMutex_;
  std::vector<uint8_t> readBuf_, writeBuf_;
  std::atomic<uint32_t> sn_;
};

}  // namespace zantor::transport::hysteria::obfs
