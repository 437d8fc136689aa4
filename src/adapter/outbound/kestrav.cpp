#include "adapter/outbound/kestrav.h"

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "adapter/outbound/kestrav_mux.h"
#include "adapter/outbound/kestrav_packet.h"
#include "adapter/outbound/kestrav_route.h"
#include "adapter/outbound/kestrav_v3.h"
#include "adapter/outbound/util.h"
#include "common/net/context.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/random.h"
#include "platform/jsontext/quote.h"
#include "runtime/errorf.h"
#include "runtime/scope.h"
#include "runtime/task.h"
#include "transport/tuic/common/quic.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace crypto = platform::crypto;

namespace kestrav_builtin {
#include "adapter/outbound/kestrav_constants.inc"
}  // namespace kestrav_builtin

const KestravConstants* BuiltinKestravConstants() {
  namespace b = kestrav_builtin;
  if constexpr (!b::kHaveConstants) {
    return nullptr;
  } else {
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
const KestravProfile kKestravV2{2, "KestravV2", "kestravV2", 0x3FFFFFFFu, "tcp", "kv2"};

namespace {

std::string kestravQuote(std::string_view s) {
  return platform::jsontext::Quote(s, platform::jsontext::Style{false, false});
}

bool kestravOnlyALPN(const KestravOption& o, std::string_view v) {
  return o.ALPN.size() == 1 && o.ALPN[0] == v;
}

}  // namespace

// ---- lanes ----

Error KestravLane::Close() {
  std::call_once(closeOnce_, [this] {
    if (stream) closeErr_ = stream->Close();
    if (quicConn) quicConn->CloseWithError(0, "");
    if (packetConn) packetConn->Close();
  });
  return closeErr_;
}

void KestravFlow::close() const {
  if (up) up->Close();
  if (down && down != up) down->Close();
}

Error writeKestravFull(runtime::Writer& w, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto r = w.Write(b);
    if (r.n > 0) b = b.subspan(std::min(r.n, b.size()));
    if (r.err) return r.err;
    if (r.n == 0) return runtime::ErrUnexpectedEOF;
  }
  return {};
}

std::array<uint8_t, 32> deriveKestravAuthKey(const KestravConstants& c, int version, std::span<const uint8_t> key) {
  std::span<const uint8_t> root = version == 2 ? c.v2RootLabel : c.v1RootLabel;
  std::array<uint8_t, 32> salt{};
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
  if (exporter.size() != 32) return runtime::Errorf("{} TLS exporter must contain 32 bytes", p.prefix);
  std::array<uint8_t, 1 + 32 + 16> msg{};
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

Result<KestravLanePtr> KestravCore::dialLane(const Context& ctx, KestravCarrier carrier, uint32_t flowID,
                                             std::span<const uint8_t, 16> sessionID) const {
  if (carrier == KestravCarrier::UDP) return dialQUICLane(ctx, sessionID);
  return dialTLSLane(ctx, flowID, sessionID);
}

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
  if (ctx.Deadline() != runtime::kNoDeadline) conn->SetDeadline(ctx.Deadline());

  if (morphKeys) {
    auto m = newKestravMorphTCPVersion(conn, *morphKeys, option.MorphVersion, option.MorphPrelude);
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
  if (p.version == 2 && (*tc)->State().negotiatedProtocol != "kv2") {
    (*tc)->Close();
    return Error::New("Kestrav V2 TLS did not negotiate kv2");
  }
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
  if (option.Mux) {
    static const uint8_t marker[1] = {0xFF};
    if (Error e = writeKestravFull(*lane->stream, marker)) {
      lane->Close();
      return runtime::Wrapf(e, "send {} mux marker", p.prefix);
    }
    (*tc)->SetDeadline(runtime::kNoDeadline);
    lane->stream = p.version == 2 ? newKestravV2MuxStreamConn(*tc, flowID) : newKestravMuxStreamConn(*tc, flowID);
  }
  return lane;
}

Result<KestravLanePtr> KestravCore::dialQUICLane(const Context& ctx, std::span<const uint8_t, 16> sessionID) const {
  const auto& p = *profile;
  platform::quic::Config qc = quicConfig;
  std::shared_ptr<transport::tuic::common::PacketDialer> pd = NewAdapterPacketDialer(dialer);
  if (morphKeys) {
    pd = std::make_shared<KestravMorphPacketDialer>(dialer, *morphKeys, option.MorphVersion);
    // A Morph datagram is 12 bytes longer than the QUIC packet in it; the
    // transport does no path-MTU discovery, so the smallest size stays.
    qc.initialPacketSize = 1200;
  }
  auto d = transport::tuic::common::DialQuic(ctx, addr, dialOptions, pd, qc, false);
  if (!d) return runtime::Wrapf(d.error(), "{} QUIC connect {}", p.prefix, addr);
  auto qconn = d->conn;
  auto pc = d->packetConn;
  auto closeBoth = [qconn, pc] {
    qconn->CloseWithError(0, "");
    pc->Close();
  };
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
    lane->Close();
    return e;
  }
  return lane;
}

// ---- flows ----

uint32_t kestravFlowIDFromBytes(const KestravProfile& p, std::span<const uint8_t, 4> b) {
  uint32_t id = (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]) & p.flowIDMask;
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

Result<std::vector<uint8_t>> encodeKestravTarget(const KestravProfile& p, const Metadata& m) {
  if (m.DstPort == 0) return runtime::Errorf("{} target port is missing", p.prefix);
  std::string_view host = m.Host;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!host.empty() && isSpace(host.front())) host.remove_prefix(1);
  while (!host.empty() && isSpace(host.back())) host.remove_suffix(1);
  if (!host.empty()) {
    std::string_view bare = host;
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
  static constexpr std::string_view kNames[] = {"READY",       "INVALID_REQUEST", "METADATA_CONFLICT",
                                                "PAIR_TIMEOUT", "FLOW_LIMIT",      "DIAL_FAILED",
                                                "SESSION_REPLACED", "INTERNAL_ERROR"};
  if (result == 0) return {};
  if (result < 8) return runtime::Errorf("{} flow rejected: {}", p.prefix, kNames[result]);
  return runtime::Errorf("{} flow rejected with invalid result {}", p.prefix, int(result));
}

Error readKestravSetupResult(const KestravProfile& p, runtime::Reader& r) {
  uint8_t b[1];
  auto res = runtime::ReadFull(r, b);
  if (res.err) return runtime::Wrapf(res.err, "read {} setup result", p.prefix);
  return checkKestravSetupResult(p, b[0]);
}

namespace {

Error kestravWriteOpening(const KestravProfile& p, KestravLane& lane, int role, bool packet, KestravRoute route,
                          uint32_t flowID, std::span<const uint8_t> target) {
  auto rec = encodeKestravOpening(role, packet, route.up, route.down, flowID, target);
  Error e;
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
  explicit kestravDirectionalConn(KestravFlow flow)
      : reader_(flow.down->stream), writer_(flow.up->stream), flow_(std::move(flow)) {}
  ~kestravDirectionalConn() override { Close(); }

  runtime::IoResult Read(std::span<uint8_t> p) override { return afterClose(reader_->Read(p)); }
  runtime::IoResult Write(std::span<const uint8_t> p) override { return afterClose(writer_->Write(p)); }
  Error Close() override {
    std::call_once(closeOnce_, [this] {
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
    return ErrNoSupport;
  }
  Error CloseWrite() override {
    if (auto* h = dynamic_cast<net::HalfCloser*>(writer_.get())) return h->CloseWrite();
    return ErrNoSupport;
  }
  net::Addr LocalAddr() const override { return writer_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return writer_->RemoteAddr(); }
  Error SetDeadline(runtime::TimePoint t) override {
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
    if (started) post(isUp, started);
  }
  {
    std::unique_lock lk(res->mu);
    res->cv.wait(lk, [&] { return res->arrived == 2; });
  }
  cancel();
  KestravFlow flow{res->up, res->down, flowID};
  if (res->err) {
    flow.close();
    return res->err;
  }
  return flow;
}

Result<KestravFlow> KestravCore::openFlow(const Context& ctx, const Metadata& m, bool packet) const {
  const auto& p = *profile;
  auto T = std::chrono::seconds(option.ConnectTimeout);
  std::array<uint8_t, 16> sessionID{};
  crypto::RandomBytes(sessionID);
  std::array<uint8_t, 4> idBytes{};
  crypto::RandomBytes(idBytes);
  uint32_t flowID = kestravFlowIDFromBytes(p, idBytes);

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
  KestravFlow flow = prepared->flow;
  KestravRoute route = prepared->route;
  bool ok = false;
  auto closeOnFailure = runtime::Defer([&] {
    if (!ok) flow.close();
  });

  auto [octx, cancelOpening] = runtime::WithTimeout(ctx, T);
  runtime::CancelFunc cancel = cancelOpening;
  auto stopHook = runtime::AfterFunc(octx, [flow] { flow.close(); });
  auto release = runtime::Defer([&] {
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
    if (Error e = kestravWriteOpening(p, *flow.up, 1, packet, route, flow.flowID, *target)) return e;
    if (Error e = kestravWriteOpening(p, *flow.down, 2, packet, route, flow.flowID, {})) return e;
    if (Error e = readKestravSetupResult(p, *flow.down->stream)) return e;
  }
  if (Error e = octx.Err()) return e;
  setDeadlines(runtime::kNoDeadline);
  ok = true;
  return flow;
}

Result<net::ConnPtr> KestravCore::dialStream(const Context& ctx, const Metadata& m) const {
  if (m.NetWork != constant::NetWork::TCP) return ErrNoSupport;
  auto flow = openFlow(ctx, m, false);
  if (!flow) return flow.error();
  return net::ConnPtr(std::make_shared<kestravDirectionalConn>(std::move(flow).value()));
}

// ---- construction ----

Result<KestravCarrier> parseKestravCarrier(const KestravProfile& p, std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (lower == "mix") return KestravCarrier::Mix;
  if (lower == "tcp") return KestravCarrier::TCP;
  if (lower == "udp") return KestravCarrier::UDP;
  return runtime::Errorf("{} carrier {} must be tcp, udp or mix", p.prefix, kestravQuote(text));
}

Error validateKestravOption(const KestravProfile& p, std::string_view sharedKey, const KestravOption& o) {
  std::string_view n = p.prefix;
  if (o.Name.empty() || o.Server.empty()) return runtime::Errorf("{} name and server are required", n);
  if (o.Port < 1 || o.Port > 65535) return runtime::Errorf("{} port must be between 1 and 65535", n);
  if (sharedKey.empty() || sharedKey.size() > 255) return runtime::Errorf("{} shared key must contain 1..255 bytes", n);
  if (!o.TLS) return runtime::Errorf("{} requires TLS 1.3", n);
  if (o.SkipCertVerify) return runtime::Errorf("{} forbids skip-cert-verify", n);
  if (!o.Pin.empty() && o.Pin != "none") {
    return runtime::Errorf("{} certificate pinning is not supported by this client build", n);
  }
  for (const std::string* c : {&o.Up, &o.Down}) {
    if (auto r = parseKestravCarrier(p, *c); !r) return r.error();
  }
  if (o.ConnectTimeout < 1 || o.ConnectTimeout > 60) {
    return runtime::Errorf("{} connect-timeout must be between 1 and 60 seconds", n);
  }
  if (p.version == 2) {
    if (o.MorphVersion < 0 || o.MorphVersion > 2 || (o.MorphVersion != 0 && !o.Morph)) {
      return Error::New("Kestrav morph-version requires Morph and must be 1 (2.0) or 2 (2.1)");
    }
    if (!o.MorphPrelude.empty() &&
        !(o.MorphVersion == 2 && (o.MorphPrelude == "low7" || o.MorphPrelude == "full8"))) {
      return Error::New("Kestrav morph-prelude requires Morph 2 and low7 or full8");
    }
    if (!o.MorphKey.empty() && !(o.Morph && o.MorphKey.size() <= 255)) {
      return Error::New("Kestrav morph-key requires Morph and at most 255 bytes");
    }
  }
  if (o.ALPN.size() > 1) return runtime::Errorf("{} requires exactly one ALPN value", n);
  if (o.ALPN.size() == 1) {
    if (p.version == 2) {
      if (o.ALPN[0] != "kv2") return Error::New("Kestrav V2 requires ALPN kv2");
    } else if (o.ALPN[0].empty() || o.ALPN[0].size() > 255) {
      return Error::New("Kestrav ALPN must contain 1..255 bytes");
    }
  }
  return {};
}

namespace {

struct kestravBuilt {
  BaseSettings settings;
  KestravCore core;
};

Result<kestravBuilt> buildKestravCore(const KestravProfile& p, KestravOption o, const KestravConstants* constants) {
  if (p.version == 2) o.Version = 2;
  if (o.Up.empty()) o.Up = p.defaultCarrier;
  if (o.Down.empty()) o.Down = p.defaultCarrier;
  if (o.ConnectTimeout == 0) o.ConnectTimeout = 12;
  const std::string& sharedKey = o.Password.empty() ? o.Key : o.Password;
  if (Error e = validateKestravOption(p, sharedKey, o)) return e;
  if (!constants) {
    return Error::New(
        "kestrav needs the Kestrav protocol constants, which were not supplied when this build was made "
        "(configure with -DZANTOR_KESTRAV_CONSTANTS=FILE)");
  }
  kestravBuilt b;
  KestravCore& c = b.core;
  c.profile = &p;
  c.constants = constants;
  if (p.version == 2 && o.Morph) {
    const std::string& material = o.MorphKey.empty() ? sharedKey : o.MorphKey;
    c.morphKeys = deriveKestravMorphKeys(constants->morph, runtime::AsBytes(material));
  }
  c.uplink = *parseKestravCarrier(p, o.Up);
  c.downlink = *parseKestravCarrier(p, o.Down);

  auto cfg = std::make_shared<platform::tls::Config>();
  cfg->serverName = o.SNI.empty() || o.SNI == "none" ? o.Server : o.SNI;
  cfg->nextProtos = {o.ALPN.size() == 1 ? o.ALPN[0] : std::string(p.defaultALPN)};
  cfg->minVersion = platform::tls::VersionTLS13;
  cfg->maxVersion = platform::tls::VersionTLS13;
  component::ca::Option caOpt;
  caOpt.TLSConfig = cfg;
  auto done = component::ca::GetTLSConfig(caOpt);
  if (!done) return runtime::Wrapf(done.error(), "create {} TLS configuration", p.prefix);
  c.tlsConfig = **done;

  c.addr = net::JoinHostPort(o.Server, std::to_string(o.Port));
  b.settings = o.Basic.Settings(o.Name, c.addr, constant::AdapterType::Kestrav, true);
  c.authKey = deriveKestravAuthKey(*constants, p.version, runtime::AsBytes(sharedKey));

  auto& q = c.quicConfig;
  q.tls = *component::tls::UConfig(c.tlsConfig);
  q.tls.minVersion = platform::tls::VersionTLS13;
  q.enableDatagrams = true;
  q.maxDatagramFrameSize = 1400;
  q.handshakeTimeout = std::chrono::seconds(o.ConnectTimeout);
  q.idleTimeout = std::chrono::seconds(45);
  q.keepAlive = std::chrono::seconds(10);
  // The server opens no streams on a lane: no credit for any.
  q.maxIncomingStreams = 0;
  q.streamReceiveWindow = 16 << 20;
  q.connectionReceiveWindow = 32 << 20;
  c.option = std::move(o);
  return b;
}

// The Base's dialer and dial options, once the Base exists.
void kestravAttachDialer(KestravCore& c, const Base& base) {
  c.dialer = base.dialer();
  c.dialOptions = base.DialOptions();
}

bool kestravSupportUOT(const KestravCore& c) {
  return !(c.uplink == KestravCarrier::UDP && c.downlink == KestravCarrier::UDP);
}

constant::ProxyInfo kestravProxyInfo(const Base& b, const KestravCore& c) {
  constant::ProxyInfo info = b.Base::ProxyInfo();
  info.SMUX = false;
  info.DialerProxy = c.option.Basic.DialerProxy;
  return info;
}

// ListenPacketContext's body for both versions: one packet flow to the
// resolved destination.
Result<constant::PacketConnPtr> kestravListenPacket(Base& a, const KestravCore& c, const Context& ctx, Metadata& m) {
  if (Error e = a.ResolveUDP(ctx, m)) return e;
  auto target = m.UDPAddr();
  if (!target) return runtime::Errorf("{} target address is missing", c.profile->prefix);
  auto flow = c.openFlow(ctx, m, true);
  if (!flow) return flow.error();
  auto pc = c.profile->version == 2 ? newKestravV2FlowPacketConn(std::move(flow).value(), *target)
                                    : newKestravFlowPacketConn(std::move(flow).value(), *target);
  return NewPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(a.shared_from_this()));
}

}  // namespace

Result<std::shared_ptr<KestravV2>> NewKestravV2(const KestravOption& option, const KestravConstants* constants) {
  auto b = buildKestravCore(kKestravV2, option, constants);
  if (!b) return b.error();
  auto a = std::make_shared<KestravV2>(b->settings, std::move(b->core));
  return a;
}

Result<std::shared_ptr<Kestrav>> NewKestrav(const KestravOption& option) {
  return NewKestrav(option, BuiltinKestravConstants());
}

Result<std::shared_ptr<Kestrav>> NewKestrav(const KestravOption& option, const KestravConstants* constants) {
  int version = option.Version;
  if (version == 0 && kestravOnlyALPN(option, "kv3")) version = 3;
  if (version == 3) {
    auto v3 = NewKestravV3(option, constants);
    if (!v3) return v3.error();
    BaseSettings s = option.Basic.Settings(option.Name, (*v3)->Addr(), constant::AdapterType::Kestrav, true);
    return std::make_shared<Kestrav>(s, *v3);
  }
  if (!option.Transport.empty()) return Error::New("transport requires Kestrav V3");
  if (version == 0 && kestravOnlyALPN(option, "kv2")) version = 2;
  if (version == 2) {
    auto v2 = NewKestravV2(option, constants);
    if (!v2) return v2.error();
    BaseSettings s = option.Basic.Settings(option.Name, (*v2)->Addr(), constant::AdapterType::Kestrav, true);
    return std::make_shared<Kestrav>(s, (*v2)->core(), *v2);
  }
  if (version != 0 && version != 1) return Error::New("unsupported Kestrav wire version");
  if (option.Morph || !option.MorphKey.empty() || option.MorphVersion != 0 || !option.MorphPrelude.empty()) {
    return Error::New("Kestrav V1 does not support Morph");
  }
  auto b = buildKestravCore(kKestravV1, option, constants);
  if (!b) return b.error();
  return std::make_shared<Kestrav>(b->settings, std::move(b->core), nullptr);
}

Kestrav::Kestrav(const BaseSettings& s, KestravCore core, std::shared_ptr<KestravV2> v2)
    : Base(s), core_(std::move(core)), v2_(std::move(v2)) {
  kestravAttachDialer(core_, *this);
}

Kestrav::Kestrav(const BaseSettings& s, std::shared_ptr<KestravV3> v3) : Base(s), v3_(std::move(v3)) {}

const KestravCore& Kestrav::core() const {
  return v2_ ? v2_->core() : core_;
}

Result<constant::ConnPtr> Kestrav::DialContext(const Context& ctx, Metadata& m) {
  if (v3_) return v3_->DialContext(ctx, m);
  if (v2_) return v2_->DialContext(ctx, m);
  auto c = core_.dialStream(ctx, m);
  if (!c) return c.error();
  return NewConn(std::move(c).value(), *this);
}

Result<constant::PacketConnPtr> Kestrav::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (v3_) return v3_->ListenPacketContext(ctx, m);
  if (v2_) return v2_->ListenPacketContext(ctx, m);
  return kestravListenPacket(*this, core_, ctx, m);
}

bool Kestrav::SupportUOT() const {
  if (v3_) return v3_->SupportUOT();
  return kestravSupportUOT(core());
}

constant::ProxyInfo Kestrav::ProxyInfo() const {
  if (v3_) return v3_->ProxyInfo();
  if (v2_) return v2_->ProxyInfo();
  return kestravProxyInfo(*this, core_);
}

KestravV2::KestravV2(const BaseSettings& s, KestravCore core) : Base(s), core_(std::move(core)) {
  kestravAttachDialer(core_, *this);
}

Result<constant::ConnPtr> KestravV2::DialContext(const Context& ctx, Metadata& m) {
  auto c = core_.dialStream(ctx, m);
  if (!c) return c.error();
  return NewConn(std::move(c).value(), *this);
}

Result<constant::PacketConnPtr> KestravV2::ListenPacketContext(const Context& ctx, Metadata& m) {
  return kestravListenPacket(*this, core_, ctx, m);
}

bool KestravV2::SupportUOT() const {
  return kestravSupportUOT(core_);
}

constant::ProxyInfo KestravV2::ProxyInfo() const {
  return kestravProxyInfo(*this, core_);
}

Result<ProxyAdapterPtr> ParseKestrav(const platform::json::Map& mapping, const BasicOption& given) {
  KestravOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  if (o.Version == 3 || (o.Version == 0 && kestravOnlyALPN(o, "kv3"))) {
    for (const char* key : {"up", "down", "mux", "net"}) {
      if (mapping.count(key)) return runtime::Errorf("Kestrav V3 does not accept legacy {}", key);
    }
  }
  auto a = NewKestrav(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
