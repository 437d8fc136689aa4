// The websocket tunnel: one websocket carries the Sudoku stream in binary
// messages. The upgrade request looks like a browser's, proves knowledge of
// the key with a time-stamped token (in the Authorization header and in
// the auth query parameter), carries the early handshake in the URL and
// takes the server's early answer from the X-Sudoku-Early response header.
#include <openssl/sha.h>

#include <algorithm>

#include "platform/crypto/hkdf.h"
#include "platform/encoding/base64.h"
#include "platform/tls/tls.h"
#include "platform/url/url.h"
#include "runtime/clock.h"
#include "runtime/errorf.h"
#include "transport/sudoku/connutil/connutil.h"
#include "transport/sudoku/obfs/httpmask/httpmask.h"
#include "transport/sudoku/obfs/httpmask/tunnel_internal.h"
#include "transport/vmess/websocket.h"

namespace zantor::transport::sudoku::obfs::httpmask {

namespace http = platform::http;
namespace net = platform::net;
using connutil::Fold;
using connutil::TrimSpace;

namespace {

// Hashed in front of the key, so the signing key differs from a plain SHA-256 of it. Both ends
// must use the same label, or their signatures do not match.
constexpr std::string_view kAuthLabel = "sudoku-httpmask-auth-v1:";
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kResponseHeaderTimeout = std::chrono::seconds(20);
// The websocket status for an internal error, sent when the early answer cannot be used.
constexpr uint16_t kCloseInternalError = 1011;

// Wall time: the server checks the token's time against its own clock.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::pair<std::string, std::string> normalizeWSSchemeFromAddress(std::string_view address, bool tls) {
  std::string_view a = TrimSpace(address);
  // Only text with "://" is parsed as a URL, so the host in "s.example:8443" cannot be mistaken
  // for a scheme. A failed parse or another scheme falls through, and the address is returned as
  // written apart from trimming.
  if (a.find("://") != std::string_view::npos) {
    if (auto u = platform::url::Parse(a)) {
      std::string scheme = Fold(TrimSpace(u->scheme));
      if (scheme == "ws" || scheme == "wss") return {scheme, u->hostPort};
    }
  }
  return {tls ? "wss" : "ws", std::string(a)};
}

Result<httpDialTarget> normalizeWSDialTarget(std::string_view serverAddress, bool tls,
                                             std::string_view hostOverride) {
  auto [scheme, addr] = normalizeWSSchemeFromAddress(serverAddress, tls);
  std::string hostPort = addr;
  // A failed split means either no port or a malformed address. Without a colon it is a bare host:
  // "s.example" becomes s.example:80 for ws. With one, a default port would hide the mistake, so
  // "2001:db8::1" and "[::1]" are both refused, the first for its colons and the second for its
  // missing port.
  if (!net::SplitHostPort(addr)) {
    if (addr.find(':') != std::string::npos) {
      size_t colons = std::count(addr.begin(), addr.end(), ':');
      std::string cause = fmt::format("address {}: {}", addr,
                                      colons > 1 && addr.front() != '[' ? "too many colons in address"
                                                                        : "missing port in address");
      return Error::WithCause(fmt::format("invalid server address \"{}\": {}", serverAddress, cause),
                              Error::New(cause));
    }
    hostPort = net::JoinHostPort(addr, scheme == "wss" ? "443" : "80");
  }
  auto t = normalizeHTTPDialTarget(hostPort, scheme == "wss", hostOverride);
  if (!t) return t.error();
  // The HTTP helper knows only http and https, so the websocket scheme is put back over its
  // answer.
  t->scheme = scheme;
  return t;
}

void applyWSHeaders(http::Header& h, const std::string& host) {
  auto d = disguiseDraws();
  h.Set("User-Agent", d.userAgent);
  h.Set("Accept", d.accept);
  h.Set("Accept-Language", d.language);
  h.Set("Cache-Control", "no-cache");
  h.Set("Pragma", "no-cache");
  h.Set("Host", host);
  h.Set("X-Sudoku-Tunnel", "ws");
}

// ---- the token ----

std::optional<tunnelAuth> tunnelAuth::New(std::string_view key, std::chrono::seconds skew) {
  std::string_view k = TrimSpace(key);
  // Without a key there is no signer, and dialWS then sends neither the Authorization header nor
  // the auth parameter.
  if (k.empty()) return std::nullopt;
  tunnelAuth a;
  std::string material = std::string(kAuthLabel) + std::string(k);
  SHA256(reinterpret_cast<const uint8_t*>(material.data()), material.size(), a.key_.data());
  // The skew plays no part in signing; it is only kept for callers of skew().
  a.skew_ = skew.count() <= 0 ? std::chrono::seconds(60) : skew;
  return a;
}

std::array<uint8_t, 16> tunnelAuth::sign(std::string_view mode, std::string_view method, std::string_view path,
                                         int64_t unixSeconds) const {
  std::string m = std::string(TrimSpace(method));
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : m) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (m.empty()) m = "GET";
  std::string msg;
  // A zero byte closes each text field, so moving a letter from one field to the next changes the
  // message: "ab" and "c" do not sign like "a" and "bc". The mode goes in as given, while method
  // and path are trimmed.
  msg.append(mode).push_back('\0');
  msg.append(m).push_back('\0');
  msg.append(TrimSpace(path)).push_back('\0');
  // The time is appended high byte first, the same order in which token() writes it.
  for (int s = 56; s >= 0; s -= 8) msg.push_back(char(uint64_t(unixSeconds) >> s));
  auto mac = platform::crypto::Hmac(platform::crypto::Hash::Sha256, key_, runtime::AsBytes(msg));
  std::array<uint8_t, 16> out{};
  std::copy_n(mac.begin(), out.size(), out.begin());
  return out;
}

std::string tunnelAuth::token(std::string_view mode, std::string_view method, std::string_view path,
                              int64_t unixSeconds) const {
  // 8 bytes of time and 16 of signature make 24, a multiple of 3, so the 32 characters need no
  // padding. The time travels in clear because the signature can be recomputed only with it.
  uint8_t raw[24];
  for (int i = 0; i < 8; i++) raw[i] = uint8_t(uint64_t(unixSeconds) >> (56 - 8 * i));
  auto sig = sign(mode, method, path, unixSeconds);
  std::copy(sig.begin(), sig.end(), raw + 8);
  return platform::encoding::RawURLBase64.Encode(raw);
}

// ---- the dial ----

Result<net::ConnPtr> dialWS(const runtime::Context& ctx, const std::string& serverAddress,
                            const TunnelDialOptions& o) {
  auto t = normalizeWSDialTarget(serverAddress, o.TLSEnabled, o.HostOverride);
  if (!t) return t.error();
  // The header helper decides on default ports by HTTP scheme, so wss is passed as https;
  // s.example:443 then becomes "s.example".
  std::string headerHost = canonicalHeaderHost(t->urlHost, t->scheme == "wss" ? "https" : "http");
  auto auth = tunnelAuth::New(o.AuthKey, std::chrono::seconds(0));

  // Kept apart from the URL because its length is later used to cut the request path out.
  std::string origin = t->scheme + "://" + t->urlHost;
  std::string url = origin + joinPathRoot(o.PathRoot, "/ws");
  if (o.EarlyHandshake && !o.EarlyHandshake->RequestPayload.empty()) {
    auto u = setEarlyDataQuery(url, o.EarlyHandshake->RequestPayload);
    if (!u) return u.error();
    url = *u;
  }
  http::Header header;
  applyWSHeaders(header, headerHost);
  if (auth) {
    // The token signs the bare "/ws" whatever the path root: a front that
    // rewrites the root does not break it.
    std::string token = auth->token("ws", "GET", "/ws", unixNow());
    // The query parameter below repeats the same token, so both copies carry one time and one
    // signature.
    header.Set("Authorization", "Bearer " + token);
    auto u = withQueryValue(url, "auth", token);
    if (!u) return u.error();
    url = *u;
  }

  // One connection of its own, never pooled: a plain dial to the real
  // server, TLS (1.2 or later, no application protocols) when wss.
  const std::string& dialAddr = t->dialAddr;
  auto raw = o.DialContext ? o.DialContext(ctx, "tcp", dialAddr) : systemDial(ctx, dialAddr);
  if (!raw) return raw.error();
  net::ConnPtr conn = *raw;
  if (t->scheme == "wss") {
    // A copy, so the settings made here do not reach the shared configuration.
    platform::tls::Config cfg = o.TLSConfig ? *o.TLSConfig : platform::tls::Config{};
    cfg.serverName = t->serverName;
    cfg.minVersion = platform::tls::VersionTLS12;
    cfg.nextProtos.clear();
    auto tc = platform::tls::Conn::Client(conn, cfg);
    if (!tc) {
      conn->Close();
      return tc.error();
    }
    // The limit is derived from ctx, so whichever ends first stops the handshake.
    auto [hctx, cancel] = runtime::WithTimeout(ctx, kTLSHandshakeTimeout);
    Error e = (*tc)->Handshake(hctx);
    cancel();
    if (e) {
      // conn is still the raw connection here; it becomes the TLS one only after a successful
      // handshake.
      conn->Close();
      return e;
    }
    conn = *tc;
  }

  vmess::WebsocketConfig wc;
  wc.Host = headerHost;
  wc.Path = url.substr(origin.size());
  wc.Headers = header;
  wc.RawPath = true;
  std::string early;
  // The callback holds a reference to a local variable, so it must have run before dialWS returns.
  wc.OnResponse = [&early](const http::Header& h) { early = std::string(TrimSpace(h.Get("X-Sudoku-Early"))); };
  auto [wctx, cancel] = runtime::WithTimeout(ctx, kResponseHeaderTimeout);
  auto ws = vmess::StreamWebsocketConn(wctx, conn, std::move(wc));
  cancel();
  if (!ws) {
    // Until the upgrade succeeds, this function closes the connection itself; later failures go
    // through CloseWebsocket.
    conn->Close();
    return ws.error();
  }

  auto eh = o.EarlyHandshake;
  // A missing early answer is no error. runUpgrade uses the early WrapConn only when it is ready,
  // and otherwise goes on to Upgrade.
  if (eh && eh->HandleResponse && !early.empty()) {
    auto dec = platform::encoding::RawURLBase64.Decode(early);
    if (!dec) {
      vmess::CloseWebsocket(*ws, kCloseInternalError, "bad early data");
      return dec.error();
    }
    // The handler's own error is returned to the caller, while the peer sees only the close code
    // and a short reason.
    if (Error e = eh->HandleResponse(*dec)) {
      vmess::CloseWebsocket(*ws, kCloseInternalError, "early handshake failed");
      return e;
    }
  }
  return *ws;
}

}  // namespace zantor::transport::sudoku::obfs::httpmask
