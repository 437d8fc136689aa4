#include "protocol/mux/client.h"

#include <atomic>
#include <mutex>

#include "platform/http/h2.h"
#include "protocol/smux/session.h"
#include "protocol/yamux/session.h"

namespace zantor::protocol::mux {

const char* const kBrutalExchangeDomain = "_BrutalBwExchange";
const Error ErrBrutalUnsupported = Error::New("TCP Brutal is only supported on Linux");

namespace {

constexpr runtime::Duration kDefaultTimeout = std::chrono::seconds(5);

class smuxSession final : public Session {
 public:
  explicit smuxSession(std::shared_ptr<smux::Session> s) : s_(std::move(s)) {}
  ~smuxSession() override { s_->Close(); }
  bool CanTakeNewRequest() override { return true; }
  Error Close() override { return s_->Close(); }
  bool IsClosed() override { return s_->IsClosed(); }
  int NumStreams() override { return s_->NumStreams(); }
  Result<ConnPtr> Open(runtime::Duration) override {
    auto st = s_->OpenStream();
    if (!st) return st.error();
    return ConnPtr(st.value());
  }

 private:
  std::shared_ptr<smux::Session> s_;
};

class yamuxSession final : public Session {
 public:
  explicit yamuxSession(std::shared_ptr<yamux::Session> s) : s_(std::move(s)) {}
  ~yamuxSession() override { s_->Close(); }
  bool CanTakeNewRequest() override { return true; }
  Error Close() override { return s_->Close(); }
  bool IsClosed() override { return s_->IsClosed(); }
  int NumStreams() override { return s_->NumStreams(); }
  Result<ConnPtr> Open(runtime::Duration timeout) override {
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), timeout);
    auto st = s_->OpenStream(ctx);
    cancel();
    if (!st) return st.error();
    return ConnPtr(st.value());
  }

 private:
  std::shared_ptr<yamux::Session> s_;
};

// Maps the ends of a body (closed on either side, or reset with CANCEL) to
// the closed connection, and a cut-off body to end of file.
Error mapH2Error(const Error& err) {
  if (!err) return err;
  if (err == runtime::ErrUnexpectedEOF) return runtime::ErrEOF;
  if (auto* end = runtime::As<platform::http::H2StreamEnd>(err);
      end && (end->code == 0 || end->code == platform::http::kH2Cancel)) {
    return runtime::ErrClosed;
  }
  return err;
}

std::string statusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// One CONNECT stream. Writes go out as request body at once; the first read
// waits for the response itself (no task per stream waits for it), until
// the opening time limit, past which the request is cancelled. Ending the
// write direction sends the stream's end after every byte written; Close
// resets the stream, dropping what flow control still held back.
class httpConn final : public platform::net::Conn, public platform::net::HalfCloser {
 public:
  httpConn(std::shared_ptr<platform::http::H2Stream> st, runtime::CancelFunc cancel,
           std::shared_ptr<std::atomic<int>> count, runtime::TimePoint openLimit)
      : st_(std::move(st)), cancel_(std::move(cancel)), count_(std::move(count)), openLimit_(openLimit) {}
  ~httpConn() override { Close(); }

  IoResult Read(std::span<uint8_t> p) override {
    if (auto err = awaitResponse()) return {0, closed_.load() ? runtime::ErrClosed : err};
    auto r = st_->Read(p);
    r.err = endError(r.err);
    return r;
  }
  IoResult Write(std::span<const uint8_t> p) override {
    auto r = st_->Write(p);
    r.err = endError(r.err);
    return r;
  }
  Error Close() override {
    if (closed_.exchange(true)) return {};
    setup(runtime::ErrClosed);
    cancel_();
    count_->fetch_sub(1);
    return mapH2Error(st_->Close());
  }
  Error CloseWrite() override { return mapH2Error(st_->CloseWrite()); }
  Error CloseRead() override { return mapH2Error(st_->CloseRead()); }
  platform::net::Addr LocalAddr() const override { return {}; }
  platform::net::Addr RemoteAddr() const override { return {}; }
  // The stream honours deadlines, so callers' time limits hold on it too.
  Error SetReadDeadline(runtime::TimePoint t) override { return st_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return st_->SetWriteDeadline(t); }

 private:
  // The first outcome stays: a response that arrives after Close changes
  // nothing.
  void setup(const Error& err) {
    std::lock_guard lk(mu_);
    if (known_) return;
    known_ = true;
    err_ = err;
  }

  // The outcome of the request, awaited by the reading call. A read deadline
  // that passes first leaves it open for the next read.
  Error awaitResponse() {
    std::lock_guard wait(headMu_);
    {
      std::lock_guard lk(mu_);
      if (known_) return err_;
    }
    auto head = st_->ReadResponseUntil(openLimit_);
    if (!head && runtime::Is(head.error(), runtime::ErrDeadlineExceeded)) {
      if (runtime::Now() < openLimit_) return runtime::ErrDeadlineExceeded;
      // No answer within the opening time limit: the request is cancelled.
      cancel_();
      setup(runtime::ErrCanceled);
    } else if (!head) {
      setup(head.error());
    } else if (head.value().status != 200) {
      setup(Error::New("unexpected status: " + std::to_string(head.value().status) + " " +
                       statusText(head.value().status)));
    } else {
      setup({});
    }
    std::lock_guard lk(mu_);
    return err_;
  }

  // A call that Close ended fails as closed, whichever way the stream saw
  // it first (Close ends the request's context before it resets the stream).
  Error endError(const Error& err) const {
    if (err && closed_.load()) return runtime::ErrClosed;
    return mapH2Error(err);
  }

  std::shared_ptr<platform::http::H2Stream> st_;
  runtime::CancelFunc cancel_;
  std::shared_ptr<std::atomic<int>> count_;
  const runtime::TimePoint openLimit_;
  std::mutex headMu_;  // one wait for the response at a time
  std::mutex mu_;
  bool known_ = false;
  Error err_;
  std::atomic<bool> closed_{false};
};

class h2MuxSession final : public Session, public std::enable_shared_from_this<h2MuxSession> {
 public:
  static Result<SessionPtr> New(ConnPtr conn) {
    auto self = std::make_shared<h2MuxSession>();
    platform::http::H2SessionOptions o;
    o.readIdleTimeout = std::chrono::seconds(30);
    o.maxFrameSize = 32768;
    auto dead = self->dead_;
    o.onClosed = [dead](const Error&) { dead->store(true); };
    auto s = platform::http::H2Session::New(std::move(conn), o);
    if (!s) return s.error();
    self->s_ = s.value();
    return SessionPtr(self);
  }
  // Closing waits for the session's tasks, which take no lock of ours.
  ~h2MuxSession() override {
    if (s_) shut();
  }

  bool CanTakeNewRequest() override { return !IsClosed(); }
  Error Close() override {
    if (closed_.exchange(true)) return runtime::ErrClosed;
    shut();
    return {};
  }
  bool IsClosed() override { return closed_.load() || dead_->load() || s_->Err(); }
  int NumStreams() override { return count_->load(); }

  Result<ConnPtr> Open(runtime::Duration timeout) override {
    // The request's context is the stream's own: ending it resets the
    // stream, so no caller's context may end it.
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    platform::http::H2Request req;
    req.fields = {{":method", "CONNECT"}, {":authority", "localhost"}};
    req.streamBody = true;
    auto st = s_->Open(ctx, std::move(req));
    if (!st) {
      cancel();
      return st.error();
    }
    count_->fetch_add(1);
    return ConnPtr(std::make_shared<httpConn>(st.value(), cancel, count_, runtime::DeadlineAfter(timeout)));
  }

 private:
  void shut() {
    s_->Close(runtime::ErrClosed);
    s_->Wait();
  }

  std::shared_ptr<platform::http::H2Session> s_;
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> closed_{false};
  std::shared_ptr<std::atomic<bool>> dead_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::shared_ptr<yamux::Config> YamuxClientConfig() {
  auto c = std::make_shared<yamux::Config>();
  c->LogOutput = nullptr;  // no log lines
  // The client never accepts a stream: each one the server opens is reset
  // at once instead of holding a window of data nobody reads.
  c->MaxIncomingStreams = 0;
  return c;
}

Result<SessionPtr> Client::NewClientSession(ConnPtr conn, uint8_t p) {
  switch (p) {
    case ProtocolSmux: {
      auto s = smux::Session::Client(std::move(conn), smux::ClientConfig());
      if (!s) return s.error();
      return SessionPtr(std::make_shared<smuxSession>(s.value()));
    }
    case ProtocolYamux: {
      auto s = yamux::Session::Client(std::move(conn), YamuxClientConfig());
      if (!s) return s.error();
      return SessionPtr(std::make_shared<yamuxSession>(s.value()));
    }
    case ProtocolH2Mux:
      return h2MuxSession::New(std::move(conn));
    default:
      return Error::New("unexpected protocol " + std::to_string(p));
  }
}

Result<std::shared_ptr<Client>> Client::New(ClientOptions opts) {
  uint8_t p;
  if (opts.protocol == "smux") {
    p = ProtocolSmux;
  } else if (opts.protocol == "yamux") {
    p = ProtocolYamux;
  } else if (opts.protocol == "h2mux" || opts.protocol.empty()) {
    p = ProtocolH2Mux;
  } else {
    return Error::New("unknown protocol: " + opts.protocol);
  }
  if (opts.tcpTimeout.count() == 0) opts.tcpTimeout = kDefaultTimeout;
  return std::shared_ptr<Client>(new Client(std::move(opts), p));
}

Client::~Client() {
  Reset();
}

Result<ConnPtr> Client::DialContext(const runtime::Context& ctx, const std::string& network,
                                    const Destination& d) {
  bool tcp = network.starts_with("tcp");
  if (!tcp && !network.starts_with("udp")) return Error::New("unknown network: " + network);
  auto st = openStream(ctx);
  if (!st) return st.error();
  if (tcp) return ConnPtr(std::make_shared<ClientConn>(st.value(), d));
  return ConnPtr(std::make_shared<ClientPacketConn>(st.value(), d, false));
}

Result<std::shared_ptr<ClientPacketConn>> Client::ListenPacket(const runtime::Context& ctx,
                                                               const Destination& d) {
  auto st = openStream(ctx);
  if (!st) return st.error();
  return std::make_shared<ClientPacketConn>(st.value(), d, true);
}

Result<ConnPtr> Client::openStream(const runtime::Context& ctx) {
  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = offer(ctx);
    if (!s) {
      last = s.error();
      continue;
    }
    auto st = s.value()->Open(opts_.tcpTimeout);
    if (!st) {
      last = st.error();
      continue;
    }
    return WrapStream(st.value());
  }
  return last;
}

Result<SessionPtr> Client::offer(const runtime::Context& ctx) {
  std::lock_guard lk(access_);
  std::vector<SessionPtr> live;
  for (auto& s : connections_) {
    if (s->IsClosed()) {
      s->Close();
    } else {
      live.push_back(s);
    }
  }
  connections_ = live;
  if (opts_.brutal.Enabled) {
    if (!live.empty()) return live.front();
    return offerNew(ctx);
  }
  SessionPtr picked;
  int pickedStreams = 0;
  for (auto& s : live) {
    if (!s->CanTakeNewRequest()) continue;
    int n = s->NumStreams();
    if (!picked || n < pickedStreams) {
      picked = s;
      pickedStreams = n;
    }
  }
  if (!picked) return offerNew(ctx);
  if (pickedStreams == 0) return picked;
  if (opts_.maxConnections > 0) {
    if (static_cast<int>(live.size()) >= opts_.maxConnections || pickedStreams < opts_.minStreams)
      return picked;
    return offerNew(ctx);
  }
  if (opts_.maxStreams > 0 && pickedStreams < opts_.maxStreams) return picked;
  return offerNew(ctx);
}

Result<SessionPtr> Client::offerNew(const runtime::Context& ctx) {
  auto [dctx, cancel] = runtime::WithTimeout(ctx, opts_.tcpTimeout);
  auto conn = opts_.dialer(dctx, "tcp", PlaceholderDestination());
  cancel();
  if (!conn) return conn.error();
  Request req{static_cast<uint8_t>(opts_.padding ? 1 : 0), protocol_, opts_.padding};
  ConnPtr wrapped = NewProtocolConn(conn.value(), req);
  if (opts_.padding) wrapped = NewPaddingConn(wrapped);
  auto s = NewClientSession(wrapped, protocol_);
  if (!s) {
    wrapped->Close();
    return s.error();
  }
  if (opts_.brutal.Enabled) {
    if (auto err = brutalExchange(s.value())) {
      wrapped->Close();
      s.value()->Close();
      return Error::Wrap(err, "brutal exchange");
    }
  }
  connections_.push_back(s.value());
  return s.value();
}

Error Client::brutalExchange(const SessionPtr& s) {
  auto st = s->Open(opts_.tcpTimeout);
  if (!st) return st.error();
  auto conn =
      std::make_shared<ClientConn>(WrapStream(st.value()), Destination::FromFqdn(kBrutalExchangeDomain, 0));
  // The whole exchange shares the session's dial time limit.
  conn->SetDeadline(runtime::DeadlineAfter(opts_.tcpTimeout));
  uint8_t rate[8];
  for (int i = 0; i < 8; ++i) rate[i] = static_cast<uint8_t>(opts_.brutal.ReceiveBPS >> (56 - 8 * i));
  Error err = conn->Write(rate).err;
  if (!err) {
    auto r = ReadBrutalResponse(*conn);
    if (!r) err = r.error();
  }
  conn->Close();
  if (err) return err;
  if (opts_.logger) opts_.logger(Error::Wrap(ErrBrutalUnsupported, "failed to enable TCP Brutal at client"));
  return {};
}

void Client::Reset() {
  std::vector<SessionPtr> all;
  {
    std::lock_guard lk(access_);
    all.swap(connections_);
  }
  for (auto& s : all) s->Close();
}

std::vector<int> Client::StreamCounts() {
  std::lock_guard lk(access_);
  std::vector<int> out;
  for (auto& s : connections_) out.push_back(s->NumStreams());
  return out;
}

}  // namespace zantor::protocol::mux
