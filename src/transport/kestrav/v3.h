// Kestrav wire version 3: no lanes, routes or multiplexing. Every flow (one
// TCP connection, one UDP association) dials a carrier of its own, TLS 1.3
// over TCP (optionally under Morph) or QUIC, proves the shared key with a
// tag bound to that carrier's keying-material exporter, and opens exactly
// one flow on it; after the server's READY the carrier is the flow.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/kestrav/kestrav.h"

namespace zantor::transport::kestrav {

// The one application protocol version 3 speaks.
inline constexpr std::string_view kKestravV3ALPN = "kv3";

// The FlowStart kinds.
inline constexpr uint8_t kKestravV3StreamFlow = 0;
inline constexpr uint8_t kKestravV3PacketFlow = 1;

// HKDF-SHA256 over the shared key's ASCII bytes: salt SHA-256(V3 root
// label), info the V3 expand label.
std::array<uint8_t, 32> deriveKestravV3AuthKey(const KestravConstants& c, std::span<const uint8_t> key);
// The Morph keys of version 3: salt the V3 Morph label, the V2 direction
// labels; the single-key udp member stays zero (V3 uses the directional
// ones).
KestravMorphKeys deriveKestravV3MorphKeys(const KestravConstants& c, std::span<const uint8_t> material);
// The first 16 bytes of HMAC-SHA256(authKey, carrier byte || exporter).
Result<std::array<uint8_t, 16>> encodeKestravV3AuthFrame(uint8_t carrier, std::span<const uint8_t> exporter,
                                                         std::span<const uint8_t, 32> authKey);
// The target of an opening: a host name goes through IDNA (UTS #46) and
// the label rules, then the version 2 encoder.
Result<std::vector<uint8_t>> encodeKestravV3Target(const Metadata& m);
// The server's result byte: empty for READY.
Error checkKestravV3SetupResult(uint8_t result);
// Reads the result byte and checks it.
Error readKestravV3SetupResult(runtime::Reader& r);

// The client's first bidirectional stream on a fresh QUIC carrier; it must
// be stream 0, which the server reads the opening from.
Result<platform::quic::StreamPtr> openKestravV3AuthStream(const Context& ctx, platform::quic::Connection& conn);

// What the carriers of a version 3 adapter are made with: the adapter
// builds it from its options once and never changes it afterwards.
class KestravV3Core {
 public:
  const KestravConstants* constants = nullptr;
  // The option values the carriers use: "tcp" or "quic", seconds for the
  // opening (and the QUIC handshake), the Morph prelude kind.
  std::string transport;
  int connectTimeout = 0;
  std::string morphPrelude;
  std::array<uint8_t, 32> authKey{};
  std::optional<KestravMorphKeys> morphKeys;
  platform::tls::Config tlsConfig;
  platform::quic::Config quicConfig;
  std::string addr;
  constant::DialerPtr dialer;
  std::vector<component::dialer::Option> dialOptions;
  // The UDP sockets of QUIC carriers without Morph.
  std::shared_ptr<transport::tuic::common::PacketDialer> packetDialer;

  // The carrier with the flow opened and READY received.
  Result<KestravLanePtr> openFlow(const Context& ctx, const Metadata& m, uint8_t kind) const;
  // A stream flow: the carrier's stream as one connection.
  Result<platform::net::ConnPtr> dialStream(const Context& ctx, const Metadata& m) const;
  // A packet flow to m's resolved UDP destination (v3_udp.cpp).
  Result<platform::net::PacketConnPtr> listenPacket(const Context& ctx, const Metadata& m) const;

 private:
  struct carrier {
    KestravLanePtr lane;
    std::vector<uint8_t> exporter;
  };
  Result<carrier> dialCarrier(const Context& ctx, uint8_t kind) const;
  Result<carrier> dialTLSCarrier(const Context& ctx) const;
  Result<carrier> dialQUICCarrier(const Context& ctx, uint8_t kind) const;
};

}  // namespace zantor::transport::kestrav
