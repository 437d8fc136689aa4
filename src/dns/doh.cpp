#include "dns/doh.h"

#include <fmt/format.h>

#include <algorithm>

#include "component/ca/ca.h"
#include "dns/log.h"
#include "dns/doq.h"
#include "platform/encoding/base64.h"
#include "platform/h3/client.h"
#include "platform/net/addr.h"
#include "platform/quic/connection.h"
#include "platform/tls/tls.h"
#include "runtime/errorf.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace zantor::dns {

namespace http = platform::http;
namespace url = platform::url;

namespace {

const Error ErrDoHIdMismatch = Error::New("dns: id mismatch");
// The most a DNS message can be; a longer body is refused while it is read.
constexpr uint64_t kMaxBody = 65535;

// A duration as text the way the engine's log writes them ("1.5s", "30.2s").
std::string durationText(runtime::Duration d) {
  double s = std::chrono::duration<double>(d).count();
  std::string t = fmt::format("{:.9f}", s);
  while (t.back() == '0') t.pop_back();
  if (t.back() == '.') t.pop_back();
  return t + "s";
}

bool contextEnded(const Error& e) {
  return runtime::Is(e, runtime::ErrCanceled) || runtime::Is(e, runtime::ErrContextDeadlineExceeded);
}

// A network error that reports a timeout. (QUIC failures, the other kind
// that calls for a retry, cannot happen in this build.)
bool shouldRetry(const Error& e) {
  return e && (e.IsTimeout() || isQUICRetryError(e));
}

bool offers(const std::vector<HTTPVersion>& v, const HTTPVersion& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

std::string methodWord(std::string_view m) {
  std::string out(m);
  for (size_t i = 1; i < out.size(); ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}


}  // namespace

namespace {

// Opens a QUIC connection for HTTP/3 to address (an IP literal and port)
// through the client's dialer; the TLS server name is the URL's host.
Result<std::shared_ptr<platform::quic::Connection>> dialQuic(const Context& ctx, const tunnel::DNSDialerPtr& dialer,
                                                             const std::string& address,
                                                             const std::string& serverName, bool skipCertVerify) {
  auto dst = platform::net::AddrPort::Parse(address);
  if (!dst) return runtime::Errorf("address {}: not an IP address and port", address);
  auto cfg = quicConfig(serverName, skipCertVerify, "h3");
  if (!cfg) return cfg.error();
  auto pc = dialer->ListenPacket(ctx, "udp", address);
  if (!pc) return pc.error();
  platform::h3::SetServerStreamLimits(*cfg);
  return platform::quic::Connection::Dial(ctx, *pc, *dst, std::move(*cfg));  // closes pc on failure
}

}  // namespace


// The HTTP/3 sender: one connection to the probed address, opened on first
// use and again once it has ended.
struct dnsOverHTTPS::http3Transport {
  tunnel::DNSDialerPtr dialer;
  std::string address;  // the probed IP and port
  std::string serverName;
  bool skipCertVerify = false;
  std::mutex mu;
  bool closed = false;
  std::shared_ptr<platform::h3::ClientConn> conn;

  Result<std::shared_ptr<platform::h3::ClientConn>> Get(const Context& ctx) {
    std::lock_guard lk(mu);
    if (closed) return runtime::ErrClosed;
    if (conn && !conn->Connection()->Err()) return conn;
    auto qc = dialQuic(ctx, dialer, address, serverName, skipCertVerify);
    if (!qc) return qc.error();
    auto c = platform::h3::ClientConn::New(*qc);
    if (!c) {
      (*qc)->CloseWithError(0, "");
      return c.error();
    }
    conn = *c;
    return conn;
  }

  Error Close() {
    std::lock_guard lk(mu);
    closed = true;
    if (conn) conn->Close();
    conn.reset();
    return {};
  }
};


// The HTTP client of one build: the pooled transport and the limit of one
// request. The limit's expiry is reported as a timeout of the client, not
// as the end of the caller's context, so it still rebuilds the client.
struct dnsOverHTTPS::httpClient {
  std::shared_ptr<http::Transport> transport;
  std::shared_ptr<http3Transport> h3;  // set when HTTP/3 won the probe
  runtime::Duration timeout = kDoHRequestTimeout;

  struct Outcome {
    Error requestErr;  // sending or the answer's header
    Error readErr;     // reading the body
    int status = 0;
    std::string body;
  };

  Outcome Get(const Context& ctx, const http::Request& req) const {
    if (h3) return GetH3(ctx, req);
    Outcome out;
    // Named members, not a structured binding: clang 14 (the fuzz build)
    // cannot capture a binding in the lambdas below.
    auto timed = runtime::WithTimeout(ctx, timeout);
    Context& rctx = timed.first;
    runtime::CancelFunc& cancel = timed.second;
    auto wrap = [&](Error e, const char* during) {
      if (!ctx.Err() && rctx.Err()) {
        e = Error::New(fmt::format("context deadline exceeded (Client.Timeout {})", during),
                       runtime::ErrorKind::Timeout | runtime::ErrorKind::Temporary);
      }
      return Error::Wrap(e, methodWord(req.method) + " \"" + req.url.String() + "\"");
    };
    auto resp = transport->RoundTrip(rctx, req);
    if (!resp) {
      out.requestErr = wrap(resp.error(), "exceeded while awaiting headers");
      cancel();
      return out;
    }
    out.status = resp->statusCode;
    auto body = http::ReadBody(*resp, kMaxBody);
    resp->body->Close();
    if (!body) {
      out.readErr = wrap(body.error(), "or context cancellation while reading body");
    } else {
      out.body = std::move(*body);
    }
    cancel();
    return out;
  }

  Outcome GetH3(const Context& ctx, const http::Request& req) const {
    Outcome out;
    // Named members, not a structured binding: clang 14 (the fuzz build)
    // cannot capture a binding in the lambdas below.
    auto timed = runtime::WithTimeout(ctx, timeout);
    Context& rctx = timed.first;
    runtime::CancelFunc& cancel = timed.second;
    auto wrap = [&](Error e) {
      if (!ctx.Err() && rctx.Err()) {
        e = Error::New("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                       runtime::ErrorKind::Timeout | runtime::ErrorKind::Temporary);
      }
      return Error::Wrap(e, methodWord(req.method) + " \"" + req.url.String() + "\"");
    };
    auto conn = h3->Get(rctx);
    if (!conn) {
      out.requestErr = wrap(conn.error());
      cancel();
      return out;
    }
    platform::h3::Request r;
    r.method = req.method;
    r.authority = req.url.hostPort;
    r.path = req.url.encodedPath.empty() ? "/" : req.url.encodedPath;
    if (!req.url.rawQuery.empty()) r.path += "?" + req.url.rawQuery;
    for (const auto& [k, v] : req.header.Fields()) {
      std::string name = k;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      r.headers.push_back({name, v});
    }
    auto resp = (*conn)->RoundTrip(rctx, r);
    if (!resp) {
      out.requestErr = wrap(resp.error());
      cancel();
      return out;
    }
    out.status = resp->status;
    // The body, refused once it passes the largest DNS message.
    auto stop = runtime::AfterFunc(rctx, [b = resp->body] { b->SetReadDeadline(runtime::Now()); });
    std::string body;
    uint8_t buf[4096];
    for (;;) {
      auto n = resp->body->Read(buf);
      body.append(reinterpret_cast<const char*>(buf), n.n);
      if (body.size() > kMaxBody) {
        out.readErr = wrap(Error::New("http: response body too large"));
        break;
      }
      if (n.err) {
        if (!runtime::Is(n.err, runtime::ErrEOF)) out.readErr = wrap(n.err);
        break;
      }
    }
    stop();
    resp->body->Close();
    if (!out.readErr) out.body = std::move(body);
    cancel();
    return out;
  }

  // Closes the idle connections and every HTTP/2 connection, busy or not.
  Error Close() const {
    if (h3) return h3->Close();
    transport->CloseIdleConnections();
    transport->CloseHTTP2Connections();
    return {};
  }
};

dnsOverHTTPS::dnsOverHTTPS(Result<url::URL> u, std::string addr, std::vector<HTTPVersion> httpVersions,
                           tunnel::DNSDialerPtr dialer, bool skipCertVerify)
    : url_(std::move(u)),
      httpVersions_(std::move(httpVersions)),
      dialer_(std::move(dialer)),
      addr_(std::move(addr)),
      skipCertVerify_(skipCertVerify) {}

dnsOverHTTPS::~dnsOverHTTPS() {
  Close();
}

Error dnsOverHTTPS::Close() {
  std::lock_guard lk(clientMu_);
  if (client_) return client_->Close();
  return {};
}

bool dnsOverHTTPS::UsingHTTP3() {
  std::lock_guard lk(clientMu_);
  return client_ && client_->h3;
}

std::shared_ptr<http::Transport> dnsOverHTTPS::CurrentTransport() {
  std::lock_guard lk(clientMu_);
  return client_ ? client_->transport : nullptr;
}

Result<Msg> dnsOverHTTPS::ExchangeContext(const Context& ctx, const Msg& query) {
  // The id goes out as 0 (so answers can be cached by the HTTP layer) and
  // the caller's own id is put back on the reply.
  Msg q = query.Copy();
  uint16_t id = q.hdr.id;
  q.hdr.id = 0;
  auto done = [id](Result<Msg> r) {
    if (r.ok()) r->hdr.id = id;
    return r;
  };

  bool cached = false;
  auto client = getClient(ctx, cached);
  if (!client) return Error::Wrap(client.error(), "failed to init http client");
  auto reply = exchangeHTTPS(ctx, *client, q);
  // A retry needs the caller's context still running: once it has ended a
  // retry cannot succeed, and rebuilding would only cut the other questions
  // in flight on the shared connections.
  for (int n = 0; cached && !reply.ok() && shouldRetry(reply.error()) && !ctx.Err() && n < 2; ++n) {
    client = resetClient(ctx, reply.error());
    if (!client) return Error::Wrap(client.error(), "failed to reset http client");
    reply = exchangeHTTPS(ctx, *client, q);
  }
  if (!reply.ok() && !contextEnded(reply.error())) {
    // The next query starts on a fresh client.
    auto again = resetClient(ctx, reply.error());
    Error resErr = again.ok() ? Error{} : again.error();
    return Error::WithCause(fmt::format("{} (resErr:{})", reply.error(), resErr), reply.error());
  }
  return done(std::move(reply));
}

Result<Msg> dnsOverHTTPS::exchangeHTTPS(const Context& ctx, const httpClientPtr& client, const Msg& query) {
  auto wire = query.Pack();
  if (!wire.ok()) return Error::Wrap(wire.error(), "packing message");
  const url::URL& base = *url_;
  // Any query string of the configured URL gives way to the message.
  std::string target =
      base.scheme + "://" + base.hostPort + base.encodedPath + "?dns=" + platform::encoding::RawURLBase64.Encode(*wire);
  auto u = url::Parse(target);
  if (!u.ok()) return Error::Wrap(u.error(), fmt::format("creating http request to {}", target));
  http::Request req;
  req.method = "GET";
  req.url = std::move(*u);
  // No User-Agent: the transport adds none.
  req.header.Set("Accept", "application/dns-message");

  auto got = client->Get(ctx, req);
  if (got.requestErr) return Error::Wrap(got.requestErr, fmt::format("requesting {}", target));
  if (got.readErr) return Error::Wrap(got.readErr, fmt::format("reading {}", target));
  if (got.status != 200)
    return runtime::Errorf("expected status {}, got {} from {}", 200, got.status, target);
  auto reply = Msg::Unpack(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(got.body.data()), got.body.size()));
  if (!reply.ok()) {
    return Error::Wrap(reply.error(),
                       fmt::format("unpacking response from {}: body is {}", target, got.body));
  }
  if (reply->hdr.id != query.hdr.id) return ErrDoHIdMismatch;
  return reply;
}

Result<dnsOverHTTPS::httpClientPtr> dnsOverHTTPS::getClient(const Context& ctx, bool& cached) {
  runtime::TimePoint start = runtime::Now();
  std::lock_guard lk(clientMu_);
  cached = false;
  if (client_) {
    cached = true;
    return client_;
  }
  auto waited = runtime::Now() - start;
  if (waited > kDoHClientWait) return runtime::Errorf("timeout exceeded: {}", durationText(waited));
  logDebug("creating a new http client");
  auto c = createClient(ctx);
  client_ = c.ok() ? *c : nullptr;
  return c;
}

Result<dnsOverHTTPS::httpClientPtr> dnsOverHTTPS::resetClient(const Context& ctx, const Error& cause) {
  std::lock_guard lk(clientMu_);
  if (client_) {
    if (Error e = client_->Close()) logWarn("warning: failed to close the old http client: {}", e);
  }
  logDebug("re-creating the http client due to {}", cause);
  auto c = createClient(ctx);
  client_ = c.ok() ? *c : nullptr;
  return c;
}

Result<dnsOverHTTPS::httpClientPtr> dnsOverHTTPS::createClient(const Context& ctx) {
  ++builds_;
  if (url_.ok() && url_->scheme != "http" && offers(httpVersions_, HTTPVersion3)) {
    auto h3 = createTransportH3(ctx);
    if (h3) {
      logDebug("[{}] using HTTP/3 for this upstream: QUIC was faster", addr_);
      auto c = std::make_shared<httpClient>();
      c->h3 = *h3;
      c->timeout = requestTimeout_.load();
      return c;
    }
    logDebug("[{}] using HTTP/2 for this upstream: {}", addr_, h3.error());
    if (!offers(httpVersions_, HTTPVersion11) && !offers(httpVersions_, HTTPVersion2)) {
      return Error::Wrap(h3.error(), fmt::format("[{}] initializing http transport", addr_));
    }
  }
  auto t = createTransport(ctx);
  if (!t.ok()) return Error::Wrap(t.error(), fmt::format("[{}] initializing http transport", addr_));
  auto c = std::make_shared<httpClient>();
  c->transport = *t;
  c->timeout = requestTimeout_.load();
  return c;
}

Result<std::shared_ptr<http::Transport>> dnsOverHTTPS::createTransport(const Context&) {
  if (!url_.ok()) return url_.error();
  const url::URL& u = *url_;
  http::TransportOptions o;
  o.dial = [dialer = dialer_](const Context& ctx, const std::string& network,
                              const std::string& address) -> Result<platform::net::ConnPtr> {
    return dialer->DialContext(ctx, network, address);
  };
  o.maxIdleConns = 2;
  o.maxIdleConnsPerHost = 2;
  o.maxConnsPerHost = 2;
  o.idleConnTimeout = std::chrono::seconds(300);
  if (u.scheme == "http") return http::Transport::New(std::move(o));

  auto cfg = std::make_shared<platform::tls::Config>();
  cfg->insecureSkipVerify = skipCertVerify_;
  cfg->minVersion = platform::tls::VersionTLS12;
  component::ca::Option opt;
  opt.TLSConfig = cfg;
  auto tlsCfg = component::ca::GetTLSConfig(opt);
  if (!tlsCfg.ok()) return tlsCfg.error();
  (*tlsCfg)->nextProtos = httpVersions_;

  if (!offers(httpVersions_, HTTPVersion11) && !offers(httpVersions_, HTTPVersion2)) {
    return Error::New("HTTP1/1 and HTTP2 are not supported by this upstream");
  }
  o.tlsConfig = *tlsCfg;
  o.forceAttemptHTTP2 = true;
  o.readIdleTimeout = std::chrono::seconds(30);
  return http::Transport::New(std::move(o));
}

Result<std::shared_ptr<dnsOverHTTPS::http3Transport>> dnsOverHTTPS::createTransportH3(const Context& ctx) {
  auto probed = probeH3(ctx);
  if (!probed) return probed.error();
  auto t = std::make_shared<http3Transport>();
  t->dialer = dialer_;
  t->address = *probed;
  t->serverName = url_->host;
  t->skipCertVerify = skipCertVerify_;
  return t;
}

// Finds the server's address and races a QUIC handshake against TCP plus
// TLS to it; HTTP/3 is used when QUIC wins, when TLS fails, or when it is
// the only version offered.
Result<std::string> dnsOverHTTPS::probeH3(const Context& ctx) {
  auto probe = dialer_->DialContext(ctx, "udp", url_->hostPort);
  if (!probe) return Error::Wrap(probe.error(), "failed to dial");
  std::string address = (*probe)->RemoteAddr().String();
  (*probe)->Close();
  if (!offers(httpVersions_, HTTPVersion11) && !offers(httpVersions_, HTTPVersion2)) return address;

  struct Race {
    runtime::Chan<Error> quic{1}, tls{1};
  };
  auto race = std::make_shared<Race>();
  auto [pctx, cancel] = runtime::WithCancel(ctx);
  std::string hostPort = url_->hostPort, host = url_->host, addr = addr_;
  bool skip = skipCertVerify_;
  auto dialer = dialer_;
  auto versions = httpVersions_;
  Error goErr = runtime::Go([race, pctx = pctx, dialer, address, host, skip, addr] {
    auto start = runtime::Now();
    auto c = dialQuic(pctx, dialer, address, host, skip);
    if (!c) {
      race->quic.TrySend(Error::Wrap(c.error(), fmt::format("opening QUIC connection to {}", addr)));
      return;
    }
    (*c)->CloseWithError(0, "");
    logDebug("elapsed on establishing a QUIC connection: {}", durationText(runtime::Now() - start));
    race->quic.TrySend(Error{});
  });
  if (goErr) {
    cancel();
    return goErr;
  }
  goErr = runtime::Go([race, pctx = pctx, dialer, hostPort, host, skip, versions] {
    auto start = runtime::Now();
    auto fail = [&](const Error& e) { race->tls.TrySend(Error::Wrap(e, "opening TLS connection")); };
    auto raw = dialer->DialContext(pctx, "tcp", hostPort);
    if (!raw) return fail(raw.error());
    auto cfg = std::make_shared<platform::tls::Config>();
    cfg->insecureSkipVerify = skip;
    cfg->serverName = host;
    cfg->minVersion = platform::tls::VersionTLS12;
    component::ca::Option opt;
    opt.TLSConfig = cfg;
    auto tlsCfg = component::ca::GetTLSConfig(opt);
    if (!tlsCfg) {
      (*raw)->Close();
      return fail(tlsCfg.error());
    }
    (*tlsCfg)->nextProtos = versions;
    auto [hctx, hcancel] = runtime::WithTimeout(pctx, std::chrono::seconds(10));
    auto conn = platform::tls::DialClient(hctx, *raw, **tlsCfg);
    hcancel();
    if (!conn) return fail(conn.error());
    (*conn)->Close();
    logDebug("elapsed on establishing a TLS connection: {}", durationText(runtime::Now() - start));
    race->tls.TrySend(Error{});
  });
  if (goErr) {
    cancel();
    return goErr;
  }
  // The first result decides; the context bounds both probes.
  for (;;) {
    Error e;
    if (race->quic.TryRecv(e) == runtime::ChanStatus::Ok) {
      cancel();
      if (e) return e;
      return address;
    }
    if (race->tls.TryRecv(e) == runtime::ChanStatus::Ok) {
      if (e) {
        logDebug("probing TLS: {}", e);
        cancel();
        return address;
      }
      cancel();
      return Error::New("TLS was faster than QUIC, prefer it");
    }
    if (ctx.Err()) {
      cancel();
      return ctx.Err();
    }
    Error waited;
    if (race->quic.Recv(waited, runtime::Now() + std::chrono::milliseconds(5)) == runtime::ChanStatus::Ok) {
      cancel();
      if (waited) return waited;
      return address;
    }
  }
}

std::shared_ptr<dnsOverHTTPS> newDoHClient(const std::string& addr, component::resolver::ResolverPtr r,
                                           bool preferH3, const Params& params,
                                           constant::ProxyAdapterPtr proxyAdapter,
                                           const std::string& proxyName) {
  auto param = [&params](const char* k) {
    auto it = params.find(k);
    return it != params.end() && it->second == "true";
  };
  std::vector<HTTPVersion> versions{HTTPVersion11, HTTPVersion2};
  if (preferH3) versions.push_back(HTTPVersion3);
  if (param("h3")) versions = {HTTPVersion3};
  // An address that is not a URL fails every exchange with the parse error.
  auto u = url::Parse(addr);
  std::string text = u.ok() ? u->String() : addr;
  return std::make_shared<dnsOverHTTPS>(
      std::move(u), text, std::move(versions),
      tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), proxyName), param("skip-cert-verify"));
}

}  // namespace zantor::dns
