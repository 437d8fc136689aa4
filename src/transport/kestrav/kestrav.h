// The Kestrav wire, versions 1 and 2: every flow gets lanes of its own,
// TLS 1.3 over TCP or a QUIC stream, each of which proves the shared key
// bound to its own TLS session (the keying-material exporter) before the
// flow is opened on it. A flow runs on one lane or on a pair (up lane for
// the client's bytes, down lane for the server's); the `mix` carrier picks
// TLS or QUIC per flow and falls back to the other once (route.h). Under
// `mux` a TLS lane carries its flow in credit-windowed frames (mux.h);
// under version 2's `morph` every lane's socket bytes are hidden under a
// ChaCha20 keystream (morph.h). Version 3 is in v3.h.
//
// The adapter (adapter/outbound/kestrav.h) reads the options and fills a
// KestravCore; everything that touches the wire is here, so the parsers of
// the server's bytes can be tested and fuzzed without the adapter layer.
//
// The labels of the key schedule are protocol constants supplied at build
// time (cmake/kestrav.cmake); a build without them refuses the type.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "component/dialer/dialer.h"
#include "constant/constant.h"
#include "platform/quic/connection.h"
#include "platform/tls/tls.h"
#include "transport/kestrav/morph.h"
#include "transport/tuic/common/quic.h"

namespace zantor::transport::kestrav {

using constant::Metadata;
using runtime::Context;
using runtime::Error;
using runtime::Result;

// Version 3's own labels; its Morph direction labels are version 2's.
struct KestravV3Labels {
  std::span<const uint8_t> root;      // 21 bytes
  std::span<const uint8_t> expand;    // 21 bytes
  std::span<const uint8_t> exporter;  // 25 bytes
  std::span<const uint8_t> morph;     // 17 bytes
};

// The protocol constants shared with the Kestrav server.
struct KestravConstants {
  std::span<const uint8_t> v1RootLabel;    // 23 bytes
  std::span<const uint8_t> v2RootLabel;    // 21 bytes
  std::span<const uint8_t> expandLabel;    // 14 bytes
  std::span<const uint8_t> exporterLabel;  // 21 bytes
  KestravMorphLabels morph;
  // Random values for the test server, not any real server's.
  bool testValues = false;
  KestravV3Labels v3;
};

// The constants this build carries, or null when none were supplied.
const KestravConstants* BuiltinKestravConstants();

enum class KestravCarrier : uint8_t { TCP = 0, UDP = 1, Mix = 2 };

// What tells the wire versions 1 and 2 apart, besides Morph.
struct KestravProfile {
  int version;
  std::string_view prefix;       // "Kestrav" / "KestravV2": most messages
  std::string_view addrNetwork;  // the QUIC lane's remote address network
  uint32_t flowIDMask;           // 32 or 30 bits
  std::string_view defaultCarrier;
  std::string_view defaultALPN;
};
extern const KestravProfile kKestravV1;
extern const KestravProfile kKestravV2;

// One authenticated connection to the server: a TLS lane (stream is the TLS
// connection, or the lane multiplexer over it) or a QUIC lane (stream is
// the first bidirectional stream; the lane owns the QUIC connection and its
// UDP socket too).
class KestravLane {
 public:
  KestravCarrier mode = KestravCarrier::TCP;
  platform::net::ConnPtr stream;
  std::shared_ptr<platform::quic::Connection> quicConn;
  platform::net::PacketConnPtr packetConn;

  // Closes once; every call returns the stream's close error.
  Error Close();

 private:
  std::once_flag closeOnce_;
  Error closeErr_;
};
using KestravLanePtr = std::shared_ptr<KestravLane>;

// One flow's lanes: up and down are the same lane when one carries both.
struct KestravFlow {
  KestravLanePtr up, down;
  uint32_t flowID = 0;
  // Closes the distinct lanes; a flow without lanes is left alone.
  void close() const;
};

// A multiplexed lane connection takes the flow opening itself.
class KestravMuxOpener {
 public:
  virtual ~KestravMuxOpener() = default;
  virtual Error Open(std::span<const uint8_t> opening) = 0;
};

// A QUIC stream as a lane's stream connection, with the lane's addresses.
// Close stops reading and ends the sending side (the lane closes the QUIC
// connection itself); CloseWrite ends only the sending side.
platform::net::ConnPtr newKestravQUICStreamConn(platform::quic::StreamPtr s, platform::net::Addr local,
                                                platform::net::Addr remote);

// Writes all of b; a write that moves nothing without an error is
// ErrUnexpectedEOF.
Error writeKestravFull(runtime::Writer& w, std::span<const uint8_t> b);

// HKDF-SHA256 of the shared key: salt SHA-256(root label), info the expand
// label, 32 bytes.
std::array<uint8_t, 32> deriveKestravAuthKey(const KestravConstants& c, int version, std::span<const uint8_t> key);
// The 32-byte authentication frame: session id, then the first 16 bytes of
// HMAC-SHA256(authKey, carrier byte || exporter || session id).
Result<std::array<uint8_t, 32>> encodeKestravAuthFrame(const KestravProfile& p, KestravCarrier mode,
                                                      std::span<const uint8_t> exporter,
                                                      std::span<const uint8_t, 32> authKey,
                                                      std::span<const uint8_t, 16> sessionID);
// The target of an opening (SOCKS address form): IPv4 (mapped ones too) as
// family 1, IPv6 as 4, a host name of 1..253 ASCII bytes as 3.
Result<std::vector<uint8_t>> encodeKestravTarget(const KestravProfile& p, const Metadata& m);
std::vector<uint8_t> encodeKestravIPTarget(const platform::net::IP& ip, uint16_t port);
// The opening record: flags, flow id, target.
std::vector<uint8_t> encodeKestravOpening(int role, bool packet, KestravCarrier up, KestravCarrier down,
                                          uint32_t flowID, std::span<const uint8_t> target);
// The server's answer byte: empty for READY.
Error checkKestravSetupResult(const KestravProfile& p, uint8_t result);
// Reads the one answer byte from a lane's stream and checks it.
Error readKestravSetupResult(const KestravProfile& p, runtime::Reader& r);
// A fresh flow id of the profile's width, 0 read as 1.
uint32_t kestravFlowIDFromBytes(const KestravProfile& p, std::span<const uint8_t, 4> b);

// What the lanes of a version 1 or 2 adapter are made with: the adapter
// builds it from its options once and never changes it afterwards.
class KestravCore {
 public:
  const KestravProfile* profile = &kKestravV1;
  const KestravConstants* constants = nullptr;
  // The option values the lanes use: seconds for the opening (and the QUIC
  // handshake), the lane multiplexer, the Morph version and prelude kind.
  int connectTimeout = 0;
  bool mux = false;
  int morphVersion = 0;
  std::string morphPrelude;
  std::array<uint8_t, 32> authKey{};
  std::optional<KestravMorphKeys> morphKeys;
  KestravCarrier uplink = KestravCarrier::UDP, downlink = KestravCarrier::UDP;
  platform::tls::Config tlsConfig;
  platform::quic::Config quicConfig;
  std::string addr;
  constant::DialerPtr dialer;
  std::vector<component::dialer::Option> dialOptions;
  // The UDP sockets of QUIC lanes without Morph.
  std::shared_ptr<transport::tuic::common::PacketDialer> packetDialer;

  Result<KestravLanePtr> dialLane(const Context& ctx, KestravCarrier carrier, uint32_t flowID,
                                  std::span<const uint8_t, 16> sessionID) const;
  Result<KestravFlow> prepareLanes(const Context& ctx, KestravCarrier up, KestravCarrier down, uint32_t flowID,
                                   std::span<const uint8_t, 16> sessionID) const;
  Result<KestravFlow> openFlow(const Context& ctx, const Metadata& m, bool packet) const;
  // A stream flow as one connection: it reads from the down lane and
  // writes to the up lane.
  Result<platform::net::ConnPtr> dialStream(const Context& ctx, const Metadata& m) const;
  // A packet flow to m's resolved UDP destination as a packet connection.
  Result<platform::net::PacketConnPtr> listenPacket(const Context& ctx, const Metadata& m) const;

 private:
  Result<KestravLanePtr> dialTLSLane(const Context& ctx, uint32_t flowID,
                                     std::span<const uint8_t, 16> sessionID) const;
  Result<KestravLanePtr> dialQUICLane(const Context& ctx, std::span<const uint8_t, 16> sessionID) const;
};

}  // namespace zantor::transport::kestrav
