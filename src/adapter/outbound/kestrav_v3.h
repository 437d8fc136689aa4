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
#include <vector>

#include "adapter/outbound/kestrav.h"

namespace zantor::adapter::outbound {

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
Error validateKestravV3Option(std::string_view sharedKey, const KestravOption& o);

// The client's first bidirectional stream on a fresh QUIC carrier; it must
// be stream 0, which the server reads the opening from.
Result<platform::quic::StreamPtr> openKestravV3AuthStream(const Context& ctx, platform::quic::Connection& conn);

class KestravV3 final : public Base {
 public:
  KestravV3(const BaseSettings& s, KestravOption option, const KestravConstants* constants);

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  bool SupportUOT() const override;
  constant::ProxyInfo ProxyInfo() const override;

  // The carrier with the flow opened and READY received.
  Result<KestravLanePtr> openFlow(const Context& ctx, const Metadata& m, uint8_t kind) const;

  const KestravOption& option() const { return option_; }
  const std::array<uint8_t, 32>& authKey() const { return authKey_; }

 private:
  friend Result<std::shared_ptr<KestravV3>> NewKestravV3(const KestravOption&, const KestravConstants*);
  struct carrier {
    KestravLanePtr lane;
    std::vector<uint8_t> exporter;
  };
  Result<carrier> dialCarrier(const Context& ctx, uint8_t kind) const;
  Result<carrier> dialTLSCarrier(const Context& ctx) const;
  Result<carrier> dialQUICCarrier(const Context& ctx, uint8_t kind) const;

  KestravOption option_;
  const KestravConstants* constants_;
  std::array<uint8_t, 32> authKey_{};
  std::optional<KestravMorphKeys> morphKeys_;
  platform::tls::Config tlsConfig_;
  platform::quic::Config quicConfig_;
  std::string addr_;
};

Result<std::shared_ptr<KestravV3>> NewKestravV3(const KestravOption& option, const KestravConstants* constants);

}  // namespace zantor::adapter::outbound
