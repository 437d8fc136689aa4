#include "platform/http/h2.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "platform/http/h2test/server.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/nettest/watched_conn.h"
#include "platform/net/tcp.h"
#include "runtime/sync.h"

namespace zantor::platform::http {
namespace {

using namespace std::chrono_literals;

// An HTTP/2 server with prior knowledge on 127.0.0.1 (nghttp2's server
// session, one thread per connection). Every stream, CONNECT or request, is
// answered 200 at once and echoes its body, ending when the client's half
// ends; a stream to "mute:1" or for path "/mute" is answered but never read,
// so its window runs dry, and one for path "/trailers" ends with a trailer.
class EchoServer {
 public:
  EchoServer()
      : peer_([this](net::nettest::PeerSession& s) {
          // nghttp2's server session is driven on a blocking copy of the
          // socket; the scripted peer closes the original when it stops.
          int fd = dup(dynamic_cast<net::SyscallConn&>(*s.Conn()).Fd());
          fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
          serve(fd);
        }) {
    signal(SIGPIPE, SIG_IGN);
  }
  ~EchoServer() { stop_ = true; }

  Result<std::shared_ptr<H2Session>> Session(H2SessionOptions opts = {},
                                             const std::function<net::ConnPtr(net::ConnPtr)>& wrap = {}) {
    auto c = net::DialTcp(runtime::Background(), peer_.Addr());
    if (!c) return c.error();
    return H2Session::New(wrap ? wrap(*c) : *c, std::move(opts));
  }

 private:
  struct stream {
    std::string out;
    bool ended = false;
    bool mute = false;
    bool trailers = false;
  };
  struct conn {
    nghttp2_session* s = nullptr;
    std::map<int32_t, stream> streams;
  };

  static ssize_t readEcho(nghttp2_session* s, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* c = static_cast<conn*>(user);
    auto& st = c->streams[id];
    if (st.out.empty()) {
      if (!st.ended) return NGHTTP2_ERR_DEFERRED;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (st.trailers) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        nghttp2_nv tr[] = {{(uint8_t*)"grpc-status", (uint8_t*)"0", 11, 1, NGHTTP2_NV_FLAG_NONE}};
        nghttp2_submit_trailer(s, id, tr, 1);
      }
      return 0;
    }
    size_t n = std::min(len, st.out.size());
    std::memcpy(buf, st.out.data(), n);
    st.out.erase(0, n);
    nghttp2_session_consume(s, id, n);  // the client may send as much again
    return static_cast<ssize_t>(n);
  }

  void serve(int fd) {
    conn c;
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
               size_t vl, uint8_t, void* u) {
          std::string_view name(reinterpret_cast<const char*>(n), nl),
              value(reinterpret_cast<const char*>(v), vl);
          if ((name == ":authority" && value == "mute:1") || (name == ":path" && value == "/mute")) {
            static_cast<conn*>(u)->streams[f->hd.stream_id].mute = true;
          }
          if (name == ":path" && value == "/trailers")
            static_cast<conn*>(u)->streams[f->hd.stream_id].trailers = true;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session* s, const nghttp2_frame* f, void* u) {
          auto* c = static_cast<conn*>(u);
          int32_t id = f->hd.stream_id;
          if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
            nghttp2_nv hdr[] = {{(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE}};
            nghttp2_data_provider prd{};
            prd.read_callback = &EchoServer::readEcho;
            nghttp2_submit_response(s, id, hdr, 1, &prd);
          }
          if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
              (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            c->streams[id].ended = true;
            nghttp2_session_resume_data(s, id);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session* s, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) {
          auto& st = static_cast<conn*>(u)->streams[id];
          if (st.mute) return 0;
          st.out.append(reinterpret_cast<const char*>(d), n);
          nghttp2_session_resume_data(s, id);
          return 0;
        });
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_server_new2(&c.s, cb, &c, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(c.s, NGHTTP2_FLAG_NONE, nullptr, 0);
    uint8_t buf[16384];
    while (!stop_) {
      for (;;) {
        const uint8_t* d;
        ssize_t n = nghttp2_session_mem_send(c.s, &d);
        if (n <= 0) break;
        if (send(fd, d, static_cast<size_t>(n), MSG_NOSIGNAL) != n) goto out;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (nghttp2_session_mem_recv(c.s, buf, static_cast<size_t>(n)) < 0) break;
    }
  out:
    nghttp2_session_del(c.s);
    close(fd);
  }

  std::atomic<bool> stop_{false};
  // Last, so it stops (and joins the serving threads) while stop_ is set.
  net::nettest::ScriptedPeer peer_;
};

// The two kinds of stream: a CONNECT tunnel on a session of its own, and a
// request whose body is streamed, opened with ctx.
struct kind {
  const char* name;
  std::function<Result<std::shared_ptr<H2Stream>>(EchoServer&, bool mute, const runtime::Context& ctx)> open;
};

const kind kKinds[] = {
    {"CONNECT tunnel",
     [](EchoServer& srv, bool mute, const runtime::Context&) -> Result<std::shared_ptr<H2Stream>> {
       auto s = srv.Session(H2TunnelOptions());
       if (!s) return s.error();
       auto r = H2Connect(*s, mute ? "mute:1" : "echo:1", {{"user-agent", "test"}});
       if (!r) return r.error();
       if (!r->tunnel) return Error::New("status " + std::to_string(r->status));
       return r->tunnel;
     }},
    {"request stream",
     [](EchoServer& srv, bool mute, const runtime::Context& ctx) -> Result<std::shared_ptr<H2Stream>> {
       auto s = srv.Session();
       if (!s) return s.error();
       H2Request req;
       req.fields = {
           {":method", "POST"}, {":scheme", "http"}, {":authority", "t"}, {":path", mute ? "/mute" : "/"}};
       req.streamBody = true;
       auto st = (*s)->Open(ctx, std::move(req));
       if (!st) return st.error();
       auto head = (*st)->ReadResponse();
       if (!head) return head.error();
       if (head->status != 200) return Error::New("status " + std::to_string(head->status));
       return *st;
     }},
};

// Reads until an error, checking that each call gives data or an error,
// never both and never neither.
std::string readAll(net::Conn& c, Error& end) {
  std::string got;
  std::vector<uint8_t> buf(1000);
  for (;;) {
    auto r = c.Read(buf);
    if (r.err) {
      EXPECT_EQ(r.n, 0u);
      end = r.err;
      return got;
    }
    EXPECT_GT(r.n, 0u);
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
  }
}

// Starts a Read and a large Write on a stream whose server reads nothing
// (the write stops once the window and the send buffer are full), runs
// wake once both have blocked, and returns what they gave.
std::pair<runtime::IoResult, runtime::IoResult> blockedReadAndWrite(H2Stream& st, size_t size,
                                                                    const std::function<void()>& wake) {
  runtime::IoResult rd, wr;
  std::atomic<pid_t> readerId{0}, writerId{0};
  std::thread reader([&] {
    readerId = net::nettest::ThreadId();
    std::vector<uint8_t> buf(64);
    rd = st.Read(buf);
  });
  std::string big(size, 'w');
  std::thread writer([&] {
    writerId = net::nettest::ThreadId();
    wr = st.Write(runtime::AsBytes(big));
  });
  EXPECT_TRUE(net::nettest::Blocked(readerId, "the read"));
  EXPECT_TRUE(net::nettest::Blocked(writerId, "the write"));
  wake();
  reader.join();
  writer.join();
  return {rd, wr};
}

TEST(H2Stream, EchoesThenEndsWithEOF) {
  EchoServer srv;
  for (const auto& k : kKinds) {
    auto st = k.open(srv, false, runtime::Background());
    ASSERT_TRUE(st) << k.name << ": " << st.error().Text();
    // More than the windows and the send buffer hold, so flow control and
    // a blocked writer take part.
    std::string msg(3 << 20, '\0');
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7);
    const std::string copy = msg;
    std::string got;
    Error end;
    std::thread reader([&] { got = readAll(**st, end); });
    auto w = (*st)->Write(runtime::AsBytes(msg));
    EXPECT_FALSE(w.err) << k.name << ": " << w.err.Text();
    EXPECT_EQ(w.n, msg.size()) << k.name;
    EXPECT_EQ(msg, copy) << k.name << ": Write changed the caller's bytes";
    EXPECT_FALSE((*st)->CloseWrite()) << k.name;
    reader.join();
    EXPECT_TRUE(runtime::Is(end, runtime::ErrEOF)) << k.name << ": " << end.Text();
    EXPECT_TRUE(got == msg) << k.name << ": " << got.size() << " bytes back";
    std::vector<uint8_t> buf(8);
    auto again = (*st)->Read(buf);
    EXPECT_TRUE(runtime::Is(again.err, runtime::ErrEOF) && again.n == 0) << k.name;
    EXPECT_TRUE(runtime::Is((*st)->Write(runtime::AsBytes("x")).err, runtime::ErrClosed)) << k.name;
    (*st)->Close();
  }
}

TEST(H2Stream, CloseIsIdempotentAndWakesBlockedReadAndWrite) {
  EchoServer srv;
  for (const auto& k : kKinds) {
    auto st = k.open(srv, true, runtime::Background());
    ASSERT_TRUE(st) << k.name << ": " << st.error().Text();
    const size_t size = 8 << 20;
    auto [rd, wr] = blockedReadAndWrite(**st, size, [&] {
      EXPECT_FALSE((*st)->Close()) << k.name;
      EXPECT_FALSE((*st)->Close()) << k.name;
    });
    EXPECT_TRUE(runtime::Is(rd.err, runtime::ErrClosed) && rd.n == 0) << k.name << ": " << rd.err.Text();
    EXPECT_TRUE(runtime::Is(wr.err, runtime::ErrClosed)) << k.name << ": " << wr.err.Text();
    EXPECT_LT(wr.n, size) << k.name;
    std::vector<uint8_t> buf(8);
    EXPECT_TRUE(runtime::Is((*st)->Read(buf).err, runtime::ErrClosed)) << k.name;
  }
}

TEST(H2Stream, DeadlinesTakeEffectWhileBlocked) {
  EchoServer srv;
  for (const auto& k : kKinds) {
    auto st = k.open(srv, false, runtime::Background());
    ASSERT_TRUE(st) << k.name << ": " << st.error().Text();
    ASSERT_FALSE((*st)->SetReadDeadline(runtime::DeadlineAfter(1h)));
    runtime::IoResult rd;
    runtime::Signal done;
    std::thread reader([&] {
      std::vector<uint8_t> buf(64);
      rd = (*st)->Read(buf);
      done.Fire();
    });
    EXPECT_FALSE(done.Wait(runtime::DeadlineAfter(20ms))) << k.name;
    (*st)->SetReadDeadline(runtime::Now());
    reader.join();
    EXPECT_TRUE(runtime::Is(rd.err, runtime::ErrDeadlineExceeded) && rd.err.IsTimeout() && rd.n == 0)
        << k.name << ": " << rd.err.Text();
    // The stream still works once the deadline is lifted.
    (*st)->SetReadDeadline(runtime::kNoDeadline);
    ASSERT_FALSE((*st)->Write(runtime::AsBytes("ping")).err) << k.name;
    std::vector<uint8_t> buf(4);
    auto full = runtime::ReadFull(**st, buf);
    EXPECT_FALSE(full.err) << k.name << ": " << full.err.Text();
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "ping") << k.name;
    (*st)->Close();
  }
  // A write deadline in the past fails a write that cannot go ahead.
  auto st = kKinds[0].open(srv, true, runtime::Background());
  ASSERT_TRUE(st) << st.error().Text();
  (*st)->SetWriteDeadline(runtime::Now());
  std::string big(8 << 20, 'w');
  auto w = (*st)->Write(runtime::AsBytes(big));
  EXPECT_TRUE(runtime::Is(w.err, runtime::ErrDeadlineExceeded)) << w.err.Text();
  EXPECT_LT(w.n, big.size());
  (*st)->Close();
}

TEST(H2Stream, TrailersAfterTheBody) {
  EchoServer srv;
  auto s = srv.Session();
  ASSERT_TRUE(s) << s.error().Text();
  H2Request req;
  req.fields = {{":method", "POST"}, {":scheme", "http"}, {":authority", "t"}, {":path", "/trailers"}};
  req.body = "body";
  auto st = (*s)->Open(runtime::Background(), std::move(req));
  ASSERT_TRUE(st) << st.error().Text();
  auto head = (*st)->ReadResponse();
  ASSERT_TRUE(head) << head.error().Text();
  Error end;
  EXPECT_EQ(readAll(**st, end), "body");
  EXPECT_TRUE(runtime::Is(end, runtime::ErrEOF)) << end.Text();
  EXPECT_EQ((*st)->Trailers().Get("Grpc-Status"), "0");
  EXPECT_EQ(head->header.Get("Grpc-Status"), "");
}

TEST(H2Stream, RequestStreamEndsWithItsContext) {
  EchoServer srv;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto st = kKinds[1].open(srv, true, ctx);
  ASSERT_TRUE(st) << st.error().Text();
  auto [rd, wr] = blockedReadAndWrite(**st, 8 << 20, [&cancel = cancel] { cancel(); });
  EXPECT_TRUE(runtime::Is(rd.err, runtime::ErrCanceled)) << rd.err.Text();
  EXPECT_TRUE(runtime::Is(wr.err, runtime::ErrCanceled)) << wr.err.Text();
  (*st)->Close();
}

// A connection that notes the thread it is freed on.
struct freedOnConn final : net::Conn {
  net::ConnPtr in;
  std::promise<std::thread::id>* freedOn;
  freedOnConn(net::ConnPtr c, std::promise<std::thread::id>* p) : in(std::move(c)), freedOn(p) {}
  ~freedOnConn() override { freedOn->set_value(std::this_thread::get_id()); }
  runtime::IoResult Read(std::span<uint8_t> p) override { return in->Read(p); }
  runtime::IoResult Write(std::span<const uint8_t> p) override { return in->Write(p); }
  Error Close() override { return in->Close(); }
  net::Addr LocalAddr() const override { return in->LocalAddr(); }
  net::Addr RemoteAddr() const override { return in->RemoteAddr(); }
  Error SetReadDeadline(runtime::TimePoint t) override { return in->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return in->SetWriteDeadline(t); }
};

// After Close and Wait, the session's reader has let go: the owner's last
// reference frees the connection (with a TLS one, its OpenSSL state) on the
// owner's thread, never on a task that outlives the owner, or the process's
// exit. Without Wait the reader, still blocked in Read, is the last owner.
TEST(H2Session, WaitLeavesTheConnectionToItsOwner) {
  EchoServer srv;
  std::promise<std::thread::id> freedOn;
  auto s = srv.Session(H2SessionOptions{}, [&](net::ConnPtr c) -> net::ConnPtr {
    return std::make_shared<freedOnConn>(std::move(c), &freedOn);
  });
  ASSERT_TRUE(s) << s.error().Text();
  // A tunnel that has carried data, and is open when the session closes.
  auto r = H2Connect(*s, "echo:1", {});
  ASSERT_TRUE(r && r->tunnel) << (r ? "no tunnel" : r.error().Text());
  ASSERT_FALSE(r->tunnel->Write(runtime::AsBytes("ping")).err);
  std::vector<uint8_t> buf(4);
  ASSERT_EQ(runtime::ReadFull(*r->tunnel, buf).n, 4u);
  r->tunnel.reset();
  (*s)->Close(runtime::ErrClosed);
  (*s)->Wait();
  (*s)->Wait();  // again: returns at once
  s->reset();
  EXPECT_EQ(freedOn.get_future().get(), std::this_thread::get_id());
}

// A tunnel's session is its stream's: closing the stream, once or after a
// reset by its context, returns only when the session's reader has left
// the connection.
TEST(H2Session, ClosingATunnelWaitsForItsReader) {
  EchoServer srv;
  for (bool resetFirst : {false, true}) {
    std::shared_ptr<net::nettest::WatchedConn> watched;
    auto s = srv.Session(H2TunnelOptions(), [&](net::ConnPtr c) -> net::ConnPtr {
      watched = std::make_shared<net::nettest::WatchedConn>(std::move(c));
      return watched;
    });
    ASSERT_TRUE(s) << s.error().Text();
    auto r = H2Connect(*s, "echo:1", {});
    ASSERT_TRUE(r && r->tunnel) << (r ? "no tunnel" : r.error().Text());
    s->reset();
    ASSERT_FALSE(r->tunnel->Write(runtime::AsBytes("ping")).err);
    std::vector<uint8_t> buf(4);
    ASSERT_EQ(runtime::ReadFull(*r->tunnel, buf).n, 4u);
    if (resetFirst) r->tunnel->Reset(runtime::ErrCanceled);
    r->tunnel->Close();
    EXPECT_EQ(watched->InRead(), 0) << resetFirst;
  }
}

// The session's own callbacks may run an owner's close, Wait included: on
// the session's reader, Wait returns at once instead of waiting for itself.
TEST(H2Session, WaitOnItsOwnReaderReturns) {
  EchoServer srv;
  auto waited = std::make_shared<runtime::Signal>();
  auto holder = std::make_shared<std::weak_ptr<H2Session>>();
  H2SessionOptions o;
  o.onClosed = [holder, waited](const Error&) {
    if (auto s = holder->lock()) s->Wait();
    waited->Fire();
  };
  std::shared_ptr<net::nettest::WatchedConn> watched;
  auto s = srv.Session(o, [&](net::ConnPtr c) -> net::ConnPtr {
    watched = std::make_shared<net::nettest::WatchedConn>(std::move(c), std::chrono::milliseconds(0));
    return watched;
  });
  ASSERT_TRUE(s) << s.error().Text();
  *holder = *s;
  // The connection closed under the session: its reader meets the end and
  // ends the session, the callback running on the reader.
  watched->Close();
  EXPECT_TRUE(waited->Wait(runtime::DeadlineAfter(30s)));
  (*s)->Wait();
}

// Both kinds of stream in the contract suite: the test server relays each to
// a TCP listener, whose accepted connection is the peer end.
Result<net::nettest::ConnPair> relayedPair(bool connect) {
  struct keep {
    h2test::Relay relay{h2test::RawOptions()};
    std::shared_ptr<H2Session> session;
    ~keep() {
      if (session) session->Close(runtime::ErrClosed);
    }
  };
  auto k = std::make_shared<keep>();
  auto c = net::DialTcp(runtime::Background(), *net::AddrPort::Parse(k->relay.Srv().Addr()));
  if (!c) return c.error();
  auto s = H2Session::New(*c, connect ? H2TunnelOptions() : H2SessionOptions{});
  if (!s) return s.error();
  k->session = *s;
  std::shared_ptr<H2Stream> st;
  if (connect) {
    auto r = H2Connect(k->session, "peer:1", {});
    if (!r) return r.error();
    if (!r->tunnel) return Error::New("status " + std::to_string(r->status));
    st = r->tunnel;
  } else {
    H2Request req;
    req.fields = {{":method", "POST"}, {":scheme", "http"}, {":authority", "peer"}, {":path", "/"}};
    req.streamBody = true;
    auto opened = k->session->Open(runtime::Background(), std::move(req));
    if (!opened) return opened.error();
    auto head = (*opened)->ReadResponse();
    if (!head) return head.error();
    st = *opened;
  }
  auto b = k->relay.Accept();
  if (!b) return b.error();
  return net::nettest::ConnPair{st, *b, k};
}

ZANTOR_CONN_CONTRACT(H2RequestStream, [] { return relayedPair(false); });
ZANTOR_CONN_CONTRACT(H2ConnectTunnel, [] { return relayedPair(true); });

}  // namespace
}  // namespace zantor::platform::http
