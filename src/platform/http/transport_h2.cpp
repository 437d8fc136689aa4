// Pooled HTTP/2 connections on nghttp2 (sans-I/O): one reader task per
// connection feeds the session; requests submit streams and sleep on a
// condition variable until their answer (or its failure) arrives. Flow
// control is manual, so the server can never get more than a window ahead
// of a reader, and memory stays bounded however slowly a body is read.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "platform/http/internal.h"
#include "platform/http/transport_internal.h"
#include "runtime/task.h"

namespace zantor::platform::http::internal {

namespace {

constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnWindow = 4 << 20;
constexpr uint32_t kMaxStreams = 100;

Error ngError(long rv) {
  return Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
}

Error streamError(const h2Conn::stream& s) {
  if (s.closeCode == NGHTTP2_NO_ERROR) return Error::New("http2: stream closed before the response");
  return Error::New(std::string("http2: stream reset: ") + nghttp2_http2_strerror(s.closeCode));
}

}  // namespace

struct h2Callbacks {
  static h2Conn::stream* find(h2Conn* c, int32_t id) {
    auto it = c->streams_.find(id);
    return it == c->streams_.end() ? nullptr : it->second.get();
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<h2Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* s = find(c, frame->hd.stream_id);
    if (!s || s->headersDone) return 0;  // trailers are not kept
    // The header section is bounded like HTTP/1.1's: a larger one resets
    // the stream.
    s->headerBytes += namelen + valuelen + 32;
    if (s->headerBytes > c->opts_.maxHeaderBytes) {
      if (!s->err) s->err = Error::New("http2: response header too large");
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      s->pendingStatus = std::atoi(v.c_str());
      s->pendingHeader = Header();
    } else if (!n.empty() && n[0] != ':') {
      s->pendingHeader.Add(CanonicalHeaderKey(n), std::move(v));
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<h2Conn*>(user);
    switch (frame->hd.type) {
      case NGHTTP2_GOAWAY:
        c->goaway_ = true;
        c->goawayLast_ = frame->goaway.last_stream_id;
        // Streams the server will not handle may be sent again.
        for (auto& [id, s] : c->streams_) {
          if (id > c->goawayLast_) s->refused = true;
        }
        ++c->freed_;
        break;
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) c->pingPending_ = false;
        break;
      case NGHTTP2_SETTINGS:
        ++c->freed_;  // the stream limit may have grown
        break;
      case NGHTTP2_HEADERS: {
        auto* s = find(c, frame->hd.stream_id);
        // Informational answers (1xx) come before the final one.
        if (s && !s->headersDone && s->pendingStatus >= 200) {
          s->status = s->pendingStatus;
          s->header = std::move(s->pendingHeader);
          s->headersDone = true;
        }
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* c = static_cast<h2Conn*>(user);
    auto* s = find(c, id);
    if (!s || s->released) {
      c->orphanData_ += len;
      return 0;
    }
    s->data.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* c = static_cast<h2Conn*>(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto& s = *it->second;
    s.closed = true;
    s.closeCode = code;
    if (code == NGHTTP2_REFUSED_STREAM && !s.headersDone) s.refused = true;
    c->streams_.erase(it);
    ++c->freed_;
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* s = static_cast<h2Conn::stream*>(src->ptr);
    size_t n = std::min(length, s->reqBody.size() - s->reqOff);
    std::memcpy(buf, s->reqBody.data() + s->reqOff, n);
    s->reqOff += n;
    if (s->reqOff == s->reqBody.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

namespace {

class Body2Pooled final : public Body {
 public:
  Body2Pooled(std::shared_ptr<h2Conn> c, std::shared_ptr<h2Conn::stream> s, runtime::Context ctx,
              std::function<bool()> stopWatch)
      : c_(std::move(c)), s_(std::move(s)), ctx_(std::move(ctx)), stopWatch_(std::move(stopWatch)) {}
  ~Body2Pooled() override { Close(); }

  runtime::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    std::lock_guard lk(mu_);
    if (err_) return {0, err_};
    auto r = c_->ReadBody(s_, p);
    if (r.err) {
      err_ = r.err;
      if (!runtime::Is(err_, runtime::ErrEOF)) {
        if (Error ce = ctx_.Err()) err_ = ce;
      }
      finish();
    }
    return {r.n, r.err ? err_ : Error{}};
  }

  Error Close() override {
    std::lock_guard lk(mu_);
    finish();
    if (!err_) err_ = Error::New("http: read on closed response body");
    return {};
  }

 private:
  void finish() {
    if (finished_) return;
    finished_ = true;
    if (stopWatch_) stopWatch_();
    c_->Release(s_, runtime::ErrClosed);
  }

  std::shared_ptr<h2Conn> c_;
  std::shared_ptr<h2Conn::stream> s_;
  runtime::Context ctx_;
  std::function<bool()> stopWatch_;
  std::mutex mu_;
  Error err_;
  bool finished_ = false;
};

}  // namespace

h2Conn::h2Conn(std::weak_ptr<Transport> t, std::string k, net::ConnPtr conn, const TransportOptions& opts)
    : key(std::move(k)), t_(std::move(t)), conn_(std::move(conn)), opts_(opts) {}

h2Conn::~h2Conn() {
  conn_->Close();
  nghttp2_session_del(s_);
}

Result<std::shared_ptr<h2Conn>> h2Conn::Start(std::weak_ptr<Transport> t, std::string key, net::ConnPtr conn,
                                              const TransportOptions& opts) {
  std::shared_ptr<h2Conn> c(new h2Conn(std::move(t), std::move(key), std::move(conn), opts));
  if (Error e = c->init()) return e;
  c->lastRecv_ = runtime::Now();
  if (Error e = runtime::Go([c] { c->readLoop(); })) {
    c->conn_->Close();
    return e;
  }
  if (opts.readIdleTimeout.count() > 0) {
    std::weak_ptr<h2Conn> w = c;
    auto timer = runtime::AfterFunc(opts.readIdleTimeout, [w] {
      auto c = w.lock();
      if (!c) return;
      // A connection whose health cannot be checked is not trusted further.
      if (Error e = runtime::Go([c] { c->healthCheck(); })) c->fail(e, true);
    });
    std::lock_guard lk(c->mu_);
    c->healthTimer_ = std::move(timer);
  }
  return c;
}

Error h2Conn::init() {
  nghttp2_session_callbacks* cb;
  if (nghttp2_session_callbacks_new(&cb) != 0) return Error::New("http2: out of memory");
  nghttp2_session_callbacks_set_on_header_callback(cb, &h2Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &h2Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &h2Callbacks::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &h2Callbacks::onStreamClose);
  nghttp2_option* opt;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return Error::New("http2: out of memory");
  }
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_client_new2(&s_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return Error::New("http2: out of memory");
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  if (nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return Error::New("http2: cannot send settings");
  }
  nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  return flush();
}

Error h2Conn::flush() {
  std::lock_guard w(writeMu_);
  for (;;) {
    std::vector<uint8_t> out;
    {
      std::lock_guard lk(mu_);
      for (;;) {
        const uint8_t* data;
        ssize_t n = nghttp2_session_mem_send(s_, &data);
        if (n < 0) return ngError(n);
        if (n == 0) break;
        out.insert(out.end(), data, data + n);
      }
    }
    if (out.empty()) return {};
    if (auto r = conn_->Write(out); r.err) return r.err;
  }
}

void h2Conn::readLoop() {
  std::vector<uint8_t> buf(32 * 1024);
  Error err;
  bool retryable = true;
  for (;;) {
    auto r = conn_->Read(buf);
    if (r.err) {
      err = runtime::Is(r.err, runtime::ErrEOF) ? Error::New("http2: server closed the connection") : r.err;
      break;
    }
    size_t freed = 0;
    bool goneAway = false;
    {
      std::lock_guard lk(mu_);
      lastRecv_ = runtime::Now();
      ssize_t rv = nghttp2_session_mem_recv(s_, buf.data(), r.n);
      if (rv < 0) {
        err = ngError(rv);
        retryable = false;
      }
      if (orphanData_) {
        nghttp2_session_consume_connection(s_, orphanData_);
        orphanData_ = 0;
      }
      freed = freed_;
      freed_ = 0;
      goneAway = goaway_ && streams_.empty() && reserved_ == 0;
    }
    cv_.notify_all();
    if (err) break;
    if (Error e = flush()) {
      err = e;
      break;
    }
    if (freed) streamFreed();
    if (goneAway) {
      err = Error::New("http2: server sent GOAWAY and closed the connection");
      break;
    }
  }
  fail(err, retryable);
}

void h2Conn::fail(const Error& why, bool retryable) {
  bool report = false;
  runtime::TimerPtr health, idle;
  {
    std::lock_guard lk(mu_);
    // Only the failure that ends the connection decides whether its
    // requests may go out again: the reader's own failure after a forced
    // close must not turn that close into a retry on a new connection.
    bool first = !dead_;
    if (first) dead_ = why;
    for (auto& [id, s] : streams_) {
      if (!s->err) s->err = dead_;
      if (first && retryable && !s->headersDone) s->refused = true;
    }
    report = !goneReported_;
    goneReported_ = true;
    health = std::move(healthTimer_);
    idle = std::move(idleTimer_);
  }
  cv_.notify_all();
  conn_->Close();
  if (health) health->Stop();
  if (idle) idle->Stop();
  if (report) {
    if (auto t = t_.lock()) t->h2Gone(key, this);
  }
}

void h2Conn::Close(const Error& why) {
  fail(why, false);
}

void h2Conn::CloseIfIdle() {
  {
    std::lock_guard lk(mu_);
    if (!streams_.empty() || reserved_ > 0) return;
  }
  fail(Error::New("http2: idle connection closed"), false);
}

bool h2Conn::Dead() {
  std::lock_guard lk(mu_);
  return static_cast<bool>(dead_);
}

bool h2Conn::TryReserve() {
  std::lock_guard lk(mu_);
  if (dead_ || goaway_) return false;
  uint32_t limit =
      std::min(kMaxStreams, nghttp2_session_get_remote_settings(s_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
  if (streams_.size() + reserved_ >= limit) return false;
  ++reserved_;
  ++idleEpoch_;  // no longer idle
  return true;
}

void h2Conn::streamFreed() {
  bool idle = false;
  {
    std::lock_guard lk(mu_);
    idle = streams_.empty() && reserved_ == 0 && !dead_;
  }
  if (idle) armIdle();
  if (auto t = t_.lock()) t->wake();
}

void h2Conn::armIdle() {
  if (opts_.idleConnTimeout.count() <= 0) return;
  std::weak_ptr<h2Conn> w = weak_from_this();
  std::lock_guard lk(mu_);
  uint64_t epoch = ++idleEpoch_;
  if (idleTimer_) idleTimer_->Stop();
  idleTimer_ = runtime::AfterFunc(opts_.idleConnTimeout, [w, epoch] {
    auto c = w.lock();
    if (!c) return;
    auto expire = [c, epoch] {
      {
        std::lock_guard lk(c->mu_);
        if (c->idleEpoch_ != epoch || !c->streams_.empty() || c->reserved_ > 0) return;
      }
      c->fail(Error::New("http2: idle connection closed"), false);
    };
    // Without a task the short expiry runs on the timer thread itself.
    if (runtime::Go(expire)) expire();
  });
}

void h2Conn::healthCheck() {
  runtime::TimePoint now = runtime::Now();
  bool send = false;
  {
    std::lock_guard lk(mu_);
    if (dead_ || !healthTimer_) return;
    if (pingPending_) {
      if (now - pingSent_ >= opts_.pingTimeout) {
        // Falls through to fail() below, outside the lock.
      } else {
        healthTimer_->Reset(opts_.pingTimeout - (now - pingSent_));
        return;
      }
    } else {
      auto silent = now - lastRecv_;
      if (silent < opts_.readIdleTimeout) {
        healthTimer_->Reset(opts_.readIdleTimeout - silent);
        return;
      }
      nghttp2_submit_ping(s_, NGHTTP2_FLAG_NONE, nullptr);
      pingPending_ = true;
      pingSent_ = now;
      healthTimer_->Reset(opts_.pingTimeout);
      send = true;
    }
  }
  if (send) {
    if (Error e = flush()) fail(e, true);
    return;
  }
  fail(Error::New("http2: health check ping timed out"), true);
}

attemptResult h2Conn::RoundTrip(const runtime::Context& ctx, const Request& req) {
  attemptResult out;
  auto self = shared_from_this();
  auto st = std::make_shared<stream>();
  auto fields = H2RequestFields(req);
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  st->reqBody = req.body;
  {
    std::lock_guard lk(mu_);
    if (reserved_ > 0) --reserved_;
    if (dead_) {
      out.resp = dead_;
      out.retryable = true;
      return out;
    }
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = &h2Callbacks::readBody;
    int32_t id = nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(),
                                        req.body.empty() ? nullptr : &prd, nullptr);
    if (id < 0) {
      out.resp = ngError(id);
      return out;
    }
    st->id = id;
    streams_[id] = st;
  }
  // Ending ctx resets the stream, which wakes its waiter and its reader
  // (and its writer: see Release). It watches from before the first write.
  std::weak_ptr<h2Conn> w = self;
  auto stop = runtime::AfterFunc(ctx, [w, st, ctx] {
    if (auto c = w.lock()) c->Release(st, ctx.Err());
  });
  if (Error e = flushFor(st)) fail(e, true);

  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return st->headersDone || st->closed || st->err || st->released; });
    if (!st->headersDone) {
      Error e = st->err ? st->err : streamError(*st);
      out.retryable = st->refused;
      lk.unlock();
      stop();
      Release(st, e);
      if (Error ce = ctx.Err()) {
        e = ce;
        out.retryable = false;
      }
      out.resp = e;
      return out;
    }
  }
  Response resp;
  resp.statusCode = st->status;
  resp.proto = "HTTP/2.0";
  resp.header = st->header;
  std::string cl = resp.header.Get("Content-Length");
  if (!cl.empty() && cl.size() <= 19 &&
      std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    resp.contentLength = std::stoull(cl);
  }
  resp.body = std::make_shared<Body2Pooled>(self, st, ctx, std::move(stop));
  out.resp = std::move(resp);
  return out;
}

runtime::IoResult h2Conn::ReadBody(const std::shared_ptr<stream>& s, std::span<uint8_t> p) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (s->dataOff < s->data.size()) {
      size_t n = std::min(p.size(), s->data.size() - s->dataOff);
      std::memcpy(p.data(), s->data.data() + s->dataOff, n);
      s->dataOff += n;
      if (s->dataOff == s->data.size()) {
        s->data.clear();
        s->dataOff = 0;
      }
      // Gives the window back (for the stream too while it is open).
      nghttp2_session_consume(s_, s->id, n);
      lk.unlock();
      flushFor(s);
      return {n, {}};
    }
    if (s->err) return {0, s->err};
    if (s->closed) {
      if (s->closeCode == NGHTTP2_NO_ERROR) return {0, runtime::ErrEOF};
      return {0, streamError(*s)};
    }
    if (dead_) return {0, dead_};
    cv_.wait(lk);
  }
}

void h2Conn::Release(const std::shared_ptr<stream>& s, const Error& cause) {
  bool writing = false;
  {
    std::lock_guard lk(mu_);
    if (s->released) return;
    s->released = true;
    writing = s->flushing > 0;
    if (!s->err && !s->closed) s->err = cause;
    if (!s->closed && !dead_) nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    size_t unread = s->data.size() - s->dataOff;
    if (unread && !dead_) nghttp2_session_consume(s_, s->id, unread);
    s->data.clear();
    s->dataOff = 0;
  }
  cv_.notify_all();
  if (writing) {
    // The stream's owner is still writing to the connection when its
    // context ends: a server that stopped reading holds that write, and
    // every other, for as long as it likes, and only closing the
    // connection sets them free.
    fail(Error::New("http2: connection closed while a write to it was blocked"), false);
  }
  if (!Dead()) flush();
  // The reset closed the stream as it went out, and the server need send
  // nothing after it: the reader, asleep until the next frame, cannot be
  // the one to announce the free slot.
  reportFreed();
}

Error h2Conn::flushFor(const std::shared_ptr<stream>& s) {
  {
    std::lock_guard lk(mu_);
    // Its context has ended: it has nothing more to wait for here.
    if (s->released) return {};
    ++s->flushing;
  }
  Error e = flush();
  std::lock_guard lk(mu_);
  --s->flushing;
  return e;
}

void h2Conn::reportFreed() {
  size_t freed = 0;
  {
    std::lock_guard lk(mu_);
    freed = freed_;
    freed_ = 0;
  }
  if (freed) streamFreed();
}

}  // namespace zantor::platform::http::internal
