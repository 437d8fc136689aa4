#include "platform/http/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>

#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/nettest/watched_conn.h"
#include "platform/net/tcp.h"
#include "platform/tls/tlstest/tlstest.h"
#include "runtime/clock.h"
#include "runtime/sync.h"

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zantor::platform::http {
namespace {

using namespace std::chrono_literals;
namespace tlstest = tls::tlstest;
using net::nettest::Eventually;

DialFunc transportTcpDial(std::atomic<int>* count = nullptr) {
  return [count](const runtime::Context& ctx, const std::string&,
                 const std::string& addr) -> Result<net::ConnPtr> {
    if (count) ++*count;
    auto ap = net::AddrPort::Parse(addr);
    if (!ap) return Error::New("bad address");
    auto c = net::DialTcp(ctx, *ap);
    if (!c) return c.error();
    return net::ConnPtr(*c);
  };
}

Request transportGet(const std::string& u) {
  Request r;
  r.url = *url::Parse(u);
  return r;
}

Result<std::string> fetch(Transport& t, const std::string& u,
                          const runtime::Context& ctx = runtime::Background()) {
  auto resp = t.RoundTrip(ctx, transportGet(u));
  if (!resp) return resp.error();
  auto body = ReadBody(*resp, 1 << 20);
  resp->body->Close();
  return body;
}

// An HTTP/1.1 origin that serves many requests per connection: each answer
// is "HTTP/1.1 200 OK" with the request path as its body, plus extra header
// lines; with closeAfterFirst the connection is closed after its first
// answer without saying so.
class KeepAliveOrigin {
 public:
  explicit KeepAliveOrigin(std::string extra = "", bool closeAfterFirst = false)
      : peer_([extra = std::move(extra), closeAfterFirst](net::nettest::PeerSession& s) {
          for (;;) {
            auto head = s.ReadUntil("\r\n\r\n");
            if (!head) return;
            std::string path = head->substr(4, head->find(' ', 4) - 4);
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) +
                                 "\r\n" + extra + "\r\n" + path;
            if (!s.Send(answer) || closeAfterFirst) return;
          }
        }) {}
  std::string Url(const std::string& path) const { return "http://" + peer_.Addr().String() + path; }
  int Conns() const { return peer_.Accepted(); }

 private:
  net::nettest::ScriptedPeer peer_;
};

TEST(TransportHTTP1, KeepsAndReusesConnections) {
  struct Case {
    const char* name;
    std::string extra;
    bool closeAfterFirst;
    int wantConns;
  } cases[] = {
      {"kept alive", "", false, 1},
      {"server asks to close", "Connection: close\r\n", false, 3},
      // The kept connection was closed by the server while idle: the next
      // request goes again on a new one and never sees the failure.
      {"closed while idle", "", true, 3},
  };
  for (const auto& tc : cases) {
    KeepAliveOrigin o(tc.extra, tc.closeAfterFirst);
    std::atomic<int> dials{0};
    auto t = Transport::New({.dial = transportTcpDial(&dials)});
    for (std::string p : {"/a", "/bb", "/ccc"}) {
      auto body = fetch(*t, o.Url(p));
      ASSERT_TRUE(body) << tc.name << ": " << body.error().Text();
      EXPECT_EQ(*body, p) << tc.name;
    }
    EXPECT_EQ(o.Conns(), tc.wantConns) << tc.name;
    EXPECT_EQ(dials.load(), tc.wantConns) << tc.name;
  }
}

TEST(TransportHTTP1, IdleLimitsAndIdleTimeout) {
  KeepAliveOrigin o;
  auto t = Transport::New({.dial = transportTcpDial(), .maxConnsPerHost = 0});
  // Three bodies open at once need three connections; handing them back
  // keeps only two idle.
  std::vector<Response> held;
  for (int i = 0; i < 3; ++i) {
    auto r = t->RoundTrip(runtime::Background(), transportGet(o.Url("/x")));
    ASSERT_TRUE(r) << r.error().Text();
    held.push_back(std::move(*r));
  }
  for (auto& r : held) ASSERT_TRUE(ReadBody(r, 100));
  EXPECT_EQ(t->GetStats().idleHTTP1, 2u);
  EXPECT_EQ(t->GetStats().open, 2u);
  t->CloseIdleConnections();
  EXPECT_EQ(t->GetStats().open, 0u);

  auto short_ = Transport::New({.dial = transportTcpDial(), .idleConnTimeout = 50ms});
  ASSERT_TRUE(fetch(*short_, o.Url("/y")));
  EXPECT_TRUE(Eventually([&] { return short_->GetStats().open == 0; }, "no open connection"));
}

TEST(TransportHTTP1, BodyClosedEarlyOrContextEndedClosesTheConnection) {
  KeepAliveOrigin o;
  std::atomic<int> dials{0};
  auto t = Transport::New({.dial = transportTcpDial(&dials)});
  auto r = t->RoundTrip(runtime::Background(), transportGet(o.Url("/unread")));
  ASSERT_TRUE(r);
  r->body->Close();
  EXPECT_EQ(t->GetStats().open, 0u);

  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto r2 = t->RoundTrip(ctx, transportGet(o.Url("/cancel")));
  ASSERT_TRUE(r2);
  cancel();
  EXPECT_TRUE(Eventually([&] { return t->GetStats().open == 0; }, "no open connection"));
  uint8_t b[16];
  auto rd = r2->body->Read(b);
  // Either the bytes had arrived before the cancel or the read fails with it.
  if (rd.err) {
    EXPECT_TRUE(runtime::Is(rd.err, runtime::ErrCanceled)) << rd.err.Text();
  }
}

TEST(TransportHTTP1, AtMostMaxConnsPerHost) {
  KeepAliveOrigin o;
  auto t = Transport::New({.dial = transportTcpDial(), .maxConnsPerHost = 2});
  auto a = t->RoundTrip(runtime::Background(), transportGet(o.Url("/a")));
  auto b = t->RoundTrip(runtime::Background(), transportGet(o.Url("/b")));
  ASSERT_TRUE(a && b);
  // A third request waits for one of the two connections.
  runtime::Signal done;
  std::thread th([&] {
    EXPECT_TRUE(fetch(*t, o.Url("/c")));
    done.Fire();
  });
  EXPECT_FALSE(done.Wait(runtime::DeadlineAfter(100ms)));
  ASSERT_TRUE(ReadBody(*a, 10));
  EXPECT_TRUE(done.Wait(runtime::DeadlineAfter(5s)));
  th.join();
  EXPECT_EQ(o.Conns(), 2);
  // A waiting request leaves when its context ends.
  auto c = t->RoundTrip(runtime::Background(), transportGet(o.Url("/c")));
  ASSERT_TRUE(c);
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 50ms);
  auto d = t->RoundTrip(ctx, transportGet(o.Url("/d")));
  cancel();
  ASSERT_FALSE(d);
  EXPECT_TRUE(runtime::Is(d.error(), runtime::ErrContextDeadlineExceeded)) << d.error().Text();
}

TEST(TransportHTTP1, LateWakeOfAWaiterLeavesADroppedTransportAlone) {
  // A request that gave up waiting for a connection may still have its
  // wake-up to come on the thread that ended its context, after the caller
  // has dropped the transport.
  KeepAliveOrigin o;
  auto t = Transport::New({.dial = transportTcpDial(), .maxConnsPerHost = 1});
  auto a = t->RoundTrip(runtime::Background(), transportGet(o.Url("/a")));
  ASSERT_TRUE(a);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  runtime::Signal release;
  // Registered first, so it holds up the callbacks registered after it.
  ctx.Done()->OnFire([&] { release.Wait(runtime::kNoDeadline); });
  Result<Response> b = Error::New("not run");
  std::atomic<pid_t> waiter{0};
  std::thread tb([&, ctx = ctx] {
    waiter = net::nettest::ThreadId();
    b = t->RoundTrip(ctx, transportGet(o.Url("/b")));
  });
  EXPECT_TRUE(net::nettest::Blocked(waiter, "b waiting for the one connection"));
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_TRUE(Eventually([&ctx = ctx] { return static_cast<bool>(ctx.Err()); }, "the context's end"));
  EXPECT_TRUE(ReadBody(*a, 10));  // hands the connection back, waking b
  tb.join();
  EXPECT_FALSE(b);
  a = Error::New("dropped");
  t.reset();
  release.Fire();
  canceller.join();
}

TEST(TransportHTTP1, EndlessChunkHeaderFailsTheBody) {
  // A chunk-size line that never ends has to be held whole before it can
  // be read, so it is bounded like a header section, not by the deadline.
  net::nettest::ScriptedPeer origin([](net::nettest::PeerSession& s) {
    if (!s.ReadUntil("\r\n\r\n")) return;
    s.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=");
    std::string ext(64 * 1024, 'e');
    for (int i = 0; i < 64; ++i) {
      if (!s.Send(ext)) return;
    }
    s.Hang();
  });
  auto t = Transport::New({.dial = transportTcpDial(), .maxHeaderBytes = 64 * 1024});
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 5s);
  auto r = t->RoundTrip(ctx, transportGet("http://" + origin.Addr().String() + "/"));
  ASSERT_TRUE(r) << r.error().Text();
  auto body = ReadBody(*r, 1 << 20);
  cancel();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "net/http: read body: chunked encoding line too long");
}

TEST(TransportHTTP1, ChunkedTrailersFollowTheBodyAndStayWithTheirResponse) {
  // Two answers on one connection: the first ends with trailer fields,
  // the second with none; each body reports its own.
  net::nettest::ScriptedPeer origin([](net::nettest::PeerSession& s) {
    if (!s.ReadUntil("\r\n\r\n")) return;
    s.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sudoku-Stream-EOF\r\n\r\n"
           "3\r\nabc\r\n0\r\nx-sudoku-stream-eof: 1\r\nGrpc-Status: 0\r\n\r\n");
    if (!s.ReadUntil("\r\n\r\n")) return;
    s.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n");
    s.Hang();
  });
  auto t = Transport::New({.dial = transportTcpDial()});
  std::string u = "http://" + origin.Addr().String() + "/";
  auto r = t->RoundTrip(runtime::Background(), transportGet(u));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body->Trailers().Size(), 0u);  // none before the end
  EXPECT_EQ(*ReadBody(*r, 100), "abc");
  uint8_t b[1];
  EXPECT_EQ(r->body->Read(b).err, runtime::ErrEOF);
  EXPECT_EQ(r->body->Trailers().Get("X-Sudoku-Stream-EOF"), "1");
  EXPECT_EQ(r->body->Trailers().Get("Grpc-Status"), "0");
  r->body->Close();
  auto second = t->RoundTrip(runtime::Background(), transportGet(u));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*ReadBody(*second, 100), "de");
  EXPECT_EQ(second->body->Read(b).err, runtime::ErrEOF);
  EXPECT_EQ(second->body->Trailers().Size(), 0u);
  EXPECT_EQ(r->body->Trailers().Get("X-Sudoku-Stream-EOF"), "1");
  second->body->Close();
  EXPECT_EQ(origin.Accepted(), 1);
}

// An HTTP/2 origin over TLS (OpenSSL and nghttp2's server session, one
// thread per connection). It answers each request with its path once
// `batch` requests are waiting (so concurrent streams on one connection
// show), never answers when hold is set, and stops reading when mute is set
// (so health pings go unanswered).
class H2Origin {
 public:
  H2Origin()
      : peer_([this](net::nettest::PeerSession& s) {
          ++conns_;
          // OpenSSL and nghttp2 run on a blocking copy of the socket.
          int fd = dup(dynamic_cast<net::SyscallConn&>(*s.Conn()).Fd());
          fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
          serve(fd);
        }) {
    signal(SIGPIPE, SIG_IGN);
    tlstest::CertRequest certReq;
    certReq.commonName = "127.0.0.1";
    certReq.ips = {"127.0.0.1"};
    leaf_ = tlstest::Make(certReq);
    roots_ = tls::CertPool::New();
    roots_->AddCert(leaf_.cert);
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx_.get(), leaf_.cert.Raw());
    SSL_CTX_use_PrivateKey(ctx_.get(), leaf_.key.get());
    SSL_CTX_set_alpn_select_cb(
        ctx_.get(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
           void*) {
          for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
            if (in[i] == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
              *out = in + i + 1;
              *outlen = 2;
              return SSL_TLSEXT_ERR_OK;
            }
          }
          return SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
  }
  ~H2Origin() { stop_ = true; }

  std::shared_ptr<const tls::Config> ClientTLS() const {
    auto c = std::make_shared<tls::Config>();
    c->rootCAs = roots_;
    c->nextProtos = {"h2", "http/1.1"};
    return c;
  }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(peer_.Addr().port) + path;
  }
  int Conns() const { return conns_.load(); }
  int MaxOpenStreams() const { return maxOpen_.load(); }
  // Requests received whole, over all connections.
  int Requests() const { return requests_.load(); }

  std::atomic<size_t> batch{1};
  std::atomic<bool> hold{false};
  std::atomic<bool> mute{false};
  std::atomic<size_t> headerPad{0};       // bytes of an extra header field
  std::atomic<uint32_t> maxStreams{100};  // announced to each new connection
  std::atomic<bool> dropAfterHandshake{false};
  std::atomic<bool> wideWindow{false};  // lets a client send a large body at once
  std::atomic<int> pings{0};            // health pings received

 private:
  struct ConnState {
    H2Origin* o;
    nghttp2_session* s = nullptr;
    std::map<int32_t, std::string> paths;
    std::vector<int32_t> waiting;
    std::map<int32_t, std::pair<std::string, size_t>> bodies;
  };

  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* cs = static_cast<ConnState*>(user);
    auto& [b, off] = cs->bodies[id];
    size_t n = std::min(len, b.size() - off);
    std::memcpy(buf, b.data() + off, n);
    off += n;
    if (off == b.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1 || dropAfterHandshake) {
      SSL_free(ssl);
      close(fd);
      return;
    }
    ConnState cs{this};
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
               size_t vl, uint8_t, void* u) {
          if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":path") {
            static_cast<ConnState*>(u)->paths[f->hd.stream_id] =
                std::string(reinterpret_cast<const char*>(v), vl);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
          auto* cs = static_cast<ConnState*>(u);
          if (f->hd.type == NGHTTP2_PING && !(f->hd.flags & NGHTTP2_FLAG_ACK)) ++cs->o->pings;
          if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            cs->waiting.push_back(f->hd.stream_id);
            ++cs->o->requests_;
            int open = static_cast<int>(cs->waiting.size());
            int prev = cs->o->maxOpen_.load();
            while (open > prev && !cs->o->maxOpen_.compare_exchange_weak(prev, open)) {
            }
          }
          return 0;
        });
    nghttp2_session_server_new(&cs.s, cb, &cs);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxStreams.load()}};
    nghttp2_submit_settings(cs.s, NGHTTP2_FLAG_NONE, iv, 1);
    if (wideWindow) {
      nghttp2_settings_entry w[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 30}};
      nghttp2_submit_settings(cs.s, NGHTTP2_FLAG_NONE, w, 1);
      nghttp2_session_set_local_window_size(cs.s, NGHTTP2_FLAG_NONE, 0, 1 << 30);
    }
    uint8_t buf[16384];
    while (!stop_) {
      // Answers.
      if (!hold && cs.waiting.size() >= batch) {
        for (int32_t id : cs.waiting) {
          cs.bodies[id] = {cs.paths[id], 0};
          std::string pad(headerPad.load(), 'p');
          nghttp2_nv hdr[] = {{(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE},
                              {(uint8_t*)"x-pad", (uint8_t*)pad.data(), 5, pad.size(), NGHTTP2_NV_FLAG_NONE}};
          nghttp2_data_provider prd{};
          prd.read_callback = &H2Origin::readBody;
          nghttp2_submit_response(cs.s, id, hdr, pad.empty() ? 1 : 2, &prd);
        }
        cs.waiting.clear();
      }
      for (;;) {
        const uint8_t* d;
        ssize_t n = nghttp2_session_mem_send(cs.s, &d);
        if (n <= 0) break;
        if (SSL_write(ssl, d, static_cast<int>(n)) <= 0) goto out;
      }
      if (mute) {
        // Reads nothing: waits for the other side to hang up, looking at
        // the switches (mute, stop) every 10 ms.
        pollfd hup{fd, POLLRDHUP, 0};
        if (poll(&hup, 1, 10) > 0) break;
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (SSL_pending(ssl) == 0 && poll(&p, 1, 10) <= 0) continue;
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      if (nghttp2_session_mem_recv(cs.s, buf, static_cast<size_t>(n)) < 0) break;
    }
  out:
    nghttp2_session_del(cs.s);
    SSL_free(ssl);
    close(fd);
  }

  tlstest::Issued leaf_;
  std::shared_ptr<tls::CertPool> roots_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
  std::atomic<bool> stop_{false};
  std::atomic<int> conns_{0};
  std::atomic<int> maxOpen_{0};
  std::atomic<int> requests_{0};
  // Last: it stops, and joins the serving threads, before the rest goes.
  net::nettest::ScriptedPeer peer_;
};

std::shared_ptr<Transport> h2Transport(const H2Origin& o, std::atomic<int>* dials = nullptr,
                                       TransportOptions extra = {}) {
  extra.dial = transportTcpDial(dials);
  extra.tlsConfig = o.ClientTLS();
  extra.forceAttemptHTTP2 = true;
  return Transport::New(std::move(extra));
}

TEST(TransportHTTP2, ConcurrentStreamsShareOneConnection) {
  H2Origin o;
  std::atomic<int> dials{0};
  auto t = h2Transport(o, &dials);
  // The first request makes the connection; then three at once ride on it.
  o.batch = 1;
  auto first = fetch(*t, o.Url("/first"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, "/first");
  o.batch = 3;  // answers only once three requests are open at once
  std::vector<std::thread> ths;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    ths.emplace_back([&, i] {
      std::string p = "/s" + std::to_string(i);
      auto body = fetch(*t, o.Url(p));
      if (body && *body == p) ++ok;
    });
  }
  for (auto& th : ths) th.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(o.Conns(), 1);
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(o.MaxOpenStreams(), 3);
  EXPECT_EQ(t->GetStats().http2, 1u);
}

TEST(TransportHTTP2, CloseIdleAndIdleTimeout) {
  H2Origin o;
  std::atomic<int> dials{0};
  auto t = h2Transport(o, &dials);
  ASSERT_TRUE(fetch(*t, o.Url("/a")));
  EXPECT_EQ(t->GetStats().http2, 1u);
  t->CloseIdleConnections();
  EXPECT_TRUE(Eventually([&] { return t->GetStats().open == 0; }, "no open connection"));
  ASSERT_TRUE(fetch(*t, o.Url("/b")));
  EXPECT_EQ(dials.load(), 2);

  auto short_ = h2Transport(o, nullptr, {.idleConnTimeout = 50ms});
  ASSERT_TRUE(fetch(*short_, o.Url("/c")));
  EXPECT_TRUE(Eventually([&] { return short_->GetStats().open == 0; }, "no open connection"));
}

TEST(TransportHTTP2, ClosingEveryConnectionFailsRequestsInFlight) {
  H2Origin o;
  auto t = h2Transport(o);
  ASSERT_TRUE(fetch(*t, o.Url("/warm")));
  o.hold = true;
  Result<Response> got = Error::New("not run");
  runtime::Signal done;
  std::thread th([&] {
    got = t->RoundTrip(runtime::Background(), transportGet(o.Url("/busy")));
    done.Fire();
  });
  // The busy request must have reached the server: until it has, the warm
  // connection is idle and closing idle connections may close it.
  ASSERT_TRUE(Eventually([&] { return o.Requests() >= 2; }, "the second request"));
  // Closing idle connections leaves the busy one alone.
  t->CloseIdleConnections();
  EXPECT_FALSE(done.Wait(runtime::DeadlineAfter(50ms)));
  t->CloseHTTP2Connections();
  EXPECT_TRUE(done.Wait(runtime::DeadlineAfter(5s)));
  th.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "http2: client connection force closed");
  EXPECT_EQ(t->GetStats().open, 0u);
}

// Closing the transport's HTTP/2 connections, or dropping the transport,
// returns only once every session's reader has left its connection: none
// runs on after its owner (or the process) has moved on.
TEST(TransportHTTP2, ClosingWaitsForTheSessionsReaders) {
  H2Origin o;
  const std::function<void(std::shared_ptr<Transport>&)> closes[] = {
      [](auto& t) { t.reset(); },
      [](auto& t) { t->CloseIdleConnections(); },
      [](auto& t) { t->CloseHTTP2Connections(); },
  };
  for (size_t i = 0; i < std::size(closes); ++i) {
    auto conns = std::make_shared<std::vector<std::shared_ptr<net::nettest::WatchedConn>>>();
    TransportOptions opts;
    opts.tlsConfig = o.ClientTLS();
    opts.forceAttemptHTTP2 = true;
    opts.dial = [dial = transportTcpDial(), conns](const runtime::Context& ctx, const std::string& network,
                                                  const std::string& addr) -> Result<net::ConnPtr> {
      auto c = dial(ctx, network, addr);
      if (!c) return c;
      conns->push_back(std::make_shared<net::nettest::WatchedConn>(*c));
      return net::ConnPtr(conns->back());
    };
    auto t = Transport::New(std::move(opts));
    ASSERT_TRUE(fetch(*t, o.Url("/a")));
    ASSERT_EQ(conns->size(), 1u);
    ASSERT_TRUE(Eventually([&] { return conns->front()->InRead() == 1; }, "the idle reader"));
    closes[i](t);
    EXPECT_EQ(conns->front()->InRead(), 0) << "case " << i;
  }
}

TEST(TransportHTTP2, ContextEndResetsOnlyItsStream) {
  H2Origin o;
  std::atomic<int> dials{0};
  auto t = h2Transport(o, &dials);
  ASSERT_TRUE(fetch(*t, o.Url("/warm")));
  o.hold = true;
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 50ms);
  auto r = t->RoundTrip(ctx, transportGet(o.Url("/slow")));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(runtime::Is(r.error(), runtime::ErrContextDeadlineExceeded)) << r.error().Text();
  o.hold = false;
  auto next = fetch(*t, o.Url("/next"));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(dials.load(), 1);
}

TEST(TransportHTTP2, StreamResetByItsContextFreesTheSlotForAWaiter) {
  // One connection with room for one stream: a second request waits for
  // that stream, and the first one's context ending must hand it over even
  // though the server sends nothing after the reset.
  H2Origin o;
  o.maxStreams = 1;
  std::atomic<int> dials{0};
  auto t = h2Transport(o, &dials, {.maxConnsPerHost = 1});
  ASSERT_TRUE(fetch(*t, o.Url("/warm")));
  o.hold = true;
  auto [actx, acancel] = runtime::WithCancel(runtime::Background());
  Result<Response> a = Error::New("not run");
  std::thread ta([&, actx = actx] { a = t->RoundTrip(actx, transportGet(o.Url("/a"))); });
  EXPECT_TRUE(Eventually([&] { return o.MaxOpenStreams() >= 1; }, "an open stream"));
  Result<std::string> b = Error::New("not run");
  runtime::Signal bDone;
  std::thread tb([&] {
    auto [bctx, bcancel] = runtime::WithTimeout(runtime::Background(), 5s);
    b = fetch(*t, o.Url("/b"), bctx);
    bcancel();
    bDone.Fire();
  });
  EXPECT_FALSE(bDone.Wait(runtime::DeadlineAfter(50ms)));
  acancel();
  ta.join();
  EXPECT_FALSE(a);
  o.hold = false;
  tb.join();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(*b, "/b");
  EXPECT_EQ(dials.load(), 1);
}

TEST(TransportHTTP2, ConnectionDyingAtOnceGivesItsSlotBack) {
  // The server agrees on h2 and hangs up: the connection may fail before
  // the pool has listed it, and its slot must come back all the same, or
  // the one slot of this host is gone for good.
  H2Origin o;
  o.dropAfterHandshake = true;
  auto t = h2Transport(o, nullptr, {.maxConnsPerHost = 1});
  for (int i = 0; i < 30; ++i) {
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 5s);
    auto r = fetch(*t, o.Url("/x"), ctx);
    cancel();
    ASSERT_FALSE(r);
    ASSERT_FALSE(runtime::Is(r.error(), runtime::ErrContextDeadlineExceeded)) << "round " << i;
  }
  EXPECT_TRUE(Eventually([&] { return t->GetStats().open == 0; }, "no open connection"));
}

TEST(TransportHTTP2, ContextEndsWhileTheRequestCannotBeWritten) {
  // The server grants a wide window and then stops reading: the request's
  // body fills the socket and its write blocks. The request still ends
  // with its context.
  H2Origin o;
  o.wideWindow = true;
  auto t = h2Transport(o);
  ASSERT_TRUE(fetch(*t, o.Url("/warm")));
  o.mute = true;
  Request req = transportGet(o.Url("/upload"));
  req.method = "POST";
  req.body.assign(32 << 20, 'b');
  Result<Response> r = Error::New("not run");
  runtime::Signal done;
  std::thread th([&] {
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 200ms);
    r = t->RoundTrip(ctx, req);
    cancel();
    done.Fire();
  });
  // Only a hang fails here: copying and framing 32 MiB under ThreadSanitizer
  // on a busy machine can take seconds before the context is even looked at.
  bool returned = done.Wait(runtime::DeadlineAfter(20s));
  o.mute = false;
  t->CloseHTTP2Connections();  // lets a stuck request go before the join
  th.join();
  ASSERT_TRUE(returned);
  ASSERT_FALSE(r);
  EXPECT_TRUE(runtime::Is(r.error(), runtime::ErrContextDeadlineExceeded)) << r.error().Text();
}

TEST(TransportHTTP2, OversizedHeaderFailsItsStreamOnly) {
  H2Origin o;
  std::atomic<int> dials{0};
  auto t = h2Transport(o, &dials, {.maxHeaderBytes = 4096});
  o.headerPad = 8000;
  auto big = fetch(*t, o.Url("/big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "http2: response header too large");
  o.headerPad = 100;
  auto small = fetch(*t, o.Url("/small"));
  ASSERT_TRUE(small) << small.error().Text();
  EXPECT_EQ(dials.load(), 1);
}

TEST(TransportHTTP2, UnansweredHealthPingClosesTheConnection) {
  runtime::ManualClock clock;  // the health checks run on its time
  H2Origin o;
  auto t = h2Transport(o, nullptr, {.readIdleTimeout = 50ms, .pingTimeout = 50ms});
  ASSERT_TRUE(fetch(*t, o.Url("/a")));
  // A server that answers pings keeps the connection. After each silent
  // spell a ping goes out (the health check runs as a task of its own);
  // the next request's answer comes behind its acknowledgement, so the ping
  // has been answered when the fetch returns.
  for (int i = 1; i <= 4; ++i) {
    clock.Advance(50ms);
    ASSERT_TRUE(Eventually([&] { return o.pings.load() >= i; }, "the ping"));
    ASSERT_TRUE(fetch(*t, o.Url("/b")));
  }
  EXPECT_EQ(t->GetStats().http2, 1u);
  // Unanswered, the next ping ends the connection once its time is up.
  o.mute = true;
  EXPECT_TRUE(net::nettest::AdvanceUntil(
      clock, 50ms, [&] { return t->GetStats().http2 == 0; }, "the connection's end"));
}

}  // namespace
// A server that takes the request and never answers: the wait for the
// header ends responseHeaderTimeout after the request went out, on
// HTTP/1.1 and HTTP/2 alike (on the runtime's clock: no real 20 s wait).
TEST(Transport, ResponseHeaderTimeoutEndsAnUnansweredRequest) {
  auto expire = [](runtime::ManualClock& clock, const std::function<Result<Response>()>& roundTrip,
                   const std::function<bool()>& requestSeen) {
    Result<Response> got = Error::New("not run");
    std::atomic<bool> finished{false};
    std::thread th([&] {
      got = roundTrip();
      finished = true;
    });
    // The wait is armed when the request has gone, on the clock that moves
    // here: armed late, it only ends later, so no move comes early.
    EXPECT_TRUE(Eventually(requestSeen, "the request at the server"));
    const runtime::TimePoint start = clock.Now();
    EXPECT_TRUE(net::nettest::AdvanceUntil(clock, 1s, [&] { return finished.load(); }, "the round trip's end"));
    th.join();
    EXPECT_GE(clock.Now() - start, 20s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrResponseHeaderTimeout) << got.error().Text();
  };

  // HTTP/1.1: a listener that reads the request and stays silent.
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(ln);
  std::atomic<bool> seen{false};
  runtime::Signal release;
  std::thread server([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    uint8_t b[4096];
    if (!(*c)->Read(b).err) seen = true;
    release.Wait(runtime::kNoDeadline);
    (*c)->Close();
  });
  {
    runtime::ManualClock clock;
    auto t = Transport::New({.dial = transportTcpDial(), .responseHeaderTimeout = 20s});
    expire(clock, [&] { return t->RoundTrip(runtime::Background(), transportGet("http://" + (*ln)->Addr().String() + "/silent")); },
           [&] { return seen.load(); });
  }
  release.Fire();
  server.join();

  // HTTP/2: the stream is reset; the connection stays for the next request.
  H2Origin o;
  auto t = h2Transport(o, nullptr, {.responseHeaderTimeout = 20s});
  ASSERT_TRUE(fetch(*t, o.Url("/warm")));
  o.hold = true;
  {
    runtime::ManualClock clock;
    expire(clock, [&] { return t->RoundTrip(runtime::Background(), transportGet(o.Url("/silent"))); },
           [&] { return o.Requests() >= 2; });
  }
  o.hold = false;
  auto next = fetch(*t, o.Url("/next"));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(o.Conns(), 1);
}

}  // namespace zantor::platform::http
