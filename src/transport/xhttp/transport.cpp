#include "transport/xhttp/transport.h"

#include <mutex>

#include "platform/h3/client.h"
#include "platform/http/h2.h"
#include "platform/http/stream1.h"
#include "platform/http/transport.h"
#include "runtime/task.h"

namespace zantor::transport::xhttp {

namespace http = platform::http;
namespace net = platform::net;

namespace {

std::string statusText(int code, const std::string& reason) {
  return std::to_string(code) + (reason.empty() ? "" : " " + reason);
}

// Reason phrases for HTTP/2 answers, which carry none.
std::string reasonOf(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

std::string target(const Request& req) {
  std::string t = req.path.empty() ? "/" : req.path;
  if (!req.rawQuery.empty()) t += "?" + req.rawQuery;
  return t;
}

// The request's header fields for HTTP/2 and HTTP/3: names in lower case,
// without the fields of HTTP/1.1 connection management (the pseudo-header
// :authority carries Host).
std::vector<std::pair<std::string, std::string>> requestFields(const Request& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : req.header.Fields()) {
    std::string lname = name;
    for (auto& ch : lname) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lname == "host" || lname == "connection" || lname == "content-length" ||
        lname == "transfer-encoding" || lname == "keep-alive" || lname == "upgrade" ||
        lname == "proxy-connection") {
      continue;
    }
    out.emplace_back(std::move(lname), value);
  }
  return out;
}

// The adapter's dial and TLS layer as one dial; the raw connection is closed
// when the TLS layer fails.
Result<net::ConnPtr> dialWrapped(const runtime::Context& ctx, const DialRawFunc& dialRaw,
                                 const WrapTLSFunc& wrapTLS, bool h2) {
  auto raw = dialRaw(ctx);
  if (!raw) return raw.error();
  auto c = wrapTLS(ctx, *raw, h2);
  if (!c) {
    (*raw)->Close();
    return c.error();
  }
  return c;
}

// A response body read from an HTTP/2 stream.
class streamBody final : public http::Body {
 public:
  explicit streamBody(std::shared_ptr<http::H2Stream> s) : s_(std::move(s)) {}
  ~streamBody() override { s_->Close(); }
  runtime::IoResult Read(std::span<uint8_t> p) override { return s_->Read(p); }
  Error Close() override {
    s_->Close();
    return {};
  }

 private:
  std::shared_ptr<http::H2Stream> s_;
};

class h2Transport final : public RoundTripper,
                          public common::httputils::IdleConnectionsCloser,
                          public common::httputils::TransportCloser {
 public:
  h2Transport(DialRawFunc d, WrapTLSFunc w, runtime::Duration keepAlive)
      : dialRaw_(std::move(d)), wrapTLS_(std::move(w)) {
    ping_ = keepAlive.count() == 0 ? runtime::Duration(kDefaultH2PingInterval)
            : keepAlive.count() < 0 ? runtime::Duration(0)
                                    : keepAlive;
  }
  ~h2Transport() override { Close(); }

  Result<Response> RoundTrip(const runtime::Context& ctx, const Request& req) override {
    auto sess = session(ctx);
    if (!sess) return sess.error();
    common::httputils::TraceGotConn(ctx, sess->local, sess->remote);

    http::H2Request hr;
    hr.fields.emplace_back(":method", req.method);
    hr.fields.emplace_back(":scheme", req.scheme);
    hr.fields.emplace_back(":authority", req.header.Has("Host") ? req.header.Get("Host") : req.host);
    hr.fields.emplace_back(":path", target(req));
    for (auto& f : requestFields(req)) hr.fields.push_back(std::move(f));
    if (req.bodyStream) {
      hr.streamBody = true;
    } else if (req.hasBody) {
      hr.fields.emplace_back("content-length", std::to_string(req.body.size()));
      hr.body = req.body;
    }
    auto st = sess->session->Open(ctx, std::move(hr));
    if (!st) return st.error();
    std::shared_ptr<http::H2Stream> stream = *st;
    if (req.bodyStream) {
      // The upload runs beside the answer: the server may answer before
      // the body ends (it does in every streaming mode).
      Error ge = runtime::Go([stream, body = req.bodyStream] {
        std::vector<uint8_t> buf(32 * 1024);
        for (;;) {
          auto r = body->Read(buf);
          if (r.n > 0 && stream->Write(std::span<const uint8_t>(buf.data(), r.n)).err) {
            // Nothing more can go out: the body's writer must not wait for
            // a reader that is gone.
            body->Close();
            return;
          }
          if (r.err) {
            if (runtime::Is(r.err, runtime::ErrEOF)) {
              stream->CloseWrite();
            } else {
              stream->Reset(r.err);
            }
            return;
          }
        }
      });
      if (ge) {
        stream->Close();
        req.bodyStream->Close();
        return ge;
      }
    }
    auto head = stream->ReadResponse();
    if (!head) {
      stream->Close();
      if (Error ce = ctx.Err()) return ce;
      return head.error();
    }
    Response resp;
    resp.statusCode = head->status;
    resp.status = statusText(head->status, reasonOf(head->status));
    resp.body = std::make_shared<streamBody>(stream);
    return resp;
  }

  void CloseIdleConnections() override {
    std::vector<std::shared_ptr<http::H2Session>> idle;
    {
      std::lock_guard lk(mu_);
      std::erase_if(sessions_, [&](const entry& e) {
        if (!e.session->Idle() && !e.session->Err()) return false;
        idle.push_back(e.session);
        return true;
      });
    }
    for (auto& s : idle) s->Close(Error::New("http2: idle connection closed"));
    for (auto& s : idle) s->Wait();
  }

  // Every session started, those already let go of (dead) included, ends
  // and is waited for.
  Error Close() override {
    {
      std::lock_guard lk(mu_);
      sessions_.clear();
      closed_ = true;
    }
    started_.CloseAll(runtime::ErrClosed);
    return {};
  }

 private:
  struct entry {
    std::shared_ptr<http::H2Session> session;
    net::Addr local, remote;
  };

  // A session with a stream slot reserved: a live one, else a new one.
  Result<entry> session(const runtime::Context& ctx) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return runtime::ErrClosed;
      std::erase_if(sessions_, [](const entry& e) { return static_cast<bool>(e.session->Err()); });
      for (auto& e : sessions_) {
        if (e.session->TryReserve()) return e;
      }
    }
    auto conn = dialWrapped(ctx, dialRaw_, wrapTLS_, true);
    if (!conn) return conn.error();
    entry e;
    e.local = (*conn)->LocalAddr();
    e.remote = (*conn)->RemoteAddr();
    http::H2SessionOptions so;
    so.readIdleTimeout = ping_;
    so.streamWindow = 4 << 20;
    so.connWindow = 16 << 20;
    auto s = http::H2Session::New(*conn, std::move(so));
    if (!s) {
      (*conn)->Close();
      return s.error();
    }
    e.session = *s;
    started_.Add(e.session);
    auto drop = [&] {
      e.session->Close(runtime::ErrClosed);
      e.session->Wait();
    };
    if (!e.session->TryReserve()) {
      Error why = e.session->Err();
      drop();
      return why ? why : Error::New("http2: no stream slot on a new connection");
    }
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        sessions_.push_back(e);
        return e;
      }
    }
    // Close came during the dial and has not seen this one.
    drop();
    return runtime::ErrClosed;
  }

  DialRawFunc dialRaw_;
  WrapTLSFunc wrapTLS_;
  runtime::Duration ping_{0};
  std::mutex mu_;
  std::vector<entry> sessions_;
  bool closed_ = false;
  http::H2SessionGroup started_;
};

// A response body that also lets go of the connection it came on.
class h1Body final : public http::Body {
 public:
  explicit h1Body(std::shared_ptr<http::Body> b) : b_(std::move(b)) {}
  runtime::IoResult Read(std::span<uint8_t> p) override { return b_->Read(p); }
  Error Close() override { return b_->Close(); }

 private:
  std::shared_ptr<http::Body> b_;
};

class h1Transport final : public RoundTripper,
                          public common::httputils::IdleConnectionsCloser,
                          public common::httputils::TransportCloser {
 public:
  h1Transport(DialRawFunc d, WrapTLSFunc w) : dialRaw_(std::move(d)), wrapTLS_(std::move(w)) {
    // Whole-body requests (packet-up uploads) share kept-alive
    // connections; the adapter's layer does TLS, so the pool speaks plain
    // HTTP/1.1 over what the dial returns.
    http::TransportOptions o;
    o.dial = [d = dialRaw_, w = wrapTLS_](const runtime::Context& ctx, const std::string&, const std::string&) {
      return dialWrapped(ctx, d, w, false);
    };
    o.maxConnsPerHost = 0;
    o.maxIdleConns = 16;
    o.maxIdleConnsPerHost = 16;
    o.idleConnTimeout = kIdleConnTimeout;
    pool_ = http::Transport::New(std::move(o));
  }

  Result<Response> RoundTrip(const runtime::Context& ctx, const Request& req) override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return runtime::ErrClosed;
    }
    auto u = platform::url::Parse("http://" + req.host + target(req));
    if (!u) return u.error();
    http::Request hr;
    hr.method = req.method;
    hr.url = *u;
    hr.header = req.header;
    hr.body = req.body;
    hr.hasBody = req.hasBody;
    Result<http::Response> r = Error::New("http: no attempt");
    if (!req.bodyStream && !common::httputils::ContextClientTrace(ctx)) {
      r = pool_->RoundTrip(ctx, hr);
    } else {
      // A streaming or traced request holds its own connection for its
      // whole life (a download or an upload stream).
      auto conn = dialWrapped(ctx, dialRaw_, wrapTLS_, false);
      if (!conn) return conn.error();
      common::httputils::TraceGotConn(ctx, (*conn)->LocalAddr(), (*conn)->RemoteAddr());
      r = http::RoundTripHTTP1On(ctx, *conn, hr, req.bodyStream);
    }
    if (!r) return r.error();
    Response resp;
    resp.statusCode = r->statusCode;
    resp.status = statusText(r->statusCode, r->status);
    resp.body = std::make_shared<h1Body>(r->body);
    return resp;
  }

  void CloseIdleConnections() override { pool_->CloseIdleConnections(); }
  Error Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    pool_->CloseIdleConnections();
    return {};
  }

 private:
  DialRawFunc dialRaw_;
  WrapTLSFunc wrapTLS_;
  std::shared_ptr<http::Transport> pool_;
  std::mutex mu_;
  bool closed_ = false;
};

// A response body read from an HTTP/3 request stream. Closing it ends the
// stream, stops the watcher that aborts it with the request's context, and
// gives the transport its request slot back.
class h3Body final : public http::Body {
 public:
  h3Body(platform::h3::RequestStreamPtr s, std::function<bool()> stopWatch, std::function<void()> done)
      : s_(std::move(s)), stopWatch_(std::move(stopWatch)), done_(std::move(done)) {}
  ~h3Body() override { Close(); }
  runtime::IoResult Read(std::span<uint8_t> p) override { return s_->Read(p); }
  Error Close() override {
    std::call_once(once_, [this] {
      stopWatch_();
      s_->Close();
      done_();
    });
    return {};
  }

 private:
  platform::h3::RequestStreamPtr s_;
  std::function<bool()> stopWatch_;
  std::function<void()> done_;
  std::once_flag once_;
};

// HTTP/3 over the adapter's QUIC dial. Requests share the live connections
// (a new one is dialled when none is left or the server's stream limit is
// reached); a connection that carries no request can be closed as idle.
class h3Transport final : public RoundTripper,
                          public common::httputils::IdleConnectionsCloser,
                          public common::httputils::TransportCloser,
                          public std::enable_shared_from_this<h3Transport> {
 public:
  h3Transport(DialQUICFunc q, runtime::Duration keepAlive) : dialQUIC_(std::move(q)) {
    settings_.keepAlive = keepAlive.count() == 0  ? runtime::Duration(kDefaultQUICKeepAlive)
                          : keepAlive.count() < 0 ? runtime::Duration(0)
                                                  : keepAlive;
    settings_.idleTimeout = kIdleConnTimeout;
    settings_.maxIncomingStreams = 0;
  }
  ~h3Transport() override { Close(); }

  const QUICSettings& Settings() const { return settings_; }

  Result<Response> RoundTrip(const runtime::Context& ctx, const Request& req) override {
    auto opened = open(ctx);
    if (!opened) return opened.error();
    auto [entry, stream] = *opened;
    auto done = [self = weak_from_this(), entry = entry] {
      if (auto t = self.lock()) t->release(entry);
    };
    const auto& qc = entry->conn->Connection();
    common::httputils::TraceGotConn(ctx, qc->LocalAddr(), qc->RemoteAddr());

    platform::h3::Request hr;
    hr.method = req.method;
    hr.scheme = req.scheme;
    hr.authority = req.header.Has("Host") ? req.header.Get("Host") : req.host;
    hr.path = target(req);
    for (auto& [name, value] : requestFields(req)) hr.headers.push_back({std::move(name), std::move(value)});
    if (req.bodyStream) {
      hr.bodyStream = req.bodyStream;
    } else if (req.hasBody) {
      hr.headers.push_back({"content-length", std::to_string(req.body.size())});
      hr.body.assign(req.body.begin(), req.body.end());
    }
    auto resp = entry->conn->RoundTripOn(ctx, hr, stream);
    if (!resp) {
      stream->Close();
      done();
      return resp.error();
    }
    // The exchange, body included, ends with ctx.
    auto stop = runtime::AfterFunc(ctx, [stream = stream] {
      stream->QuicStream()->CancelRead(platform::h3::kH3RequestCancelled);
      stream->QuicStream()->CancelWrite(platform::h3::kH3RequestCancelled);
    });
    Response out;
    out.statusCode = resp->status;
    out.status = statusText(resp->status, reasonOf(resp->status));
    out.body = std::make_shared<h3Body>(stream, std::move(stop), std::move(done));
    return out;
  }

  void CloseIdleConnections() override {
    std::vector<std::shared_ptr<platform::h3::ClientConn>> idle;
    {
      std::lock_guard lk(mu_);
      std::erase_if(conns_, [&](const std::shared_ptr<entry>& e) {
        if (e->active > 0 && !e->conn->Connection()->Err()) return false;
        idle.push_back(e->conn);
        return true;
      });
    }
    for (auto& c : idle) c->Close();
  }

  Error Close() override {
    std::vector<std::shared_ptr<entry>> all;
    {
      std::lock_guard lk(mu_);
      all.swap(conns_);
      closed_ = true;
    }
    for (auto& e : all) e->conn->Close();
    return {};
  }

 private:
  struct entry {
    std::shared_ptr<platform::h3::ClientConn> conn;
    int active = 0;  // requests whose body is not closed yet
  };

  // A request stream on a live connection, else on a new one. Dials are
  // made one at a time, so requests that start together share the
  // connection the first one dials.
  Result<std::pair<std::shared_ptr<entry>, platform::h3::RequestStreamPtr>> open(
      const runtime::Context& ctx) {
    std::lock_guard dl(dialMu_);
    {
      std::lock_guard lk(mu_);
      if (closed_) return runtime::ErrClosed;
      std::erase_if(conns_, [](const std::shared_ptr<entry>& e) {
        return static_cast<bool>(e->conn->Connection()->Err());
      });
      for (auto& e : conns_) {
        // Fails once the server's stream limit is reached: the next
        // connection may have room.
        if (auto s = e->conn->OpenRequestStream()) {
          e->active++;
          return std::pair{e, *s};
        }
      }
    }
    if (!dialQUIC_) return Error::New("xhttp HTTP/3: no QUIC dial");
    auto qc = dialQUIC_(ctx, settings_);
    if (!qc) return qc.error();
    auto c = platform::h3::ClientConn::New(*qc);
    if (!c) {
      (*qc)->CloseWithError(platform::h3::kH3NoError, "");
      return c.error();
    }
    auto e = std::make_shared<entry>();
    e->conn = *c;
    auto s = e->conn->OpenRequestStream();
    if (!s) {
      e->conn->Close();
      return s.error();
    }
    std::lock_guard lk(mu_);
    if (closed_) {
      e->conn->Close();
      return runtime::ErrClosed;
    }
    e->active = 1;
    conns_.push_back(e);
    return std::pair{e, *s};
  }

  void release(const std::shared_ptr<entry>& e) {
    std::lock_guard lk(mu_);
    e->active--;
  }

  DialQUICFunc dialQUIC_;
  QUICSettings settings_;
  std::mutex dialMu_;
  std::mutex mu_;  // the fields below
  std::vector<std::shared_ptr<entry>> conns_;
  bool closed_ = false;
};

}  // namespace

RoundTripperPtr NewTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, DialQUICFunc dialQUIC,
                             const std::vector<std::string>& alpn, runtime::Duration keepAlive) {
  if (alpn.size() == 1 && alpn[0] == "h3")
    return std::make_shared<h3Transport>(std::move(dialQUIC), keepAlive);
  if (alpn.size() == 1 && alpn[0] == "http/1.1") {
    return std::make_shared<h1Transport>(std::move(dialRaw), std::move(wrapTLS));
  }
  return std::make_shared<h2Transport>(std::move(dialRaw), std::move(wrapTLS), keepAlive);
}

std::string TransportKind(const RoundTripperPtr& t) {
  if (dynamic_cast<h3Transport*>(t.get())) return "h3";
  if (dynamic_cast<h1Transport*>(t.get())) return "h1";
  if (dynamic_cast<h2Transport*>(t.get())) return "h2";
  return "";
}

}  // namespace zantor::transport::xhttp
