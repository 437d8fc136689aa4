/*
 * Opens authenticated connections to the server and joins them into one stream or packet
 * connection per flow. Control starts in openFlow, which encodes the target, lets
 * prepareKestravRoute pick the carriers and call back into prepareLanes, then writes the opening
 * records and waits for a one-byte answer. prepareLanes dials one lane, or two in parallel, and
 * each dial sends its authentication frame before it returns, so an opening follows the proof of
 * the key. Whoever holds a KestravFlow closes its lanes on failure. The shared KestravCore is only
 * read here, through const methods.
 */
#include "transport/kestrav/kestrav.h"

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "common/net/context.h"
#include "platform/bufio/forward.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/random.h"
#include "runtime/errorf.h"
#include "runtime/scope.h"
#include "runtime/task.h"
#include "transport/kestrav/mux.h"
#include "transport/kestrav/packet.h"
#include "transport/kestrav/route.h"

namespace zantor::transport::kestrav {

namespace net = platform::net;
namespace crypto = platform::crypto;

namespace kestrav_builtin {
#include "transport/kestrav/kestrav_constants.inc"
}  // namespace kestrav_builtin

const KestravConstants* BuiltinKestravConstants() {
  namespace b = kestrav_builtin;
  // This function is no template, so the discarded branch is still checked by the compiler: the
  // labels named below must be declared even when kHaveConstants is false.
  if constexpr (!b::kHaveConstants) {
    return nullptr;
  } else {
    // The members are filled by position and the labels share one type, so two swapped lines would
    // compile and silently change the derived keys.
    static const KestravConstants c{
        b::kV1RootLabel,
        b::kV2RootLabel,
        b::kExpandLabel,
        b::kExporterLabel,
        KestravMorphLabels{b::kMorphRootLabel, b::kMorphC2SLabel, b::kMorphS2CLabel, b::kMorphUdpC2SLabel,
                           b::kMorphUdpS2CLabel, b::kMorphUdpLabel},
        b::kTestValues,
        KestravV3Labels{b::kV3RootLabel, b::kV3ExpandLabel, b::kV3ExporterLabel, b::kV3MorphLabel},
    };
    return &c;
  }
}

const KestravProfile kKestravV1{1, "Kestrav", "kestrav", 0xFFFFFFFFu, "udp", "kes/1"};
// Both dial functions compare the negotiated protocol with the literal kv2, so this default and
// those checks have to change together.
const KestravProfile kKestravV2{2, "KestravV2", "kestravV2", 0x3FFFFFFFu, "tcp", "kv2"};

// ---- lanes ----

Error KestravLane::Close() {
  // Closers can race here, for example a context hook and the owner. The late one waits until the
  // first has finished, then reads the same closeErr_.
  std::call_once(closeOnce_, [this] {
    if (stream) closeErr_ = stream->Close();
    // The order runs from the inside out: ending the stream needs the QUIC connection, and closing
    // that connection needs the socket. A TLS lane leaves both pointers null.
    if (quicConn) quicConn->CloseWithError(0, "");
    if (packetConn) packetConn->Close();
  });
  return closeErr_;
}

// Either pointer may be null, since prepareLanes calls this after a dial has failed. The
// comparison skips the second close when one lane carries both directions.
void KestravFlow::close() const {
  if (up) up->Close();
  if (down && down != up) down->Close();
}

Error writeKestravFull(runtime::Writer& w, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto r = w.Write(b);
    // An offset past the end of a span is undefined, so the count is capped at what was left. With
    // 5 bytes and a writer that takes 3 and then 2, b is empty after two turns.
    if (r.n > 0) b = b.subspan(std::min(r.n, b.size()));
    if (r.err) return r.err;
    // Without this, a writer that keeps returning zero bytes and no error would hold the loop
    // forever.
    if (r.n == 0) return runtime::ErrUnexpectedEOF;
  }
  return {};
}

std::array<uint8_t, 32> deriveKestravAuthKey(const KestravConstants& c, int version, std::span<const uint8_t> key) {
  std::span<const uint8_t> root = version == 2 ? c.v2RootLabel : c.v1RootLabel;
  std::array<uint8_t, 32> salt{};
  // The salt is the only input that depends on the version, so the same shared key gives different
  // results for versions 1 and 2. Any version other than 2 uses the version 1 root.
  SHA256(root.data(), root.size(), salt.data());
  auto okm = crypto::Hkdf(crypto::Hash::Sha256, salt, key, c.expandLabel, 32);
  std::array<uint8_t, 32> out{};
  std::copy_n(okm->begin(), 32, out.begin());
  return out;
}

Result<std::array<uint8_t, 32>> encodeKestravAuthFrame(const KestravProfile& p, KestravCarrier mode,
                                                      std::span<const uint8_t> exporter,
                                                      std::span<const uint8_t, 32> authKey,
                                                      std::span<const uint8_t, 16> sessionID) {
  // The layout below is fixed: the exporter fills bytes 1 to 32 and the session id 33 to 48. A
  // longer exporter would run into the session id's place and, past 48 bytes, out of the array.
  if (exporter.size() != 32) return runtime::Errorf("{} TLS exporter must contain 32 bytes", p.prefix);
  std::array<uint8_t, 1 + 32 + 16> msg{};
  // The carrier goes into the MAC but not into the frame, so the verifier has to take it from the
  // transport the frame came on. Mix would count as 1; pass the lane's resolved mode.
  msg[0] = mode == KestravCarrier::UDP ? 2 : 1;
  std::copy(exporter.begin(), exporter.end(), msg.begin() + 1);
  std::copy(sessionID.begin(), sessionID.end(), msg.begin() + 33);
  auto mac = crypto::Hmac(crypto::Hash::Sha256, authKey, msg);
  std::array<uint8_t, 32> frame{};
  std::copy(sessionID.begin(), sessionID.end(), frame.begin());
  std::copy_n(mac.begin(), 16, frame.begin() + 16);
  return frame;
}

namespace {

// The first stream of a QUIC lane, with the lane's addresses.
class kestravQUICStreamConn final : public net::Conn, public net::HalfCloser, public net::NativeReadDeadlines {
 public:
  kestravQUICStreamConn(platform::quic::StreamPtr s, net::Addr local, net::Addr remote)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  runtime::IoResult Read(std::span<uint8_t> p) override { return s_->Read(p); }
  runtime::IoResult Write(std::span<const uint8_t> p) override { return s_->Write(p); }
  // Both halves are ended, because CloseWrite alone would leave the receiving side open. Only the
  // result of the sending side is returned.
  Error Close() override {
    s_->CancelRead(0);
    return s_->CloseWrite();
  }
  Error CloseRead() override { return s_->CancelRead(0); }
  Error CloseWrite() override { return s_->CloseWrite(); }
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(runtime::TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return s_->SetWriteDeadline(t); }
  net::ConnPtr ReadDeadlinesFrom() const override { return nullptr; }

 private:
  platform::quic::StreamPtr s_;
  net::Addr local_, remote_;
};

// Needs lane.mode and lane.stream to be set. On a TLS lane it must run before the multiplexer
// replaces lane.stream, or the frame would travel as flow data. The caller closes the lane on
// failure.
Error kestravWriteAuth(const KestravCore& c, KestravLane& lane, std::span<const uint8_t> exporter,
                       std::span<const uint8_t, 16> sessionID) {
  auto frame = encodeKestravAuthFrame(*c.profile, lane.mode, exporter, c.authKey, sessionID);
  if (!frame) return frame.error();
  if (Error e = writeKestravFull(*lane.stream, *frame)) {
    return runtime::Wrapf(e, "send {} authentication", c.profile->prefix);
  }
  return {};
}

}  // namespace

net::ConnPtr newKestravQUICStreamConn(platform::quic::StreamPtr s, net::Addr local, net::Addr remote) {
  return std::make_shared<kestravQUICStreamConn>(std::move(s), std::move(local), std::move(remote));
}

namespace {

std::string_view kestravExporterLabel(const KestravConstants& c) {
  return {reinterpret_cast<const char*>(c.exporterLabel.data()), c.exporterLabel.size()};
}

}  // namespace

// Mix has to be resolved by the route plan before this point, since anything but UDP is dialled as
// TLS. A QUIC lane needs no flow id here because it gets no multiplexer.
Result<KestravLanePtr> KestravCore::dialLane(const Context& ctx, KestravCarrier carrier, uint32_t flowID,
                                             std::span<const uint8_t, 16> sessionID) const {
  if (carrier == KestravCarrier::UDP) return dialQUICLane(ctx, sessionID);
  return dialTLSLane(ctx, flowID, sessionID);
}

// Builds the lane in layers: TCP, the optional Morph wrapper, TLS, the authentication frame, then
// the optional multiplexer. Each failure closes what has been built so far.
Result<KestravLanePtr> KestravCore::dialTLSLane(const Context& ctx, uint32_t flowID,
                                                std::span<const uint8_t, 16> sessionID) const {
  const auto& p = *profile;
  auto raw = dialer->DialContext(ctx, "tcp", addr);
  if (!raw) return runtime::Wrapf(raw.error(), "{} TLS connect {}", p.prefix, addr);
  net::ConnPtr conn = *raw;
  // A dial context that ends closes the connection under construction, so
  // a blocked handshake or write returns; a finished lane outlives it.
  auto done = common::net::SetupContextForConn(ctx, conn);
  auto disarm = runtime::Defer([&] { done(nullptr); });
  // This limit covers the whole construction. With a multiplexer it is lifted below; otherwise
  // openFlow replaces it and clears it once the server has answered.
  if (ctx.Deadline() != runtime::kNoDeadline) conn->SetDeadline(ctx.Deadline());

  // Morph lies beneath TLS, so it has to wrap conn before the TLS client takes it; the handshake
  // then already passes through the keystream.
  if (morphKeys) {
    auto m = newKestravMorphTCPVersion(conn, *morphKeys, morphVersion, morphPrelude);
    if (!m) {
      conn->Close();
      return runtime::Wrapf(m.error(), "Kestrav Morph TCP bootstrap");
    }
    conn = *m;
  }
  auto tc = platform::tls::Conn::Client(conn, tlsConfig);
  if (!tc) {
    conn->Close();
    return runtime::Wrapf(tc.error(), "{} TLS handshake {}", p.prefix, addr);
  }
  if (Error e = (*tc)->Handshake(ctx)) {
    conn->Close();
    return runtime::Wrapf(e, "{} TLS handshake {}", p.prefix, addr);
  }
  // The protocol is known only after the handshake. Checking it here keeps the authentication
  // frame from a server that negotiated something else. Version 1 accepts any outcome.
  if (p.version == 2 && (*tc)->State().negotiatedProtocol != "kv2") {
    (*tc)->Close();
    return Error::New("Kestrav V2 TLS did not negotiate kv2");
  }
  // The exported value belongs to this TLS session, so a frame made from it does not verify on
  // another connection. The length must stay the 32 bytes that encodeKestravAuthFrame demands.
  auto ekm = (*tc)->ExportKeyingMaterial(kestravExporterLabel(*constants), {}, 32);
  if (!ekm) {
    (*tc)->Close();
    return runtime::Wrapf(ekm.error(), "{} TLS exporter", p.prefix);
  }
  auto lane = std::make_shared<KestravLane>();
  lane->mode = KestravCarrier::TCP;
  lane->stream = *tc;
  if (Error e = kestravWriteAuth(*this, *lane, *ekm, sessionID)) {
    lane->Close();
    return e;
  }
  // The marker follows the authentication frame and precedes the first multiplexer frame. An
  // unmultiplexed opening starts with a flags byte of at most 0x1F, so 0xFF cannot be mistaken for
  // one.
  if (mux) {
    static const uint8_t marker[1] = {0xFF};
    if (Error e = writeKestravFull(*lane->stream, marker)) {
      lane->Close();
      return runtime::Wrapf(e, "send {} mux marker", p.prefix);
    }
    (*tc)->SetDeadline(runtime::kNoDeadline);
    // Later deadlines are set on the multiplexer, so the dial's own is lifted from tc first. The
    // flow id must be the one that openFlow later puts into the opening.
    lane->stream = p.version == 2 ? newKestravV2MuxStreamConn(*tc, flowID) : newKestravMuxStreamConn(*tc, flowID);
  }
  return lane;
}

// Follows the same order as dialTLSLane, but the authenticated stream also carries the flow
// directly, even when mux is set.
Result<KestravLanePtr> KestravCore::dialQUICLane(const Context& ctx, std::span<const uint8_t, 16> sessionID) const {
  const auto& p = *profile;
  platform::quic::Config qc = quicConfig;
  std::shared_ptr<transport::tuic::common::PacketDialer> pd = packetDialer;
  if (morphKeys) {
    pd = std::make_shared<KestravMorphPacketDialer>(dialer, *morphKeys, morphVersion);
    // A Morph datagram is 12 bytes longer than the QUIC packet in it; the
    // transport does no path-MTU discovery, so the smallest size stays.
    qc.initialPacketSize = 1200;
  }
  auto d = transport::tuic::common::DialQuic(ctx, addr, dialOptions, pd, qc, false);
  if (!d) return runtime::Wrapf(d.error(), "{} QUIC connect {}", p.prefix, addr);
  auto qconn = d->conn;
  auto pc = d->packetConn;
  // Under the dial's context: a dial given up (that context ended) closes
  // at once, without waiting for the server's acknowledgements.
  auto closeBoth = [qconn, pc, ctx] {
    qconn->CloseWithError(0, "", ctx);
    pc->Close();
  };
  // From here a context that ends closes the connection and its socket, which frees a blocked
  // stream open or authentication write. The hook is lifted on return so that the lane outlives
  // the dial.
  auto stopHook = runtime::AfterFunc(ctx, closeBoth);
  auto disarm = runtime::Defer([&] { stopHook(); });

  auto st = qconn->OpenStreamSync(ctx);
  if (!st) {
    closeBoth();
    return runtime::Wrapf(st.error(), "{} QUIC authentication stream", p.prefix);
  }
  if (p.version == 2 && qconn->TLSState().negotiatedProtocol != "kv2") {
    closeBoth();
    return Error::New("Kestrav V2 QUIC did not negotiate kv2");
  }
  auto ekm = qconn->ExportKeyingMaterial(kestravExporterLabel(*constants), {}, 32);
  if (!ekm) {
    (*st)->CancelRead(0);
    (*st)->CloseWrite();
    closeBoth();
    return runtime::Wrapf(ekm.error(), "{} QUIC exporter", p.prefix);
  }
  auto lane = std::make_shared<KestravLane>();
  lane->mode = KestravCarrier::UDP;
  lane->stream = newKestravQUICStreamConn(*st, pc->LocalAddr(), net::Addr::Named(std::string(p.addrNetwork), addr));
  lane->quicConn = qconn;
  lane->packetConn = pc;
  if (ctx.Deadline() != runtime::kNoDeadline) lane->stream->SetDeadline(ctx.Deadline());
  if (Error e = kestravWriteAuth(*this, *lane, *ekm, sessionID)) {
    // The lane already holds stream, connection and socket, so this one call releases all three.
    lane->Close();
    return e;
  }
  return lane;
}

// ---- flows ----

uint32_t kestravFlowIDFromBytes(const KestravProfile& p, std::span<const uint8_t, 4> b) {
  // The bytes are widened before the shift, because shifting a promoted int by 24 could reach its
  // sign bit. Under the version 2 mask, C0 00 00 00 leaves 0 and so becomes 1.
  uint32_t id = (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]) & p.flowIDMask;
  // Zero is kept out because the multiplexers use flow 0 for the credit of the whole connection.
  return id == 0 ? 1 : id;
}

std::vector<uint8_t> encodeKestravIPTarget(const net::IP& ip, uint16_t port) {
  net::IP a = ip.Is4In6() ? ip.Unmap() : ip;
  std::vector<uint8_t> out;
  out.push_back(a.Is4() ? 1 : 4);
  auto b = a.Bytes();
  out.insert(out.end(), b.begin(), b.end());
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
  return out;
}

// Host wins over DstIP: the address is used only when Host is empty after trimming.
Result<std::vector<uint8_t>> encodeKestravTarget(const KestravProfile& p, const Metadata& m) {
  if (m.DstPort == 0) return runtime::Errorf("{} target port is missing", p.prefix);
  std::string_view host = m.Host;
  // A fixed ASCII set, unlike std::isspace, which follows the locale and is undefined for negative
  // char values.
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!host.empty() && isSpace(host.front())) host.remove_prefix(1);
  while (!host.empty() && isSpace(host.back())) host.remove_suffix(1);
  if (!host.empty()) {
    std::string_view bare = host;
    // Brackets are removed only for the address parse. The domain check still sees them, so
    // [gateway] is refused and not sent as gateway.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (auto ip = net::IP::Parse(bare)) return encodeKestravIPTarget(*ip, m.DstPort);
    bool ok = host.size() <= 253 && std::all_of(host.begin(), host.end(), [](char c) {
                return uint8_t(c) < 0x80 && c != '[' && c != ']' && c != ':';
              });
    if (!ok) return runtime::Errorf("{} target domain must be a 1..253-byte ASCII hostname", p.prefix);
    std::vector<uint8_t> out{3, uint8_t(host.size())};
    out.insert(out.end(), host.begin(), host.end());
    out.push_back(uint8_t(m.DstPort >> 8));
    out.push_back(uint8_t(m.DstPort));
    return out;
  }
  if (m.DstIP.IsValid()) return encodeKestravIPTarget(m.DstIP, m.DstPort);
  return runtime::Errorf("{} target address is missing", p.prefix);
}

// Bits 0 and 1 hold the role (0 for a single lane, 1 for the up lane, 2 for the down lane), bit 2
// a packet flow, bits 3 and 4 a UDP carrier up and down. Role 2 with packets, UDP up and TCP down
// gives 2 + 4 + 8 = 0x0E.
std::vector<uint8_t> encodeKestravOpening(int role, bool packet, KestravCarrier up, KestravCarrier down,
                                          uint32_t flowID, std::span<const uint8_t> target) {
  uint8_t flags = uint8_t(role & 3) | (packet ? 0x04 : 0) | (up == KestravCarrier::UDP ? 0x08 : 0) |
                  (down == KestravCarrier::UDP ? 0x10 : 0);
  std::vector<uint8_t> out{flags, uint8_t(flowID >> 24), uint8_t(flowID >> 16), uint8_t(flowID >> 8),
                           uint8_t(flowID)};
  out.insert(out.end(), target.begin(), target.end());
  return out;
}

Error checkKestravSetupResult(const KestravProfile& p, uint8_t result) {
  // The result byte is the index, so the order is part of the wire format. READY only holds slot
  // 0; the bound of 8 below must grow with the table.
  static constexpr std::string_view kNames[] = {"READY",       "INVALID_REQUEST", "METADATA_CONFLICT",
                                                "PAIR_TIMEOUT", "FLOW_LIMIT",      "DIAL_FAILED",
                                                "SESSION_REPLACED", "INTERNAL_ERROR"};
  if (result == 0) return {};
  if (result < 8) return runtime::Errorf("{} flow rejected: {}", p.prefix, kNames[result]);
  return runtime::Errorf("{} flow rejected with invalid result {}", p.prefix, int(result));
}

Error readKestravSetupResult(const KestravProfile& p, runtime::Reader& r) {
  uint8_t b[1];
  // Takes exactly one byte, so whatever the server sends behind its answer stays in the stream for
  // the flow's first read.
  auto res = runtime::ReadFull(r, b);
  if (res.err) return runtime::Wrapf(res.err, "read {} setup result", p.prefix);
  return checkKestravSetupResult(p, b[0]);
}

namespace {

Error kestravWriteOpening(const KestravProfile& p, KestravLane& lane, int role, bool packet, KestravRoute route,
                          uint32_t flowID, std::span<const uint8_t> target) {
  auto rec = encodeKestravOpening(role, packet, route.up, route.down, flowID, target);
  Error e;
  // The multiplexer is recognised by the stream's type and not by the core's mux flag, because a
  // QUIC lane has none even when that flag is set.
  if (auto* mux = dynamic_cast<KestravMuxOpener*>(lane.stream.get())) {
    e = mux->Open(rec);
  } else {
    e = writeKestravFull(*lane.stream, rec);
  }
  if (e) return runtime::Wrapf(e, "send {} flow opening", p.prefix);
  return {};
}

// A flow as one stream connection: reads from the down lane, writes to the
// up lane; closing it ends the flow's lanes. Its half-close ends the up
// lane's sending side only (TLS close_notify, the multiplexer's FIN, the
// QUIC stream's FIN), so what was written reaches the server while the
// QUIC connection of the lane stays open.
class kestravDirectionalConn final : public net::Conn, public net::HalfCloser, public net::NativeReadDeadlines {
 public:
  // reader_ and writer_ are copied out before flow is moved from. This relies on their being
  // declared ahead of flow_; with flow_ first, both would be read through null lanes.
  explicit kestravDirectionalConn(KestravFlow flow)
      : reader_(flow.down->stream), writer_(flow.up->stream), flow_(std::move(flow)) {}
  ~kestravDirectionalConn() override { Close(); }

  runtime::IoResult Read(std::span<uint8_t> p) override { return afterClose(reader_->Read(p)); }
  runtime::IoResult Write(std::span<const uint8_t> p) override { return afterClose(writer_->Write(p)); }
  Error Close() override {
    std::call_once(closeOnce_, [this] {
      // Set before the lanes close, so that a read or write ended by this close already sees it in
      // afterClose.
      closed_ = true;
      closeErr_ = flow_.up->Close();
      if (flow_.down != flow_.up) {
        Error e = flow_.down->Close();
        if (!closeErr_) closeErr_ = e;
      }
    });
    return closeErr_;
  }
  Error CloseRead() override {
    if (auto* h = dynamic_cast<net::HalfCloser*>(reader_.get())) return h->CloseRead();
    return platform::bufio::ErrNoHalfClose;
  }
  Error CloseWrite() override {
    if (auto* h = dynamic_cast<net::HalfCloser*>(writer_.get())) return h->CloseWrite();
    return platform::bufio::ErrNoHalfClose;
  }
  net::Addr LocalAddr() const override { return writer_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return writer_->RemoteAddr(); }
  Error SetDeadline(runtime::TimePoint t) override {
    // Both sides are set even if the first fails; the reader's error is the one returned.
    Error r = reader_->SetDeadline(t);
    Error w = writer_->SetDeadline(t);
    return r ? r : w;
  }
  Error SetReadDeadline(runtime::TimePoint t) override { return reader_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return writer_->SetWriteDeadline(t); }
  net::ConnPtr ReadDeadlinesFrom() const override { return reader_; }

 private:
  // A read or write that our own Close ended reports the closed error, not
  // the QUIC stream's cancellation or the connection's end that it caused.
  runtime::IoResult afterClose(runtime::IoResult r) const {
    // Only the error is replaced. A byte count that came with it is kept, and an error from before
    // the close passes unchanged.
    if (r.err && closed_) r.err = runtime::ErrClosed;
    return r;
  }

  net::ConnPtr reader_, writer_;
  KestravFlow flow_;
  std::once_flag closeOnce_;
  Error closeErr_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<KestravFlow> KestravCore::prepareLanes(const Context& ctx, KestravCarrier up, KestravCarrier down,
                                              uint32_t flowID, std::span<const uint8_t, 16> sessionID) const {
  // One lane is stored as both up and down; openFlow compares the two pointers to tell a single
  // lane from a pair.
  if (up == down) {
    auto lane = dialLane(ctx, up, flowID, sessionID);
    if (!lane) return lane.error();
    return KestravFlow{*lane, *lane, flowID};
  }
  // Two carriers: both lanes at once; the first failure cancels the other
  // dial, and the caller waits for both so no lane is left behind.
  struct results {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    KestravLanePtr up, down;
    Error err;
  };
  auto res = std::make_shared<results>();
  auto [child, cancel] = runtime::WithCancel(ctx);
  std::array<uint8_t, 16> sid{};
  std::copy(sessionID.begin(), sessionID.end(), sid.begin());
  auto post = [res, cancel = cancel](bool isUp, Result<KestravLanePtr> r) {
    std::lock_guard lk(res->mu);
    if (r) {
      (isUp ? res->up : res->down) = *r;
    } else if (!res->err) {
      // Only the first failure is kept, since the second may be nothing more than the cancellation
      // caused here. This cancels child alone, so the caller's ctx stays usable.
      res->err = r.error();
      cancel();
    }
    res->arrived++;
    res->cv.notify_all();
  };
  for (bool isUp : {true, false}) {
    KestravCarrier carrier = isUp ? up : down;
    // The task holds only what it reads: this core lives in the adapter,
    // which the flow's caller holds until the dial returns.
    Error started = runtime::Go([this, child = child, carrier, flowID, sid, isUp, post] {
      post(isUp, dialLane(child, carrier, flowID, sid));
    });
    // A task that did not start must still arrive, or the wait for two below would not end. It
    // counts as that lane's failure and cancels the other dial.
    if (started) post(isUp, started);
  }
  {
    std::unique_lock lk(res->mu);
    res->cv.wait(lk, [&] { return res->arrived == 2; });
  }
  cancel();
  KestravFlow flow{res->up, res->down, flowID};
  if (res->err) {
    // One dial may have succeeded before the other failed; its lane is closed here and the null
    // one is skipped.
    flow.close();
    return res->err;
  }
  return flow;
}

Result<KestravFlow> KestravCore::openFlow(const Context& ctx, const Metadata& m, bool packet) const {
  const auto& p = *profile;
  // The opening gets a timeout of this length of its own, started after the preparation, so the
  // whole call can last longer than connectTimeout.
  auto T = std::chrono::seconds(connectTimeout);
  std::array<uint8_t, 16> sessionID{};
  // Both lanes of a pair, and a fallback attempt too, authenticate with this one session id, while
  // the flow id can change between attempts.
  crypto::RandomBytes(sessionID);
  std::array<uint8_t, 4> idBytes{};
  crypto::RandomBytes(idBytes);
  uint32_t flowID = kestravFlowIDFromBytes(p, idBytes);

  // Encoded before any dial, so unusable metadata costs no connection.
  auto target = encodeKestravTarget(p, m);
  if (!target) return target.error();
  auto plan = planKestravRoute(uplink, downlink, flowID, sessionID);
  auto fallback = kestravFallbackTimeout();
  if (!fallback) return fallback.error();
  auto prepared = prepareKestravRoute(
      p, ctx, plan, flowID, *fallback, T,
      [this, &sessionID](const Context& c, KestravCarrier up, KestravCarrier down, uint32_t id) {
        return prepareLanes(c, up, down, id, sessionID);
      });
  if (!prepared) return prepared.error();
  // The opening must use the flow id and route of the attempt that won, not the ones planned
  // above: a fallback lane's multiplexer was built with the next id.
  KestravFlow flow = prepared->flow;
  KestravRoute route = prepared->route;
  bool ok = false;
  auto closeOnFailure = runtime::Defer([&] {
    if (!ok) flow.close();
  });

  auto [octx, cancelOpening] = runtime::WithTimeout(ctx, T);
  runtime::CancelFunc cancel = cancelOpening;
  // The hook owns a copy of flow, which keeps the lanes alive while it runs. It closes them on
  // timeout or cancellation, freeing a blocked opening.
  auto stopHook = runtime::AfterFunc(octx, [flow] { flow.close(); });
  auto release = runtime::Defer([&] {
    // The hook must be stopped first. cancel ends octx, and a hook still armed would then close
    // the lanes of a flow that succeeded.
    stopHook();
    cancel();
  });
  bool pair = flow.up != flow.down;
  auto setDeadlines = [&](runtime::TimePoint t) {
    flow.up->stream->SetDeadline(t);
    if (pair) flow.down->stream->SetDeadline(t);
  };
  setDeadlines(octx.Deadline());
  if (!pair) {
    if (Error e = kestravWriteOpening(p, *flow.up, 0, packet, route, flow.flowID, *target)) return e;
    if (Error e = readKestravSetupResult(p, *flow.up->stream)) return e;
  } else {
    // The target travels on the up lane only, and the answer is read from the down lane, where the
    // server's bytes arrive.
    if (Error e = kestravWriteOpening(p, *flow.up, 1, packet, route, flow.flowID, *target)) return e;
    if (Error e = kestravWriteOpening(p, *flow.down, 2, packet, route, flow.flowID, {})) return e;
    if (Error e = readKestravSetupResult(p, *flow.down->stream)) return e;
  }
  // The context may end just after the answer was read, with the hook closing the lanes; the
  // caller then gets this error and not a dead flow.
  if (Error e = octx.Err()) return e;
  setDeadlines(runtime::kNoDeadline);
  ok = true;
  return flow;
}

Result<net::ConnPtr> KestravCore::dialStream(const Context& ctx, const Metadata& m) const {
  auto flow = openFlow(ctx, m, false);
  if (!flow) return flow.error();
  return net::ConnPtr(std::make_shared<kestravDirectionalConn>(std::move(flow).value()));
}

Result<net::PacketConnPtr> KestravCore::listenPacket(const Context& ctx, const Metadata& m) const {
  // Resolved before openFlow, so a missing address is reported without dialling a lane.
  auto target = m.UDPAddr();
  if (!target) return runtime::Errorf("{} target address is missing", profile->prefix);
  auto flow = openFlow(ctx, m, true);
  if (!flow) return flow.error();
  return net::PacketConnPtr(profile->version == 2 ? newKestravV2FlowPacketConn(std::move(flow).value(), *target)
                                                  : newKestravFlowPacketConn(std::move(flow).value(), *target));
}

}  // namespace zantor::transport::kestrav
