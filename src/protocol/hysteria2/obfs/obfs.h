// The two obfuscation layers a Hysteria2 client can put between its QUIC
// connection and the UDP socket. Both are packet connections over another
// packet connection, keyed with the same password as the server.
//
// Salamander scrambles every datagram: 8 random salt bytes, then the
// datagram XOR-ed with BLAKE2b-256(password || salt).
//
// Gecko runs over its own Salamander layer and splits each QUIC long-header
// packet (the handshake's) into 2 to 8 fragments padded to random sizes, so
// the handshake's sizes do not show; short-header packets pass unchanged.
// Its reassembly table is bounded per source (8 pending messages, 8 s each)
// and in all (4,096 messages).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bufio/forward.h"
#include "platform/crypto/blake2b.h"
#include "platform/net/conn.h"

namespace zantor::protocol::hysteria2::obfs {

namespace net = platform::net;
using Bytes = std::vector<uint8_t>;
using runtime::Error;

inline constexpr size_t kSaltLen = 8;
inline constexpr size_t kKeyLen = 32;

class SalamanderPacketConn final : public platform::bufio::ForwardingPacketConn<> {
 public:
  SalamanderPacketConn(net::PacketConnPtr inner, std::string password)
      : ForwardingPacketConn(std::move(inner)), keyed_(runtime::AsBytes(password)) {}
  net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;

  // The scrambling alone: out gets salt || (in XOR key).
  void Encode(std::span<const uint8_t> in, std::span<const uint8_t, kSaltLen> salt, uint8_t* out) const;
  // Decodes b in place; the result is b's first size - 8 bytes.
  void DecodeInPlace(std::span<uint8_t> b) const;

 private:
  // BLAKE2b with the password already absorbed; each datagram adds its salt.
  platform::crypto::Blake2b256Prefixed keyed_;
};

inline constexpr int kGeckoDefaultMinPacketSize = 512;
inline constexpr int kGeckoDefaultMaxPacketSize = 1200;
inline constexpr int kGeckoMaxPacketSizeLimit = 2048;
// Fragment header (5) plus the Salamander salt (8).
inline constexpr size_t kGeckoOverhead = 13;
inline constexpr size_t kGeckoMaxPerSource = 8;
inline constexpr size_t kGeckoMaxEntries = 4096;
inline constexpr runtime::Duration kGeckoEntryLifetime = std::chrono::seconds(8);
inline constexpr runtime::Duration kGeckoSweepInterval = std::chrono::seconds(4);

// One Gecko fragment as it travels inside Salamander.
struct GeckoFragment {
  uint8_t msgID = 0;
  uint8_t index = 0;
  uint8_t count = 0;
  std::span<const uint8_t> chunk;
};
// Decodes a fragment; false for a datagram that is no valid fragment (too
// short, a count outside 2..8, an index not below the count, a padding
// longer than the rest).
bool DecodeGeckoFragment(std::span<const uint8_t> d, GeckoFragment& f);

class GeckoPacketConn final : public platform::bufio::ForwardingPacketConn<net::PacketConn, SalamanderPacketConn> {
 public:
  // minSize and maxSize must already be valid (1 <= min <= max <= 2048).
  GeckoPacketConn(net::PacketConnPtr inner, std::string password, int minSize, int maxSize);
  net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;

  // The padding of a fragment whose chunk is chunkLen bytes.
  size_t RandomPadLen(size_t chunkLen) const;
  // The reassembled packet when this fragment completes one.
  std::optional<Bytes> AcceptChunk(const std::string& source, const GeckoFragment& f);
  // Pending messages (for tests).
  size_t Pending() const;

 private:
  struct Key {
    std::string addr;
    uint8_t msgID;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Entry {
    std::vector<Bytes> chunks;
    std::vector<bool> have;
    size_t received = 0;
    uint8_t total = 0;
    runtime::TimePoint deadline;
  };
  void removeLocked(std::map<Key, Entry>::iterator it);

  int minPacketSize_, maxPacketSize_;
  std::atomic<uint32_t> msgIDCounter_{0};
  std::mutex readAccess_;
  mutable std::mutex reassemblyAccess_;
  std::map<Key, Entry> reassembly_;
  std::map<std::string, size_t> perSource_;
  runtime::TimePoint lastSweep_;
};

// Wraps conn in Gecko when geckoPassword is set, else in Salamander when
// salamanderPassword is set, else returns it unchanged.
net::PacketConnPtr Wrap(net::PacketConnPtr conn, const std::string& salamanderPassword,
                        const std::string& geckoPassword, int geckoMin, int geckoMax);

}  // namespace zantor::protocol::hysteria2::obfs
