#include "transport/xhttp/client.h"

#include <openssl/rand.h>

#include "platform/http/http.h"
#include "runtime/errorf.h"
#include "runtime/task.h"

namespace zantor::transport::xhttp {

namespace net = platform::net;
namespace http = platform::http;

std::string NewSessionID() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& x : b) x = static_cast<uint8_t>(RandBetween(0, 255));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 15]);
  }
  return out;
}

const Error ErrUploadEnded = Error::New("xhttp: upload ended");

namespace {

// What every request of a side would fail on, found before any is sent:
// the padding's length, the upload method, the path, the host and the
// side's headers (a path that is no request target, a name that is not a
// token, or a host or value with a byte no header may carry: the HTTP/1.1
// client refuses to send them, and HTTP/2 and HTTP/3 servers must refuse
// them).
Error checkRequests(const Config& c) {
  if (auto r = c.GetNormalizedXPaddingBytes(); !r) return r.error();
  if (!http::ValidRequestTarget(c.NormalizedPath())) return Error::New("invalid xhttp path");
  if (!http::ValidHeaderFieldValue(c.Host)) return Error::New("invalid xhttp host");
  if (!c.UplinkHTTPMethod.empty() && !http::ValidHeaderFieldName(c.UplinkHTTPMethod)) {
    return runtime::Errorf("invalid uplink-http-method: {}", c.UplinkHTTPMethod);
  }
  for (const auto& [name, value] : c.Headers) {
    if (!http::ValidHeaderFieldName(name) || !http::ValidHeaderFieldValue(value)) {
      return runtime::Errorf("invalid xhttp header {}", name);
    }
  }
  return {};
}

}  // namespace

// ---- Pipe

runtime::IoResult Pipe::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return rErr_ || !data_.empty() || wErr_; });
  if (rErr_) return {0, runtime::ErrClosed};
  if (data_.empty()) return {0, wErr_};
  size_t n = std::min(p.size(), data_.size());
  std::memcpy(p.data(), data_.data(), n);
  data_ = data_.subspan(n);
  cv_.notify_all();
  return {n, {}};
}

runtime::IoResult Pipe::Write(std::span<const uint8_t> p) {
  std::lock_guard wl(writeMu_);
  std::unique_lock lk(mu_);
  if (wErr_) return {0, runtime::ErrClosed};
  if (rErr_) return {0, rErr_};
  if (p.empty()) return {};
  data_ = p;
  cv_.notify_all();
  cv_.wait(lk, [&] { return data_.empty() || rErr_ || wErr_; });
  size_t n = p.size() - data_.size();
  bool complete = data_.empty();
  data_ = {};
  if (complete) return {n, {}};
  return {n, rErr_ ? rErr_ : runtime::ErrClosed};
}

void Pipe::CloseRead(Error why) {
  std::lock_guard lk(mu_);
  if (!rErr_) rErr_ = why ? why : Error::New("io: read/write on closed pipe");
  cv_.notify_all();
}

void Pipe::CloseWrite(Error why) {
  std::lock_guard lk(mu_);
  if (!wErr_) wErr_ = why ? why : runtime::ErrEOF;
  cv_.notify_all();
}

namespace {

// The read end of a pipe, as a request body.
// The reading end of an upload pipe as a request body; closing it fails the
// pipe's writes (the upload has ended).
class pipeReader final : public http::Body {
 public:
  explicit pipeReader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  runtime::IoResult Read(std::span<uint8_t> b) override { return p_->Read(b); }
  Error Close() override {
    p_->CloseRead(ErrUploadEnded);
    return {};
  }

 private:
  std::shared_ptr<Pipe> p_;
};

// Whether Dial's request obtained a connection before its round trip
// failed: one slot that the connection hook fills and the download task
// closes on failure.
class obtainedSignal {
 public:
  void post() {
    std::lock_guard lk(mu_);
    if (!closed_) got_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return got_ || closed_; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool got_ = false, closed_ = false;
};

// A round-tripper that only round-trips: closing the download side must
// not close the upload transport it shares, so it offers nothing to close.
class onlyRoundTripper final : public RoundTripper {
 public:
  explicit onlyRoundTripper(RoundTripperPtr t) : t_(std::move(t)) {}
  Result<Response> RoundTrip(const runtime::Context& ctx, const Request& req) override {
    return t_->RoundTrip(ctx, req);
  }

 private:
  RoundTripperPtr t_;
};

enum class side { streamOne, streamUp, packetUp };

// Runs the download (stream-one: the only) request and hands its body to w.
void startDownload(const runtime::Context& ctx, RoundTripperPtr t, std::shared_ptr<Request> req,
                   std::shared_ptr<WaitReadCloser> w, std::shared_ptr<obtainedSignal> sig, side s) {
  auto task = [ctx, t, req, w, sig, s] {
    auto r = t->RoundTrip(ctx, *req);
    // A failed stream-one request can carry no more of its upload, however
    // far the round-tripper got (it may have failed before any task read
    // the body): the connection's writes must not wait for a reader.
    auto endUpload = [&req] {
      if (req->bodyStream) req->bodyStream->Close();
    };
    if (!r) {
      endUpload();
      w->setup(nullptr, r.error());
      sig->close();
      return;
    }
    bool ok = s == side::streamOne ? r->statusCode >= 200 && r->statusCode <= 299 : r->statusCode == 200;
    if (ok) {
      w->setup(r->body, {});
      return;
    }
    r->body->Close();
    endUpload();
    const char* what = s == side::streamOne  ? "xhttp stream-one bad status: {}"
                       : s == side::streamUp ? "xhttp stream-up download bad status: {}"
                                             : "xhttp packet-up download bad status: {}";
    w->setup(nullptr, runtime::Errorf(fmt::runtime(what), r->status));
    // The request did obtain its connection; Dial learns of the status
    // from the reader.
    sig->close();
  };
  if (Error e = runtime::Go(task)) {
    w->setup(nullptr, e);
    sig->close();
  }
}

// The context of the request that decides a dial: the dial's scope, traced
// so that the connection the request obtains is recorded in addr and then
// posted to sig.
runtime::Context obtainedContext(const runtime::Context& scope,
                                 const std::shared_ptr<common::httputils::NetAddr>& addr,
                                 const std::shared_ptr<obtainedSignal>& sig) {
  auto post = std::make_shared<common::httputils::ClientTrace>();
  post->GotConn = [sig](const common::httputils::GotConnInfo&) { sig->post(); };
  return common::httputils::NewAddrContext(addr, common::httputils::WithClientTrace(scope, post));
}

// The dial request scope: a child of the client scope that the caller's
// context also ends while Dial runs.
struct dialScope {
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::function<bool()> unlink;
  dialScope(const runtime::Context& client, const runtime::Context& caller) {
    auto [c, cancelFn] = runtime::WithCancel(client);
    ctx = c;
    cancel = cancelFn;
    unlink = runtime::AfterFunc(caller, cancelFn);
  }
  void detach() {
    if (unlink) unlink();
    unlink = nullptr;
  }
};

}  // namespace

// ---- WaitReadCloser

void WaitReadCloser::setup(std::shared_ptr<http::Body> body, Error err) {
  bool first = false;
  Error stored;
  {
    std::lock_guard lk(mu_);
    if (!set_) {
      set_ = true;
      first = true;
      rc_ = body;
      err_ = err;
    }
    stored = err_;
  }
  if (first) ready_.Fire();
  // A body that arrives after the reader was closed is let go at once.
  if (stored && body) body->Close();
}

runtime::IoResult WaitReadCloser::Read(std::span<uint8_t> p) {
  ready_.Wait();
  std::shared_ptr<http::Body> rc;
  Error err;
  {
    std::lock_guard lk(mu_);
    rc = rc_;
    err = err_;
  }
  if (!rc) return {0, err};
  return rc->Read(p);
}

Error WaitReadCloser::Close() {
  setup(nullptr, runtime::ErrClosed);
  ready_.Wait();
  std::shared_ptr<http::Body> rc;
  {
    std::lock_guard lk(mu_);
    rc = rc_;
  }
  if (rc) return rc->Close();
  return {};
}

Error WaitReadCloser::Wait() {
  ready_.Wait();
  std::lock_guard lk(mu_);
  return err_;
}

// ---- Conn

Error Conn::closedErr() const {
  return expired_.load() ? runtime::ErrDeadlineExceeded : runtime::ErrClosed;
}

runtime::IoResult Conn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (closed_.load()) return {0, closedErr()};
  auto r = reader_->Read(p);
  if (r.err && closed_.load()) r.err = closedErr();
  return r;
}

runtime::IoResult Conn::Write(std::span<const uint8_t> p) {
  // A packet-up writer would take bytes after its close and lose them.
  if (closed_.load()) return {0, closedErr()};
  if (p.empty()) return {};
  auto r = write_(p);
  if (r.err && closed_.load()) r.err = closedErr();
  return r;
}

Error Conn::Close() {
  closed_ = true;
  std::call_once(closeOnce_, [&] {
    runtime::TimerPtr t;
    {
      std::lock_guard lk(mu_);
      t = std::move(deadline_);
    }
    if (t) t->Stop();
    Error we = closeWriter_ ? closeWriter_() : Error{};
    Error re = reader_->Close();
    if (onClose_) onClose_();
    closeErr_ = runtime::Join({we, re});
  });
  return closeErr_;
}

net::Addr Conn::LocalAddr() const {
  return addr_->LocalAddr().value_or(net::Addr{});
}

net::Addr Conn::RemoteAddr() const {
  return addr_->RemoteAddr().value_or(net::Addr{});
}

Error Conn::SetDeadline(runtime::TimePoint t) {
  std::lock_guard lk(mu_);
  if (deadline_) {
    deadline_->Stop();
    deadline_ = nullptr;
  }
  if (t == runtime::TimePoint{} || t == runtime::kNoDeadline) return {};
  // The whole connection ends at its deadline: its requests cannot be
  // resumed once one direction has timed out.
  std::weak_ptr<Conn> w = weak_from_this();
  deadline_ = runtime::AtFunc(t, [w] {
    if (auto c = w.lock()) {
      // Calls that this close ends report the deadline.
      if (!c->closed_.load()) c->expired_ = true;
      if (runtime::Go([c] { c->Close(); })) c->Close();
    }
  });
  return {};
}

// ---- Client

Result<std::shared_ptr<Client>> Client::New(std::shared_ptr<const Config> cfg, TransportMaker upload,
                                            TransportMaker download, bool reality) {
  std::string mode = cfg->Mode.empty() ? "auto" : cfg->Mode;
  if (mode == "auto") {
    mode = !reality ? "packet-up" : cfg->DownloadConfig ? "stream-up" : "stream-one";
  }
  if (mode != "packet-up" && mode != "stream-up" && mode != "stream-one") {
    return runtime::Errorf("xhttp mode {} is not implemented yet", mode);
  }
  auto maxPost = cfg->GetNormalizedScMaxEachPostBytes();
  if (!maxPost) return maxPost.error();
  auto minInterval = cfg->GetNormalizedScMinPostsIntervalMs();
  if (!minInterval) return minInterval.error();
  // A placement the uploads cannot carry data in would send every request
  // empty while writes succeed.
  if (!ValidUplinkDataPlacement(cfg->UplinkDataPlacement)) {
    return runtime::Errorf("invalid uplink-data-placement: {}", cfg->UplinkDataPlacement);
  }
  for (const Config* side : {cfg.get(), static_cast<const Config*>(cfg->DownloadConfig.get())}) {
    if (side == nullptr) continue;
    if (Error e = checkRequests(*side)) return e;
  }
  // Packet-up carries data in headers or cookies in chunks of this size.
  if (mode == "packet-up" && (cfg->UplinkDataPlacement == "header" || cfg->UplinkDataPlacement == "cookie")) {
    if (auto r = cfg->GetNormalizedUplinkChunkSize(); !r) return r.error();
  }

  std::shared_ptr<Client> c(new Client());
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  c->ctx_ = ctx;
  c->cancel_ = cancel;
  c->mode_ = mode;
  c->cfg_ = cfg;
  c->scMaxEachPostBytes_ = *maxPost;
  c->scMinPostsIntervalMs_ = *minInterval;
  c->makeTransport_ = std::move(upload);
  c->makeDownloadTransport_ = std::move(download);
  if (cfg->ReuseConfig) {
    auto um = ReuseManager::New(cfg->ReuseConfig, c->makeTransport_);
    if (!um) return um.error();
    c->uploadManager_ = *um;
    c->makeTransport_ = [m = *um] { return m->GetTransport(); };
    if (cfg->DownloadConfig) {
      if (!c->makeDownloadTransport_) {
        return Error::New("xhttp: download manager requires download transport maker");
      }
      auto dm = ReuseManager::New(cfg->DownloadConfig->ReuseConfig, c->makeDownloadTransport_);
      if (!dm) return dm.error();
      c->downloadManager_ = *dm;
      if (*dm) c->makeDownloadTransport_ = [m = *dm] { return m->GetTransport(); };
    }
  }
  return c;
}

Client::~Client() {
  Close();
}

void Client::Close() {
  if (cancel_) cancel_();
  if (uploadManager_) uploadManager_->Close();
  if (downloadManager_) downloadManager_->Close();
}

Client::transports Client::obtain() {
  transports t;
  t.upload = makeTransport_();
  if (makeDownloadTransport_) {
    t.download = makeDownloadTransport_();
  } else {
    t.download = std::make_shared<onlyRoundTripper>(t.upload);
  }
  return t;
}

Request Client::baseRequest(const Config& side, const std::string& method) const {
  Request r;
  r.method = method;
  r.scheme = "https";
  r.host = side.Host;
  r.path = side.NormalizedPath();
  return r;
}

Result<std::shared_ptr<Conn>> Client::Dial(const runtime::Context& ctx) {
  if (mode_ == "stream-one") return dialStreamOne(ctx);
  if (mode_ == "stream-up") return dialStreamUp(ctx);
  if (mode_ == "packet-up") return dialPacketUp(ctx);
  return runtime::Errorf("xhttp mode {} is not implemented yet", mode_);
}

namespace {

std::shared_ptr<Conn> newConn() {
  return std::make_shared<Conn>();
}

}  // namespace

Result<std::shared_ptr<Conn>> Client::dialStreamOne(const runtime::Context& callerCtx) {
  auto t = obtain();
  auto pipe = std::make_shared<Pipe>();
  auto conn = newConn();
  dialScope scope(ctx_, callerCtx);
  auto sig = std::make_shared<obtainedSignal>();

  auto req = std::make_shared<Request>(baseRequest(*cfg_, cfg_->UplinkHTTPMethod.empty() ? "POST" : cfg_->UplinkHTTPMethod));
  req->bodyStream = std::make_shared<pipeReader>(pipe);
  Error fe = FillStreamRequest(*cfg_, *req, "");
  req->header.Set("Host", cfg_->Host);
  if (fe) {
    pipe->CloseRead();
    pipe->CloseWrite();
    CloseTransport(t.upload);
    scope.detach();
    scope.cancel();
    return fe;
  }
  auto w = std::make_shared<WaitReadCloser>();
  startDownload(obtainedContext(scope.ctx, conn->addr_, sig), t.upload, req, w, sig, side::streamOne);
  bool ok = sig->wait();
  scope.detach();
  if (!ok) {
    pipe->CloseRead();
    pipe->CloseWrite();
    CloseTransport(t.upload);
    scope.cancel();
    return w->Wait();
  }
  conn->write_ = [pipe](std::span<const uint8_t> p) { return pipe->Write(p); };
  conn->closeWriter_ = [pipe] {
    pipe->CloseWrite();
    return Error{};
  };
  conn->reader_ = w;
  // The connection holds its request scope: a scope nobody holds would
  // miss the client's close.
  conn->onClose_ = [pipe, up = t.upload, scopeCtx = scope.ctx, cancel = scope.cancel] {
    (void)scopeCtx;
    pipe->CloseRead();
    CloseTransport(up);
    cancel();
  };
  return conn;
}

Result<std::shared_ptr<Conn>> Client::dialStreamUp(const runtime::Context& callerCtx) {
  auto t = obtain();
  const Config& down = downloadSide();
  auto pipe = std::make_shared<Pipe>();
  std::string session = NewSessionID();
  auto conn = newConn();
  dialScope scope(ctx_, callerCtx);
  auto sig = std::make_shared<obtainedSignal>();

  auto dreq = std::make_shared<Request>(baseRequest(down, "GET"));
  Error fe = FillStreamRequest(down, *dreq, session);
  dreq->header.Set("Host", down.Host);
  auto ureq = std::make_shared<Request>(baseRequest(*cfg_, cfg_->UplinkHTTPMethod.empty() ? "POST" : cfg_->UplinkHTTPMethod));
  ureq->bodyStream = std::make_shared<pipeReader>(pipe);
  if (!fe) fe = FillStreamRequest(*cfg_, *ureq, session);
  ureq->header.Set("Host", cfg_->Host);
  if (fe) {
    CloseTransport(t.upload);
    CloseTransport(t.download);
    scope.detach();
    scope.cancel();
    return fe;
  }
  auto w = std::make_shared<WaitReadCloser>();
  startDownload(obtainedContext(scope.ctx, conn->addr_, sig), t.download, dreq, w, sig, side::streamUp);
  bool ok = sig->wait();
  scope.detach();
  if (!ok) {
    pipe->CloseRead();
    pipe->CloseWrite();
    CloseTransport(t.upload);
    CloseTransport(t.download);
    scope.cancel();
    return w->Wait();
  }
  // The upload runs once the download has its connection; its failure
  // makes later writes fail.
  Error ge = runtime::Go([ctx = scope.ctx, up = t.upload, ureq, pipe] {
    auto r = up->RoundTrip(ctx, *ureq);
    if (!r) {
      pipe->CloseRead(r.error());
      return;
    }
    std::vector<uint8_t> buf(4096);
    while (!r->body->Read(buf).err) {
    }
    r->body->Close();
    if (r->statusCode < 200 || r->statusCode > 299) {
      pipe->CloseRead(runtime::Errorf("xhttp stream-up upload bad status: {}", r->status));
    }
  });
  if (ge) pipe->CloseRead(ge);
  conn->write_ = [pipe](std::span<const uint8_t> p) { return pipe->Write(p); };
  conn->closeWriter_ = [pipe] {
    pipe->CloseWrite();
    return Error{};
  };
  conn->reader_ = w;
  conn->onClose_ = [pipe, up = t.upload, dn = t.download, scopeCtx = scope.ctx, cancel = scope.cancel] {
    (void)scopeCtx;
    pipe->CloseRead();
    CloseTransport(up);
    CloseTransport(dn);
    cancel();
  };
  return conn;
}

Result<std::shared_ptr<Conn>> Client::dialPacketUp(const runtime::Context& callerCtx) {
  auto t = obtain();
  const Config& down = downloadSide();
  std::string session = NewSessionID();
  auto conn = newConn();

  auto [uctx, ucancel] = runtime::WithCancel(ctx_);
  auto writer = std::make_shared<PacketUpWriter>(uctx, ucancel, cfg_, scMaxEachPostBytes_.Rand(),
                                                 scMinPostsIntervalMs_, session, t.upload, callerCtx.Deadline());

  dialScope scope(ctx_, callerCtx);
  auto sig = std::make_shared<obtainedSignal>();
  auto dreq = std::make_shared<Request>(baseRequest(down, "GET"));
  Error fe = FillStreamRequest(down, *dreq, session);
  dreq->header.Set("Host", down.Host);
  if (fe) {
    ucancel();
    CloseTransport(t.upload);
    CloseTransport(t.download);
    scope.detach();
    scope.cancel();
    return fe;
  }
  auto w = std::make_shared<WaitReadCloser>();
  startDownload(obtainedContext(scope.ctx, conn->addr_, sig), t.download, dreq, w, sig, side::packetUp);
  bool ok = sig->wait();
  scope.detach();
  if (!ok) {
    ucancel();
    CloseTransport(t.upload);
    CloseTransport(t.download);
    scope.cancel();
    return w->Wait();
  }
  conn->write_ = [writer](std::span<const uint8_t> p) { return writer->Write(p); };
  conn->closeWriter_ = [writer] { return writer->Close(); };
  conn->reader_ = w;
  conn->onClose_ = [dn = t.download, scopeCtx = scope.ctx, cancel = scope.cancel] {
    (void)scopeCtx;
    CloseTransport(dn);
    cancel();
  };
  return conn;
}

// ---- PacketUpWriter

PacketUpWriter::PacketUpWriter(runtime::Context ctx, runtime::CancelFunc cancel, std::shared_ptr<const Config> cfg,
                               int64_t maxEachPost, Range minInterval, std::string sessionID,
                               RoundTripperPtr transport, runtime::TimePoint closeBy)
    : closeBy_(closeBy),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      cfg_(std::move(cfg)),
      scMaxEachPostBytes_(std::max<int64_t>(maxEachPost, 1)),
      scMinPostsIntervalMs_(minInterval),
      sessionID_(std::move(sessionID)),
      transport_(std::move(transport)) {}

runtime::IoResult PacketUpWriter::Write(std::span<const uint8_t> p) {
  std::unique_lock lk(writeMu_);
  size_t at = 0;
  while (at < p.size()) {
    if (closed_) return {at, runtime::ErrClosed};
    if (flushErr_) return {at, flushErr_};
    if (!timer_) {
      std::weak_ptr<PacketUpWriter> w = weak_from_this();
      // The timer thread only starts the flush: a request may take long.
      timer_ = runtime::AfterFunc(std::chrono::milliseconds(scMinPostsIntervalMs_.Rand()), [w] {
        auto self = w.lock();
        if (!self) return;
        if (Error e = runtime::Go([self] { self->flush(); })) {
          // Not flushed on the timer thread, which a request would hold up
          // for every timer of the process: the upload fails instead, and
          // the writes waiting for room hear of it.
          std::lock_guard lk(self->writeMu_);
          if (!self->flushErr_) self->flushErr_ = e;
          self->writeCond_.notify_all();
        }
      });
    }
    size_t max = static_cast<size_t>(scMaxEachPostBytes_);
    if (buf_.size() >= max) {
      // A full batch waits for the flush to take it.
      writeCond_.wait(lk);
      continue;
    }
    size_t n = std::min(max - buf_.size(), p.size() - at);
    buf_.append(reinterpret_cast<const char*>(p.data() + at), n);
    at += n;
  }
  return {p.size(), {}};
}

void PacketUpWriter::flush() {
  std::lock_guard order(flushMu_);
  std::string batch;
  {
    std::lock_guard lk(writeMu_);
    if (timer_) {
      timer_->Stop();
      timer_ = nullptr;
    }
    if (!flushErr_) batch.swap(buf_);
    writeCond_.notify_all();
  }
  if (batch.empty()) return;
  Error e = write(batch);
  std::lock_guard lk(writeMu_);
  if (e && !flushErr_) flushErr_ = e;
  writeCond_.notify_all();
}

Error PacketUpWriter::write(const std::string& batch) {
  Request req;
  req.method = cfg_->UplinkHTTPMethod.empty() ? "POST" : cfg_->UplinkHTTPMethod;
  req.scheme = "https";
  req.host = cfg_->Host;
  req.path = cfg_->NormalizedPath();
  std::string seq = std::to_string(seq_);
  seq_ += 1;
  if (Error e = FillPacketRequest(*cfg_, req, sessionID_, seq, batch)) return e;
  req.header.Set("Host", cfg_->Host);
  auto r = transport_->RoundTrip(ctx_, req);
  if (!r) return r.error();
  std::vector<uint8_t> buf(4096);
  while (!r->body->Read(buf).err) {
  }
  r->body->Close();
  if (r->statusCode != 200) return runtime::Errorf("xhttp packet-up bad status: {}", r->status);
  return {};
}

Error PacketUpWriter::Close() {
  {
    std::lock_guard lk(writeMu_);
    if (closed_) return {};
    closed_ = true;
    writeCond_.notify_all();
  }
  // The pending batch goes out before the download closes (a server ends
  // the session with its download), but Close waits for it no longer than
  // a second, nor past the deadline of the request the connection was
  // dialled for: at that deadline a server that stopped answering has
  // nothing more to wait for. Whatever is still in flight is aborted then.
  auto done = runtime::NewSignal();
  auto self = shared_from_this();
  Error started = runtime::Go([self, done] {
    self->flush();
    done->Fire();
  });
  // Without a task the pending batch is not sent (a flush here could wait
  // past both bounds): the close says so.
  if (!started) done->Wait(std::min(runtime::DeadlineAfter(std::chrono::seconds(1)), closeBy_));
  cancel_();
  CloseTransport(transport_);
  return started;
}

uint64_t PacketUpWriter::Sent() {
  return seq_.load();
}

}  // namespace zantor::transport::xhttp
