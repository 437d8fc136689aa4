// The HTTP/2 client session on nghttp2 (sans-I/O). mu_ guards the library
// session and every stream's state, and is never held across a blocking
// call. One reader task feeds the connection's bytes into the session;
// whoever queues frames flushes them, one flusher at a time so frames stay
// in order: a thread that finds a flush under way leaves its frames to that
// flusher, so the reader never waits behind a writer the server holds up.
#include "platform/http/h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "runtime/scope.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace zantor::platform::http {

namespace {

constexpr size_t kFlushBatch = 64 << 10;

Error ngError(long rv) {
  return Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
}

const Error errNoStreamedBody = Error::New("http2: the request body was given whole");
const Error errNoCloseRead = Error::New("http2: a stream cannot close its read half");

class session;
// The session whose task this thread runs, if any: Wait on it from here
// would wait for itself.
thread_local const session* ownTask = nullptr;

struct streamState {
  int32_t id = -1;
  int status = 0;
  Header header;
  Header trailers;
  Header pendingHeader;
  int pendingStatus = 0;
  size_t headerBytes = 0;  // of the answer's header (and trailer) fields so far
  bool headersDone = false;
  bool remoteEnded = false;  // the server's END_STREAM arrived
  bool closed = false;       // the library closed the stream
  uint32_t closeCode = 0;
  bool refused = false;
  std::string data;  // received, not yet read
  size_t dataOff = 0;
  bool released = false;     // reset or closed by its owner
  bool localClosed = false;  // Close was called: reads and writes give ErrClosed
  Error err;                 // why the stream failed
  // Request body not yet taken by the library; writeClosed once it is all
  // there.
  std::string send;
  size_t sendOff = 0;
  bool streaming = false;
  bool writeClosed = false;
  int flushing = 0;  // flushes made on this stream's behalf, under way
  runtime::TimePoint readDeadline = runtime::kNoDeadline;
  runtime::TimePoint writeDeadline = runtime::kNoDeadline;
  std::function<bool()> stopWatch;
};

Error closeError(const streamState& s) {
  auto end = std::make_shared<H2StreamEnd>(s.closeCode);
  if (s.closeCode == NGHTTP2_NO_ERROR) {
    return Error::WithDetail(s.headersDone ? "http2: stream closed" : "http2: stream closed before the response",
                             std::move(end));
  }
  return Error::WithDetail(std::string("http2: stream reset: ") + nghttp2_http2_strerror(s.closeCode),
                           std::move(end));
}

class stream final : public H2Stream {
 public:
  stream(std::shared_ptr<session> s, std::shared_ptr<streamState> st)
      : s_(std::move(s)), st_(std::move(st)) {}
  ~stream() override;
  Result<H2ResponseHead> ReadResponse() override;
  Result<H2ResponseHead> ReadResponseUntil(runtime::TimePoint limit) override;
  Header Trailers() override;
  bool Refused() override;
  void Reset(const Error& why) override;
  runtime::IoResult Read(std::span<uint8_t> p) override;
  runtime::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  Error CloseWrite() override;
  Error CloseRead() override { return errNoCloseRead; }
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Error SetReadDeadline(runtime::TimePoint t) override;
  Error SetWriteDeadline(runtime::TimePoint t) override;

 private:
  std::shared_ptr<session> s_;
  std::shared_ptr<streamState> st_;
};

class session final : public H2Session, public std::enable_shared_from_this<session> {
 public:
  session(net::ConnPtr conn, H2SessionOptions opts) : conn_(std::move(conn)), opts_(std::move(opts)) {}
  ~session() override {
    conn_->Close();
    nghttp2_session_del(s_);
  }

  Error Init();
  void Start();
  Result<std::shared_ptr<H2Stream>> Open(const runtime::Context& ctx, H2Request req) override;
  bool TryReserve() override;
  bool Idle() override {
    std::lock_guard lk(mu_);
    return streams_.empty() && reserved_ == 0;
  }
  Error Err() override {
    std::lock_guard lk(mu_);
    return dead_;
  }
  void Close(const Error& why, bool retryable) override { fail(why, retryable); }
  void Wait() override {
    if (ownTask != this) tasks_->Wait();
  }

  // Stream operations (see stream).
  // Waits for the head; with a limit, also until the earlier of it and the
  // stream's read deadline.
  Result<H2ResponseHead> readResponse(streamState& s, std::optional<runtime::TimePoint> limit);
  runtime::IoResult read(const std::shared_ptr<streamState>& s, std::span<uint8_t> p);
  runtime::IoResult write(const std::shared_ptr<streamState>& s, std::span<const uint8_t> p);
  void closeWrite(const std::shared_ptr<streamState>& s);
  void reset(const std::shared_ptr<streamState>& s, const Error& why, bool local);
  void setDeadline(streamState& s, runtime::TimePoint t, bool forRead) {
    {
      std::lock_guard lk(mu_);
      (forRead ? s.readDeadline : s.writeDeadline) = t;
    }
    cv_.notify_all();
  }
  template <typename F>
  auto locked(F f) {
    std::lock_guard lk(mu_);
    return f();
  }

  net::ConnPtr conn_;

 private:
  friend struct callbacks;

  void readLoop();
  // Writes what the session has to send, unless another thread is doing
  // so (it then sends these frames too). A failed write ends the session.
  Error flush();
  // flush on behalf of s, which its reset can cut short (see reset); does
  // nothing once s is released.
  Error flushFor(const std::shared_ptr<streamState>& s);
  void fail(const Error& why, bool retryable);
  void reportFreed();
  void healthCheck();
  // Runs fn on a task of its own that holds the session while it runs;
  // Wait returns only once the task has let the session go.
  Error spawn(void (session::*fn)());
  // Waits on cv_ until deadline; false once it has passed.
  bool waitUntil(std::unique_lock<std::mutex>& lk, runtime::TimePoint deadline);

  H2SessionOptions opts_;
  nghttp2_session* s_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int32_t, std::shared_ptr<streamState>> streams_;
  size_t reserved_ = 0;  // slots taken and not yet opened
  bool flushing_ = false;
  bool started_ = false;  // New has handed the session out
  bool goaway_ = false;
  Error dead_;  // set once the session has failed or was closed
  runtime::TimePoint lastRecv_;
  bool pingPending_ = false;
  runtime::TimePoint pingSent_;
  runtime::TimerPtr healthTimer_;
  size_t freed_ = 0;       // slots freed during one read, to report after it
  size_t orphanData_ = 0;  // bytes received for streams nobody reads
  // Counts the running tasks; shared with them, since the last one out may
  // be the session's last owner too.
  std::shared_ptr<runtime::WaitGroup> tasks_ = std::make_shared<runtime::WaitGroup>();
};

struct callbacks {
  static streamState* find(session* c, int32_t id) {
    auto it = c->streams_.find(id);
    return it == c->streams_.end() ? nullptr : it->second.get();
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* s = find(c, frame->hd.stream_id);
    if (!s) return 0;
    // The header section is bounded like HTTP/1.1's: a larger one resets
    // the stream.
    s->headerBytes += namelen + valuelen + 32;
    if (s->headerBytes > c->opts_.maxHeaderBytes) {
      if (!s->err) s->err = Error::New("http2: response header too large");
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (s->headersDone) {
      if (!n.empty() && n[0] != ':') s->trailers.Add(CanonicalHeaderKey(n), std::move(v));
    } else if (n == ":status") {
      s->pendingStatus = std::atoi(v.c_str());
      s->pendingHeader = Header();
    } else if (!n.empty() && n[0] != ':' && (!c->opts_.keepHeader || c->opts_.keepHeader(n, v))) {
      s->pendingHeader.Add(CanonicalHeaderKey(n), std::move(v));
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<session*>(user);
    switch (frame->hd.type) {
      case NGHTTP2_GOAWAY:
        c->goaway_ = true;
        // Streams the server will not handle may be sent again.
        for (auto& [id, s] : c->streams_) {
          if (id <= frame->goaway.last_stream_id) continue;
          s->refused = true;
          if (!s->headersDone && !s->err) {
            s->err = Error::New("http2: server sent GOAWAY before the request was handled");
          }
        }
        ++c->freed_;
        break;
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) c->pingPending_ = false;
        break;
      case NGHTTP2_SETTINGS:
        ++c->freed_;  // the stream limit may have grown
        break;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA: {
        auto* s = find(c, frame->hd.stream_id);
        if (!s) break;
        // Informational answers (1xx) come before the final one.
        if (frame->hd.type == NGHTTP2_HEADERS && !s->headersDone && s->pendingStatus >= 200) {
          s->status = s->pendingStatus;
          s->header = std::move(s->pendingHeader);
          s->headersDone = true;
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->remoteEnded = true;
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* c = static_cast<session*>(user);
    auto* s = find(c, id);
    if (!s || s->released) {
      c->orphanData_ += len;
      return 0;
    }
    s->data.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* c = static_cast<session*>(user);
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

  // Runs under mu_ (inside mem_send).
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void* user) {
    auto* c = static_cast<session*>(user);
    auto* s = static_cast<streamState*>(src->ptr);
    size_t avail = s->send.size() - s->sendOff;
    if (avail == 0) {
      if (!s->writeClosed) return NGHTTP2_ERR_DEFERRED;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    size_t n = std::min(length, avail);
    std::memcpy(buf, s->send.data() + s->sendOff, n);
    s->sendOff += n;
    if (s->sendOff == s->send.size()) {
      s->send.clear();
      s->sendOff = 0;
    } else if (s->sendOff >= kFlushBatch && s->sendOff * 2 >= s->send.size()) {
      s->send.erase(0, s->sendOff);
      s->sendOff = 0;
    }
    if (s->writeClosed && s->sendOff == s->send.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (s->streaming) c->cv_.notify_all();  // room for a blocked writer
    return static_cast<ssize_t>(n);
  }
};

Error session::Init() {
  nghttp2_session_callbacks* cb;
  if (nghttp2_session_callbacks_new(&cb) != 0) return Error::New("http2: out of memory");
  nghttp2_session_callbacks_set_on_header_callback(cb, &callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &callbacks::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &callbacks::onStreamClose);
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
  std::vector<nghttp2_settings_entry> settings = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  if (opts_.maxConcurrentStreams > 0) {
    settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts_.maxConcurrentStreams});
  }
  settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(opts_.streamWindow)});
  if (opts_.maxFrameSize > 0) settings.push_back({NGHTTP2_SETTINGS_MAX_FRAME_SIZE, opts_.maxFrameSize});
  if (nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0 ||
      nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, opts_.connWindow) != 0) {
    return Error::New("http2: cannot send settings");
  }
  lastRecv_ = runtime::Now();
  return flush();
}

void session::Start() {
  auto self = shared_from_this();
  {
    std::lock_guard lk(mu_);
    started_ = true;
  }
  if (Error e = spawn(&session::readLoop)) {
    // Without a reader nothing on this connection can ever finish.
    fail(e, false);
    return;
  }
  if (opts_.readIdleTimeout.count() > 0) {
    std::weak_ptr<session> w = self;
    auto timer = runtime::AfterFunc(opts_.readIdleTimeout, [w] {
      auto c = w.lock();
      if (!c) return;
      // A connection whose health cannot be checked is not trusted further.
      if (Error e = c->spawn(&session::healthCheck)) c->fail(e, true);
    });
    std::lock_guard lk(mu_);
    healthTimer_ = std::move(timer);
  }
}

Error session::spawn(void (session::*fn)()) {
  auto tasks = tasks_;
  tasks->Add();
  Error e = runtime::Go([self = shared_from_this(), tasks, fn]() mutable {
    ownTask = self.get();
    auto done = runtime::Defer([&] {
      self.reset();
      ownTask = nullptr;
      tasks->Done();
    });
    ((*self).*fn)();
  });
  if (e) tasks->Done();
  return e;
}

Error session::flush() {
  Error err;
  {
    std::unique_lock lk(mu_);
    if (flushing_) return {};
    flushing_ = true;
    std::vector<uint8_t> out;
    while (!dead_) {
      out.clear();
      while (out.size() < kFlushBatch) {
        const uint8_t* data;
        ssize_t n = nghttp2_session_mem_send(s_, &data);
        if (n < 0) {
          err = ngError(n);
          break;
        }
        if (n == 0) break;
        out.insert(out.end(), data, data + n);
      }
      if (err || out.empty()) break;
      lk.unlock();
      auto r = conn_->Write(out);
      lk.lock();
      if (r.err) {
        err = r.err;
        break;
      }
    }
    flushing_ = false;
  }
  if (err) fail(err, true);
  return err;
}

Error session::flushFor(const std::shared_ptr<streamState>& s) {
  {
    std::lock_guard lk(mu_);
    // Its owner has let it go: it has nothing more to wait for here.
    if (s->released) return {};
    ++s->flushing;
  }
  Error e = flush();
  std::lock_guard lk(mu_);
  --s->flushing;
  return e;
}

void session::readLoop() {
  std::vector<uint8_t> buf(32 * 1024);
  Error err;
  bool retryable = true;
  for (;;) {
    auto r = conn_->Read(buf);
    if (r.err) {
      err = runtime::Is(r.err, runtime::ErrEOF)
                ? Error::WithCause("http2: server closed the connection", runtime::ErrUnexpectedEOF)
                : r.err;
      break;
    }
    bool goneAway = false;
    bool ended = false;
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
      goneAway = goaway_ && streams_.empty() && reserved_ == 0;
    }
    cv_.notify_all();
    if (err) break;
    if (flush()) return;  // flush has ended the session
    reportFreed();
    {
      // The library ended the connection itself (a protocol error of the
      // server's): its GOAWAY is out, and it reads nothing more.
      std::lock_guard lk(mu_);
      ended = !goaway_ && !nghttp2_session_want_read(s_);
    }
    if (ended) {
      err = Error::New("http2: connection ended on a protocol error");
      retryable = false;
      break;
    }
    if (goneAway) {
      err = Error::New("http2: server sent GOAWAY and closed the connection");
      break;
    }
  }
  fail(err, retryable);
}

void session::fail(const Error& why, bool retryable) {
  bool first = false;
  bool started = false;
  runtime::TimerPtr health;
  {
    std::lock_guard lk(mu_);
    // Only the failure that ends the session decides whether its requests
    // may go out again: the reader's own failure after a forced close must
    // not turn that close into a retry on a new connection.
    first = !dead_;
    if (first) dead_ = why;
    for (auto& [id, s] : streams_) {
      if (!s->err) s->err = dead_;
      if (first && retryable && !s->headersDone) s->refused = true;
    }
    health = std::move(healthTimer_);
    started = started_;
  }
  cv_.notify_all();
  conn_->Close();
  if (health) health->Stop();
  if (first && started && opts_.onClosed) opts_.onClosed(why);
}

void session::reportFreed() {
  size_t freed = 0;
  {
    std::lock_guard lk(mu_);
    freed = freed_;
    freed_ = 0;
  }
  if (freed && opts_.onStreamsFreed) opts_.onStreamsFreed();
}

void session::healthCheck() {
  runtime::TimePoint now = runtime::Now();
  bool send = false;
  {
    std::lock_guard lk(mu_);
    if (dead_ || !healthTimer_) return;
    if (pingPending_) {
      if (now - pingSent_ < opts_.pingTimeout) {
        healthTimer_->Reset(opts_.pingTimeout - (now - pingSent_));
        return;
      }
      // Unanswered: fails the session below, outside the lock.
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
    flush();
    return;
  }
  fail(Error::New("http2: health check ping timed out"), true);
}

bool session::TryReserve() {
  std::lock_guard lk(mu_);
  if (dead_ || goaway_) return false;
  uint32_t limit = nghttp2_session_get_remote_settings(s_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  if (opts_.maxConcurrentStreams > 0) limit = std::min(limit, opts_.maxConcurrentStreams);
  if (streams_.size() + reserved_ >= limit) return false;
  ++reserved_;
  return true;
}

Result<std::shared_ptr<H2Stream>> session::Open(const runtime::Context& ctx, H2Request req) {
  auto self = shared_from_this();
  auto st = std::make_shared<streamState>();
  st->streaming = req.streamBody;
  st->writeClosed = !req.streamBody;
  bool hasBody = req.streamBody || !req.body.empty();
  st->send = std::move(req.body);
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : req.fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  {
    std::lock_guard lk(mu_);
    if (reserved_ > 0) --reserved_;
    if (dead_) return dead_;
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = &callbacks::readBody;
    int32_t id =
        nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), hasBody ? &prd : nullptr, nullptr);
    if (id < 0) return ngError(id);
    st->id = id;
    streams_[id] = st;
  }
  // Ending ctx resets the stream, which wakes its waiters (and its writer:
  // see reset). It watches from before the first write.
  std::weak_ptr<session> w = self;
  std::weak_ptr<streamState> ws = st;
  auto stop = runtime::AfterFunc(ctx, [w, ws, ctx] {
    auto c = w.lock();
    auto s = ws.lock();
    if (c && s) c->reset(s, ctx.Err(), false);
  });
  {
    std::unique_lock lk(mu_);
    if (st->released) {
      lk.unlock();
      stop();
    } else {
      st->stopWatch = std::move(stop);
    }
  }
  flushFor(st);
  return std::shared_ptr<H2Stream>(std::make_shared<stream>(self, st));
}

bool session::waitUntil(std::unique_lock<std::mutex>& lk, runtime::TimePoint deadline) {
  if (deadline == runtime::kNoDeadline) {
    cv_.wait(lk);
    return true;
  }
  if (runtime::Now() >= deadline) return false;
  cv_.wait_until(lk, deadline);
  return true;
}

Result<H2ResponseHead> session::readResponse(streamState& s, std::optional<runtime::TimePoint> limit) {
  std::unique_lock lk(mu_);
  auto answered = [&] { return s.headersDone || s.closed || s.err || s.released; };
  if (!limit) cv_.wait(lk, answered);
  while (!answered()) {
    if (!waitUntil(lk, std::min(*limit, s.readDeadline))) return runtime::ErrDeadlineExceeded;
  }
  if (s.headersDone) return H2ResponseHead{s.status, s.header};
  if (s.err) return s.err;
  return closeError(s);
}

runtime::IoResult session::read(const std::shared_ptr<streamState>& s, std::span<uint8_t> p) {
  if (p.empty()) return {};
  std::unique_lock lk(mu_);
  for (;;) {
    if (s->localClosed) return {0, runtime::ErrClosed};
    if (s->dataOff < s->data.size()) {
      size_t n = std::min(p.size(), s->data.size() - s->dataOff);
      std::memcpy(p.data(), s->data.data() + s->dataOff, n);
      s->dataOff += n;
      if (s->dataOff == s->data.size()) {
        s->data.clear();
        s->dataOff = 0;
      }
      // Gives the window back (for the stream too while it is open).
      if (!dead_) nghttp2_session_consume(s_, s->id, n);
      lk.unlock();
      flushFor(s);
      return {n, {}};
    }
    // The answer's end stands even when the connection fails after it.
    if (s->remoteEnded && !s->released) return {0, runtime::ErrEOF};
    if (s->err) return {0, s->err};
    if (s->closed) {
      if (s->closeCode == NGHTTP2_NO_ERROR) return {0, runtime::ErrEOF};
      return {0, closeError(*s)};
    }
    if (dead_) return {0, dead_};
    if (!waitUntil(lk, s->readDeadline)) return {0, runtime::ErrDeadlineExceeded};
  }
}

runtime::IoResult session::write(const std::shared_ptr<streamState>& s, std::span<const uint8_t> p) {
  size_t done = 0;
  std::unique_lock lk(mu_);
  while (done < p.size()) {
    for (;;) {
      if (s->localClosed) return {done, runtime::ErrClosed};
      if (!s->streaming) return {done, errNoStreamedBody};
      if (s->writeClosed) return {done, runtime::ErrClosed};
      if (s->err) return {done, s->err};
      if (s->closed) return {done, closeError(*s)};
      if (dead_) return {done, dead_};
      if (s->send.size() - s->sendOff < opts_.maxSendBuffer) break;
      if (!waitUntil(lk, s->writeDeadline)) return {done, runtime::ErrDeadlineExceeded};
    }
    size_t take = std::min(p.size() - done, opts_.maxSendBuffer - (s->send.size() - s->sendOff));
    s->send.append(reinterpret_cast<const char*>(p.data() + done), take);
    done += take;
    nghttp2_session_resume_data(s_, s->id);
    lk.unlock();
    flushFor(s);
    lk.lock();
  }
  return {done, {}};
}

void session::closeWrite(const std::shared_ptr<streamState>& s) {
  {
    std::lock_guard lk(mu_);
    if (s->writeClosed || s->released) return;
    s->writeClosed = true;
    if (!s->closed && !dead_) nghttp2_session_resume_data(s_, s->id);
  }
  flushFor(s);
}

void session::reset(const std::shared_ptr<streamState>& s, const Error& why, bool local) {
  bool writing = false;
  bool last = false;
  std::function<bool()> stop;
  auto allReleased = [&] {
    return std::none_of(streams_.begin(), streams_.end(), [](const auto& e) { return !e.second->released; });
  };
  {
    std::unique_lock lk(mu_);
    if (local) s->localClosed = true;
    if (s->released) {
      if (!local) return;
      // Reset before (by its context, say): the owner's close still waits
      // for the session it ended.
      last = opts_.closeWhenIdle && allReleased();
      lk.unlock();
      cv_.notify_all();
      if (last) Wait();
      return;
    }
    s->released = true;
    stop = std::move(s->stopWatch);
    // Its owner still writes to the connection for it, or has body bytes
    // queued behind a write under way.
    writing = s->flushing > 0 || (flushing_ && s->sendOff < s->send.size());
    if (!s->err && !s->closed) s->err = why;
    if (!s->closed && !dead_) nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    size_t unread = s->data.size() - s->dataOff;
    if (unread && !dead_) nghttp2_session_consume(s_, s->id, unread);
    s->data.clear();
    s->dataOff = 0;
    if (opts_.closeWhenIdle) last = allReleased();
  }
  cv_.notify_all();
  if (stop) stop();
  if (writing) {
    // A server that stopped reading holds that write, and every other, for
    // as long as it likes, and only closing the connection sets them free.
    fail(Error::New("http2: connection closed while a write to it was blocked"), false);
  }
  if (last) {
    fail(runtime::ErrClosed, false);
    // The stream's owner owns the session too: once it has closed its
    // stream, no task of the session is left running (the connection is
    // closed, so this is at once).
    if (local) Wait();
    return;
  }
  if (!Err()) flush();
  // The reset closed the stream as it went out, and the server need send
  // nothing after it: the reader, asleep until the next frame, cannot be
  // the one to announce the free slot.
  reportFreed();
}

stream::~stream() {
  s_->reset(st_, runtime::ErrClosed, true);
}
Result<H2ResponseHead> stream::ReadResponse() {
  return s_->readResponse(*st_, std::nullopt);
}
Result<H2ResponseHead> stream::ReadResponseUntil(runtime::TimePoint limit) {
  return s_->readResponse(*st_, limit);
}
Header stream::Trailers() {
  return s_->locked([&] { return st_->trailers; });
}
bool stream::Refused() {
  return s_->locked([&] { return st_->refused; });
}
void stream::Reset(const Error& why) {
  s_->reset(st_, why, false);
}
runtime::IoResult stream::Read(std::span<uint8_t> p) {
  return s_->read(st_, p);
}
runtime::IoResult stream::Write(std::span<const uint8_t> p) {
  return s_->write(st_, p);
}
Error stream::Close() {
  s_->reset(st_, runtime::ErrClosed, true);
  return {};
}
Error stream::CloseWrite() {
  s_->closeWrite(st_);
  return {};
}
net::Addr stream::LocalAddr() const {
  return s_->conn_->LocalAddr();
}
net::Addr stream::RemoteAddr() const {
  return s_->conn_->RemoteAddr();
}
Error stream::SetReadDeadline(runtime::TimePoint t) {
  s_->setDeadline(*st_, t, true);
  return {};
}
Error stream::SetWriteDeadline(runtime::TimePoint t) {
  s_->setDeadline(*st_, t, false);
  return {};
}

}  // namespace

Result<std::shared_ptr<H2Session>> H2Session::New(net::ConnPtr conn, H2SessionOptions opts) {
  auto s = std::make_shared<session>(std::move(conn), std::move(opts));
  if (Error e = s->Init()) {
    s->Close(e, false);
    return e;
  }
  s->Start();
  return std::shared_ptr<H2Session>(s);
}

void H2SessionGroup::Add(const std::shared_ptr<H2Session>& s) {
  std::lock_guard lk(mu_);
  std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
  sessions_.push_back(s);
}

void H2SessionGroup::CloseAll(const Error& why) {
  std::vector<std::shared_ptr<H2Session>> live;
  {
    std::lock_guard lk(mu_);
    for (auto& w : sessions_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    sessions_.clear();
  }
  // Every connection closes first, so the waits add up to no more than the
  // slowest reader's way out.
  for (auto& s : live) s->Close(why);
  for (auto& s : live) s->Wait();
}

H2SessionOptions H2TunnelOptions() {
  H2SessionOptions so;
  so.streamWindow = 4 << 20;
  so.connWindow = 16 << 20;
  so.maxConcurrentStreams = 0;
  so.closeWhenIdle = true;
  return so;
}

Result<H2ConnectResult> H2Connect(const std::shared_ptr<H2Session>& s, const std::string& authority,
                                  const std::vector<std::pair<std::string, std::string>>& fields) {
  H2Request req;
  req.fields = {{":method", "CONNECT"}, {":authority", authority}};
  req.fields.insert(req.fields.end(), fields.begin(), fields.end());
  req.streamBody = true;
  auto st = s->Open(runtime::Background(), std::move(req));
  if (!st) {
    s->Close(st.error());
    s->Wait();
    return st.error();
  }
  auto head = (*st)->ReadResponse();
  if (!head) {
    (*st)->Close();
    return head.error();
  }
  if (head->status < 200 || head->status > 299) {
    (*st)->Close();
    return H2ConnectResult{nullptr, head->status};
  }
  return H2ConnectResult{std::move(*st), 0};
}

}  // namespace zantor::platform::http
