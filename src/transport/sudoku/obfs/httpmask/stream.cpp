// The tunnel session (authorize request) and the stream-split and poll
// connections:
// one pull request at a time for the download, numbered upload batches for
// the upload, both moved by background loops through bounded queues.
#include <condition_variable>
#include <deque>

#include "common/net/deadline/pipe.h"
#include "platform/encoding/base64.h"
#include "runtime/clock.h"
#include "runtime/errorf.h"
#include "runtime/task.h"
#include "transport/sudoku/connutil/connutil.h"
#include "transport/sudoku/obfs/httpmask/httpmask.h"
#include "transport/sudoku/obfs/httpmask/tunnel_internal.h"

namespace zantor::transport::sudoku::obfs::httpmask {

namespace http = platform::http;
namespace net = platform::net;
using runtime::TimePoint;

namespace {

const Error& errClosedPipe() { return common::net::deadline::ErrClosedPipe; }

constexpr size_t kQueueChunks = 64;
constexpr size_t kPullRead = 32768;
constexpr size_t kStreamBatch = 262144;
// Both limits are needed. Four full pieces reach 65536 raw bytes with just 87396 characters of
// text, but one-byte writes take five characters each with the line break, so 26214 of them fill
// the text limit at 131070.
constexpr size_t kPollBatchRaw = 65536;
constexpr size_t kPollBatchText = 131072;
constexpr size_t kPollPiece = 16384;
constexpr size_t kDrainLimit = 4096;
constexpr int kPrepared = 3;
constexpr auto kFlushEvery = std::chrono::milliseconds(5);
constexpr auto kFirstDelay = std::chrono::milliseconds(10);
// Waits between retries double from the first delay up to this cap: 10, 20, 40, 80, 160, then 250
// ms.
constexpr auto kLongestDelay = std::chrono::milliseconds(250);

struct sessionDialInfo {
  std::shared_ptr<tunnelTransport> client;
  std::string pushURL, pullURL, finURL, closeURL, headerHost;
};

// The first n bytes of a body (fewer when it ends sooner); the rest is
// left unread, however long it is.
Result<std::string> readAtMost(http::Response& r, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto rr = r.body->Read({reinterpret_cast<uint8_t*>(out.data()) + got, n - got});
    // The count is added before the error is looked at, since a read may deliver its last bytes
    // together with the end of the body.
    got += rr.n;
    if (rr.err == runtime::ErrEOF) break;
    if (rr.err) return rr.err;
  }
  out.resize(got);
  return out;
}

// HTTP/1.1 can carry the next request on a connection only once the previous body has been read
// out. The limit keeps a long body from holding up the caller, and a read failure is ignored
// because the status is already known.
void drainAndClose(http::Response& r) {
  (void)http::ReadBody(r, kDrainLimit);
  r.body->Close();
}

// Opens a session: sends the authorize request, reads the token from the answer and builds the
// URLs that the two loops use. On success the prepared dials are left running, since the first
// pull and upload are to use them.
Result<sessionDialInfo> dialSession(const runtime::Context& ctx, const std::string& serverAddress,
                                    std::string_view mode, const TunnelDialOptions& o) {
  auto t = normalizeHTTPDialTarget(serverAddress, o.TLSEnabled, o.HostOverride);
  if (!t) return t.error();
  std::string headerHost = canonicalHeaderHost(t->urlHost, t->scheme);
  auto client = newHTTPClient(*t, o);
  std::string origin = t->scheme + "://" + t->urlHost;
  std::string open = origin + joinPathRoot(o.PathRoot, "/session");
  if (o.EarlyHandshake && !o.EarlyHandshake->RequestPayload.empty()) {
    // The first handshake message travels in the query of the opening request, and the answer to
    // it comes back with the token below.
    auto u = setEarlyDataQuery(open, o.EarlyHandshake->RequestPayload);
    if (!u) return u.error();
    open = *u;
  }
  auto u = platform::url::Parse(open);
  if (!u) return u.error();
  http::Request req;
  req.url = *u;
  applyTunnelHeaders(req.header, headerHost, mode);
  // The opening request and the first pull and upload take connections
  // made meanwhile; a failed opening stops the preparation (what is ready
  // already expires on its own).
  auto cancelPrep = client->preconnect(ctx, t->scheme == "https", kPrepared);
  auto failed = [&](Error e) -> Result<sessionDialInfo> {
    cancelPrep();
    return e;
  };
  auto resp = client->transport->RoundTrip(ctx, req);
  if (!resp) return failed(resp.error());
  // Read before the status is checked, so that the error for a refused request can quote the
  // server's text.
  auto body = readAtMost(*resp, kDrainLimit);
  resp->body->Close();
  if (!body) return failed(body.error());
  if (resp->statusCode != 200) {
    return failed(runtime::Errorf("{} authorize bad status: {} ({})", mode, statusLine(*resp),
                                  connutil::TrimSpace(*body)));
  }
  auto ar = parseAuthorizeResponse(*body);
  if (!ar) return failed(runtime::Wrapf(ar.error(), "{} authorize failed", mode));
  // An answer without a payload is accepted: the handler is then not called and the session goes
  // on.
  if (o.EarlyHandshake && !ar->earlyPayload.empty() && o.EarlyHandshake->HandleResponse) {
    if (Error e = o.EarlyHandshake->HandleResponse(ar->earlyPayload)) return failed(e);
  }
  sessionDialInfo s;
  s.client = client;
  std::string upload = origin + joinPathRoot(o.PathRoot, "/api/v1/upload") + "?token=" + ar->token;
  s.pushURL = upload;
  s.pullURL = origin + joinPathRoot(o.PathRoot, "/stream") + "?token=" + ar->token;
  // The upload URL already has its query with the token, so the control flags are appended with
  // "&".
  s.finURL = upload + "&fin=1";
  s.closeURL = upload + "&close=1";
  s.headerHost = headerHost;
  return s;
}

// The stream-split ("stream": raw bytes) and poll ("poll": lines of
// base64) connections. Reads and writes pass through two queues
// of at most 64 chunks; the pull loop fills one, the push loop drains the
// other. Read and write deadlines are real: a wait past one ends with
// ErrDeadlineExceeded, so a caller's timeout ends a read against a server
// that went silent while the loops retry.
class tunnelConn final : public net::Conn,
                              public net::HalfCloser,
                              public std::enable_shared_from_this<tunnelConn> {
 public:
  tunnelConn(sessionDialInfo s, bool poll) : s_(std::move(s)), poll_(poll) {
    // Built on the background context, so the connection outlives the context it was dialed with
    // and ends through Close.
    auto [c, cancel] = runtime::WithCancel(runtime::Background());
    ctx_ = c;
    cancel_ = cancel;
  }
  ~tunnelConn() override { cancel_(); }

  Error start() {
    // Each loop holds a reference to the connection, so dropping the last outside pointer does not
    // end them; the owner has to call Close. This is also why the loops start here and not in the
    // constructor, where shared_from_this cannot be used yet.
    auto self = shared_from_this();
    if (Error e = runtime::Go([self] { self->pullLoop(); })) return e;
    if (Error e = runtime::Go([self] { self->pushLoop(); })) {
      // The pull loop is already running at this point, and closing is what ends it.
      closeWithError(e);
      return e;
    }
    return {};
  }

  runtime::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    std::unique_lock lk(mu_);
    for (;;) {
      // The order of these checks sets what a caller sees: a close wins even over data still
      // queued, queued data comes before the end of the stream, and both come before an expired
      // deadline.
      if (closed_) return {0, closedErrLocked()};
      if (readOff_ < readBuf_.size() || !rx_.empty()) break;
      if (readEOF_) return {0, runtime::ErrEOF};
      if (runtime::Now() >= readDeadline_) return {0, runtime::ErrDeadlineExceeded};
      TimePoint d = readDeadline_;
      runtime::detail::WaitUntil(cv_, lk, d, [&] {
        // A changed deadline also ends the wait, so a new limit takes effect on a read that is
        // already blocked.
        return closed_ || readEOF_ || !rx_.empty() || readDeadline_ != d;
      });
    }
    if (readOff_ >= readBuf_.size()) {
      readBuf_ = std::move(rx_.front());
      rx_.pop_front();
      readOff_ = 0;
      cv_.notify_all();  // room for the pull loop
    }
    // Hands out data from one chunk per call and keeps the rest: a 32768-byte chunk read with a
    // 4096-byte buffer lasts eight calls.
    size_t n = std::min(p.size(), readBuf_.size() - readOff_);
    std::memcpy(p.data(), readBuf_.data() + readOff_, n);
    readOff_ += n;
    return {n, {}};
  }

  // Success means queued, not sent. An upload that fails later closes the connection, and the
  // following calls return that error. The limit counts chunks, and one call makes one chunk
  // whatever its size.
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    if (p.empty()) return {};
    std::vector<uint8_t> copy(p.begin(), p.end());
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return {0, closedErrLocked()};
      if (writeClosed_) return {0, errClosedPipe()};
      if (wq_.size() < kQueueChunks) break;
      if (runtime::Now() >= writeDeadline_) return {0, runtime::ErrDeadlineExceeded};
      TimePoint d = writeDeadline_;
      runtime::detail::WaitUntil(cv_, lk, d, [&] {
        return closed_ || writeClosed_ || wq_.size() < kQueueChunks || writeDeadline_ != d;
      });
    }
    wq_.push_back(std::move(copy));
    cv_.notify_all();
    return {p.size(), {}};
  }

  // Returns once the queued data and the FIN request have gone out.
  Error CloseWrite() override {
    std::unique_lock lk(mu_);
    // Set before the wait, so blocked writers wake up and fail while the push loop still sends
    // what was queued before.
    writeClosed_ = true;
    cv_.notify_all();
    // The write deadline plays no part here; the wait ends when the push loop is done or the
    // connection closes.
    cv_.wait(lk, [&] { return writeDone_ || closed_; });
    if (closed_) return closedErrLocked();
    return writeErr_;
  }
  Error CloseRead() override { return {}; }

  Error Close() override {
    closeWithError(errClosedPipe());
    return {};
  }

  net::Addr LocalAddr() const override { return net::Addr::Tcp({}); }
  net::Addr RemoteAddr() const override { return net::Addr::Tcp({}); }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(mu_);
    readDeadline_ = t;
    cv_.notify_all();
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    std::lock_guard lk(mu_);
    writeDeadline_ = t;
    cv_.notify_all();
    return {};
  }

 private:
  Error closedErrLocked() const { return closeErr_ ? closeErr_ : errClosedPipe(); }
  Error closedErr() const {
    std::lock_guard lk(mu_);
    return closedErrLocked();
  }

  // Records the first error, aborts the pending requests and tells the
  // server (every call, as a repeated close is harmless to it).
  void closeWithError(Error err) {
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        // A later call keeps the first cause, which is what reads and writes go on reporting.
        closeErr_ = err ? err : errClosedPipe();
        closed_ = true;
      }
      cv_.notify_all();
    }
    // Must come after closed_ is set: the loops then see their aborted request as the result of a
    // close and do not report it as a failure of their own. The lock is released by now, because
    // they need it to check.
    cancel_();
    (void)sendSessionControl(s_.client, s_.closeURL, s_.headerHost, mode());
  }

  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // A loop's own failure; one that follows a close (the aborted request
  // of a closed connection) changes nothing.
  void fatal(const Error& e) {
    if (!closed()) closeWithError(e);
  }

  // Waits d or until the connection closes; false when it closed.
  bool sleep(runtime::Duration d) {
    std::unique_lock lk(mu_);
    runtime::detail::WaitUntil(cv_, lk, runtime::DeadlineAfter(d), [&] { return closed_; });
    return !closed_;
  }

  // After a retryable failure: idle connections go (they may be the dead
  // ones), then the capped, doubling wait.
  bool retryWait(runtime::Duration& delay) {
    s_.client->transport->CloseIdleConnections();
    bool open = sleep(delay);
    // The delay belongs to the caller and grows from one failure to the next; the pull loop sets
    // it back after a response that ended properly.
    delay = std::min<runtime::Duration>(delay * 2, kLongestDelay);
    return open;
  }

  // A fatal pull failure: the stream mode records the closed-pipe error,
  // the poll mode says what went wrong.
  void pullFailed(std::string_view what, const Error& cause) {
    if (!poll_) return fatal(errClosedPipe());
    fatal(cause ? runtime::Wrapf(cause, "poll pull {}", what) : runtime::Errorf("poll pull {}", what));
  }

  // Fetches the download one request after another. A response that ends normally just leads to
  // the next pull, unless its trailer marks the end of the stream. Temporary failures are retried
  // with growing waits, and other failures close the connection.
  void pullLoop() {
    runtime::Duration delay = kFirstDelay;
    auto pullURL = platform::url::Parse(s_.pullURL);
    if (!pullURL) {
      fatal(poll_ ? pullURL.error() : errClosedPipe());
      return;
    }
    std::vector<uint8_t> buf(kPullRead);
    pollLineReader line;
    while (!closed()) {
      // A stream pull runs under a context of its own, ended after each
      // response; a poll pull under the connection's.
      auto [rctx, rcancel] = runtime::WithCancel(ctx_);
      auto cancelReq = runtime::Defer([c = rcancel] { c(); });
      http::Request req;
      req.url = *pullURL;
      applyTunnelHeaders(req.header, s_.headerHost, mode());
      auto resp = s_.client->transport->RoundTrip(rctx, req);
      if (!resp) {
        if (isDialError(resp.error()) || isRetryableHTTPTransportError(resp.error())) {
          if (!retryWait(delay)) return;
          continue;
        }
        pullFailed("request failed", resp.error());
        return;
      }
      int code = resp->statusCode;
      if (retryableStatus(code)) {
        drainAndClose(*resp);
        if (!retryWait(delay)) return;
        continue;
      }
      if (code != 200) {
        resp->body->Close();
        pullFailed("bad status: " + statusLine(*resp), {});
        return;
      }
      bool gotData = false;
      Error readErr;
      // Drops a line left unfinished by the previous response, so that its text is not joined to
      // the start of this one.
      line = {};
      for (;;) {
        auto r = resp->body->Read(buf);
        // Bytes are handled before the error, since one read may return both.
        if (r.n > 0) {
          gotData = true;
          if (!poll_) {
            // Blocks while the queue is full, which stops reading from the server until the caller
            // catches up. False means the connection was closed meanwhile.
            if (!queueChunk(std::vector<uint8_t>(buf.begin(), buf.begin() + r.n))) return resp->body->Close(), void();
          } else if (Error e = takePollText({reinterpret_cast<const char*>(buf.data()), r.n}, line, false)) {
            resp->body->Close();
            return pollTextFailed(e);
          }
        }
        if (r.err) {
          readErr = r.err;
          break;
        }
      }
      // At a proper end the last line counts even without a line break. After a broken read it may
      // be cut short, so it is not decoded.
      if (poll_ && runtime::Is(readErr, runtime::ErrEOF)) {
        if (Error e = takePollText({}, line, true)) {
          resp->body->Close();
          return pollTextFailed(e);
        }
      }
      // Trailers follow the body in HTTP, so they are looked up after it has been read and before
      // it is closed.
      http::Header trailers = resp->body->Trailers();
      resp->body->Close();
      if (!poll_) rcancel();
      if (closed()) return;
      if (runtime::Is(readErr, runtime::ErrEOF)) {
        if (trailers.Get("X-Sudoku-Stream-EOF") == "1") {
          markReadEOF();
          return;
        }
        delay = kFirstDelay;
        // A stream response without data is followed by a short pause, which keeps a server that
        // answers at once with nothing from causing a tight loop of requests. Poll mode asks again
        // immediately.
        if (!poll_ && !gotData && !sleep(std::chrono::milliseconds(25))) return;
        continue;
      }
      if (isRetryableHTTPTransportError(readErr)) {
        if (!retryWait(delay)) return;
        continue;
      }
      pullFailed("scan failed", readErr);
      return;
    }
  }

  Error takePollText(std::string_view text, pollLineReader& lines, bool atEnd) {
    return lines.take(text, atEnd, [this](std::vector<uint8_t> chunk) { return queueChunk(std::move(chunk)); });
  }

  void pollTextFailed(const Error& e) {
    // Means that the queue refused the chunk because the connection closed, so there is nothing to
    // report.
    if (e == runtime::ErrClosed) return;
    if (e == pollLineReader::ErrLineTooLong()) return pullFailed("scan failed", e);
    // The cause is taken out of its "decode" wrapper, since the message built here already says
    // so.
    pullFailed("decode failed", e.Cause());
  }

  bool queueChunk(std::vector<uint8_t> chunk) {
    std::unique_lock lk(mu_);
    // Waits without a deadline; a read that makes room or a close ends it.
    cv_.wait(lk, [&] { return closed_ || rx_.size() < kQueueChunks; });
    if (closed_) return false;
    rx_.push_back(std::move(chunk));
    cv_.notify_all();
    return true;
  }

  void markReadEOF() {
    std::lock_guard lk(mu_);
    readEOF_ = true;
    cv_.notify_all();
  }
  void markPullReady() {}

  void completeWrite(Error e) {
    std::lock_guard lk(mu_);
    // The first error stays. writeDone_ is set in either case, as CloseWrite would otherwise wait
    // on.
    if (!writeErr_) writeErr_ = e;
    writeDone_ = true;
    cv_.notify_all();
  }

  // Gathers queued chunks into batches and uploads them, one at a time and in order. A batch goes
  // out when it reaches its size limit or when the flush time passes with the queue empty, and the
  // closing of the write side sends the remainder followed by FIN.
  void pushLoop() {
    std::string batch;
    size_t raw = 0;  // poll: raw bytes behind the batch's text
    TimePoint nextFlush = runtime::DeadlineAfter(kFlushEvery);
    auto fail = [&](const Error& e) {
      // Closing comes first, so that closedErr returns the recorded cause for completeWrite to
      // keep.
      fatal(runtime::Wrapf(e, "{} push flush failed", mode()));
      completeWrite(closedErr());
    };
    auto flushNow = [&]() {
      Error e = flush(batch);
      if (!e) raw = 0;
      // Counted from the end of the upload, so a slow one is not followed at once by another timed
      // flush.
      nextFlush = runtime::DeadlineAfter(kFlushEvery);
      return e;
    };
    for (;;) {
      std::unique_lock lk(mu_);
      runtime::detail::WaitUntil(cv_, lk, nextFlush, [&] { return closed_ || !wq_.empty() || writeClosed_; });
      if (closed_) {
        Error e = closedErrLocked();
        lk.unlock();
        completeWrite(e);
        return;
      }
      // Checked before writeClosed_, so the queue is emptied before FIN is sent.
      if (!wq_.empty()) {
        std::vector<uint8_t> chunk = std::move(wq_.front());
        wq_.pop_front();
        cv_.notify_all();  // room for writers
        lk.unlock();
        if (!poll_) {
          // Sends the batch first if the chunk would push it past the limit: with 200000 bytes
          // waiting and 100000 arriving, the 200000 go out and the rest starts a new batch. A
          // chunk is not split, so one larger than the limit makes an oversized batch by itself.
          if (!batch.empty() && batch.size() + chunk.size() > kStreamBatch) {
            if (Error e = flushNow()) return fail(e);
          }
          batch.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
          if (batch.size() >= kStreamBatch) {
            if (Error e = flushNow()) return fail(e);
          }
          continue;
        }
        // Poll: base64 lines of at most 16 KiB of raw data each.
        for (size_t off = 0; off < chunk.size(); off += kPollPiece) {
          std::span<const uint8_t> piece(chunk.data() + off, std::min(kPollPiece, chunk.size() - off));
          std::string text = platform::encoding::StdBase64.Encode(piece);
          // Either limit triggers the flush, and the test comes before the piece is added, so a
          // batch stays within both.
          if (raw + piece.size() > kPollBatchRaw || batch.size() + text.size() + 1 > kPollBatchText) {
            if (Error e = flushNow()) return fail(e);
          }
          batch += text;
          batch += '\n';
          raw += piece.size();
        }
        if (raw >= kPollBatchRaw) {
          if (Error e = flushNow()) return fail(e);
        }
        continue;
      }
      if (writeClosed_) {
        lk.unlock();
        // The remaining data has to be accepted before FIN tells the server that nothing more
        // follows.
        if (Error e = flushNow()) return fail(e);
        if (Error e = sendSessionControl(s_.client, s_.finURL, s_.headerHost, mode())) {
          fatal(runtime::Wrapf(e, "{} FIN failed", mode()));
          completeWrite(closedErr());
          return;
        }
        completeWrite({});
        return;
      }
      lk.unlock();
      // The flush time passed with nothing queued. With an empty batch this sends nothing and just
      // sets the next time.
      if (Error e = flushNow()) return fail(e);
    }
  }

  // One numbered batch, retried with the same number and bytes until it
  // is taken, fails for good, or the connection closes.
  Error flush(std::string& batch) {
    if (batch.empty()) return {};
    // The number rises once per batch, starting at 1, and stays outside the retry loop, so
    // repeated attempts use the same URL.
    auto u = uploadURL(s_.pushURL, ++uploadSeq_);
    if (!u) return u.error();
    auto url = platform::url::Parse(*u);
    if (!url) return url.error();
    runtime::Duration delay = kFirstDelay;
    for (;;) {
      Error e = uploadOnce(*url, batch);
      if (!e) break;
      if (!isDialError(e) && !isRetryableHTTPTransportError(e)) return e;
      // Ends the retries when the connection closes; the growing delay is otherwise the sole limit
      // on them.
      if (!sleep(delay)) return closedErr();
      delay = std::min<runtime::Duration>(delay * 2, kLongestDelay);
    }
    // Emptied only after the server took it. Until then the batch must stay intact for the next
    // attempt.
    batch.clear();
    return {};
  }

  Error uploadOnce(const platform::url::URL& url, const std::string& batch) {
    // The time limit applies to one attempt and not to the batch with its retries. Being based on
    // ctx_, the request is also aborted by a close.
    auto [ctx, cancel] = runtime::WithTimeout(ctx_, std::chrono::seconds(20));
    auto done = runtime::Defer([c = cancel] { c(); });
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.body = batch;
    req.hasBody = true;
    applyTunnelHeaders(req.header, s_.headerHost, mode());
    req.header.Set("Content-Type", poll_ ? "text/plain" : "application/octet-stream");
    auto resp = s_.client->transport->RoundTrip(ctx, req);
    if (!resp) {
      // Idle connections are dropped, so that a retry does not pick up another one that may have
      // gone dead as well.
      s_.client->transport->CloseIdleConnections();
      return resp.error();
    }
    drainAndClose(*resp);
    if (resp->statusCode == 200) return {};
    Error e = httpStatusError(resp->statusCode, statusLine(*resp));
    if (isRetryableHTTPTransportError(e)) s_.client->transport->CloseIdleConnections();
    return e;
  }

  const char* mode() const { return poll_ ? "poll" : "stream"; }

  sessionDialInfo s_;
  bool poll_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  // Used by the push loop alone, through flush, and so needs no lock.
  uint64_t uploadSeq_ = 0;

  // Guards the queues, the read buffer, the flags, the stored errors and the deadlines. It is not
  // held during requests.
  mutable std::mutex mu_;
  // Shared by readers, writers, CloseWrite and both loops, which wait for different things, so
  // changes are announced with notify_all; waking just one could wake the wrong one.
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> rx_, wq_;
  std::vector<uint8_t> readBuf_;
  size_t readOff_ = 0;
  // writeClosed_ means that no more writes are accepted, writeDone_ that the push loop has
  // finished with them.
  bool closed_ = false, readEOF_ = false, writeClosed_ = false, writeDone_ = false;
  Error closeErr_, writeErr_;
  TimePoint readDeadline_ = runtime::kNoDeadline, writeDeadline_ = runtime::kNoDeadline;
};

}  // namespace

const Error& pollLineReader::ErrLineTooLong() {
  // One shared instance, because pollTextFailed recognizes this case by comparing with it.
  static const Error e = Error::New("bufio.Scanner: token too long");
  return e;
}

// Splits text that arrives in arbitrary pieces into lines and emits each one decoded. An
// unfinished line stays in line_ between calls: "QUJ" emits nothing, and a following "D\n"
// completes "QUJD" and emits "ABC".
Error pollLineReader::take(std::string_view text, bool atEnd, const std::function<bool(std::vector<uint8_t>)>& emit) {
  for (;;) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      line_.append(text);
      // Checked without a line break too, so a line that does not end cannot grow past the limit
      // by more than the piece just added.
      if (line_.size() > kMaxLine) return ErrLineTooLong();
      if (!atEnd || line_.empty()) return {};
    } else {
      line_.append(text.substr(0, nl));
      text.remove_prefix(nl + 1);
      if (line_.size() > kMaxLine) return ErrLineTooLong();
    }
    // Accepts lines ended by "\r\n" as well. Lines that are empty after this are skipped.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (!line_.empty()) {
      auto d = platform::encoding::StdBase64.Decode(line_);
      if (!d) return Error::Wrap(d.error(), "decode");
      if (!emit(std::vector<uint8_t>(d->begin(), d->end()))) return runtime::ErrClosed;
    }
    line_.clear();
    // Reached without a line break only at the end of the input, after the last unterminated line
    // has been handled.
    if (nl == std::string_view::npos) return {};
  }
}

// Authorizes the session, starts the two loops and then runs the upgrade over the working
// connection. The loops must run first, because what the upgrade reads and writes passes through
// their queues.
Result<net::ConnPtr> dialHTTPTunnel(const runtime::Context& ctx, const std::string& serverAddress,
                                    const TunnelDialOptions& o, bool poll) {
  auto s = dialSession(ctx, serverAddress, poll ? "poll" : "stream", o);
  if (!s) return s.error();
  auto c = std::make_shared<tunnelConn>(std::move(*s), poll);
  if (Error e = c->start()) return e;
  auto up = runUpgrade(c, o);
  if (!up) {
    // The loops keep the connection alive, so it has to be closed here; letting go of c would not
    // stop them.
    c->Close();
    return up.error();
  }
  return *up;
}

}  // namespace zantor::transport::sudoku::obfs::httpmask
