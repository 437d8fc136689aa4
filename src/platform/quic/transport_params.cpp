/*
 * Turns transport parameters into the bytes a client sends and parses those a server sent. Both
 * directions use the same layout: a varint identifier, a varint length, then the value. Encoding
 * appends to one buffer in a fixed order. Decoding walks the input with one Reader, cuts out a
 * value, then switches on the identifier to store and range-check it, returning at the first
 * error. Small lambdas inside the loop share the current identifier, its value and the set of
 * identifiers seen.
 */
#include "platform/quic/transport_params.h"

#include <set>

#include <fmt/format.h>

namespace zantor::platform::quic {

namespace {

// Unscoped with a uint64_t base, so a decoded varint can be switched on directly and the names
// pass to PutInt and PutBytes without casts.
enum : uint64_t {
  kOriginalDcid = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIdLimit = 0x0e,
  kInitialScid = 0x0f,
  kRetryScid = 0x10,
  kMaxDatagramFrameSize = 0x20,
};

runtime::Error ParamError(std::string what) {
  return TransportError(TransportErrorCode::TransportParameterError, "transport parameters: " + what);
}

// The length field is the varint size of v itself. For id 0x04 and v = 2^24, VarintLen gives 4, so
// the output is 04 04 81 00 00 00.
void PutInt(Bytes& out, uint64_t id, uint64_t v) {
  AppendVarint(out, id);
  AppendVarint(out, VarintLen(v));
  AppendVarint(out, v);
}

void PutBytes(Bytes& out, uint64_t id, ByteView v) {
  AppendVarint(out, id);
  AppendVarint(out, v.size());
  AppendBytes(out, v);
}

}  // namespace

// Flow-control and stream limits are written even when zero, while values the receiver would
// assume anyway are left out.
Bytes EncodeClientTransportParameters(const TransportParameters& p) {
  Bytes out;
  // Zero means no timeout, which is expressed by leaving the parameter out. The wire unit is
  // milliseconds.
  if (p.maxIdleTimeout > runtime::Duration::zero()) {
    PutInt(out, kMaxIdleTimeout,
           uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(p.maxIdleTimeout).count()));
  }
  PutInt(out, kMaxUdpPayloadSize, p.maxUdpPayloadSize);
  PutInt(out, kInitialMaxData, p.initialMaxData);
  PutInt(out, kInitialMaxStreamDataBidiLocal, p.initialMaxStreamDataBidiLocal);
  PutInt(out, kInitialMaxStreamDataBidiRemote, p.initialMaxStreamDataBidiRemote);
  PutInt(out, kInitialMaxStreamDataUni, p.initialMaxStreamDataUni);
  PutInt(out, kInitialMaxStreamsBidi, p.initialMaxStreamsBidi);
  PutInt(out, kInitialMaxStreamsUni, p.initialMaxStreamsUni);
  // 3 here and 25 ms below equal the defaults in TransportParameters, so a decoder that finds
  // neither parameter ends up with the same values. Changing a default means changing its test
  // here too.
  if (p.ackDelayExponent != 3) PutInt(out, kAckDelayExponent, p.ackDelayExponent);
  if (p.maxAckDelay != std::chrono::milliseconds(25)) {
    PutInt(out, kMaxAckDelay, uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(p.maxAckDelay).count()));
  }
  // A flag has no value: its presence with length zero means true.
  if (p.disableActiveMigration) {
    AppendVarint(out, kDisableActiveMigration);
    AppendVarint(out, 0);
  }
  PutInt(out, kActiveConnectionIdLimit, p.activeConnectionIdLimit);
  if (p.initialSourceConnectionId) PutBytes(out, kInitialScid, *p.initialSourceConnectionId);
  if (p.maxDatagramFrameSize) PutInt(out, kMaxDatagramFrameSize, p.maxDatagramFrameSize);
  return out;
}

// p starts from the struct's defaults, so a parameter the server omits keeps its default or stays
// an empty optional. Empty input therefore decodes successfully.
runtime::Result<TransportParameters> DecodeServerTransportParameters(ByteView b) {
  TransportParameters p;
  std::set<uint64_t> seen;
  Reader r(b);
  while (!r.Empty()) {
    uint64_t id;
    ByteView v;
    // The value is cut out before the identifier is examined, which moves the cursor past
    // parameters that the switch does not know.
    if (!r.ReadVarint(id) || !r.ReadVarintBytes(v)) return ParamError("truncated");
    // Only known identifiers are remembered, so the set stays bounded by
    // their count whatever the peer sends.
    auto once = [&]() -> runtime::Error {
      if (!seen.insert(id).second) return ParamError(fmt::format("parameter {:#x} repeated", id));
      return {};
    };
    // The inner Reader sees just this value, so the varint can't run into the next parameter.
    // Leftover bytes are malformed too: length 2 with bytes 01 01 decodes 1 and leaves one byte.
    auto integer = [&](uint64_t& out) -> runtime::Error {
      if (auto err = once()) return err;
      Reader vr(v);
      if (!vr.ReadVarint(out) || !vr.Empty()) return ParamError(fmt::format("parameter {:#x} malformed", id));
      return {};
    };
    // max is an upper bound only. A zero-length value gives a present but empty Bytes, which stays
    // distinct from a parameter that was not sent.
    auto bytes = [&](std::optional<Bytes>& out, size_t max) -> runtime::Error {
      if (auto err = once()) return err;
      if (v.size() > max) return ParamError(fmt::format("parameter {:#x} too long", id));
      out = Bytes(v.begin(), v.end());
      return {};
    };
    runtime::Error err;
    uint64_t n = 0;
    switch (id) {
      case kOriginalDcid: err = bytes(p.originalDestinationConnectionId, 20); break;
      case kMaxIdleTimeout:
        err = integer(n);
        // A varint can hold up to 2^62 - 1. Capping at 2^40 ms, about 34 years, leaves room for
        // conversion to a finer unit such as nanoseconds in 64 bits.
        p.maxIdleTimeout = std::chrono::milliseconds(std::min<uint64_t>(n, uint64_t{1} << 40));
        break;
      case kStatelessResetToken:
        err = bytes(p.statelessResetToken, 16);
        // The lambda has only ruled out more than 16 bytes, so shorter tokens are caught here.
        // Testing err first matters, because the optional may be empty after a failure.
        if (!err && p.statelessResetToken->size() != 16) err = ParamError("stateless reset token length");
        break;
      case kMaxUdpPayloadSize:
        err = integer(p.maxUdpPayloadSize);
        if (!err && p.maxUdpPayloadSize < 1200) err = ParamError("max_udp_payload_size below 1200");
        break;
      case kInitialMaxData: err = integer(p.initialMaxData); break;
      case kInitialMaxStreamDataBidiLocal: err = integer(p.initialMaxStreamDataBidiLocal); break;
      case kInitialMaxStreamDataBidiRemote: err = integer(p.initialMaxStreamDataBidiRemote); break;
      case kInitialMaxStreamDataUni: err = integer(p.initialMaxStreamDataUni); break;
      case kInitialMaxStreamsBidi:
        err = integer(p.initialMaxStreamsBidi);
        // Stream IDs are 62-bit and spend two bits on the stream type, so no more than 2^60
        // streams of one type can exist.
        if (!err && p.initialMaxStreamsBidi > (uint64_t{1} << 60)) err = ParamError("initial_max_streams_bidi");
        break;
      case kInitialMaxStreamsUni:
        err = integer(p.initialMaxStreamsUni);
        if (!err && p.initialMaxStreamsUni > (uint64_t{1} << 60)) err = ParamError("initial_max_streams_uni");
        break;
      case kAckDelayExponent:
        err = integer(p.ackDelayExponent);
        if (!err && p.ackDelayExponent > 20) err = ParamError("ack_delay_exponent above 20");
        break;
      case kMaxAckDelay:
        err = integer(n);
        // 16383 is the largest accepted value. On an error n still reaches p below, but p is
        // dropped when the loop returns err.
        if (!err && n >= (uint64_t{1} << 14)) err = ParamError("max_ack_delay of 2^14 or more");
        p.maxAckDelay = std::chrono::milliseconds(n);
        break;
      case kDisableActiveMigration:
        err = once();
        if (!err && !v.empty()) err = ParamError("disable_active_migration not empty");
        p.disableActiveMigration = true;
        break;
      case kPreferredAddress: {
        // This value is a structure, not one integer or byte string, so the duplicate check is
        // called directly.
        err = once();
        if (err) break;
        Reader vr(v);
        PreferredAddress a;
        ByteView ip4, ip6, cid, token;
        uint16_t p4, p6;
        uint8_t cidLen;
        // Order matters: cidLen is checked for 1 to 20 before it is used as a read length, and the
        // final Empty() rejects trailing bytes. The fixed fields take 41 bytes, so a valid value
        // is 42 to 61 bytes long.
        if (!vr.ReadBytes(4, ip4) || !vr.ReadU16(p4) || !vr.ReadBytes(16, ip6) || !vr.ReadU16(p6) ||
            !vr.ReadU8(cidLen) || cidLen < 1 || cidLen > 20 || !vr.ReadBytes(cidLen, cid) ||
            !vr.ReadBytes(16, token) || !vr.Empty()) {
          err = ParamError("preferred_address malformed");
          break;
        }
        // The views point into the caller's input, so the fields are copied to let the result
        // outlive it.
        a.ipv4.assign(ip4.begin(), ip4.end());
        a.ipv4Port = p4;
        a.ipv6.assign(ip6.begin(), ip6.end());
        a.ipv6Port = p6;
        a.connectionId.assign(cid.begin(), cid.end());
        a.resetToken.assign(token.begin(), token.end());
        p.preferredAddress = std::move(a);
        break;
      }
      case kActiveConnectionIdLimit:
        err = integer(p.activeConnectionIdLimit);
        if (!err && p.activeConnectionIdLimit < 2) err = ParamError("active_connection_id_limit below 2");
        break;
      case kInitialScid: err = bytes(p.initialSourceConnectionId, 20); break;
      case kRetryScid: err = bytes(p.retrySourceConnectionId, 20); break;
      case kMaxDatagramFrameSize: err = integer(p.maxDatagramFrameSize); break;
      // err stays empty and the identifier is not recorded, so an unknown parameter may even
      // repeat.
      default: break;
    }
    // A break in the switch only leaves the switch; this is where a failed parameter ends
    // decoding, and the partly filled p is discarded.
    if (err) return err;
  }
  return p;
}

}  // namespace zantor::platform::quic
