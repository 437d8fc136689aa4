// Kestrav Morph: a keystream layer directly on a lane's socket, under TLS
// or QUIC, so the wire shows no TLS or QUIC structure. A TCP lane becomes
// an optional 64-byte shaped prelude, a 12-byte nonce, then every byte
// XORed with ChaCha20 (one key per direction; the server's direction is
// keyed with the client's nonce). A UDP datagram becomes a fresh 12-byte
// nonce and the payload XORed under it. Morph only hides structure:
// integrity stays with TLS and QUIC above it.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "constant/constant.h"
#include "platform/net/conn.h"
#include "transport/tuic/common/quic.h"

namespace zantor::transport::kestrav {

struct KestravMorphLabels {
  std::span<const uint8_t> root;    // 13 bytes
  std::span<const uint8_t> c2s;     // 7 bytes each
  std::span<const uint8_t> s2c;
  std::span<const uint8_t> udpC2S;
  std::span<const uint8_t> udpS2C;
  std::span<const uint8_t> udp;     // 3 bytes
};

struct KestravMorphKeys {
  std::array<uint8_t, 32> c2s, s2c, udp, udpC2S, udpS2C;
};

// HKDF-SHA256 with the root label as salt over the material; one 32-byte
// expansion per direction label.
KestravMorphKeys deriveKestravMorphKeys(const KestravMorphLabels& labels, std::span<const uint8_t> material);

// Every direction may use at most 2^38 - 64 keystream bytes.
inline constexpr uint64_t kKestravMorphKeystreamBound = 0x3FFFFFFFC0ull;

// dst = src XOR ChaCha20(key, nonce) from keystream byte offset; dst may be
// src. Fails, touching nothing, past the keystream bound.
runtime::Error kestravMorphXOR(std::span<uint8_t> dst, std::span<const uint8_t> src,
                               std::span<const uint8_t, 12> nonce, uint64_t offset,
                               std::span<const uint8_t, 32> key);

// The 64-byte prelude of a kind ("low7", "full8", "fade").
runtime::Result<std::array<uint8_t, 64>> generateKestravMorphPrelude(std::string_view kind);

// A TCP lane under Morph. Reads decrypt in place; writes encrypt into a
// scratch buffer, never the caller's bytes.
class KestravMorphTCP final : public platform::net::Conn, public platform::net::NativeReadDeadlines {
 public:
  KestravMorphTCP(platform::net::ConnPtr inner, const KestravMorphKeys& keys, std::array<uint8_t, 12> nonce);

  runtime::IoResult Read(std::span<uint8_t> p) override;
  runtime::IoResult Write(std::span<const uint8_t> p) override;
  runtime::Error Close() override { return inner_->Close(); }
  platform::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  platform::net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  runtime::Error SetDeadline(runtime::TimePoint t) override { return inner_->SetDeadline(t); }
  runtime::Error SetReadDeadline(runtime::TimePoint t) override { return inner_->SetReadDeadline(t); }
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  platform::net::ConnPtr ReadDeadlinesFrom() const override { return inner_; }

  // For the tests of the keystream bound.
  void setOffsetsForTesting(uint64_t read, uint64_t write);

 private:
  platform::net::ConnPtr inner_;
  std::array<uint8_t, 12> nonce_;
  std::array<uint8_t, 32> readKey_, writeKey_;
  std::mutex readMu_, writeMu_;
  uint64_t readOffset_ = 0, writeOffset_ = 0;
  std::vector<uint8_t> scratch_;
};

// Writes the set-up bytes (prelude from version 2 on, then the nonce) on a
// fresh TCP connection and returns the Morph connection over it. An empty
// prelude kind takes the version's default.
runtime::Result<platform::net::ConnPtr> newKestravMorphTCPVersion(platform::net::ConnPtr conn,
                                                                  const KestravMorphKeys& keys, int version,
                                                                  std::string_view preludeKind);

// A UDP socket under Morph: a fresh nonce per datagram.
class KestravMorphUDP final : public platform::net::PacketConn {
 public:
  KestravMorphUDP(platform::net::PacketConnPtr inner, std::array<uint8_t, 32> readKey,
                  std::array<uint8_t, 32> writeKey);

  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const platform::net::Addr& addr) override;
  runtime::Error Close() override { return inner_->Close(); }
  platform::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  runtime::Error SetDeadline(runtime::TimePoint t) override { return inner_->SetDeadline(t); }
  runtime::Error SetReadDeadline(runtime::TimePoint t) override { return inner_->SetReadDeadline(t); }
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  platform::net::PacketConnPtr inner_;
  std::array<uint8_t, 32> readKey_, writeKey_;
  std::mutex readMu_;
  std::vector<uint8_t> buffer_;
};

inline constexpr size_t kKestravMorphMaxUDPPayload = 65495;

// The packet dialer of a QUIC lane under Morph: the adapter's dialer, its
// UDP socket wrapped. Version 2 keys each direction apart.
class KestravMorphPacketDialer final : public transport::tuic::common::PacketDialer {
 public:
  KestravMorphPacketDialer(constant::DialerPtr dialer, const KestravMorphKeys& keys, int version)
      : dialer_(std::move(dialer)), keys_(keys), version_(version) {}
  runtime::Result<platform::net::PacketConnPtr> ListenPacket(const runtime::Context& ctx, std::string_view network,
                                                             std::string_view address,
                                                             const platform::net::AddrPort& remote) override;

 private:
  constant::DialerPtr dialer_;
  KestravMorphKeys keys_;
  int version_;
};

}  // namespace zantor::transport::kestrav
