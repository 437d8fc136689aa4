#include "transport/gun/gun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/http/h2test/server.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/tcp.h"
#include "runtime/clock.h"

namespace zantor::transport::gun {
namespace {

namespace net = platform::net;
namespace h2test = platform::http::h2test;
using namespace std::chrono_literals;

DialFunc dialTo(uint16_t port, std::atomic<int>* dials = nullptr) {
  return [port, dials](const Context& ctx, const std::string&, const std::string&) -> Result<net::ConnPtr> {
    if (dials) ++*dials;
    auto c = net::DialTcp(ctx, *net::AddrPort::Parse("127.0.0.1:" + std::to_string(port)));
    if (!c) return c.error();
    return net::ConnPtr(*c);
  };
}

Config config(std::string service, std::string ua = "", std::string host = "", int ping = 0) {
  Config c;
  c.ServiceName = std::move(service);
  c.UserAgent = std::move(ua);
  c.Host = std::move(host);
  c.PingInterval = ping;
  return c;
}

h2test::Options options(int status = 200, std::string contentType = "application/grpc", std::string grpcStatus = "") {
  h2test::Options o;
  o.status = status;
  o.contentType = std::move(contentType);
  o.grpcStatus = std::move(grpcStatus);
  return o;
}

std::shared_ptr<Transport> cleartext(const h2test::Server& srv, Config cfg = {}) {
  if (cfg.Host.empty()) cfg.Host = srv.Addr();
  return Transport::New(dialTo(srv.Port()), nullptr, nullptr, cfg);
}

std::string readN(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  c.SetReadDeadline(runtime::DeadlineAfter(20s));
  auto r = runtime::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(out.data()), n));
  EXPECT_FALSE(r.err) << r.err.Text();
  return out;
}

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(Gun, ServicePath) {
  struct {
    std::string name, path;
  } cases[] = {{"", "/GunService/Tun"}, {"tun.Service", "/tun.Service/Tun"}, {"/custom/path", "/custom/path"}};
  for (const auto& c : cases) EXPECT_EQ(ServicePath(c.name), c.path) << c.name;
}

TEST(Gun, MessageHeaders) {
  struct {
    uint64_t n;
    std::string head;
  } cases[] = {{127, "00000000810a7f"}, {128, "00000000830a8001"}, {0, "00000000020a00"}, {16384, "00000040040a808001"}};
  for (const auto& c : cases) {
    uint8_t h[FrontHeadroom];
    size_t hl = MessageHeader(c.n, h);
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<char*>(h), hl)), c.head) << c.n;
  }
}

// Our frames as an independent protobuf library reads them, and the frames
// it makes itself (it leaves an empty field out, so 0 is only read).
TEST(Gun, MessagesAgreeWithProtobufjs) {
  std::filesystem::path dir = ZANTOR_ORACLE_DIR;
  std::string why = std::system("node --version > /dev/null 2>&1") != 0 ? "node is not installed"
                    : !std::filesystem::exists(dir / "node_modules" / "protobufjs")
                        ? "protobufjs is not installed (scripts/test runs npm ci in tests/oracles)"
                        : "";
  if (!why.empty()) {
    const char* req = std::getenv("ZANTOR_ORACLES");
    if (req && std::string_view(req) == "required") FAIL() << why;
    GTEST_SKIP() << why;
  }
  std::string cmd = "cd " + dir.string() + " && node gun_messages.mjs";
  std::string want;
  for (size_t n : {0, 127, 128, 300}) {
    std::string payload(n, 'a');
    uint8_t h[FrontHeadroom];
    size_t hl = MessageHeader(n, h);
    cmd += " " + hex(std::string_view(reinterpret_cast<char*>(h), hl)) + hex(payload);
    want += std::to_string(n) + " " + hex(payload) + "\n";
  }
  cmd += " -- 127 128 2>&1";
  want += "00000000810a7f" + hex(std::string(127, 'a')) + "\n";
  want += "00000000830a8001" + hex(std::string(128, 'a')) + "\n";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, want);
}

// The request a call sends, the messages on the wire, and the echo read
// back through the framing.
TEST(Gun, CallRequestAndMessagesOnTheWire) {
  h2test::Server srv;
  auto t = cleartext(srv, config("tun.Service", "", "example.com:443"));
  auto c = t->Dial();
  std::string a(127, 'a'), b(128, 'b');
  ASSERT_FALSE(c->Write(runtime::AsBytes(a)).err);
  ASSERT_FALSE(c->Write(runtime::AsBytes(b)).err);
  EXPECT_EQ(c->Write({}).n, 0u);  // an empty write sends nothing
  EXPECT_EQ(readN(*c, 255), a + b);
  auto calls = srv.Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto& f = calls[0].fields;
  EXPECT_EQ(f[":method"], "POST");
  EXPECT_EQ(f[":scheme"], "https");
  EXPECT_EQ(f[":authority"], "example.com:443");
  EXPECT_EQ(f[":path"], "/tun.Service/Tun");
  EXPECT_EQ(f["content-type"], "application/grpc");
  EXPECT_EQ(f["user-agent"], DefaultUserAgent);
  EXPECT_EQ(f.count("accept-encoding"), 0u);
  EXPECT_EQ(hex(calls[0].body), "00000000810a7f" + hex(a) + "00000000830a8001" + hex(b));
  // The call's addresses are its HTTP/2 connection's, learned through the
  // request's trace (common/httputils).
  EXPECT_EQ(c->RemoteAddr().String(), srv.Addr());
  EXPECT_TRUE(c->LocalAddr().IsIP());
  c->Close();

  auto named = cleartext(srv, config("/custom/path", "my-agent"));
  auto d = named->Dial();
  ASSERT_FALSE(d->Write(runtime::AsBytes("x")).err);
  EXPECT_EQ(readN(*d, 1), "x");
  calls = srv.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].fields[":path"], "/custom/path");
  EXPECT_EQ(calls[1].fields["user-agent"], "my-agent");
}

// A service path that is no request target, or a user agent or authority
// no header may hold, fails the call before any connection is made, with
// the error adapters refuse the settings with when they are built.
TEST(Gun, RefusesTextsNoCallMayCarry) {
  struct Case {
    const char* name;
    Config cfg;
    const char* err;
  } cases[] = {
      {"service with a blank", config("tun Service", "", "h"), "grpc tunnel: invalid service name"},
      {"path past ASCII", config("/\xd0\xbf", "", "h"), "grpc tunnel: invalid service name"},
      {"user agent with a line break", config("", "a\r\nX-Injected: y", "h"),
       "grpc tunnel: invalid user agent"},
      {"host with a line break", config("", "", "h\nx"), "grpc tunnel: invalid host"},
  };
  h2test::Server srv;
  std::atomic<int> dials{0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckConfig(c.cfg).Text(), c.err);
    auto t = Transport::New(dialTo(srv.Port(), &dials), nullptr, nullptr, c.cfg);
    auto conn = t->Dial();
    conn->SetReadDeadline(runtime::DeadlineAfter(20s));
    uint8_t b[1];
    EXPECT_EQ(conn->Read(b).err.Text(), c.err);
    conn->Close();
    t->Close();
  }
  EXPECT_EQ(dials.load(), 0);
  EXPECT_TRUE(srv.Calls().empty());
  EXPECT_FALSE(CheckConfig(config("tun.Service", "agent/1 (x)", "example.com:443")));
}

// The reader skips empty messages, reads a payload split across reads,
// ends with the body (also inside a message prefix), and refuses a
// malformed length.
TEST(Gun, ReadingMessages) {
  h2test::Options o;
  o.unwrap = true;
  h2test::Server srv(o);
  auto t = cleartext(srv);
  auto body = [&](const std::string& raw) {
    auto c = t->Dial();
    EXPECT_FALSE(c->Write(runtime::AsBytes(raw)).err);
    EXPECT_FALSE(dynamic_cast<net::HalfCloser&>(*c).CloseWrite());
    return c;
  };
  auto readAll = [](net::Conn& c, std::string& got) {
    c.SetReadDeadline(runtime::DeadlineAfter(20s));
    uint8_t buf[3];
    for (;;) {
      auto r = c.Read(buf);
      if (r.err) return r.err;
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
  };
  std::string msgs = std::string("\0\0\0\0\2\x0a\0", 7) + std::string("\0\0\0\0\7\x0a\5hello", 12) +
                     std::string("\0\0\0\0\2\x0a\0", 7) + std::string("\0\0\0\0\3\x0a\1!", 8);
  struct {
    std::string name, raw, want;
    std::string err;
  } cases[] = {
      {"messages", msgs, "hello!", "EOF"},
      {"cut in a prefix", msgs + std::string("\0\0\0", 3), "hello!", "EOF"},
      {"bad varint", std::string("\0\0\0\0\x0c\x0a", 6) + std::string(11, '\xff'), "", "invalid length"},
  };
  for (const auto& c : cases) {
    std::string got;
    auto conn = body(c.raw);
    Error e = readAll(*conn, got);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(e.Text(), c.err) << c.name;
  }
}

// A call whose answer is not a gRPC answer fails clearly at its first read
// instead of handing the error page over as tunnel data.
TEST(Gun, NonGrpcAnswersFail) {
  struct {
    h2test::Options o;
    std::string err;
  } cases[] = {
      {options(404, "text/html"), "grpc tunnel: response status 404 (want 200)"},
      {options(200, "text/html"), "grpc tunnel: response content type \"text/html\" is not gRPC"},
      {options(200, "application/grpc", "12"), "grpc tunnel: call failed with grpc-status 12: "},
  };
  for (const auto& c : cases) {
    h2test::Server srv(c.o);
    auto conn = cleartext(srv)->Dial();
    conn->SetReadDeadline(runtime::DeadlineAfter(20s));
    uint8_t buf[16];
    auto r = conn->Read(buf);
    EXPECT_EQ(r.err.Text(), c.err);
    // Writes after the failure report it too.
    auto w = conn->Write(buf);
    for (int i = 0; i < 100 && !w.err; ++i) w = conn->Write(buf);
    EXPECT_EQ(w.err.Text(), c.err);
  }
}

std::shared_ptr<Transport> overTLS(const h2test::Server& srv) {
  auto cfg = std::make_shared<component::tls::TLSConfig>();
  cfg->Host = "localhost";
  cfg->NextProtos = {"h2"};
  auto std = cfg->ToStdConfig();
  EXPECT_TRUE(std.ok());
  (*std)->rootCAs = platform::tls::CertPool::New();
  (*std)->rootCAs->AddCert(srv.CA());
  return Transport::New(dialTo(srv.Port()), cfg, *std, config("", "", "localhost"));
}

TEST(Gun, OverTLSNeedsH2) {
  h2test::Options o;
  o.tls = true;
  h2test::Server srv(o);
  auto c = overTLS(srv)->Dial();
  ASSERT_FALSE(c->Write(runtime::AsBytes("tls")).err);
  EXPECT_EQ(readN(*c, 3), "tls");

  o.alpn = "http/1.1";
  h2test::Server h1(o);
  auto d = overTLS(h1)->Dial();
  d->SetReadDeadline(runtime::DeadlineAfter(20s));
  uint8_t buf[4];
  // It offers h2 alone, which this server does not take: no protocol.
  EXPECT_EQ(d->Read(buf).err.Text(), "http2: unexpected ALPN protocol , want h2");
}

TEST(Gun, HundredConcurrentStreamsShareOneConnection) {
  h2test::Server srv;
  auto t = cleartext(srv);
  std::vector<net::ConnPtr> conns;
  for (int i = 0; i < 100; ++i) conns.push_back(t->Dial());
  EXPECT_EQ(t->Count(), 100);
  std::vector<std::thread> threads;
  for (int i = 0; i < 100; ++i) {
    threads.emplace_back([c = conns[size_t(i)], i] {
      std::string msg = "stream " + std::to_string(i) + std::string(size_t(i) * 100, 'x');
      EXPECT_FALSE(c->Write(runtime::AsBytes(msg)).err);
      EXPECT_EQ(readN(*c, msg.size()), msg);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(srv.Connections(), 1);
  EXPECT_EQ(srv.MaxOpenCalls(), 100);
  for (auto& c : conns) c->Close();
  EXPECT_EQ(t->Count(), 0);
}

// Each row dials (+) or closes the stream opened at step k (-k) and names
// the transport each dial lands on (0-based; a new one is the next index).
TEST(Gun, PoolRule) {
  struct {
    std::string name;
    int maxConnections, minStreams, maxStreams;
    std::vector<int> steps;  // > 0: dial; < 0: close the stream of that dial (1-based)
    std::vector<int> want;   // transport of each dial
  } cases[] = {
      {"one connection", 1, 0, 0, {1, 1, 1, 1}, {0, 0, 0, 0}},
      {"max 2, min 3", 2, 3, 0, {1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 1, 1, 1, 0}},
      {"no limits: a connection per busy stream", 0, 5, 0, {1, 1, 1}, {0, 1, 2}},
      {"max streams 2", 0, 0, 2, {1, 1, 1, 1, 1}, {0, 0, 1, 1, 2}},
      {"an idle transport is reused", 0, 0, 0, {1, 1, -1, 1, -2, 1}, {0, 1, 0, 1}},
      {"least loaded first", 2, 0, 0, {1, 1, 1, -1, 1}, {0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> counts;
    std::vector<int> onto, got;
    for (int s : c.steps) {
      if (s < 0) {
        --counts[size_t(onto[size_t(-s - 1)])];
        continue;
      }
      int i = PickTransport(counts, c.maxConnections, c.minStreams, c.maxStreams);
      if (i < 0) {
        i = int(counts.size());
        counts.push_back(0);
      }
      ++counts[size_t(i)];
      onto.push_back(i);
      got.push_back(i);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The client itself: with max-connections 2 and min-streams 3 the fourth
// stream opens the second connection.
TEST(Gun, ClientPoolsTransports) {
  h2test::Server srv;
  Client client([&] { return cleartext(srv); }, 2, 3, 0);
  std::vector<net::ConnPtr> conns;
  for (int i = 0; i < 5; ++i) {
    conns.push_back(client.Dial());
    ASSERT_FALSE(conns.back()->Write(runtime::AsBytes("p")).err);
    EXPECT_EQ(readN(*conns.back(), 1), "p");
  }
  EXPECT_EQ(client.Transports(), 2u);
  EXPECT_EQ(srv.Connections(), 2);
  EXPECT_FALSE(client.Close());
  EXPECT_EQ(client.Transports(), 0u);
  // Its streams end with it.
  uint8_t buf[1];
  EXPECT_TRUE(conns[0]->Read(buf).err);
}

// Closing a transport ends its calls and closes its HTTP/2 client
// transport (common/httputils' CloseTransport): a call made afterwards
// fails as on a closed connection.
TEST(Gun, ClosingATransportEndsItsCallsAndConnection) {
  h2test::Server srv;
  auto t = cleartext(srv);
  auto c = t->Dial();
  ASSERT_FALSE(c->Write(runtime::AsBytes("p")).err);
  EXPECT_EQ(readN(*c, 1), "p");
  EXPECT_FALSE(t->Close());
  uint8_t buf[1];
  EXPECT_TRUE(c->Read(buf).err);
  auto late = t->Dial();
  EXPECT_EQ(late->Write(runtime::AsBytes("p")).err.Text(), "use of closed network connection");
}

TEST(Gun, UnansweredPingClosesTheConnection) {
  runtime::ManualClock clock;
  h2test::Server srv;
  auto t = cleartext(srv, config("", "", "", 1));
  auto c = t->Dial();
  ASSERT_FALSE(c->Write(runtime::AsBytes("a")).err);
  EXPECT_EQ(readN(*c, 1), "a");
  c->SetReadDeadline(runtime::kNoDeadline);
  srv.mute = true;
  std::atomic<bool> done{false};
  Error err;
  std::thread reader([&] {
    uint8_t buf[1];
    err = c->Read(buf).err;
    done = true;
  });
  // The ping goes out after a second of silence and is given up on 15 s
  // later; time moves a second at a time until the read ends.
  EXPECT_TRUE(net::nettest::AdvanceUntil(clock, 1s, [&] { return done.load(); }, "the read's end"));
  reader.join();
  EXPECT_EQ(err.Text(), "http2: health check ping timed out");
}

TEST(Gun, ServerDroppingEveryConnectionFailsTheCall) {
  net::nettest::ScriptedPeer dropper(std::vector<net::nettest::PeerScript>{{net::nettest::Close()}});
  std::atomic<int> dials{0};
  auto t = Transport::New(dialTo(dropper.Addr().port, &dials), nullptr, nullptr, config("", "", "x"));
  auto c = t->Dial();
  c->SetReadDeadline(runtime::DeadlineAfter(20s));
  uint8_t buf[1];
  auto r = c->Read(buf);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.err.IsTimeout()) << r.err.Text();
  EXPECT_LE(dials.load(), 3);
}

TEST(Gun, DeadlinesBoundTheWaitForTheAnswer) {
  // A server that never reads: the call's answer never comes.
  h2test::Server srv;
  srv.mute = true;
  auto c = cleartext(srv)->Dial();
  c->SetReadDeadline(runtime::Now());
  uint8_t buf[1];
  auto r = c->Read(buf);
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrDeadlineExceeded)) << r.err.Text();
  c->Close();
  EXPECT_TRUE(c->Read(buf).err);
  EXPECT_FALSE(c->Close());
}

// The contract pair: a tunnel stream and the TCP connection the server
// relays it to.
ZANTOR_CONN_CONTRACT(Gun, []() -> Result<net::nettest::ConnPair> {
  struct keep {
    h2test::Relay relay;
    std::shared_ptr<Transport> t;
  };
  auto k = std::make_shared<keep>();
  k->t = cleartext(k->relay.Srv());
  auto a = k->t->Dial();
  auto b = k->relay.Accept();
  if (!b) return b.error();
  return net::nettest::ConnPair{a, *b, k};
});

}  // namespace
}  // namespace zantor::transport::gun
