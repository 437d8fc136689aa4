// The HTTP/2 CONNECT tunnel: one nghttp2 client session over the proxy's TLS
// connection, carrying one CONNECT stream whose request body is what the
// caller writes and whose response body is what it reads.
//
// The session is guarded by one mutex and never used across a blocking
// call. A reader task feeds the wire's bytes into the session; whoever has
// queued frames flushes them, one flusher at a time so frames stay in order
// (a thread that finds a flush under way leaves its frames to that flusher).
// Received data waits in a buffer until the caller reads it, and the stream
// window is only given back as the caller reads, so memory stays bounded by
// the window and a slow reader slows the proxy rather than growing a buffer.
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "adapter/outbound/http.h"
#include "runtime/task.h"

namespace zantor::adapter::outbound::internal {

namespace net = platform::net;

namespace {

// 4 MiB (4,194,304 bytes), announced in SETTINGS as the initial stream window. Since credit goes
// back as Read copies bytes out, this is also the most unread data recv_ can hold.
constexpr int32_t kStreamWindow = 4 << 20;
// 16 MiB, four times the stream window, so the one stream's own limit is reached before the
// connection's.
constexpr int32_t kConnWindow = 16 << 20;
// How much the caller may have written ahead of the stream's flow control.
constexpr size_t kSendLimit = 256 << 10;
// Tested before each piece is taken from the session, so a batch can exceed 64 KiB by part of its
// last piece.
constexpr size_t kFlushBatch = 64 << 10;

const Error errStreamClosed = Error::New("http2: CONNECT stream closed");

// Call order is Init, Start, WaitResponse, then Read and Write. The nghttp2 callbacks run inside
// mem_recv and mem_send, both called with mu_ held, so they touch the fields directly and must not
// lock mu_ or call flush.
class h2Tunnel final : public net::Conn,
                       public net::HalfCloser,
                       public std::enable_shared_from_this<h2Tunnel> {
 public:
  explicit h2Tunnel(net::ConnPtr wire) : wire_(std::move(wire)) {}
  ~h2Tunnel() override {
    // s_ is still null when Init failed before creating the session. Once Start has run, readLoop
    // holds a reference, so this runs after the loop has ended.
    if (s_) nghttp2_session_del(s_);
  }

  // Must finish before Start, because readLoop uses s_. The submit calls merely queue frames; the
  // flush at the end writes them, and a write failure comes back through err_.
  Error Init(const std::string& authority, const std::vector<std::pair<std::string, std::string>>& fields) {
    nghttp2_session_callbacks* cb;
    if (nghttp2_session_callbacks_new(&cb) != 0) return Error::New("http2: out of memory");
    nghttp2_session_callbacks_set_on_header_callback(cb, &h2Tunnel::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &h2Tunnel::onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &h2Tunnel::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &h2Tunnel::onStreamClose);
    nghttp2_option* opt;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cb);
      return Error::New("http2: out of memory");
    }
    // Without this option nghttp2 would return window credit as soon as data arrives, and a slow
    // reader would no longer hold the proxy back. Read and onData return it by hand.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_client_new2(&s_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return Error::New("http2: out of memory");
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    // SETTINGS sets the window of streams; the connection's window, addressed as stream 0, has to
    // be enlarged by a separate call.
    if (nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
        nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kConnWindow) != 0) {
      return Error::New("http2: cannot send settings");
    }
    std::vector<std::pair<std::string, std::string>> all;
    // A plain CONNECT carries no :scheme or :path, and pseudo-headers must come before ordinary
    // fields, so the caller's fields are appended last.
    all.emplace_back(":method", "CONNECT");
    all.emplace_back(":authority", authority);
    all.insert(all.end(), fields.begin(), fields.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : all) {
      // The entries point into the strings of all. With NV_FLAG_NONE nghttp2 copies them, so all
      // has to live just until the request is submitted.
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // Without a data provider the HEADERS frame would carry END_STREAM and the tunnel could send
    // nothing.
    nghttp2_data_provider prd{};
    prd.read_callback = &h2Tunnel::readBody;
    stream_ = nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), &prd, this);
    if (stream_ < 0) return Error::New("http2: cannot submit CONNECT request");
    flush();
    std::lock_guard lk(mu_);
    return err_;
  }

  void Start() {
    // The task's own reference keeps the tunnel alive until readLoop returns, so dropping the last
    // outside pointer does not stop it; Close does.
    auto self = shared_from_this();
    runtime::Go([self] { self->readLoop(); });
  }

  // Waits for the final response head; its status, or the session's error.
  Result<int> WaitResponse() {
    std::unique_lock lk(mu_);
    // A finished head is tested first: a 403 that also ends the stream still yields 403 rather
    // than a stream error.
    cv_.wait(lk, [&] { return headersDone_ || err_ || streamClosed_ || closed_; });
    if (headersDone_) return status_;
    if (err_) return err_;
    return errStreamClosed;
  }

  // Buffered bytes go out before any end state or deadline is looked at. END_STREAM then ranks
  // above err_, so a proxy that ends the stream and drops the connection reads as EOF.
  IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    std::unique_lock lk(mu_);
    for (;;) {
      if (recvOff_ < recv_.size()) {
        size_t n = std::min(p.size(), recv_.size() - recvOff_);
        std::memcpy(p.data(), recv_.data() + recvOff_, n);
        recvOff_ += n;
        if (recvOff_ == recv_.size()) {
          recv_.clear();
          recvOff_ = 0;
        } else if (recvOff_ >= (1u << 20) && recvOff_ * 2 >= recv_.size()) {
          // Drops the consumed front once it is at least 1 MiB and half the buffer. With 3 MiB
          // held this happens from 1.5 MiB on, so no more bytes are moved than have been read
          // since.
          recv_.erase(recv_.begin(), recv_.begin() + static_cast<std::ptrdiff_t>(recvOff_));
          recvOff_ = 0;
        }
        // Returns n bytes of credit, from which nghttp2 queues WINDOW_UPDATE frames; the flush
        // below sends them. flush locks mu_ itself, so the lock is released first.
        if (!streamClosed_) nghttp2_session_consume(s_, stream_, n);
        lk.unlock();
        flush();
        return {n, {}};
      }
      if (closed_) return {0, runtime::ErrClosed};
      if (remoteEnded_) return {0, runtime::ErrEOF};
      if (err_) return {0, err_};
      if (streamClosed_) return {0, errStreamClosed};
      if (!waitUntil(lk, readDeadline_)) return {0, runtime::ErrDeadlineExceeded};
    }
  }

  // Returns when the bytes are queued, not when they are sent. If each flush drains the buffer,
  // 600 KiB goes in as 256, 256 and 88 KiB. On failure, done tells how much was queued.
  IoResult Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    std::unique_lock lk(mu_);
    while (done < p.size()) {
      for (;;) {
        if (closed_ || writeClosed_) return {done, runtime::ErrClosed};
        if (err_) return {done, err_};
        if (streamClosed_) return {done, errStreamClosed};
        if (send_.size() - sendOff_ < kSendLimit) break;
        if (!waitUntil(lk, writeDeadline_)) return {done, runtime::ErrDeadlineExceeded};
      }
      // The inner loop ends with room left, so take is at least 1 and the outer loop advances.
      size_t take = std::min(p.size() - done, kSendLimit - (send_.size() - sendOff_));
      send_.insert(send_.end(), p.begin() + done, p.begin() + done + take);
      done += take;
      // After readBody has answered DEFERRED, nghttp2 does not ask for body data again until the
      // stream is resumed.
      nghttp2_session_resume_data(s_, stream_);
      lk.unlock();
      flush();
      lk.lock();
    }
    return {done, {}};
  }

  // Resuming makes readBody run once more: it hands out what is still queued, then ends the
  // stream. Reading goes on, and a second call succeeds without effect.
  Error CloseWrite() override {
    {
      std::lock_guard lk(mu_);
      if (writeClosed_ || closed_) return {};
      writeClosed_ = true;
      if (!streamClosed_) nghttp2_session_resume_data(s_, stream_);
    }
    flush();
    return {};
  }
  Error CloseRead() override { return ErrNoSupport; }

  Error Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    // Waiters wake and find closed_; readLoop stops at the wire's error or, if bytes still arrive,
    // at its own closed_ test.
    cv_.notify_all();
    wire_->Close();
    return {};
  }

  net::Addr LocalAddr() const override { return wire_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return wire_->RemoteAddr(); }
  Error SetReadDeadline(runtime::TimePoint t) override {
    {
      std::lock_guard lk(mu_);
      readDeadline_ = t;
    }
    // A waiting Read wakes, loops and waits again with the new deadline.
    cv_.notify_all();
    return {};
  }
  Error SetWriteDeadline(runtime::TimePoint t) override {
    {
      std::lock_guard lk(mu_);
      writeDeadline_ = t;
    }
    cv_.notify_all();
    return {};
  }

 private:
  // False once the deadline has passed.
  bool waitUntil(std::unique_lock<std::mutex>& lk, runtime::TimePoint deadline) {
    if (deadline == runtime::kNoDeadline) {
      cv_.wait(lk);
      return true;
    }
    if (runtime::TimePoint::clock::now() >= deadline) return false;
    // True even after a timeout: the caller checks its state once more, and its next call reports
    // the deadline. Early wake-ups are handled by the same loop.
    cv_.wait_until(lk, deadline);
    return true;
  }

  // Needs mu_ held. The first error stays, so the read failure that follows from closing the wire
  // does not hide the cause.
  void failLocked(Error e) {
    if (!err_) err_ = std::move(e);
    cv_.notify_all();
    wire_->Close();
  }

  void readLoop() {
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      // Read without mu_, so callers can queue and flush while the wire is silent.
      auto r = wire_->Read(buf);
      if (r.err) {
        std::lock_guard lk(mu_);
        failLocked(r.err);
        return;
      }
      {
        std::lock_guard lk(mu_);
        if (closed_) return;
        ssize_t rv = nghttp2_session_mem_recv(s_, buf.data(), r.n);
        if (rv < 0) {
          failLocked(Error::New(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(rv)))));
          return;
        }
      }
      cv_.notify_all();
      // Sends what the input gave rise to, such as SETTINGS and PING acknowledgements, or body
      // data released by a WINDOW_UPDATE.
      flush();
    }
  }

  void flush() {
    std::unique_lock lk(mu_);
    // Leaving here loses no frames: the active flusher finds the session empty and clears
    // flushing_ under one hold of mu_, so anything queued during its write is taken in its next
    // round.
    if (flushing_) return;
    flushing_ = true;
    std::vector<uint8_t> batch;
    while (!err_ && !closed_) {
      batch.clear();
      while (batch.size() < kFlushBatch) {
        const uint8_t* d;
        // The bytes at d belong to the session and last until the next mem_send call, hence the
        // copy into batch.
        ssize_t n = nghttp2_session_mem_send(s_, &d);
        if (n < 0) {
          failLocked(Error::New(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(n)))));
          break;
        }
        if (n == 0) break;
        batch.insert(batch.end(), d, d + n);
      }
      if (batch.empty()) break;
      lk.unlock();
      auto w = wire_->Write(batch);
      lk.lock();
      if (w.err) failLocked(w.err);
    }
    flushing_ = false;
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* t = static_cast<h2Tunnel*>(user);
    size_t avail = t->send_.size() - t->sendOff_;
    if (avail == 0) {
      // END_STREAM is signalled only when send_ is empty, so bytes queued before CloseWrite still
      // go first.
      if (t->writeClosed_) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(avail, length);
    std::memcpy(buf, t->send_.data() + t->sendOff_, n);
    t->sendOff_ += n;
    if (t->sendOff_ == t->send_.size()) {
      t->send_.clear();
      t->sendOff_ = 0;
    }
    // Room was made in send_, so a Write waiting at kSendLimit can go on.
    t->cv_.notify_all();
    return static_cast<ssize_t>(n);
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* t = static_cast<h2Tunnel*>(user);
    if (frame->hd.stream_id != t->stream_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    if (n == ":status") {
      std::string_view v(reinterpret_cast<const char*>(value), valuelen);
      int status = 0;
      // "200" builds up as 2, 20, 200. A character that is no digit gives 1000, and that value
      // sticks: "2x0" ends as 1000, which counts as refused.
      for (char c : v) status = (c >= '0' && c <= '9' && status < 1000) ? status * 10 + (c - '0') : 1000;
      t->status_ = status;
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* t = static_cast<h2Tunnel*>(user);
    // The last stream id in GOAWAY is the highest the proxy may have acted on. Below ours, the
    // CONNECT was not processed; otherwise the tunnel may carry on.
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.last_stream_id < t->stream_) {
      t->err_ = t->err_ ? t->err_ : Error::New("http2: proxy sent GOAWAY");
      return 0;
    }
    if (frame->hd.stream_id != t->stream_) return 0;
    // An interim 1xx head leaves headersDone_ false, and the status of the next HEADERS replaces
    // it.
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) &&
        t->status_ >= 200) {
      t->headersDone_ = true;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      // The frame's data went through onData before this, so Read drains it before reporting EOF.
      t->remoteEnded_ = true;
    }
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t stream, const uint8_t* data, size_t len,
                    void* user) {
    auto* t = static_cast<h2Tunnel*>(user);
    if (stream != t->stream_) {
      // These bytes are not kept, but they used up connection window, which would shrink for good
      // without this credit.
      nghttp2_session_consume_connection(s, len);
      return 0;
    }
    t->recv_.insert(t->recv_.end(), data, data + len);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t stream, uint32_t, void* user) {
    auto* t = static_cast<h2Tunnel*>(user);
    // Set for a reset as well as a normal end; Read tells them apart by remoteEnded_.
    if (stream == t->stream_) t->streamClosed_ = true;
    return 0;
  }

  net::ConnPtr wire_;
  nghttp2_session* s_ = nullptr;
  int32_t stream_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 0;
  bool headersDone_ = false;
  // Unread bytes start at recvOff_, so a small Read need not shift the buffer; send_ and sendOff_
  // work alike.
  std::vector<uint8_t> recv_;
  size_t recvOff_ = 0;
  bool remoteEnded_ = false;
  bool streamClosed_ = false;
  std::vector<uint8_t> send_;
  size_t sendOff_ = 0;
  bool writeClosed_ = false;
  bool closed_ = false;
  bool flushing_ = false;
  Error err_;
  runtime::TimePoint readDeadline_ = runtime::kNoDeadline;
  runtime::TimePoint writeDeadline_ = runtime::kNoDeadline;
};

}  // namespace

// Gives an error, a null connection with the refusing status (such as 407), or the tunnel with
// status 0. Each failure path calls Close, which shuts the wire and ends the reader task.
Result<H2ConnectResult> ConnectHTTP2(const Context&, const net::ConnPtr& wire, const std::string& authority,
                                     const std::vector<std::pair<std::string, std::string>>& fields) {
  auto t = std::make_shared<h2Tunnel>(wire);
  if (Error e = t->Init(authority, fields)) {
    t->Close();
    return httpConnectFailure("CONNECT-H2-SESSION", e);
  }
  t->Start();
  auto status = t->WaitResponse();
  if (!status) {
    t->Close();
    return status.error();
  }
  if (*status < 200 || *status > 299) {
    t->Close();
    return H2ConnectResult{nullptr, *status};
  }
  return H2ConnectResult{t, 0};
}

}  // namespace zantor::adapter::outbound::internal
