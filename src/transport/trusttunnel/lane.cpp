#include "transport/trusttunnel/lane.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "component/ech/ech.h"
#include "component/tls/tls.h"
#include "platform/h3/client.h"
#include "platform/http/h2.h"
#include "platform/utls/handshake.h"
#include "runtime/errorf.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace zantor::transport::trusttunnel::internal {

namespace net = platform::net;
namespace h2 = platform::http;
namespace h3 = platform::h3;

namespace {

// Connections of one lane and the one dial in flight: a caller that finds
// no connection with room waits for that dial rather than start another,
// so a burst of tunnels shares the new connection.
template <class C>
class connSet {
 public:
  using DialFn = std::function<Result<std::shared_ptr<C>>(const Context&)>;
  // pick takes room on a live connection (under the set's lock, so it must
  // not block); dial makes a new connection when none has room.
  template <class Pick>
  auto Run(const Context& ctx, const DialFn& dial, Pick pick) -> decltype(pick(std::shared_ptr<C>())) {
    for (;;) {
      runtime::SignalPtr wait;
      {
        std::unique_lock lk(mu_);
        if (closed_) return runtime::ErrClosed;
        if (Error e = ctx.Err()) return e;
        for (auto it = conns_.begin(); it != conns_.end();) {
          if (dead(**it)) {
            it = conns_.erase(it);
            continue;
          }
          auto r = pick(*it);
          if (r) return r;
          ++it;
        }
        if (dialing_) {
          wait = dialing_;
        } else {
          dialing_ = runtime::NewSignal();
          wait = nullptr;
        }
      }
      if (wait) {
        const runtime::SignalPtr any[] = {wait, ctx.Done()};
        runtime::WaitAny(any);
        continue;
      }
      auto c = dial(ctx);
      runtime::SignalPtr done;
      bool late = false;
      {
        std::lock_guard lk(mu_);
        done = std::move(dialing_);
        late = c && closed_;
        if (c && !late) conns_.push_back(*c);
      }
      done->Fire();
      if (!c) return c.error();
      if (late) {
        // Dialled as the set closed: Close has not seen it.
        shut(**c);
        settle(**c);
      }
    }
  }
  void Close() {
    std::vector<std::shared_ptr<C>> all;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      all.swap(conns_);
    }
    for (auto& c : all) shut(*c);
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return size_t(std::count_if(conns_.begin(), conns_.end(), [](auto& c) { return !dead(*c); }));
  }

 private:
  static bool dead(C& c);
  static void shut(C& c);
  // Waits for the tasks of a connection shut.
  static void settle(C& c);
  std::mutex mu_;
  std::vector<std::shared_ptr<C>> conns_;
  runtime::SignalPtr dialing_;
  bool closed_ = false;
};

template <>
bool connSet<h2::H2Session>::dead(h2::H2Session& s) {
  return bool(s.Err());
}
template <>
void connSet<h2::H2Session>::shut(h2::H2Session& s) {
  s.Close(runtime::ErrClosed);
}
template <>
void connSet<h2::H2Session>::settle(h2::H2Session& s) {
  s.Wait();
}
template <>
bool connSet<h3::ClientConn>::dead(h3::ClientConn& c) {
  return bool(c.Connection()->Err());
}
template <>
void connSet<h3::ClientConn>::shut(h3::ClientConn& c) {
  c.Close();
}
template <>
void connSet<h3::ClientConn>::settle(h3::ClientConn&) {}

// ---------------------------------------------------------------- HTTP/2

class h2Exchange final : public exchange {
 public:
  explicit h2Exchange(std::shared_ptr<h2::H2Stream> s) : s_(std::move(s)) {}
  net::ConnPtr Body() override { return s_; }
  Result<int> ReadStatus() override {
    auto h = s_->ReadResponse();
    if (!h) return h.error();
    return h->status;
  }
  void Abort(const Error& why) override { s_->Reset(why); }

 private:
  std::shared_ptr<h2::H2Stream> s_;
};

// Idle HTTP/2 connections close after this long.
constexpr runtime::Duration kIdleConnTimeout = std::chrono::seconds(30);

class h2Lane final : public lane {
 public:
  explicit h2Lane(h2ConnectFn connect) : connect_(std::move(connect)) {}
  ~h2Lane() override { Close(); }

  Result<std::shared_ptr<exchange>> Open(const Context& ctx, const connectRequest& req) override {
    h2::H2Request hr;
    hr.fields = {{":method", "CONNECT"}, {":authority", req.authority}};
    hr.fields.insert(hr.fields.end(), req.fields.begin(), req.fields.end());
    hr.streamBody = req.body;
    auto s = conns_.Run(
        ctx, [this](const Context& c) { return dial(c); },
        [](const std::shared_ptr<h2::H2Session>& s) -> Result<std::shared_ptr<h2::H2Session>> {
          if (!s->TryReserve()) return runtime::ErrClosed;
          return s;
        });
    if (!s) return s.error();
    auto st = (*s)->Open(ctx, std::move(hr));
    if (!st) return st.error();
    // A stream's addresses are its connection's.
    common::httputils::TraceGotConn(ctx, (*st)->LocalAddr(), (*st)->RemoteAddr());
    return std::shared_ptr<exchange>(std::make_shared<h2Exchange>(*st));
  }
  // No session of the lane outlives it: those it has let go of (idle or
  // dead) are waited for too.
  Error Close() override {
    conns_.Close();
    sessions_.CloseAll(runtime::ErrClosed);
    return {};
  }
  size_t Connections() override { return conns_.Size(); }

 private:
  Result<std::shared_ptr<h2::H2Session>> dial(const Context& ctx) {
    auto tc = connect_(ctx);
    if (!tc) return tc.error();
    h2::H2SessionOptions so;
    so.streamWindow = 4 << 20;
    so.connWindow = 16 << 20;
    // The session's reader may report freed streams before New returns here
    // and the holder is filled: the holder is read and written under its lock.
    struct holder {
      std::mutex mu;
      std::weak_ptr<h2::H2Session> session;
      std::weak_ptr<h2::H2Session> get() {
        std::lock_guard lk(mu);
        return session;
      }
    };
    auto held = std::make_shared<holder>();
    so.onStreamsFreed = [held] {
      auto w = held->get();
      auto s = w.lock();
      if (!s || !s->Idle()) return;
      runtime::AfterFunc(kIdleConnTimeout, [w] {
        if (auto s = w.lock(); s && s->Idle()) s->Close(runtime::ErrClosed);
      });
    };
    auto s = h2::H2Session::New(*tc, std::move(so));
    if (!s) return s.error();
    sessions_.Add(*s);
    {
      std::lock_guard lk(held->mu);
      held->session = *s;
    }
    return *s;
  }

  h2ConnectFn connect_;
  connSet<h2::H2Session> conns_;
  h2::H2SessionGroup sessions_;
};

// Whatever the HTTP client asks for, the lane dials the server and runs the
// TLS layer (preset, ECH, pin, client certificate) over it.
Result<net::ConnPtr> h2Connect(const Context& ctx, const ClientOptions& o, const platform::tls::Config& std) {
  auto raw = o.Dialer->DialContext(ctx, "tcp", o.Server);
  if (!raw) return raw.error();
  auto tc = component::tls::StreamTLSConn(ctx, *raw, o.TLSConfig, std);
  if (!tc) {
    (*raw)->Close();
    return tc.error();
  }
  std::string proto = component::tls::GetTLSConnectionState(*tc).negotiatedProtocol;
  if (proto != "h2") {
    (*tc)->Close();
    return runtime::Errorf("http2: unexpected ALPN protocol \"{}\"; want \"h2\"", proto);
  }
  return *tc;
}

// ---------------------------------------------------------------- HTTP/3

class h3Exchange final : public exchange {
 public:
  h3Exchange(h3::RequestStreamPtr s, std::function<bool()> stopWatch)
      : s_(std::move(s)), stopWatch_(std::move(stopWatch)) {}
  ~h3Exchange() override { stopWatch_(); }
  net::ConnPtr Body() override { return s_; }
  Result<int> ReadStatus() override {
    for (;;) {
      auto h = s_->ReadHeaders();
      if (!h) return h.error();
      int status = 0;
      for (const auto& f : *h) {
        if (f.name != ":status") continue;
        if (f.value.size() != 3 || !std::all_of(f.value.begin(), f.value.end(), ::isdigit))
          return Error::New("http3: malformed :status");
        status = std::stoi(f.value);
      }
      if (status == 0) return Error::New("http3: response without :status");
      if (status >= 200) return status;
    }
  }
  void Abort(const Error&) override {
    s_->QuicStream()->CancelRead(h3::kH3RequestCancelled);
    s_->QuicStream()->CancelWrite(h3::kH3RequestCancelled);
    s_->Close();
  }

 private:
  h3::RequestStreamPtr s_;
  std::function<bool()> stopWatch_;
};

class h3Lane final : public lane {
 public:
  h3Lane(const ClientOptions& o, std::shared_ptr<platform::tls::Config> std) : o_(o), std_(std::move(std)) {}

  Result<std::shared_ptr<exchange>> Open(const Context& ctx, const connectRequest& req) override {
    h3::Fields f = {{":method", "CONNECT"}, {":authority", req.authority}};
    for (const auto& [n, v] : req.fields) f.push_back({n, v});
    auto rs = conns_.Run(
        ctx, [this](const Context& c) { return dial(c); },
        [](const std::shared_ptr<h3::ClientConn>& c) { return c->OpenRequestStream(); });
    if (!rs) return rs.error();
    auto s = *rs;
    // The QUIC connection's addresses.
    common::httputils::TraceGotConn(ctx, s->LocalAddr(), s->RemoteAddr());
    // Until the stream is done, an ended ctx cancels it, as on the HTTP/2
    // lane.
    auto stop = runtime::AfterFunc(ctx, [s] {
      s->QuicStream()->CancelRead(h3::kH3RequestCancelled);
      s->QuicStream()->CancelWrite(h3::kH3RequestCancelled);
    });
    Error e = s->WriteHeaders(f);
    if (!e && !req.body) e = s->CloseWrite();
    if (e) {
      stop();
      s->Close();
      return e;
    }
    return std::shared_ptr<exchange>(std::make_shared<h3Exchange>(s, stop));
  }
  Error Close() override {
    conns_.Close();
    return {};
  }
  size_t Connections() override { return conns_.Size(); }

 private:
  Result<std::shared_ptr<h3::ClientConn>> dial(const Context& ctx) {
    platform::tls::Config std = *std_;
    if (Error e = component::ech::ClientHandle(o_.TLSConfig.ECH, ctx, std)) return e;
    platform::quic::Config qc;
    qc.tls = *component::tls::UConfig(std);
    qc.tls.clientSessionCache = sessions_;
    qc.idleTimeout = std::chrono::seconds(74);
    // The transport has one window per stream (no auto-tuning from a small
    // initial one), so the larger of the initial and the usual maximum.
    qc.streamReceiveWindow = std::max<uint64_t>(131072, qc.streamReceiveWindow);
    qc.enableDatagrams = false;
    h3::SetServerStreamLimits(qc);
    auto opts = o_.DialOptions ? o_.DialOptions() : std::vector<component::dialer::Option>{};
    auto r = tuic::common::DialQuic(ctx, o_.Server, opts, o_.PacketDialer, std::move(qc), true);
    if (!r) return r.error();
    tuic::common::SetCongestionController(*r->conn, o_.QUICCongestionControl, o_.QUICCwnd, o_.QUICBBRProfile);
    auto c = h3::ClientConn::New(r->conn);
    if (!c) {
      r->conn->CloseWithError(h3::kH3NoError, "");
      return c.error();
    }
    return *c;
  }

  ClientOptions o_;
  std::shared_ptr<platform::tls::Config> std_;
  std::shared_ptr<platform::utls::ClientSessionCache> sessions_ = platform::utls::NewLRUClientSessionCache();
  connSet<h3::ClientConn> conns_;
};

}  // namespace

Result<std::shared_ptr<lane>> NewH2Lane(const ClientOptions& o) {
  auto std = o.TLSConfig.ToStdConfig();
  if (!std) return std.error();
  return NewH2LaneOver([o, std = *std](const Context& ctx) { return h2Connect(ctx, o, *std); });
}

std::shared_ptr<lane> NewH2LaneOver(h2ConnectFn connect) {
  return std::make_shared<h2Lane>(std::move(connect));
}

Result<std::shared_ptr<lane>> NewH3Lane(const ClientOptions& o) {
  auto std = o.TLSConfig.ToStdConfig();
  if (!std) return std.error();
  return std::shared_ptr<lane>(std::make_shared<h3Lane>(o, *std));
}

}  // namespace zantor::transport::trusttunnel::internal
