// The frame reader and writer are written here rather than taken from the
// HTTP library's websocket stream: the transport sends its own upgrade
// request (early data in a header or the path, the HTTP-upgrade variant
// without a key), hands over bytes the response head read past, builds
// frames inside a caller's buffer headroom, and reads frames with no message
// size limit and no UTF-8 check. Only the client side of RFC 6455 is needed.
#include "transport/vmess/websocket.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <random>

#include "common/net/bufconn.h"
#include "common/net/context.h"
#include "common/net/deadline.h"
#include "common/net/early.h"
#include "common/net/websocket.h"
#include "component/tls/tls.h"
#include "platform/bufio/forward.h"
#include "platform/encoding/base64.h"
#include "runtime/errorf.h"

namespace zantor::transport::vmess {

namespace net = platform::net;
namespace cnet = common::net;
namespace http = platform::http;
using platform::buf::Buffer;
using runtime::IoResult;

namespace {

// The identification of the HTTP/1.1 request writer the upgrade stands in for.
constexpr std::string_view kDefaultUserAgent = "Boost.Beast/351";
// A response head longer than this is no upgrade answer.
constexpr size_t kMaxResponseHead = 64 * 1024;

constexpr uint8_t kOpContinuation = 0x0, kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8, kOpPing = 0x9,
                  kOpPong = 0xa;

const Error errClosedPipe = Error::New("io: read/write on closed pipe", uint32_t(runtime::ErrorKind::Closed));

uint32_t maskKey() {
  // Masking keys need not be secret, only not chosen by the application:
  // a per-thread generator seeded from the system source.
  thread_local std::mt19937_64 rng = [] {
    uint64_t seed = 0;
    RAND_bytes(reinterpret_cast<uint8_t*>(&seed), sizeof seed);
    return std::mt19937_64(seed);
  }();
  return uint32_t(rng() >> 32);
}

// The frame header of a client frame (masked) with fin set.
size_t frameHeader(uint8_t* out, uint8_t opcode, size_t len, uint32_t key) {
  size_t i = 0;
  out[i++] = uint8_t(0x80 | opcode);
  if (len <= 125) {
    out[i++] = uint8_t(0x80 | len);
  } else if (len <= 0xffff) {
    out[i++] = 0x80 | 126;
    out[i++] = uint8_t(len >> 8);
    out[i++] = uint8_t(len);
  } else {
    out[i++] = 0x80 | 127;
    for (int s = 56; s >= 0; s -= 8) out[i++] = uint8_t(uint64_t(len) >> s);
  }
  for (int b = 0; b < 4; ++b) out[i++] = uint8_t(key >> (8 * b));
  return i;
}

size_t frameHeaderLen(size_t len) {
  return 2 + (len <= 125 ? 0 : len <= 0xffff ? 2 : 8) + 4;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool hexDigit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// A request path with its query: a request target (no control characters,
// blanks or bytes past ASCII, which would go out raw), well-formed percent
// escapes, no fragment marker that would cut the target.
bool validPath(std::string_view p) {
  if (!http::ValidRequestTarget(p)) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '#') return false;
    if (c == '%' && (i + 2 >= p.size() || !hexDigit(p[i + 1]) || !hexDigit(p[i + 2]))) return false;
  }
  return true;
}

struct splitPath {
  std::string path;
  std::string query;
  bool hasQuery = false;
};

splitPath split(std::string_view p) {
  splitPath s;
  size_t q = p.find('?');
  s.path = std::string(p.substr(0, q));
  if (q != std::string_view::npos) {
    s.hasQuery = true;
    s.query = std::string(p.substr(q + 1));
  }
  return s;
}

// Takes "ed=N" out of the path's query: N bytes of early data in the
// Sec-WebSocket-Protocol header.
void applyEarlyDataQuery(WebsocketConfig& c) {
  if (!validPath(c.Path)) return;
  auto s = split(c.Path);
  if (!s.hasQuery) return;
  std::vector<std::string> kept;
  std::optional<std::string> first;
  size_t pos = 0;
  while (pos <= s.query.size()) {
    size_t amp = s.query.find_first_of("&", pos);
    if (amp == std::string::npos) amp = s.query.size();
    std::string part = s.query.substr(pos, amp - pos);
    std::string key = part.substr(0, part.find('='));
    if (key == "ed") {
      if (!first) first = part.find('=') == std::string::npos ? "" : part.substr(part.find('=') + 1);
    } else if (!part.empty()) {
      kept.push_back(part);
    }
    pos = amp + 1;
  }
  if (!first || first->empty()) return;
  int n = 0;
  auto [end, ec] = std::from_chars(first->data(), first->data() + first->size(), n);
  if (ec != std::errc() || end != first->data() + first->size()) return;
  c.MaxEarlyData = n;
  c.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  std::string query;
  for (const auto& k : kept) query += (query.empty() ? "" : "&") + k;
  c.Path = s.path + (query.empty() ? "" : "?" + query);
}

// ---------------------------------------------------------------- framing

// A client-side websocket over a connection: reads return the payload of
// data frames, each write leaves as one final binary frame. Control frames
// are answered on the reading task; writes and those answers share a lock
// so frames never interleave.
// What CloseWebsocket finds on the chain below a wrapper.
class statusCloser {
 public:
  virtual ~statusCloser() = default;
  virtual Error CloseWithStatus(uint16_t status, std::string_view reason) = 0;
};

class websocketConn final : public platform::bufio::ForwardingConn<platform::bufio::ExtendedConn>,
                            public statusCloser {
 public:
  explicit websocketConn(net::ConnPtr c) : ForwardingConn(std::move(c)) {}

  IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {0, {}};
    IoResult r = readData(p);
    // A read that Close woke reports the close, not the means.
    if (r.err && closed_.load()) r.err = runtime::ErrClosed;
    return r;
  }

  IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(writeMu_);
    if (Error e = writeFrame(kOpBinary, p)) return {0, e};
    return {p.size(), {}};
  }

  // The frame is built in the buffer's front room when it has enough.
  Error WriteBuffer(Buffer& b) override {
    size_t len = b.Len();
    size_t hl = frameHeaderLen(len);
    if (b.Start() < hl) {
      auto r = Write(b.Bytes());
      b = Buffer();
      return r.err;
    }
    uint32_t key = maskKey();
    cnet::MaskWebSocket(key, b.Bytes());
    auto head = b.ExtendHeader(hl);
    frameHeader(head.data(), kOpBinary, len, key);
    std::lock_guard lk(writeMu_);
    Error e = inner_->Write(b.Bytes()).err;
    b = Buffer();
    return e;
  }

  Error SetDeadline(runtime::TimePoint t) override {
    callerWriteDeadline_.store(t);
    return inner_->SetDeadline(t);
  }
  Error SetWriteDeadline(runtime::TimePoint t) override {
    callerWriteDeadline_.store(t);
    return inner_->SetWriteDeadline(t);
  }

  Error Close() override { return CloseWithStatus(1000, {}); }

  Error CloseWithStatus(uint16_t status, std::string_view reason) override {
    closed_.store(true);
    // Blocked reads end now, not after the close frame; the frame is a
    // courtesy that may take until the deadline the caller set (often
    // passed already: its request is over), and never more than 5 s.
    inner_->SetReadDeadline(runtime::Now());
    inner_->SetWriteDeadline(
        std::min(callerWriteDeadline_.load(), runtime::DeadlineAfter(std::chrono::seconds(5))));
    {
      std::unique_lock lk(writeMu_, std::try_to_lock);
      // A writer stuck on a dead peer holds the lock: skip the close frame
      // then rather than wait for the deadline.
      if (lk.owns_lock()) {
        uint8_t payload[125] = {uint8_t(status >> 8), uint8_t(status)};
        size_t n = std::min<size_t>(reason.size(), sizeof payload - 2);
        if (n > 0) std::memcpy(payload + 2, reason.data(), n);
        writeFrame(kOpClose, std::span(payload, 2 + n));
      }
    }
    inner_->Close();
    return {};
  }

 private:
  IoResult readData(std::span<uint8_t> p) {
    for (;;) {
      if (remain_ > 0) {
        auto r = inner_->Read(p.first(std::min<uint64_t>(remain_, p.size())));
        if (r.err) return r;
        if (masked_) maskPos_ = cnet::MaskWebSocket(maskPos_, p.first(r.n));
        remain_ -= r.n;
        return r;
      }
      if (Error e = nextFrame()) return {0, e};
    }
  }

  // Reads frame headers until a data frame with payload becomes current;
  // control frames are handled on the way.
  Error nextFrame() {
    for (;;) {
      uint8_t h[14];
      if (auto r = runtime::ReadFull(*inner_, std::span(h, 2)); r.err) return r.err;
      uint8_t opcode = h[0] & 0x0f;
      bool masked = h[1] & 0x80;
      uint64_t len = h[1] & 0x7f;
      size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
      if (auto r = runtime::ReadFull(*inner_, std::span(h + 2, ext + (masked ? 4 : 0))); r.err) {
        return r.err;
      }
      if (ext > 0) {
        len = 0;
        for (size_t i = 0; i < ext; ++i) len = len << 8 | h[2 + i];
      }
      uint32_t key = 0;
      if (masked) {
        for (int b = 0; b < 4; ++b) key |= uint32_t(h[2 + ext + b]) << (8 * b);
      }
      if (opcode & 0x8) {
        if (Error e = control(opcode, len, masked, key)) return e;
        continue;
      }
      if (opcode == kOpText || opcode == kOpBinary || opcode == kOpContinuation) {
        // Continuation frames carry the rest of a fragmented message: their
        // payload is data too.
        remain_ = len;
        masked_ = masked;
        maskPos_ = key;
        if (len == 0) continue;
        return {};
      }
      // Reserved opcodes: skip the payload.
      if (Error e = discard(len)) return e;
    }
  }

  Error discard(uint64_t len) {
    uint8_t sink[4096];
    while (len > 0) {
      auto r = inner_->Read(std::span(sink, std::min<uint64_t>(len, sizeof sink)));
      if (r.err) return r.err;
      len -= r.n;
    }
    return {};
  }

  Error control(uint8_t opcode, uint64_t len, bool masked, uint32_t key) {
    if (len > 125) return Error::New("websocket error: control frame too long");
    uint8_t payload[125];
    if (len > 0) {
      if (auto r = runtime::ReadFull(*inner_, std::span(payload, len)); r.err) return r.err;
      if (masked) cnet::MaskWebSocket(key, std::span(payload, len));
    }
    std::lock_guard lk(writeMu_);
    switch (opcode) {
      case kOpPing:
        return writeFrame(kOpPong, std::span(payload, len));
      case kOpClose: {
        // Echo the status and end the stream.
        writeFrame(kOpClose, std::span(payload, std::min<uint64_t>(len, 2)));
        return runtime::ErrEOF;
      }
      default:
        return {};
    }
  }

  // One masked frame; the caller holds writeMu_.
  Error writeFrame(uint8_t opcode, std::span<const uint8_t> p) {
    uint32_t key = maskKey();
    uint8_t head[14];
    size_t hl = frameHeader(head, opcode, p.size(), key);
    // Small frames leave in one write; large ones in pieces of a bounded
    // scratch buffer, masked as they are copied.
    constexpr size_t kChunk = 32 * 1024;
    std::vector<uint8_t> out;
    out.reserve(hl + std::min(p.size(), kChunk));
    out.insert(out.end(), head, head + hl);
    size_t off = 0;
    uint32_t k = key;
    do {
      size_t n = std::min(kChunk, p.size() - off);
      size_t at = out.size();
      out.insert(out.end(), p.begin() + off, p.begin() + off + n);
      k = cnet::MaskWebSocket(k, std::span(out).subspan(at));
      if (auto w = inner_->Write(out); w.err) return w.err;
      out.clear();
      off += n;
    } while (off < p.size());
    return {};
  }

  std::mutex writeMu_;
  std::atomic<runtime::TimePoint> callerWriteDeadline_{runtime::kNoDeadline};
  std::atomic<bool> closed_{false};
  uint64_t remain_ = 0;
  bool masked_ = false;
  uint32_t maskPos_ = 0;
};

// ---------------------------------------------------------------- handshake

struct responseHead {
  int code = 0;
  std::string status;  // "101 Switching Protocols"
  http::Header header;
};

Result<responseHead> readResponseHead(cnet::BufferedConn& c) {
  std::string head;
  for (;;) {
    auto b = c.ReadByte();
    if (!b) return b.error();
    head.push_back(char(*b));
    if (head.ends_with("\r\n\r\n") || head.ends_with("\n\n")) break;
    if (head.size() > kMaxResponseHead) return Error::New("websocket upgrade response head too large");
  }
  responseHead out;
  size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    std::string_view line(head.data() + pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (first) {
      first = false;
      // "HTTP/1.1 101 Switching Protocols"
      if (!line.starts_with("HTTP/1.")) return Error::New("malformed HTTP response: " + std::string(line));
      size_t sp = line.find(' ');
      if (sp == std::string_view::npos) return Error::New("malformed HTTP response: " + std::string(line));
      out.status = std::string(line.substr(sp + 1));
      auto codeText = line.substr(sp + 1, 3);
      auto [end, ec] = std::from_chars(codeText.data(), codeText.data() + codeText.size(), out.code);
      if (ec != std::errc() || codeText.size() != 3) {
        return Error::New("malformed HTTP status code " + std::string(codeText));
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return Error::New("malformed MIME header line: " + std::string(line));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.header.Add(http::CanonicalHeaderKey(line.substr(0, colon)), std::string(value));
  }
  return out;
}

Result<net::ConnPtr> tlsHandshake(const Context& ctx, const net::ConnPtr& conn, const WebsocketConfig& c) {
  platform::tls::Config cfg;
  if (c.TLSConfig) {
    cfg = *c.TLSConfig;
  } else {
    cfg.nextProtos = {"http/1.1"};
  }
  if (cfg.serverName.empty() && !cfg.insecureSkipVerify) cfg.serverName = c.Host;
  auto [preset, ok] = component::tls::GetFingerprint(c.ClientFingerprint);
  if (!ok) {
    if (Error e = component::ech::ClientHandle(c.ECHConfig, ctx, cfg)) return e;
    auto tc = platform::tls::Conn::Client(conn, cfg);
    if (!tc) return tc.error();
    if (Error e = (*tc)->Handshake(ctx)) return e;
    return net::ConnPtr(*tc);
  }
  auto ucfg = component::tls::UConfig(cfg);
  if (Error e = component::ech::ClientHandleUTLS(c.ECHConfig, ctx, *ucfg)) return e;
  auto uc = component::tls::UClient(conn, ucfg, preset);
  if (Error e = component::tls::BuildWebsocketHandshakeState(*uc)) return e;
  if (Error e = uc->Handshake(ctx)) return e;
  return net::ConnPtr(uc);
}

struct upgradeRequest {
  std::string target;  // path and query
  std::string host;
  http::Header headers;
};

// The upgrade request's target, Host and header fields, with the key (none
// in the HTTP-upgrade variant) and the early data in place. Values from the
// proxy map go onto the wire: a line break would start a header or a
// request of the map's choosing, so each text is checked.
Result<upgradeRequest> upgradeRequestOf(const WebsocketConfig& c, const std::string& key,
                                        const std::string& earlyData) {
  if (!validPath(c.Path)) return runtime::Errorf("parse url {} error: invalid URL path", c.Path);
  auto parts = split(c.Path);
  std::string path = parts.path;
  if (path.empty() || path[0] != '/') path = "/" + path;

  upgradeRequest r;
  r.headers = c.Headers;
  r.host = c.Host;
  if (r.headers.Has("Host")) {
    r.host = r.headers.Get("Host");
    r.headers.Del("Host");
  }
  r.headers.Set("Connection", "Upgrade");
  r.headers.Set("Upgrade", "websocket");
  if (!c.V2rayHttpUpgrade) {
    r.headers.Set("Sec-WebSocket-Version", "13");
    r.headers.Set("Sec-WebSocket-Key", key);
  }
  if (!earlyData.empty()) {
    if (!c.EarlyDataHeaderName.empty()) {
      r.headers.Set(c.EarlyDataHeaderName, earlyData);
    } else {
      path += earlyData;
    }
  }
  if (!http::ValidHeaderFieldValue(r.host)) return Error::New("invalid websocket Host header");
  for (const auto& [name, value] : r.headers.Fields()) {
    if (!http::ValidHeaderFieldName(name) || !http::ValidHeaderFieldValue(value)) {
      return runtime::Errorf("invalid websocket header {}", name);
    }
  }
  r.target = path + (parts.hasQuery ? "?" + parts.query : "");
  return r;
}

Result<net::ConnPtr> handshake(const Context& ctx, net::ConnPtr conn, const WebsocketConfig& c,
                               const std::string& earlyData) {
  std::string key;
  if (!c.V2rayHttpUpgrade) {
    uint8_t raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return Error::New("rand read error: no random bytes");
    key = platform::encoding::StdBase64.Encode(raw);
  }
  auto up = upgradeRequestOf(c, key, earlyData);
  if (!up) return up.error();
  http::Header& headers = up->headers;

  if (c.TLS) {
    auto tc = tlsHandshake(ctx, conn, c);
    if (!tc) return tc.error();
    conn = *tc;
  }

  std::string req = "GET " + up->target + " HTTP/1.1\r\nHost: " + up->host + "\r\nUser-Agent: " +
                    (headers.Has("User-Agent") ? headers.Get("User-Agent") : std::string(kDefaultUserAgent)) +
                    "\r\n";
  headers.Del("User-Agent");
  for (const auto& [name, value] : headers.Fields()) req += name + ": " + value + "\r\n";
  req += "\r\n";

  auto done = cnet::SetupContextForConn(ctx, conn);
  Error err = conn->Write(runtime::AsBytes(req)).err;
  done(&err);
  if (err) return err;

  auto bc = cnet::NewBufferedConn(conn);
  auto check = [bc, key, c]() -> Error {
    auto head = readResponseHead(*bc);
    if (!head) return head.error();
    if (head->code != 101 || !equalFold(head->header.Get("Connection"), "upgrade") ||
        !equalFold(head->header.Get("Upgrade"), "websocket")) {
      return runtime::Errorf("unexpected status: {}", head->status);
    }
    if (c.V2rayHttpUpgrade) return {};
    // Checked whatever the log level, on purpose, not only while debugging:
    // the answer proves the server read this upgrade request and no cached
    // or replayed one.
    std::string accept = head->header.Get("Sec-Websocket-Accept");
    if (accept.size() != 28)
      return runtime::Errorf("unexpected Sec-Websocket-Accept length: {}", accept.size());
    if (accept != cnet::GetWebSocketSecAccept(key)) return Error::New("unexpected Sec-Websocket-Accept");
    if (c.OnResponse) c.OnResponse(head->header);
    return {};
  };
  if (c.V2rayHttpUpgrade && c.V2rayHttpUpgradeFastOpen) {
    return net::ConnPtr(cnet::NewEarlyConn(bc, check));
  }
  done = cnet::SetupContextForConn(ctx, conn);
  err = check();
  done(&err);
  if (err) return err;
  if (c.V2rayHttpUpgrade) return net::ConnPtr(bc);
  return net::ConnPtr(cnet::NewDeadlineConn(std::make_shared<websocketConn>(bc)));
}

// ---------------------------------------------------------------- early data

// Postpones the upgrade to the first write, whose first bytes ride in the
// upgrade request. Reads wait for the upgrade (or a close).
class earlyDataConn final : public net::Conn,
                            public platform::bufio::WithUpstream,
                            public cnet::HandshakeNeeder {
 public:
  earlyDataConn(net::ConnPtr underlay, WebsocketConfig c)
      : underlay_(std::move(underlay)), config_(std::move(c)) {
    std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Background());
  }

  IoResult Write(std::span<const uint8_t> p) override {
    if (auto c = upgraded()) return c->Write(p);
    if (closed_.load()) return {0, errClosedPipe};
    size_t n = std::min(p.size(), size_t(config_.MaxEarlyData));
    std::string early = platform::encoding::RawURLBase64.Encode(p.first(n));
    auto ws = handshake(ctx_, underlay_, config_, early);
    if (!ws) {
      // A Close during the upgrade is what ended it: say so, rather than
      // the cancellation or read error it caused.
      Error cause = closed_.load() ? errClosedPipe : ws.error();
      Close();
      return {0, runtime::Wrapf(cause, "failed to dial WebSocket")};
    }
    {
      std::unique_lock lk(mu_);
      if (closed_.load()) {
        // Closed as the upgrade finished: Close saw no connection to close.
        lk.unlock();
        (*ws)->Close();
        return {0, runtime::Wrapf(errClosedPipe, "failed to dial WebSocket")};
      }
      conn_ = *ws;
    }
    cv_.notify_all();
    if (n < p.size()) {
      if (auto w = (*ws)->Write(p.subspan(n)); w.err) return {0, w.err};
    }
    return {p.size(), {}};
  }

  IoResult Read(std::span<uint8_t> p) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return conn_ || closed_.load(); });
    if (closed_.load() && !conn_) return {0, errClosedPipe};
    auto c = conn_;
    lk.unlock();
    return c->Read(p);
  }

  Error Close() override {
    // Marked closed before the cancellation: a Write whose upgrade the
    // cancellation ends must find the mark and report the close.
    closed_.store(true);
    cancel_();
    net::ConnPtr c;
    {
      std::lock_guard lk(mu_);
      c = conn_;
    }
    cv_.notify_all();
    return c ? c->Close() : underlay_->Close();
  }

  net::Addr LocalAddr() const override {
    auto c = upgraded();
    return c ? c->LocalAddr() : underlay_->LocalAddr();
  }
  net::Addr RemoteAddr() const override {
    auto c = upgraded();
    return c ? c->RemoteAddr() : underlay_->RemoteAddr();
  }
  Error SetDeadline(runtime::TimePoint t) override {
    auto c = upgraded();
    if (!c) return {};
    if (Error e = c->SetReadDeadline(t)) return e;
    return c->SetWriteDeadline(t);
  }
  Error SetReadDeadline(runtime::TimePoint t) override {
    auto c = upgraded();
    return c ? c->SetReadDeadline(t) : Error();
  }
  Error SetWriteDeadline(runtime::TimePoint t) override {
    auto c = upgraded();
    return c ? c->SetWriteDeadline(t) : Error();
  }

  platform::bufio::Layer Upstream() const override { return platform::bufio::Layer(underlay_); }
  bool NeedHandshake() const override { return !upgraded(); }

 private:
  net::ConnPtr upgraded() const {
    std::lock_guard lk(mu_);
    return conn_;
  }

  net::ConnPtr underlay_;
  WebsocketConfig config_;
  Context ctx_;
  runtime::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  net::ConnPtr conn_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Error CloseWebsocket(const net::ConnPtr& c, uint16_t status, std::string_view reason) {
  if (!c) return {};
  platform::bufio::Layer l(c);
  for (int depth = 0; l && depth < 16; ++depth) {
    if (auto s = l.As<statusCloser>()) {
      // The wrappers above hold no state of their own worth a close.
      s->CloseWithStatus(status, reason);
      return c->Close();
    }
    auto u = l.As<platform::bufio::WithUpstream>();
    if (!u) break;
    l = u->Upstream();
  }
  return c->Close();
}

net::ConnPtr NewWebsocketConn(net::ConnPtr conn) {
  return std::make_shared<websocketConn>(std::move(conn));
}

Error CheckWebsocketConfig(WebsocketConfig c) {
  if (!c.RawPath) applyEarlyDataQuery(c);
  // A key and early data of the shape a dial makes.
  auto up = upgradeRequestOf(c, std::string(24, 'A'), c.MaxEarlyData > 0 ? "AA" : "");
  return up ? Error() : up.error();
}

Result<net::ConnPtr> StreamWebsocketConn(const Context& ctx, net::ConnPtr conn, WebsocketConfig c) {
  if (!c.RawPath) applyEarlyDataQuery(c);
  if (c.MaxEarlyData <= 0) return handshake(ctx, std::move(conn), c, "");
  return net::ConnPtr(cnet::NewDeadlineConn(std::make_shared<earlyDataConn>(std::move(conn), std::move(c))));
}

}  // namespace zantor::transport::vmess
