// Tunnel entry, addressing and Host rules, authorize parsing, URLs, the
// HTTP client with its transport cache, and the retry rules.
#include "transport/sudoku/obfs/httpmask/tunnel.h"

#include <algorithm>
#include <cerrno>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "common/net/deadline/pipe.h"
#include "platform/encoding/base64.h"
#include "platform/http/transport.h"
#include "platform/net/addr.h"
#include "platform/net/tcp.h"
#include "runtime/scope.h"
#include "runtime/errorf.h"
#include "transport/sudoku/connutil/connutil.h"
#include "transport/sudoku/obfs/httpmask/httpmask.h"
#include "transport/sudoku/obfs/httpmask/tunnel_internal.h"

namespace zantor::transport::sudoku::obfs::httpmask {

namespace http = platform::http;
namespace net = platform::net;
using connutil::Fold;
using connutil::TrimSpace;

// ---- modes and addressing ----

std::string normalizeTunnelMode(std::string_view mode) {
  std::string m = Fold(TrimSpace(mode));
  if (m == "ws" || m == "auto" || m == "poll" || m == "stream") return m;
  // Anything else, the empty string included, ends up as "legacy", which DialTunnel refuses with
  // an error, so a mistyped mode fails there instead of picking a transport.
  return "legacy";
}

// An empty setting counts as on, so newHTTPClient shares transports unless told otherwise; a value
// such as "off" gives each call its own transport.
bool multiplexEnabled(std::string_view multiplex) {
  std::string m = Fold(TrimSpace(multiplex));
  return m.empty() || m == "on" || m == "auto";
}

namespace {

std::string joinHost(std::string_view host, std::string_view port) {
  return net::JoinHostPort(host, port);
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  return net::SplitHostPort(s);
}

}  // namespace

// Keeps apart where to connect and which host to present. With server "srv:8443" and override
// "front", dialAddr stays "srv:8443", urlHost becomes "front:8443", and serverName is derived from
// "front". Without an override all of them come from the server address. The port is mandatory in
// serverAddress but optional in the override.
Result<httpDialTarget> normalizeHTTPDialTarget(std::string_view serverAddress, bool tls,
                                               std::string_view hostOverride) {
  auto hp = splitHostPort(serverAddress);
  if (!hp) {
    return Error::WithCause(fmt::format("invalid server address \"{}\": address {}: missing port in address",
                                        serverAddress, serverAddress),
                            Error::New(fmt::format("address {}: missing port in address", serverAddress)));
  }
  httpDialTarget t;
  t.dialAddr = joinHost(hp->first, hp->second);
  std::string nameHost = hp->first, port = hp->second;
  if (hostOverride.empty()) {
    t.urlHost = t.dialAddr;
  } else {
    nameHost = std::string(hostOverride);
    // An override without a port does not split, so it is used whole as the host name and keeps
    // the server's port.
    if (auto o = splitHostPort(hostOverride)) {
      if (!o->first.empty()) nameHost = o->first;
      if (!o->second.empty()) port = o->second;
    }
    t.urlHost = joinHost(nameHost, port);
  }
  t.serverName = trimPortForHost(nameHost);
  t.scheme = tls ? "https" : "http";
  return t;
}

// Drops the port when it is the default of the scheme: "front:443" becomes "front" under https but
// stays as it is under http. Input that does not split into host and port is returned unchanged.
std::string canonicalHeaderHost(std::string_view urlHost, std::string_view scheme) {
  auto hp = splitHostPort(urlHost);
  if (!hp) return std::string(urlHost);
  if ((hp->second == "80" && scheme == "http") || (hp->second == "443" && scheme == "https")) {
    // The split removed the brackets of an IPv6 literal; without them its last group could be read
    // as a port.
    if (hp->first.find(':') != std::string::npos) return "[" + hp->first + "]";
    return hp->first;
  }
  return std::string(urlHost);
}

void applyTunnelHeaders(http::Header& h, const std::string& host, std::string_view mode) {
  // User agent, accept and language values are taken from one draw, so a request carries the set
  // that was drawn together.
  auto d = disguiseDraws();
  h.Set("User-Agent", d.userAgent);
  h.Set("Accept", d.accept);
  h.Set("Accept-Language", d.language);
  h.Set("Cache-Control", "no-cache");
  h.Set("Pragma", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("Host", host);
  h.Set("X-Sudoku-Tunnel", std::string(mode));
}

// ---- authorize body and URLs ----

namespace {

// This is the URL-safe base64 alphabet without padding. parseAuthorizeResponse ends the token at
// the first character outside it.
bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Query pairs as written, re-encoded with keys in sorted order.
struct query {
  // Pairs are held as raw text, with no percent decoding on parse and no escaping on encode, so a
  // value given to set must already be fit for a query. The values set in this file are URL-safe
  // base64 and decimal digits. For example, "b=2&&a" parses to b="2" and a="", and encodes as
  // "a=&b=2".
  std::vector<std::pair<std::string, std::string>> kv;
  static query parse(std::string_view raw) {
    query q;
    while (!raw.empty()) {
      size_t amp = raw.find('&');
      std::string_view part = raw.substr(0, amp);
      if (!part.empty()) {
        // For a part without '=', eq is npos, so the substr below takes the whole part as the key
        // and the value stays empty.
        size_t eq = part.find('=');
        q.kv.emplace_back(std::string(part.substr(0, eq)),
                          eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1)));
      }
      if (amp == std::string_view::npos) break;
      raw.remove_prefix(amp + 1);
    }
    return q;
  }
  void set(const std::string& k, std::string v) {
    // Every earlier pair with this key goes first, so the key appears once afterwards even if the
    // input repeated it.
    std::erase_if(kv, [&](auto& p) { return p.first == k; });
    kv.emplace_back(k, std::move(v));
  }
  std::string encode() {
    // The stable sort keeps repeated keys in their original relative order, which matters where
    // the order of their values has meaning.
    std::stable_sort(kv.begin(), kv.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::string out;
    for (auto& [k, v] : kv) {
      if (!out.empty()) out += '&';
      out += k + "=" + v;
    }
    return out;
  }
};

}  // namespace

// Sets one query key and leaves the text before the query untouched. A URL ending in
// "/up?seq=1&id=x" with seq set to 2 ends in "/up?id=x&seq=2". A fragment is not carried over to
// the result.
Result<std::string> withQueryValue(const std::string& u, const std::string& key, std::string value) {
  auto parsed = platform::url::Parse(u);
  if (!parsed) return parsed.error();
  size_t q = u.find('?');
  size_t hash = u.find('#');
  // npos is the largest size_t, so a missing mark loses the min, and with both missing the whole
  // string is the base.
  std::string base = u.substr(0, std::min(q, hash));
  query qs = query::parse(parsed->rawQuery);
  qs.set(key, std::move(value));
  return base + "?" + qs.encode();
}

// Compares the prefix with the start of each trimmed line and returns the first match. A missing
// field and a field with an empty value both give "", so callers cannot tell them apart.
std::string findAuthorizeField(std::string_view body, std::string_view prefix) {
  std::string_view rest = TrimSpace(body);
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    if (line.starts_with(prefix)) return std::string(TrimSpace(line.substr(prefix.size())));
    if (nl == std::string_view::npos) return "";
    rest.remove_prefix(nl + 1);
  }
}

// "token=" is searched for anywhere in the body, while the ed and cap fields must start a line.
// The body "token=ab_1", newline, "cap=upload-seq" yields token "ab_1" and an empty earlyPayload.
Result<authorizeResponse> parseAuthorizeResponse(std::string_view body) {
  std::string_view s = TrimSpace(body);
  size_t at = s.find("token=");
  if (at == std::string_view::npos) return Error::New("missing token");
  std::string_view rest = s.substr(at + 6);
  size_t n = 0;
  while (n < rest.size() && tokenChar(rest[n])) n++;
  if (n == 0) return Error::New("empty token");
  authorizeResponse r;
  r.token = std::string(rest.substr(0, n));
  std::string ed = findAuthorizeField(s, "ed=");
  // The early payload is optional, but one that is present and does not decode fails the whole
  // response, even with a good token.
  if (!ed.empty()) {
    auto dec = platform::encoding::RawURLBase64.Decode(ed);
    if (!dec) return runtime::Wrapf(dec.error(), "decode early authorize payload failed");
    r.earlyPayload.assign(dec->begin(), dec->end());
  }
  // A missing capability is refused just like a different one, since both compare unequal here.
  if (findAuthorizeField(s, "cap=") != "upload-seq") {
    return Error::New("server does not support HTTPMask v0.5 upload sequencing");
  }
  return r;
}

Result<std::string> setEarlyDataQuery(const std::string& url, std::span<const uint8_t> payload) {
  // With nothing to send the URL is returned as given, without being parsed or having its query
  // reordered.
  if (payload.empty()) return url;
  return withQueryValue(url, "ed", platform::encoding::RawURLBase64.Encode(payload));
}

Result<std::string> uploadURL(const std::string& pushURL, uint64_t seq) {
  // Any seq already in pushURL is replaced, and pushURL itself is not changed, so the same base
  // can serve successive uploads.
  return withQueryValue(pushURL, "seq", std::to_string(seq));
}

// ---- error classes ----

namespace {

// Carries the numeric status inside an Error, so httpStatusCode can read it back and retry
// decisions need not parse the message.
struct statusDetail : runtime::ErrorDetail {
  explicit statusDetail(int c) : code(c) {}
  int code;
};

// Holds no data; its presence in an error is what isDialError tests for.
struct dialDetail : runtime::ErrorDetail {};

const Error& errClosed() { return common::net::deadline::ErrClosedPipe; }

}  // namespace

Error httpStatusError(int code, const std::string& status) {
  return Error::WithDetail(status.empty() ? "bad status" : "bad status: " + status,
                           std::make_shared<statusDetail>(code));
}

bool retryableStatus(int code) { return code == 408 || code == 429 || code >= 500; }

int httpStatusCode(const Error& e) {
  auto* d = runtime::As<statusDetail>(e);
  // Zero means that the error carries no HTTP status, and isRetryableHTTPTransportError relies on
  // that to move on to its other checks.
  return d ? d->code : 0;
}

bool isDialError(const Error& e) { return e && runtime::As<dialDetail>(e) != nullptr; }

// The text stays the same and the original error becomes the cause, so checks that walk the chain
// still find what lay underneath.
Error markDialError(const Error& e) { return Error::WithDetail(e.Text(), std::make_shared<dialDetail>(), e); }

// Without a dial function from the caller: an IP literal only (the
// adapter always passes its own dialer, which resolves names).
Result<net::ConnPtr> systemDial(const runtime::Context& ctx, const std::string& address) {
  auto ap = net::AddrPort::Parse(address);
  if (!ap) return runtime::Errorf("dial tcp {}: no dialer for a host name", address);
  auto c = net::DialTcp(ctx, *ap);
  if (!c) return c.error();
  return net::ConnPtr(*c);
}

namespace {

// Searches depth first: the error itself, then the errors joined to it, then its cause. An empty
// error ends a branch.
bool anyInChain(const Error& e, const std::function<bool(const Error&)>& f) {
  if (!e) return false;
  if (f(e)) return true;
  for (const Error& j : e.Joined()) {
    if (anyInChain(j, f)) return true;
  }
  return anyInChain(e.Cause(), f);
}

}  // namespace

bool isRetryableHTTPTransportError(const Error& e) {
  if (!e) return false;
  // These come first because an ended context must not lead to another attempt, even if the same
  // error would also match the Timeout kind below.
  if (runtime::Is(e, runtime::ErrCanceled) || runtime::Is(e, runtime::ErrContextDeadlineExceeded)) return false;
  // A status code settles the question by itself: 503 is retried and 404 is not, whatever else the
  // error chain holds.
  if (int code = httpStatusCode(e)) return retryableStatus(code);
  bool hit = anyInChain(e, [](const Error& x) {
    if (x == runtime::ErrEOF || x == runtime::ErrUnexpectedEOF || x == errClosed() || x == runtime::ErrClosed)
      return true;
    // Of the system errors, only those for a broken, reset or aborted connection count as a hit;
    // another errno can still qualify through the kinds checked below.
    if (auto* d = dynamic_cast<const runtime::ErrnoDetail*>(x.Detail())) {
      return d->code == EPIPE || d->code == ECONNRESET || d->code == ECONNABORTED;
    }
    return false;
  });
  if (hit) return true;
  if (Fold(e.Text()).find("server closed idle connection") != std::string::npos) return true;
  return e.HasKind(runtime::ErrorKind::Timeout) || e.HasKind(runtime::ErrorKind::Temporary);
}

// ---- the HTTP client and its transport cache ----

tunnelTransport::~tunnelTransport() {
  // Runs when the last holder, be it a cache or a tunnel, lets go. The null checks cover an object
  // whose fields were not filled in yet, as buildTunnelTransport creates it empty.
  if (transport) transport->CloseIdleConnections();
  if (dialer) dialer->pool->close();
}

std::shared_ptr<tunnelTransport> buildTunnelTransport(const httpDialTarget& t, int maxIdle,
                                                     const http::DialFunc& dial,
                                                     const std::shared_ptr<const platform::tls::Config>& tlsBase) {
  auto tt = std::make_shared<tunnelTransport>();
  // One dialer serves both the plain and the TLS hook below. Each lambda holds its own reference,
  // so the dialer lives at least as long as the transport options that use it.
  auto d = std::make_shared<preconnectDialer>();
  d->urlHost = t.urlHost;
  d->dialAddr = t.dialAddr;
  d->serverName = t.serverName;
  d->dial = dial;
  http::TransportOptions o;
  o.dial = [d](const runtime::Context& ctx, const std::string&, const std::string& address) {
    return d->dialContext(ctx, address);
  };
  if (t.scheme == "https") {
    // Works on a copy, so the caller's config is not altered. Server name, minimum version and
    // protocol list are overwritten; the caller's other settings are kept.
    auto cfg = std::make_shared<platform::tls::Config>(tlsBase ? *tlsBase : platform::tls::Config{});
    cfg->serverName = t.serverName;
    cfg->minVersion = platform::tls::VersionTLS12;
    cfg->nextProtos = {"h2", "http/1.1"};
    d->tlsConfig = cfg;
    o.tlsConfig = cfg;
    o.dialTLS = [d](const runtime::Context& ctx, const std::string& address) {
      return d->dialTLSContext(ctx, address);
    };
    o.forceAttemptHTTP2 = true;
  }
  // Zero or a negative limit means 32, and the result applies both in total and per host.
  size_t n = maxIdle <= 0 ? 32 : size_t(maxIdle);
  o.maxIdleConns = n;
  o.maxIdleConnsPerHost = n;
  o.maxConnsPerHost = 0;  // the pull, the uploads and control requests run at once
  o.idleConnTimeout = std::chrono::seconds(30);
  o.tlsHandshakeTimeout = std::chrono::seconds(10);
  o.responseHeaderTimeout = std::chrono::seconds(20);
  tt->dialer = d;
  tt->transport = http::Transport::New(std::move(o));
  return tt;
}

// Its idle connections and prepared ones go; a tunnel that still holds it
// keeps working, and its pool refuses further preparations.
void closeTransport(tunnelTransport& t) {
  t.transport->CloseIdleConnections();
  if (t.dialer) t.dialer->pool->close();
}

// Looks up, builds without the lock, then looks up again. Two threads may therefore build for the
// same key at once; the first to insert wins and the other one's transport is closed and dropped.
// The front of ll_ is the most recently used entry, and m_ holds iterators into ll_, so both must
// change together under mu_.
std::shared_ptr<tunnelTransport> transportCache::getOrCreate(const std::string& key,
                                                             const std::function<std::shared_ptr<tunnelTransport>()>& build) {
  {
    std::lock_guard lk(mu_);
    if (auto it = m_.find(key); it != m_.end()) {
      // splice moves the node without invalidating iterators, so the one stored in m_ stays valid.
      ll_.splice(ll_.begin(), ll_, it->second);
      return it->second->second;
    }
  }
  auto built = build();
  std::vector<std::shared_ptr<tunnelTransport>> evicted;
  std::shared_ptr<tunnelTransport> out;
  {
    std::lock_guard lk(mu_);
    if (auto it = m_.find(key); it != m_.end()) {
      ll_.splice(ll_.begin(), ll_, it->second);
      out = it->second->second;
    } else {
      ll_.emplace_front(key, built);
      m_[key] = ll_.begin();
      // A max_ of 0 means no limit. With a limit of 8, a ninth key pushes out the entry at the
      // back, the one unused for longest.
      while (max_ > 0 && ll_.size() > max_) {
        evicted.push_back(ll_.back().second);
        // The map entry must go before pop_back, because the key is read from the list node.
        m_.erase(ll_.back().first);
        ll_.pop_back();
      }
      out = built;
      // Clearing built marks it as taken over by the cache; if it is still set after this block,
      // another thread won and it has to be closed.
      built.reset();
    }
  }
  // Closing happens after the lock is released, so slow teardown does not hold up other lookups.
  if (built) closeTransport(*built);
  for (auto& e : evicted) closeTransport(*e);
  return out;
}

void transportCache::close() {
  std::vector<std::shared_ptr<tunnelTransport>> all;
  {
    std::lock_guard lk(mu_);
    // The entries are copied out and closed after unlocking. The cache stays usable: a later
    // getOrCreate simply builds again.
    for (auto& [k, t] : ll_) all.push_back(t);
    ll_.clear();
    m_.clear();
  }
  for (auto& t : all) closeTransport(*t);
}

size_t transportCache::size() const {
  std::lock_guard lk(mu_);
  return ll_.size();
}

std::shared_ptr<transportCache> processTransportCache() {
  // The language initialises this static once, even with concurrent first calls, and all callers
  // then share the same 128-entry cache.
  static auto c = std::make_shared<transportCache>(128);
  return c;
}

std::shared_ptr<tunnelTransport> newHTTPClient(const httpDialTarget& t, const TunnelDialOptions& o) {
  auto build = [&] { return buildTunnelTransport(t, o.maxIdleConns, o.DialContext, o.TLSConfig); };
  if (!multiplexEnabled(o.Multiplex)) return build();
  auto cache = o.cache;
  // The process-wide cache serves only calls without their own dial function. A transport keeps
  // the dialer it was built with, and the dial function is not part of the key, so sharing would
  // hand one caller's dialer to another.
  if (!cache && !o.DialContext) cache = processTransportCache();
  if (!cache) return build();
  return cache->getOrCreate(t.scheme + "|" + t.urlHost + "|" + t.dialAddr + "|" + t.serverName, build);
}

// ---- waiting and retrying ----

Error sendSessionControl(const std::shared_ptr<tunnelTransport>& client, const std::string& url,
                         const std::string& headerHost, std::string_view mode) {
  // Makes up to three attempts within 5 seconds in total. The context starts from Background, so
  // the message can still go out after the tunnel's own context has ended.
  if (!client) return Error::New("session control client is nil");
  if (url.empty() || headerHost.empty()) return Error::New("session control endpoint is empty");
  // Not a structured binding: clang 14 (the fuzz build) cannot capture one
  // in a lambda.
  auto timed = runtime::WithTimeout(runtime::Background(), std::chrono::seconds(5));
  const runtime::Context& ctx = timed.first;
  auto done = runtime::Defer([&] { timed.second(); });
  auto u = platform::url::Parse(url);
  if (!u) return u.error();
  Error last;
  for (int attempt = 1; attempt <= 3; attempt++) {
    http::Request req;
    req.method = "POST";
    req.url = *u;
    req.hasBody = true;
    applyTunnelHeaders(req.header, headerHost, mode);
    auto resp = client->transport->RoundTrip(ctx, req);
    if (!resp) {
      last = resp.error();
      // Once the five seconds are over, ctx.Err() is set and the last error is returned without
      // another try.
      bool retry = !ctx.Err() && attempt < 3 &&
                   (isDialError(last) || isRetryableHTTPTransportError(last) ||
                    runtime::Is(last, runtime::ErrDeadlineExceeded));
      if (!retry) return last;
    } else {
      (void)http::ReadBody(*resp, 4096);
      resp->body->Close();
      int code = resp->statusCode;
      // 403, 404 and 410 count as done just like 200 and are neither retried nor reported as
      // errors.
      if (code == 200 || code == 403 || code == 404 || code == 410) return {};
      last = httpStatusError(code, statusLine(*resp));
      if (!retryableStatus(code) || attempt == 3) return last;
    }
    // Waits 50 ms after the first attempt and 100 ms after the second. If the context ends during
    // the wait, the result is the closed-pipe error, not the last failure.
    if (!ctx.Done()->Wait(runtime::DeadlineAfter(std::chrono::milliseconds(50 * attempt)))) continue;
    return errClosed();
  }
  return last;
}

std::string statusLine(const http::Response& r) {
  std::string s = std::to_string(r.statusCode);
  if (!r.status.empty()) s += " " + r.status;
  return s;
}

// ---- entry ----

Result<net::ConnPtr> runUpgrade(net::ConnPtr c, const TunnelDialOptions& o) {
  // The early handshake takes precedence over Upgrade, and a missing Ready function counts as
  // ready. When it is not ready, Upgrade gets its turn. A wrapper that returns a null connection
  // leaves c in use. On failure c is not closed here; that is left to the caller.
  auto eh = o.EarlyHandshake;
  if (eh && eh->WrapConn && (!eh->Ready || eh->Ready())) {
    auto r = eh->WrapConn(c);
    if (!r) return r.error();
    return *r ? *r : c;
  }
  if (o.Upgrade) {
    auto r = o.Upgrade(c);
    if (!r) return r.error();
    return *r ? *r : c;
  }
  return c;
}

Result<net::ConnPtr> DialTunnel(const runtime::Context& ctx, const std::string& serverAddress,
                                TunnelDialOptions opts) {
  // The last argument of dialHTTPTunnel selects poll when true and stream when false. Only the ws
  // path calls runUpgrade here; the other modes hand opts on to dialHTTPTunnel.
  std::string mode = normalizeTunnelMode(opts.Mode);
  if (mode == "legacy") return Error::New("legacy mode does not use http tunnel");
  if (mode == "stream") return dialHTTPTunnel(ctx, serverAddress, opts, false);
  if (mode == "poll") return dialHTTPTunnel(ctx, serverAddress, opts, true);
  if (mode == "auto") {
    // Stream first, limited to 3 s; the connection itself outlives the
    // limit. Then poll under the caller's own context.
    auto [sctx, cancel] = runtime::WithTimeout(ctx, std::chrono::seconds(3));
    auto c = dialHTTPTunnel(sctx, serverAddress, opts, false);
    cancel();
    if (c) return c;
    auto p = dialHTTPTunnel(ctx, serverAddress, opts, true);
    if (p) return p;
    // Both texts appear in the message, but only the poll error becomes the cause, so checks on
    // the error chain see the poll failure alone.
    return Error::WithCause(fmt::format("auto tunnel failed: stream: {}; poll: {}", c.error().Text(), p.error().Text()),
                            p.error());
  }
  // ws
  auto ws = dialWS(ctx, serverAddress, opts);
  if (!ws) return ws.error();
  auto up = runUpgrade(*ws, opts);
  // runUpgrade leaves the connection open when it fails, so it has to be closed here or it would
  // linger.
  if (!up) (*ws)->Close();
  return up;
}

Result<std::shared_ptr<TunnelClient>> TunnelClient::New(const std::string& serverAddress, TunnelClientOptions opts) {
  // The target is computed only to reject a bad address at construction; the client stores the
  // address as given.
  auto t = normalizeHTTPDialTarget(serverAddress, opts.TLSEnabled, opts.HostOverride);
  if (!t) return t.error();
  auto c = std::make_shared<TunnelClient>();
  c->serverAddress_ = serverAddress;
  if (opts.MaxIdleConns <= 0) opts.MaxIdleConns = 32;
  c->opts_ = std::move(opts);
  // Each client has its own cache of 8 transports, so closing one client's idle connections leaves
  // other clients' caches alone.
  c->cache_ = std::make_shared<transportCache>(8);
  return c;
}

Result<net::ConnPtr> TunnelClient::DialTunnel(const runtime::Context& ctx, TunnelDialOptions opts) const {
  // The client's settings replace whatever the caller put in these fields; others, such as Mode,
  // Multiplex and Upgrade, stay per call. As the cache is set explicitly, transports are reused
  // even with a custom dial function, which is the same for all dials of this client.
  opts.TLSEnabled = opts_.TLSEnabled;
  opts.HostOverride = opts_.HostOverride;
  opts.DialContext = opts_.DialContext;
  opts.TLSConfig = opts_.TLSConfig;
  opts.cache = cache_;
  opts.maxIdleConns = opts_.MaxIdleConns;
  // The qualified name is needed to reach the free function; plain DialTunnel would find this
  // member instead.
  return httpmask::DialTunnel(ctx, serverAddress_, std::move(opts));
}

// This empties the cache but does not shut the client down; a later dial builds a new transport.
void TunnelClient::CloseIdleConnections() { cache_->close(); }

size_t TunnelClient::cachedTransportsForTest() const { return cache_->size(); }

}  // namespace zantor::transport::sudoku::obfs::httpmask
