#include "transport/gun/gun.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "component/tls/tls.h"
#include "platform/bufio/conn.h"
#include "platform/bufio/forward.h"
#include "platform/http/http.h"
#include "runtime/errorf.h"
#include "runtime/task.h"

namespace zantor::transport::gun {

namespace net = platform::net;
namespace h2 = platform::http;
using platform::buf::Buffer;
using runtime::IoResult;
using runtime::TimePoint;

const char* const DefaultUserAgent = "grpc-go/1.36.0";
const Error ErrInvalidLength = Error::New("invalid length");

namespace {

// Made on first use: ErrClosed belongs to another file's initialisation.
const Error& closedConn() {
  static const Error e = Error::WithCause("use of closed network connection", runtime::ErrClosed);
  return e;
}

size_t putUvarint(uint8_t* out, uint64_t v) {
  size_t i = 0;
  while (v >= 0x80) {
    out[i++] = uint8_t(v) | 0x80;
    v >>= 7;
  }
  out[i++] = uint8_t(v);
  return i;
}

// A call's answer must be a gRPC answer: anything else (an error page of a
// front server, say) would otherwise be read as tunnel data.
Error checkResponse(const h2::H2ResponseHead& head) {
  if (head.status != 200) return runtime::Errorf("grpc tunnel: response status {} (want 200)", head.status);
  std::string ct = head.header.Get("Content-Type");
  if (!ct.starts_with("application/grpc")) {
    return runtime::Errorf("grpc tunnel: response content type \"{}\" is not gRPC", ct);
  }
  // A call refused at once comes back as headers only, with its status.
  std::string status = head.header.Get("Grpc-Status");
  if (!status.empty() && status != "0") {
    return runtime::Errorf("grpc tunnel: call failed with grpc-status {}: {}", status,
                           head.header.Get("Grpc-Message"));
  }
  return {};
}

}  // namespace

std::string ServicePath(const std::string& serviceName) {
  std::string name = serviceName.empty() ? "GunService" : serviceName;
  if (name.starts_with("/")) return name;
  return "/" + name + "/Tun";
}

Error CheckConfig(const Config& cfg) {
  if (!h2::ValidRequestTarget(ServicePath(cfg.ServiceName)))
    return Error::New("grpc tunnel: invalid service name");
  if (!h2::ValidHeaderFieldValue(cfg.UserAgent)) return Error::New("grpc tunnel: invalid user agent");
  if (!h2::ValidHeaderFieldValue(cfg.Host)) return Error::New("grpc tunnel: invalid host");
  return {};
}

size_t MessageHeader(uint64_t n, uint8_t out[FrontHeadroom]) {
  uint8_t varint[10];
  size_t v = putUvarint(varint, n);
  uint64_t l = n + v + 1;
  out[0] = 0;
  out[1] = uint8_t(l >> 24);
  out[2] = uint8_t(l >> 16);
  out[3] = uint8_t(l >> 8);
  out[4] = uint8_t(l);
  out[5] = 0x0A;
  std::memcpy(out + 6, varint, v);
  return 6 + v;
}

// ---------------------------------------------------------------- stream

// One call. A task opens its HTTP/2 stream and then waits for the answer's
// header: writes may go out as soon as the stream is open (a server may
// answer only once it has heard from the client), reads wait for the
// answer to be checked. Deadlines are the stream's own once it is open and
// bound the waits before that.
IoResult MessageReader::Read(runtime::Reader& body, std::span<uint8_t> p) {
  if (p.empty()) return {0, {}};
  for (;;) {
    if (remain_ > 0) {
      size_t want = size_t(std::min<uint64_t>(remain_, p.size()));
      if (roff_ < rbuf_.size()) {
        size_t n = std::min(want, rbuf_.size() - roff_);
        std::memcpy(p.data(), rbuf_.data() + roff_, n);
        roff_ += n;
        remain_ -= n;
        return {n, {}};
      }
      auto r = body.Read(p.first(want));
      if (r.err) return {0, r.err};
      remain_ -= r.n;
      return r;
    }
    // The message prefix (5 bytes) and the field tag: not used, since the
    // varint says how long the payload is. A body that ends inside them
    // ends the stream.
    for (int i = 0; i < 6; ++i) {
      uint8_t b;
      if (Error e = nextByte(body, b)) return {0, runtime::Is(e, runtime::ErrEOF) ? runtime::ErrEOF : e};
    }
    uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t b = 0;
      if (Error e = nextByte(body, b)) return {0, runtime::Is(e, runtime::ErrEOF) ? ErrInvalidLength : e};
      if (shift == 63 && b > 1) return {0, ErrInvalidLength};
      n |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
      if (shift == 63) return {0, ErrInvalidLength};
    }
    remain_ = n;  // zero: an empty message, skipped
  }
}

Error MessageReader::nextByte(runtime::Reader& body, uint8_t& b) {
  if (roff_ == rbuf_.size()) {
    rbuf_.resize(16 << 10);
    auto r = body.Read(rbuf_);
    if (r.err) {
      rbuf_.clear();
      roff_ = 0;
      return r.err;
    }
    rbuf_.resize(r.n);
    roff_ = 0;
  }
  b = rbuf_[roff_++];
  return {};
}

class gunConn final : public platform::bufio::ExtendedConn,
                      public net::HalfCloser,
                      public std::enable_shared_from_this<gunConn> {
 public:
  explicit gunConn(std::shared_ptr<Transport> t) : t_(std::move(t)) { t_->count_.fetch_add(1); }
  ~gunConn() override { Close(); }

  void Start() {
    auto self = shared_from_this();
    if (Error e = runtime::Go([self] { self->init(); })) fail(e);
  }

  IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {0, {}};
    std::shared_ptr<h2::H2Stream> st;
    if (Error e = wait(true, st)) return {0, e};
    IoResult r = reader_.Read(*st, p);
    if (r.err) r.err = streamError(r.err);
    return r;
  }

  IoResult Write(std::span<const uint8_t> p) override {
    if (p.empty()) return {0, {}};
    uint8_t head[FrontHeadroom];
    size_t hl = MessageHeader(p.size(), head);
    Buffer msg = platform::buf::NewSize(hl + p.size());
    auto out = msg.Extend(hl + p.size());
    std::memcpy(out.data(), head, hl);
    std::memcpy(out.data() + hl, p.data(), p.size());
    Error e = writeMessage(out);
    if (e) return {0, e};
    return {p.size(), {}};
  }

  Error ReadBuffer(Buffer& b) override { return platform::bufio::ReadBufferFrom(*this, b); }

  // The header goes into the buffer's front room when it has enough, so
  // the payload is not copied into a message of its own first.
  Error WriteBuffer(Buffer& b) override {
    if (b.Len() == 0) {
      b = Buffer();
      return {};
    }
    uint8_t head[FrontHeadroom];
    size_t hl = MessageHeader(b.Len(), head);
    if (b.Start() < hl) {
      auto r = Write(b.Bytes());
      b = Buffer();
      return r.err;
    }
    std::memcpy(b.ExtendHeader(hl).data(), head, hl);
    Error e = writeMessage(b.Bytes());
    b = Buffer();
    return e;
  }

  Error Close() override {
    std::shared_ptr<h2::H2Stream> st;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      st = st_;
    }
    cv_.notify_all();
    if (st) {
      st->CloseWrite();
      st->Close();
    }
    t_->count_.fetch_sub(1);
    return {};
  }

  // Ends the request body: the server's side of the call sees its end.
  Error CloseWrite() override {
    std::shared_ptr<h2::H2Stream> st;
    {
      std::lock_guard lk(mu_);
      if (closed_) return closedConn();
      if (!st_) {
        closeWrite_ = true;
        return {};
      }
      st = st_;
    }
    return st->CloseWrite();
  }
  Error CloseRead() override { return platform::bufio::ErrNoHalfClose; }

  // Those of the HTTP/2 connection, once the call has got one.
  net::Addr LocalAddr() const override { return addr_->LocalAddr().value_or(net::Addr{}); }
  net::Addr RemoteAddr() const override { return addr_->RemoteAddr().value_or(net::Addr{}); }
  Error SetReadDeadline(TimePoint t) override { return setDeadline(t, true); }
  Error SetWriteDeadline(TimePoint t) override { return setDeadline(t, false); }

 private:
  void init() {
    auto st = t_->Open(addr_);
    bool lost = false, closeWrite = false;
    {
      std::lock_guard lk(mu_);
      if (!st) {
        initErr_ = st.error();
      } else if (closed_) {
        initErr_ = closedConn();
        lost = true;
      } else {
        st_ = *st;
        st_->SetReadDeadline(readDl_);
        st_->SetWriteDeadline(writeDl_);
        closeWrite = closeWrite_;
      }
    }
    cv_.notify_all();
    if (!st) return;
    if (lost) {
      (*st)->Close();
      return;
    }
    if (closeWrite) (*st)->CloseWrite();
    auto head = (*st)->ReadResponse();
    Error err = head ? checkResponse(*head) : head.error();
    if (err) {
      fail(err);
      (*st)->Close();
      return;
    }
    {
      std::lock_guard lk(mu_);
      headed_ = true;
    }
    cv_.notify_all();
  }

  void fail(const Error& e) {
    {
      std::lock_guard lk(mu_);
      if (!initErr_) initErr_ = e;
    }
    cv_.notify_all();
  }

  // Waits until the stream is open (for writes) or its answer was checked
  // (for reads), within the direction's deadline.
  Error wait(bool forRead, std::shared_ptr<h2::H2Stream>& st) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return closedConn();
      if (initErr_) return initErr_;
      if (st_ && (!forRead || headed_)) {
        st = st_;
        return {};
      }
      TimePoint dl = forRead ? readDl_ : writeDl_;
      if (dl == runtime::kNoDeadline) {
        cv_.wait(lk);
      } else if (!runtime::detail::WaitUntil(cv_, lk, dl, [&] {
                   return closed_ || initErr_ || (st_ && (!forRead || headed_)) ||
                          (forRead ? readDl_ : writeDl_) != dl;
                 })) {
        return runtime::ErrDeadlineExceeded;
      }
    }
  }

  Error writeMessage(std::span<const uint8_t> msg) {
    std::shared_ptr<h2::H2Stream> st;
    if (Error e = wait(false, st)) return e;
    auto r = st->Write(msg);
    if (r.err) return streamError(r.err);
    return {};
  }

  // A failed call reports why it failed rather than the stream's end.
  Error streamError(const Error& e) {
    std::lock_guard lk(mu_);
    if (closed_) return closedConn();
    if (initErr_) return initErr_;
    return e;
  }

  Error setDeadline(TimePoint t, bool forRead) {
    std::shared_ptr<h2::H2Stream> st;
    {
      std::lock_guard lk(mu_);
      (forRead ? readDl_ : writeDl_) = t;
      st = st_;
    }
    cv_.notify_all();
    if (st) {
      if (forRead) {
        st->SetReadDeadline(t);
      } else {
        st->SetWriteDeadline(t);
      }
    }
    return {};
  }

  std::shared_ptr<Transport> t_;
  const std::shared_ptr<common::httputils::NetAddr> addr_ = std::make_shared<common::httputils::NetAddr>();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<h2::H2Stream> st_;
  bool headed_ = false;
  bool closed_ = false;
  bool closeWrite_ = false;
  Error initErr_;
  TimePoint readDl_ = runtime::kNoDeadline;
  TimePoint writeDl_ = runtime::kNoDeadline;
  // The reader's own: bytes read ahead of the current message's payload.
  MessageReader reader_;
};

// ---------------------------------------------------------------- transport

// The HTTP/2 client transport: the connection new calls go to (dialled, with
// TLS when configured, when a call first needs one and again once it is
// lost), and those still carrying older calls.
class h2ClientTransport final : public common::httputils::TransportCloser {
 public:
  h2ClientTransport(DialFunc dial, std::shared_ptr<const component::tls::TLSConfig> tls,
                    std::shared_ptr<const platform::tls::Config> stdTLS, Config cfg)
      : dial_(std::move(dial)), tls_(std::move(tls)), stdTLS_(std::move(stdTLS)), cfg_(std::move(cfg)) {}

  // A stream for req on a connection with room, under ctx; the trace ctx
  // carries is told the connection.
  Result<std::shared_ptr<h2::H2Stream>> Open(const Context& ctx, const h2::H2Request& req) {
    int dials = 0;
    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<h2::H2Session> s;
      {
        std::lock_guard lk(mu_);
        if (closed_) return closedConn();
        s = session_;
      }
      if (!s || !s->TryReserve()) {
        // One dial at a time: calls that arrive meanwhile take the new
        // connection rather than dialling one each.
        std::lock_guard dl(dialMu_);
        {
          std::lock_guard lk(mu_);
          if (closed_) return closedConn();
          if (session_ != s) continue;
        }
        // A server that takes connections and drops them at once (or allows
        // no stream on them) must not keep this loop dialling.
        if (++dials > 2)
          return s && s->Err() ? s->Err() : Error::New("grpc tunnel: the connection takes no stream");
        auto ns = connect(ctx);
        if (!ns) return ns.error();
        started_.Add(*ns);
        std::unique_lock lk(mu_);
        if (closed_) {
          lk.unlock();
          (*ns)->Close(runtime::ErrClosed);
          (*ns)->Wait();
          return closedConn();
        }
        // A connection that still carries calls lives on for them; one
        // without any is let go.
        if (session_ && session_->Idle()) session_->Close(runtime::ErrClosed);
        std::erase_if(sessions_, [](const auto& x) { return bool(x->Err()); });
        session_ = *ns;
        sessions_.push_back(*ns);
        continue;
      }
      auto st = s->Open(ctx, req);
      // A stream's addresses are those of its connection.
      if (st) common::httputils::TraceGotConn(ctx, (*st)->LocalAddr(), (*st)->RemoteAddr());
      if (st || attempt >= 2) return st;
    }
  }

  // Ends every connection, those already let go of included, and waits for
  // their sessions' tasks.
  Error Close() override {
    std::vector<std::shared_ptr<h2::H2Session>> sessions;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      sessions.swap(sessions_);
      session_.reset();
    }
    for (auto& s : sessions) s->Close(runtime::ErrClosed);
    started_.CloseAll(runtime::ErrClosed);
    return {};
  }

 private:
  Result<std::shared_ptr<h2::H2Session>> connect(const Context& parent) {
    auto [ctx, cancel] = runtime::WithTimeout(parent, std::chrono::seconds(5));
    auto raw = dial_(ctx, "tcp", cfg_.Host);
    if (!raw) {
      cancel();
      return raw.error();
    }
    net::ConnPtr c = *raw;
    if (tls_) {
      auto tc = component::tls::StreamTLSConn(ctx, c, *tls_, *stdTLS_);
      if (!tc) {
        cancel();
        c->Close();
        return tc.error();
      }
      c = *tc;
      if (!tls_->Reality) {
        std::string proto = component::tls::GetTLSConnectionState(c).negotiatedProtocol;
        if (proto != "h2") {
          cancel();
          c->Close();
          return runtime::Errorf("http2: unexpected ALPN protocol {}, want {}", proto, "h2");
        }
      }
    }
    cancel();
    h2::H2SessionOptions opts;
    // A tunnel moves bulk data: wide windows, and no stream limit of our own
    // (the server's still holds).
    opts.streamWindow = 4 << 20;
    opts.connWindow = 16 << 20;
    opts.maxConcurrentStreams = 0;
    if (cfg_.PingInterval > 0) {
      opts.readIdleTimeout = std::chrono::seconds(cfg_.PingInterval);
      opts.pingTimeout = cfg_.PingTimeout;
    }
    return h2::H2Session::New(c, std::move(opts));
  }

  DialFunc dial_;
  std::shared_ptr<const component::tls::TLSConfig> tls_;
  std::shared_ptr<const platform::tls::Config> stdTLS_;
  Config cfg_;
  std::mutex mu_;                                         // guards session_, sessions_ and closed_
  std::mutex dialMu_;                                     // one dial at a time
  std::shared_ptr<h2::H2Session> session_;                // the one new calls go to
  std::vector<std::shared_ptr<h2::H2Session>> sessions_;  // every live one
  bool closed_ = false;
  h2::H2SessionGroup started_;  // every one, for Close
};

Transport::Transport(DialFunc dial, std::shared_ptr<const component::tls::TLSConfig> tls,
                     std::shared_ptr<const platform::tls::Config> stdTLS, Config cfg)
    : cfg_(cfg),
      path_(ServicePath(cfg_.ServiceName)),
      transport_(std::make_shared<h2ClientTransport>(std::move(dial), std::move(tls), std::move(stdTLS),
                                                     std::move(cfg))) {
  std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Background());
}

std::shared_ptr<Transport> Transport::New(DialFunc dial, std::shared_ptr<const component::tls::TLSConfig> tls,
                                          std::shared_ptr<const platform::tls::Config> stdTLS, Config cfg) {
  return std::shared_ptr<Transport>(new Transport(std::move(dial), std::move(tls), std::move(stdTLS), std::move(cfg)));
}

Transport::~Transport() {
  Close();
}

net::ConnPtr Transport::Dial() {
  auto c = std::make_shared<gunConn>(shared_from_this());
  c->Start();
  return c;
}

Error Transport::Close() {
  std::call_once(closeOnce_, [&] {
    cancel_();
    common::httputils::CloseTransport(transport_.get());
  });
  return {};
}

Result<std::shared_ptr<h2::H2Stream>> Transport::Open(
    const std::shared_ptr<common::httputils::NetAddr>& addr) {
  if (Error e = CheckConfig(cfg_)) return e;
  h2::H2Request req;
  req.fields = {{":method", "POST"},
                {":scheme", "https"},
                {":authority", cfg_.Host},
                {":path", path_},
                {"content-type", "application/grpc"},
                {"user-agent", cfg_.UserAgent.empty() ? DefaultUserAgent : cfg_.UserAgent},
                {"te", "trailers"}};
  req.streamBody = true;
  return transport_->Open(addr ? common::httputils::NewAddrContext(addr, ctx_) : ctx_, req);
}

// ---------------------------------------------------------------- pool

int PickTransport(const std::vector<int64_t>& counts, int maxConnections, int minStreams, int maxStreams) {
  if (counts.empty()) return -1;
  size_t best = 0;
  for (size_t i = 1; i < counts.size(); ++i) {
    if (counts[i] < counts[best]) best = i;
  }
  if (counts[best] == 0) return int(best);
  if (maxConnections > 0) {
    if (counts.size() >= size_t(maxConnections) || counts[best] < minStreams) return int(best);
    return -1;
  }
  if (maxStreams > 0 && counts[best] < maxStreams) return int(best);
  return -1;
}

Client::Client(Maker maker, int maxConnections, int minStreams, int maxStreams)
    : maker_(std::move(maker)),
      maxConnections_(maxConnections),
      minStreams_(minStreams),
      maxStreams_(maxStreams) {}

Client::~Client() {
  Close();
}

net::ConnPtr Client::Dial() {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lk(mu_);
    std::vector<int64_t> counts;
    counts.reserve(transports_.size());
    for (auto& x : transports_) counts.push_back(x->Count());
    int i = PickTransport(counts, maxConnections_, minStreams_, maxStreams_);
    if (i < 0) {
      transports_.push_back(maker_());
      t = transports_.back();
    } else {
      t = transports_[size_t(i)];
    }
  }
  return t->Dial();
}

Error Client::Close() {
  std::vector<std::shared_ptr<Transport>> ts;
  {
    std::lock_guard lk(mu_);
    ts.swap(transports_);
  }
  std::vector<Error> errs;
  for (auto& t : ts) {
    if (Error e = t->Close()) errs.push_back(e);
  }
  return runtime::Join(errs);
}

size_t Client::Transports() {
  std::lock_guard lk(mu_);
  return transports_.size();
}

}  // namespace zantor::transport::gun
