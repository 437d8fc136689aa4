// The pool of Transport and its persistent HTTP/1.1 connections (Beast,
// synchronous, over the stream adapter of beast_conn.h).
#include "platform/http/transport.h"

#include "platform/http/beast_conn.h"
#include "platform/http/transport_internal.h"
#include "runtime/task.h"

namespace zantor::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

const Error ErrResponseHeaderTimeout = Error::New("net/http: timeout awaiting response headers");
using internal::attemptResult;
using internal::ConnStream;
using internal::h1Conn;
using internal::h2Conn;
using internal::Parser;

namespace {

bool repeatable(const Request& req) {
  return req.body.empty() &&
         (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" || req.method == "TRACE");
}

}  // namespace

namespace internal {

struct h1Conn::state {
  // The read buffer holds a header section, a chunk-size line or a trailer
  // whole before the parser takes it, so it is bounded like the header
  // section (plus one read); body bytes pass through it to the reader.
  state(net::ConnPtr c, size_t maxHeaderBytes)
      : stream(std::move(c)), buffer(std::min<size_t>(maxHeaderBytes, SIZE_MAX - kReadSize) + kReadSize) {
    buffer.reserve(16 * 1024);
  }
  static constexpr size_t kReadSize = 64 * 1024;
  ConnStream stream;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
};

// The body of a response on a pooled HTTP/1.1 connection. Reading it to its
// end hands the connection back; closing it early closes the connection.
class Body1Pooled final : public Body {
 public:
  Body1Pooled(std::shared_ptr<h1Conn> c, runtime::Context ctx, std::function<bool()> stopWatch,
              bool keepAlive)
      : c_(std::move(c)), ctx_(std::move(ctx)), stopWatch_(std::move(stopWatch)), keepAlive_(keepAlive) {}
  ~Body1Pooled() override { Close(); }

  runtime::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    std::lock_guard lk(mu_);
    if (err_) return {0, err_};
    Parser& parser = *c_->st_->parser;
    for (;;) {
      if (parser.is_done()) {
        err_ = runtime::ErrEOF;
        finish(true);
        return {0, err_};
      }
      parser.body.data = p.data();
      parser.body.size = p.size();
      beast::error_code ec;
      bhttp::read_some(c_->st_->stream, c_->st_->buffer, parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = p.size() - parser.body.size;
      if (ec) {
        err_ = FromBeast(c_->st_->stream, ec, "read body");
        if (Error ce = ctx_.Err()) err_ = ce;
        finish(false);
      } else if (parser.is_done()) {
        // The last bytes: the connection goes back now (the parser is not
        // touched again), and the next read meets the end.
        err_ = runtime::ErrEOF;
        finish(true);
      }
      if (n > 0) return {n, {}};
      if (err_) return {0, err_};
    }
  }

  Error Close() override {
    std::lock_guard lk(mu_);
    if (!finished_) finish(c_->st_->parser->is_done());
    if (!err_) err_ = Error::New("http: read on closed response body");
    return {};
  }

  Header Trailers() override {
    std::lock_guard lk(mu_);
    return trailers_;
  }

 private:
  void finish(bool complete) {
    if (finished_) return;
    finished_ = true;
    // Taken now: a connection handed back parses its next answer.
    if (complete) trailers_ = std::move(c_->st_->parser->trailers());
    // A watch that already fired has closed (or is closing) the connection.
    // (A context that can never end has no watch to stop.)
    bool stopped = !stopWatch_ || stopWatch_() || !ctx_.Done()->Fired();
    c_->done(complete && stopped && keepAlive_);
  }

  std::shared_ptr<h1Conn> c_;
  runtime::Context ctx_;
  std::function<bool()> stopWatch_;
  bool keepAlive_;
  std::mutex mu_;
  Error err_;
  Header trailers_;
  bool finished_ = false;
};

h1Conn::h1Conn(std::weak_ptr<Transport> t, std::string k, net::ConnPtr conn, size_t maxHeaderBytes)
    : key(std::move(k)),
      t_(std::move(t)),
      conn_(std::move(conn)),
      maxHeaderBytes_(maxHeaderBytes),
      st_(std::make_unique<state>(conn_, maxHeaderBytes)) {}

h1Conn::~h1Conn() {
  conn_->Close();
}

void h1Conn::Close() {
  if (closed_.exchange(true)) return;
  if (idleTimer) idleTimer->Stop();
  conn_->Close();
  if (auto t = t_.lock()) t->connGone(key);
}

void h1Conn::done(bool reusable) {
  auto t = t_.lock();
  if (!reusable || !t || closed_.load()) {
    Close();
    return;
  }
  reused = true;
  t->putIdle(shared_from_this());
}

attemptResult h1Conn::RoundTrip(const runtime::Context& ctx, const Request& req, runtime::Duration headerTimeout) {
  attemptResult out;
  auto self = shared_from_this();
  // Ending ctx closes the connection, which wakes every blocked read or
  // write of this exchange (the body's included).
  auto stop = runtime::AfterFunc(ctx, [w = weak_from_this()] {
    if (auto c = w.lock()) c->Close();
  });
  auto failed = [&](Error e) {
    stop();
    Close();
    if (Error ce = ctx.Err()) e = ce;
    out.resp = e;
    return out;
  };

  auto r = BeastRequest(req, /*close=*/false);
  st_->stream.bytesRead = 0;
  st_->stream.err = {};
  beast::error_code ec;
  bhttp::write(st_->stream, r, ec);
  if (ec) {
    // A kept connection the server has closed fails here or at the first
    // read; nothing was answered, so the request may go again.
    out.retryable = reused;
    return failed(FromBeast(st_->stream, ec, "write request"));
  }
  // A server that takes the request and never answers: closing the
  // connection ends the wait for the header.
  runtime::TimerPtr headerTimer;
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  if (headerTimeout > runtime::Duration::zero()) {
    headerTimer = runtime::AfterFunc(headerTimeout, [w = weak_from_this(), timedOut] {
      timedOut->store(true);
      if (auto c = w.lock()) c->Close();
    });
  }
  ec = ReadFinalHeader(st_->stream, st_->buffer, st_->parser, maxHeaderBytes_, req);
  if (headerTimer) headerTimer->Stop();
  if (ec && timedOut->load()) return failed(ErrResponseHeaderTimeout);
  if (ec) {
    out.retryable = reused && st_->stream.bytesRead == 0 && st_->buffer.size() == 0;
    if (ec == asio::error::eof && !st_->stream.err) {
      return failed(Error::Wrap(runtime::ErrEOF, "net/http: server closed the connection"));
    }
    if (ec == bhttp::error::bad_content_length && DeclaresLengthBeyond64Bits(st_->buffer)) {
      return failed(ErrBodyTooLarge);
    }
    return failed(FromBeast(st_->stream, ec, "read response"));
  }
  Response resp = ResponseOf(*st_->parser, req);
  // A body that runs to the close of the connection, or an answer that
  // asks for the close, ends the connection's use.
  bool keepAlive = st_->parser->version() == 11 && st_->parser->keep_alive() && !st_->parser->need_eof() &&
                   resp.statusCode != 101;
  resp.body = std::make_shared<Body1Pooled>(self, ctx, std::move(stop), keepAlive);
  out.resp = std::move(resp);
  return out;
}

}  // namespace internal

std::shared_ptr<Transport> Transport::New(TransportOptions opts) {
  if (opts.maxIdleConnsPerHost == 0) opts.maxIdleConnsPerHost = 2;
  return std::shared_ptr<Transport>(new Transport(std::move(opts)));
}

Transport::~Transport() {
  std::vector<std::shared_ptr<h1Conn>> idle;
  std::vector<std::shared_ptr<h2Conn>> h2;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    for (auto& [k, hs] : hosts_) {
      idle.insert(idle.end(), hs.idle.begin(), hs.idle.end());
      h2.insert(h2.end(), hs.h2.begin(), hs.h2.end());
    }
    hosts_.clear();
    idleLRU_.clear();
  }
  for (auto& c : idle) c->Close();
  for (auto& c : h2) c->Close(runtime::ErrClosed);
  // And the sessions already let go of, whose readers may be ending.
  h2Sessions_.CloseAll(runtime::ErrClosed);
}

Result<net::ConnPtr> Transport::dialConn(const runtime::Context& ctx, const url::URL& u, bool& h2) {
  h2 = false;
  if (u.scheme == "https" && opts_.dialTLS) {
    auto tc = opts_.dialTLS(ctx, u.DialAddress());
    if (!tc) return tc.error();
    h2 = (*tc)->State().negotiatedProtocol == "h2";
    return net::ConnPtr(*tc);
  }
  auto conn = opts_.dial(ctx, "tcp", u.DialAddress());
  if (!conn) return conn.error();
  if (u.scheme != "https") return conn;
  tls::Config cfg = opts_.tlsConfig ? *opts_.tlsConfig : tls::Config{};
  if (cfg.serverName.empty()) cfg.serverName = u.host;
  if (cfg.nextProtos.empty()) {
    if (opts_.forceAttemptHTTP2) cfg.nextProtos.push_back("h2");
    cfg.nextProtos.push_back("http/1.1");
  }
  auto tc = tls::Conn::Client(*conn, cfg);
  if (!tc) {
    (*conn)->Close();
    return tc.error();
  }
  auto [hctx, cancel] = runtime::WithTimeout(ctx, opts_.tlsHandshakeTimeout);
  Error he = (*tc)->Handshake(hctx);
  cancel();
  if (he) {
    (*tc)->Close();
    if (Error ce = ctx.Err()) return ce;
    if (runtime::Is(he, runtime::ErrContextDeadlineExceeded))
      return Error::Wrap(he, "net/http: TLS handshake timeout");
    return he;
  }
  h2 = (*tc)->State().negotiatedProtocol == "h2";
  return net::ConnPtr(*tc);
}

attemptResult Transport::roundTripOnce(const runtime::Context& ctx, const Request& req,
                                       const std::string& key) {
  std::shared_ptr<h2Conn> h2;
  std::shared_ptr<h1Conn> h1;
  bool dial = false;
  {
    // Ending ctx wakes the wait for a connection below. The wake-up may
    // still run after this request has left and the transport is gone.
    auto id = ctx.Done()->OnFire([w = weak_from_this()] {
      if (auto t = w.lock()) t->wake();
    });
    std::unique_lock lk(mu_);
    for (;;) {
      if (ctx.Err()) break;
      auto& hs = hosts_[key];
      for (auto& c : hs.h2) {
        if (c->TryReserve()) {
          h2 = c;
          break;
        }
      }
      if (h2) break;
      if (!hs.idle.empty()) {
        h1 = hs.idle.back();
        hs.idle.pop_back();
        idleLRU_.remove(h1);
        if (h1->idleTimer) h1->idleTimer->Stop();
        break;
      }
      if (opts_.maxConnsPerHost == 0 || hs.conns < opts_.maxConnsPerHost) {
        ++hs.conns;
        ++dials_;
        dial = true;
        break;
      }
      cv_.wait(lk);
    }
    lk.unlock();
    if (id) ctx.Done()->RemoveCallback(id);
  }
  if (h2) return h2->RoundTrip(ctx, req);
  if (h1) return h1->RoundTrip(ctx, req, opts_.responseHeaderTimeout);
  if (!dial) return {ctx.Err(), false};

  bool isH2 = false;
  auto conn = dialConn(ctx, req.url, isH2);
  if (!conn) {
    connGone(key);
    return {conn.error(), false};
  }
  if (isH2) {
    auto c = h2Conn::Start(weak_from_this(), key, *conn, opts_, h2Sessions_);
    if (!c) {
      (*conn)->Close();
      connGone(key);
      return {c.error(), false};
    }
    {
      std::lock_guard lk(mu_);
      auto& hs = hosts_[key];
      if ((*c)->Dead()) {
        // Its reader has failed already and found nothing listed to
        // remove, so its slot is given back here; the request below meets
        // the failure.
        if (hs.conns > 0) --hs.conns;
      } else {
        hs.h2.push_back(*c);
        (*c)->TryReserve();
      }
    }
    // Requests waiting for a connection can share this one.
    wake();
    return (*c)->RoundTrip(ctx, req);
  }
  auto c = std::make_shared<h1Conn>(weak_from_this(), key, *conn, opts_.maxHeaderBytes);
  return c->RoundTrip(ctx, req, opts_.responseHeaderTimeout);
}

Result<Response> Transport::RoundTrip(const runtime::Context& ctx, const Request& req) {
  const url::URL& u = req.url;
  if (u.scheme != "http" && u.scheme != "https") {
    return Error::New("unsupported protocol scheme \"" + u.scheme + "\"");
  }
  if (u.host.empty()) return Error::New("http: no Host in request URL");
  if (req.method.empty() || !ValidHeaderFieldName(req.method)) {
    return Error::New("net/http: invalid method \"" + req.method + "\"");
  }
  if (Error e = internal::CheckHeader(req.header)) return e;
  if (!opts_.dial) return Error::New("http: no dial function");
  std::string key = u.scheme + "://" + u.DialAddress();
  for (int tries = 0;; ++tries) {
    if (Error e = ctx.Err()) return e;
    auto a = roundTripOnce(ctx, req, key);
    if (a.resp.ok() || !a.retryable || !repeatable(req) || tries >= 2) return std::move(a.resp);
  }
}

void Transport::putIdle(const std::shared_ptr<h1Conn>& c) {
  std::vector<std::shared_ptr<h1Conn>> drop;
  {
    std::lock_guard lk(mu_);
    auto it = hosts_.find(c->key);
    if (closing_ || it == hosts_.end() || it->second.idle.size() >= opts_.maxIdleConnsPerHost) {
      drop.push_back(c);
    } else {
      it->second.idle.push_back(c);
      idleLRU_.push_back(c);
      if (opts_.maxIdleConns && idleLRU_.size() > opts_.maxIdleConns) {
        auto old = idleLRU_.front();
        idleLRU_.pop_front();
        auto& v = hosts_[old->key].idle;
        std::erase(v, old);
        drop.push_back(old);
      }
      if (opts_.idleConnTimeout.count() > 0) {
        std::weak_ptr<Transport> wt = weak_from_this();
        std::weak_ptr<h1Conn> wc = c;
        c->idleTimer = runtime::AfterFunc(opts_.idleConnTimeout, [wt, wc] {
          auto expire = [wt, wc] {
            auto t = wt.lock();
            auto c = wc.lock();
            if (t && c) t->idleExpired(c);
          };
          // Without a task the short expiry runs on the timer thread itself.
          if (runtime::Go(expire)) expire();
        });
      }
    }
  }
  cv_.notify_all();
  for (auto& d : drop) d->Close();
}

void Transport::idleExpired(const std::shared_ptr<h1Conn>& c) {
  {
    std::lock_guard lk(mu_);
    auto it = hosts_.find(c->key);
    if (it == hosts_.end()) return;
    auto& v = it->second.idle;
    auto pos = std::find(v.begin(), v.end(), c);
    if (pos == v.end()) return;  // taken for a request meanwhile
    v.erase(pos);
    idleLRU_.remove(c);
  }
  c->Close();
}

void Transport::connGone(const std::string& key) {
  {
    std::lock_guard lk(mu_);
    auto it = hosts_.find(key);
    if (it != hosts_.end() && it->second.conns > 0) --it->second.conns;
  }
  cv_.notify_all();
}

void Transport::h2Gone(const std::string& key, const h2Conn* c) {
  {
    std::lock_guard lk(mu_);
    auto it = hosts_.find(key);
    if (it != hosts_.end()) {
      auto& v = it->second.h2;
      auto pos = std::find_if(v.begin(), v.end(), [c](const auto& p) { return p.get() == c; });
      if (pos != v.end()) {
        v.erase(pos);
        if (it->second.conns > 0) --it->second.conns;
      }
    }
  }
  cv_.notify_all();
}

void Transport::wake() {
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

void Transport::CloseIdleConnections() {
  std::vector<std::shared_ptr<h1Conn>> idle;
  std::vector<std::shared_ptr<h2Conn>> h2;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, hs] : hosts_) {
      idle.insert(idle.end(), hs.idle.begin(), hs.idle.end());
      hs.idle.clear();
      h2.insert(h2.end(), hs.h2.begin(), hs.h2.end());
    }
    idleLRU_.clear();
  }
  for (auto& c : idle) c->Close();
  for (auto& c : h2) c->CloseIfIdle();
}

void Transport::CloseHTTP2Connections() {
  std::vector<std::shared_ptr<h2Conn>> h2;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, hs] : hosts_) h2.insert(h2.end(), hs.h2.begin(), hs.h2.end());
  }
  for (auto& c : h2) c->Close(Error::New("http2: client connection force closed"));
}

Transport::Stats Transport::GetStats() {
  std::lock_guard lk(mu_);
  Stats s;
  s.dials = dials_;
  s.idleHTTP1 = idleLRU_.size();
  for (auto& [k, hs] : hosts_) {
    s.open += hs.conns;
    s.http2 += hs.h2.size();
  }
  return s;
}

}  // namespace zantor::platform::http
