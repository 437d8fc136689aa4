// The pool of Transport and its persistent HTTP/1.1 connections (Beast,
// synchronous, over a small stream adapter on our Conn).
#include "platform/http/transport.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/internal.h"
#include "platform/http/transport_internal.h"
#include "runtime/task.h"

namespace zantor::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using internal::attemptResult;
using internal::h1Conn;
using internal::h2Conn;

namespace {

// Beast's synchronous stream concept over a Conn; it counts what it has
// read so a failed exchange can tell whether any answer arrived.
class ConnStream {
 public:
  using executor_type = asio::any_io_executor;
  explicit ConnStream(net::ConnPtr c) : conn_(std::move(c)) {}
  executor_type get_executor() { return {}; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = conn_->Read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
      if (r.err) {
        if (runtime::Is(r.err, runtime::ErrEOF)) {
          ec = asio::error::eof;
        } else {
          err = r.err;
          ec = asio::error::connection_aborted;
        }
        return 0;
      }
      bytesRead += r.n;
      return r.n;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    return read_some(buffers, ec);
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = conn_->Write(std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size()));
      total += r.n;
      if (r.err) {
        err = r.err;
        ec = asio::error::connection_aborted;
        return total;
      }
    }
    return total;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    return write_some(buffers, ec);
  }

  Error err;  // the connection's error behind the last failed call
  size_t bytesRead = 0;

 private:
  net::ConnPtr conn_;
};

using Parser = bhttp::response_parser<bhttp::buffer_body>;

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

  Error fromBeast(const beast::error_code& ec, std::string_view op) {
    if (stream.err) {
      Error e = stream.err;
      stream.err = {};
      return e;
    }
    if (ec == bhttp::error::partial_message || ec == asio::error::eof || ec == bhttp::error::end_of_stream) {
      return runtime::ErrUnexpectedEOF;
    }
    // Only a chunk-size line or a trailer can fill the bounded buffer (a
    // header section meets its own limit first).
    if (ec == bhttp::error::buffer_overflow) {
      return Error::New(std::string("net/http: ") + std::string(op) + ": chunked encoding line too long");
    }
    return Error::New(std::string("net/http: ") + std::string(op) + ": " + ec.message());
  }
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
      parser.get().body().data = p.data();
      parser.get().body().size = p.size();
      beast::error_code ec;
      bhttp::read_some(c_->st_->stream, c_->st_->buffer, parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = p.size() - parser.get().body().size;
      if (ec) {
        err_ = c_->st_->fromBeast(ec, "read body");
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

 private:
  void finish(bool complete) {
    if (finished_) return;
    finished_ = true;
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

attemptResult h1Conn::RoundTrip(const runtime::Context& ctx, const Request& req) {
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

  bhttp::request<bhttp::string_body> r;
  bhttp::verb v = bhttp::string_to_verb(req.method);
  if (v == bhttp::verb::unknown) {
    r.method_string(req.method);
  } else {
    r.method(v);
  }
  r.target(req.url.RequestURI());
  r.version(11);
  r.set(bhttp::field::host, req.header.Has("Host") ? req.header.Get("Host") : HostHeader(req.url));
  for (const auto& [name, value] : req.header.Fields()) {
    // The transport owns framing and the connection's life.
    if (beast::iequals(name, "Host") || beast::iequals(name, "Content-Length") ||
        beast::iequals(name, "Transfer-Encoding") || beast::iequals(name, "Connection")) {
      continue;
    }
    r.insert(name, value);
  }
  if (req.hasBody || !req.body.empty() || req.method == "POST" || req.method == "PUT" ||
      req.method == "PATCH") {
    r.body() = req.body;
    r.content_length(req.body.size());
  }

  st_->stream.bytesRead = 0;
  st_->stream.err = {};
  beast::error_code ec;
  bhttp::write(st_->stream, r, ec);
  if (ec) {
    // A kept connection the server has closed fails here or at the first
    // read; nothing was answered, so the request may go again.
    out.retryable = reused;
    return failed(st_->fromBeast(ec, "write request"));
  }
  for (;;) {
    st_->parser.emplace();
    st_->parser->header_limit(static_cast<uint32_t>(std::min<size_t>(maxHeaderBytes_, UINT32_MAX)));
    st_->parser->body_limit(boost::none);
    if (req.method == "HEAD") st_->parser->skip(true);
    bhttp::read_header(st_->stream, st_->buffer, *st_->parser, ec);
    if (ec) {
      out.retryable = reused && st_->stream.bytesRead == 0 && st_->buffer.size() == 0;
      if (ec == asio::error::eof && !st_->stream.err) {
        return failed(Error::Wrap(runtime::ErrEOF, "net/http: server closed the connection"));
      }
      return failed(st_->fromBeast(ec, "read response"));
    }
    int code = static_cast<int>(st_->parser->get().result_int());
    if (code >= 100 && code < 200 && code != 101) continue;
    break;
  }

  const auto& h = st_->parser->get();
  Response resp;
  resp.statusCode = static_cast<int>(h.result_int());
  resp.status = std::string(h.reason());
  resp.proto = h.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : h) resp.header.Add(std::string(f.name_string()), std::string(f.value()));
  if (auto cl = st_->parser->content_length()) resp.contentLength = *cl;
  if (req.method == "HEAD" || resp.statusCode == 204 || resp.statusCode == 304) resp.contentLength.reset();
  // A body that runs to the close of the connection, or an answer that
  // asks for the close, ends the connection's use.
  bool keepAlive = h.version() == 11 && h.keep_alive() && !st_->parser->need_eof() && resp.statusCode != 101;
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
}

Result<net::ConnPtr> Transport::dialConn(const runtime::Context& ctx, const url::URL& u, bool& h2) {
  h2 = false;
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
  if (h1) return h1->RoundTrip(ctx, req);
  if (!dial) return {ctx.Err(), false};

  bool isH2 = false;
  auto conn = dialConn(ctx, req.url, isH2);
  if (!conn) {
    connGone(key);
    return {conn.error(), false};
  }
  if (isH2) {
    auto c = h2Conn::Start(weak_from_this(), key, *conn, opts_);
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
  return c->RoundTrip(ctx, req);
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
          runtime::Go([wt, wc] {
            auto t = wt.lock();
            auto c = wc.lock();
            if (t && c) t->idleExpired(c);
          });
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
