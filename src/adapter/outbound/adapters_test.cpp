/*
 * Tests the outbound adapters for HTTP CONNECT, SOCKS5, VLESS, VMess and the built-in DNS, without
 * reaching an outside network. The pure checks feed options or errors in and compare exact texts.
 * The protocol checks run an adapter over one end of an in-memory pipe while a thread plays the
 * peer on the other, and the certificate test uses a loopback listener with a TLS server behind
 * it. Helper threads are joined before the results they share are read.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "adapter/outbound/dns.h"
#include "adapter/outbound/http.h"
#include "adapter/outbound/parse.h"
#include "adapter/outbound/socks5.h"
#include "adapter/outbound/util.h"
#include "adapter/outbound/vless.h"
#include "adapter/outbound/vmess.h"
#include "common/net/deadline/pipe.h"
#include "component/dialer/dialer.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/tcp.h"
#include "platform/tls/x509.h"
#include "platform/utls/test_support.h"
#include "runtime/context.h"
#include "runtime/scope.h"

namespace zantor::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace net = platform::net;

class AdaptersTest : public ::testing::Test {
 protected:
  // Runs before each test, so none depends on an earlier one for the log output.
  void SetUp() override { log::SetOutput(nullptr); }
};

// A small option set that NewHttp accepts as it stands. Callers change a fresh copy, so a refusal
// comes from their change.
HttpOption httpOption() {
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = 8080;
  return o;
}

TEST_F(AdaptersTest, HttpConstructionChecks) {
  struct Case {
    const char* name;
    std::function<void(HttpOption&)> edit;
    const char* want;
  } cases[] = {
      {"colon in user", [](HttpOption& o) { o.UserName = "a:b"; }, "invalid HTTP CONNECT credentials"},
      {"control byte in password", [](HttpOption& o) { o.Password = "p\nx"; },
       "invalid HTTP CONNECT credentials"},
      {"DEL in user", [](HttpOption& o) { o.UserName = "a\x7f"; }, "invalid HTTP CONNECT credentials"},
      {"repeated alpn",
       [](HttpOption& o) {
         // TLS is on so that the list itself is judged; without it the alpn would be refused for
         // lacking TLS, as in the case further down.
         o.TLS = true;
         o.ALPN = {"h2", "h2"};
       },
       "HTTP CONNECT alpn must contain unique h2 or http/1.1 values"},
      {"unknown alpn",
       [](HttpOption& o) {
         o.TLS = true;
         o.ALPN = {"h3"};
       },
       "HTTP CONNECT alpn must contain unique h2 or http/1.1 values"},
      {"alpn without tls", [](HttpOption& o) { o.ALPN = {"h2"}; }, "HTTP CONNECT alpn requires TLS"},
      {"bad header name", [](HttpOption& o) { o.Headers["a b"] = "x"; }, "invalid HTTP CONNECT header"},
      {"line feed in header value", [](HttpOption& o) { o.Headers["X-A"] = "a\nb"; },
       "invalid HTTP CONNECT header"},
      {"NUL in header value", [](HttpOption& o) { o.Headers["X-A"] = std::string("a\0b", 3); },
       "invalid HTTP CONNECT header"},
  };
  for (const auto& c : cases) {
    HttpOption o = httpOption();
    c.edit(o);
    auto a = NewHttp(o);
    // An assertion and not an expectation, because the next line reads the error, which exists
    // only when construction failed.
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().Text(), c.want) << c.name;
  }
  HttpOption o = httpOption();
  o.UserName = "us\xc3\xa9r";  // bytes from 0x80 up are fine
  o.TLS = true;
  o.ALPN = {"h2", "http/1.1"};
  // A tab is accepted inside a header value, unlike the line feed and the NUL in the cases above.
  o.Headers["X-Token"] = "a\tb";
  EXPECT_TRUE(NewHttp(o));
  // Letters, a digit and all the punctuation HTTP allows in a token. The colon below is refused
  // because it separates a header's name from its value.
  EXPECT_TRUE(validHTTPHeaderName("X-A!#$%&'*+-.^_|~`9"));
  EXPECT_FALSE(validHTTPHeaderName(""));
  EXPECT_FALSE(validHTTPHeaderName("a:b"));
}

// Each row pairs an underlying error with the short reason shown to the user. The reason must come
// from the error's identity or kind, found through wrapping, and not from its wording.
TEST_F(AdaptersTest, StageErrorClassification) {
  struct Case {
    Error err;
    const char* reason;
  } cases[] = {
      {runtime::ErrCanceled, "canceled"},
      {runtime::ErrContextDeadlineExceeded, "timeout"},
      {runtime::ErrDeadlineExceeded, "timeout"},
      {platform::tls::NewCertificateError(platform::tls::CertReason::HostnameMismatch, "x"),
       "certificate hostname mismatch"},
      {platform::tls::NewCertificateError(platform::tls::CertReason::UnknownAuthority, "x"),
       "certificate issuer is not trusted"},
      {platform::tls::NewCertificateError(platform::tls::CertReason::Expired, "x"), "certificate is invalid"},
      {Error::Wrap(runtime::ErrUnexpectedEOF, "read"), "peer closed connection"},
      {runtime::ErrnoError("connect", ECONNREFUSED), "connection refused"},
      {runtime::ErrnoError("read", ECONNRESET), "connection reset"},
      {runtime::ErrnoError("connect", EHOSTUNREACH), "network unreachable"},
      {Error::New("something"), "transport or protocol error"},
      {Error::Wrap(component::dialer::ErrSocketProtectionRejected, "dial"), "VPN socket protection was rejected"},
      // The text alone names nothing.
      {Error::Wrap(Error::New("VPN socket protection was rejected"), "dial"), "transport or protocol error"},
  };
  for (const auto& c : cases) {
    Error e = httpConnectFailure("TLS", c.err);
    EXPECT_EQ(e.Text(), std::string("HTTP CONNECT [TLS] failed: ") + c.reason) << c.err.Text();
    // The cause stays in the chain, so a caller can still test for it behind the short text.
    EXPECT_TRUE(runtime::Is(e, c.err));
    const auto* d = runtime::As<httpConnectStageError>(e);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->stage, "TLS");
    // Already a stage error somewhere in the chain: kept as it is.
    Error wrapped = Error::Wrap(e, "outer");
    // TCP is passed here, yet the result equals the input, so the stage recorded first, TLS, is
    // the one that stays.
    EXPECT_EQ(httpConnectFailure("TCP", wrapped), wrapped);
  }
  // The certificate kind survives the stage wrapping, so the fetch can still
  // tell a TLS failure apart.
  Error cert = httpConnectFailure(
      "TLS", platform::tls::NewCertificateError(platform::tls::CertReason::UnknownAuthority, "x"));
  EXPECT_TRUE(cert.HasKind(runtime::ErrorKind::Certificate));
}

// A server whose certificate nobody trusts: the failure keeps its
// certificate kind through every layer of VLESS and VMess (the fetch
// answers it as TLS, not as a network failure).
TEST_F(AdaptersTest, CertificateFailuresKeepTheirKind) {
  namespace tt = platform::utls::testing;
  // Port 0 lets the system pick a free port, which is read back below for the proxy's JSON.
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(ln);
  auto leaf = tt::MakeCert({});
  std::vector<std::unique_ptr<tt::SslServer>> servers;
  // The loop has no other exit than a failed Accept, which closing the listener brings about.
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*ln)->Accept();
      if (!c) return;
      // The duplicate keeps the socket open after the accepted connection object is closed on the
      // next line, and the TLS server works on that duplicate.
      int fd = ::dup((*c)->Fd());
      (*c)->Close();
      // libssl's server wants a blocking socket.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      // Kept in a vector that outlives the thread, so the server ends are not destroyed while the
      // client is still in its handshake.
      servers.push_back(std::make_unique<tt::SslServer>(fd, leaf, nullptr, nullptr));
    }
  });
  // The part of the configuration the cases share. The loop puts the type and name before it and
  // the case's network settings after it.
  std::string at = R"("server":"127.0.0.1","port":)" + std::to_string((*ln)->Addr().port) +
                   R"(,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","servername":"localhost","tls":true)";
  struct Case {
    const char* type;
    const char* extra;
  } cases[] = {
      {"vless", ""},
      {"vless", R"(,"network":"ws")"},
      {"vless", R"(,"network":"grpc")"},
      {"vless", R"(,"network":"xhttp")"},
      {"vmess", R"(,"alterId":0,"cipher":"auto")"},
      {"vmess", R"(,"alterId":0,"cipher":"auto","network":"ws")"},
      {"vmess", R"(,"alterId":0,"cipher":"auto","network":"h2")"},
      {"vmess", R"(,"alterId":0,"cipher":"auto","network":"grpc")"},
  };
  // The listener closes and its thread ends however the test leaves.
  auto stop = runtime::Defer([&] {
    (*ln)->Close();
    // Joining comes after the close, or it would wait forever on Accept. This guard is declared
    // after the thread and the servers, so it runs before they are destroyed; a thread destroyed
    // while joinable would end the process.
    acceptor.join();
  });
  constant::Metadata m;
  m.Host = "example.test";
  m.DstPort = 80;
  // The error of the dial, or of the first read of a connection that dials
  // lazily (gRPC's call starts at its first use).
  auto failure = [&](auto& adapter) {
    auto conn = adapter.DialContext(runtime::Background(), m);
    // An adapter that performs its handshake while dialling fails here, and the write and read
    // below are not reached.
    if (!conn) return conn.error();
    (void)(*conn)->Write(std::vector<uint8_t>{'x'});
    // One byte is enough: the read is there to bring out the handshake's error, not to receive
    // data.
    uint8_t b[1];
    return (*conn)->Read(b).err;
  };
  for (const auto& c : cases) {
    std::string json = std::string(R"({"type":")") + c.type + R"(","name":"p",)" + at + c.extra + "}";
    SCOPED_TRACE(json);
    auto v = platform::json::ReadValue(json);
    ASSERT_TRUE(v);
    Error err;
    // The two types have option structs of their own, so each branch decodes the map and builds
    // its adapter, then stores the error before closing it.
    if (std::string(c.type) == "vless") {
      VlessOption o;
      ASSERT_FALSE(DecodeOption(*v->AsMap(), BasicOption{}, &o));
      auto a = NewVless(o);
      ASSERT_TRUE(a) << a.error().Text();
      err = failure(**a);
      (*a)->Close();
    } else {
      VmessOption o;
      ASSERT_FALSE(DecodeOption(*v->AsMap(), BasicOption{}, &o));
      auto a = NewVmess(o);
      ASSERT_TRUE(a) << a.error().Text();
      err = failure(**a);
      (*a)->Close();
    }
    // Checks the kind and not the text, which leaves each transport free to wrap the error in its
    // own words.
    EXPECT_TRUE(err.HasKind(runtime::ErrorKind::Certificate)) << err.Text();
  }
}

// Runs StreamConnContext on one end of a pipe; the proxy side reads the
// request head and answers.
struct pipeProxy {
  // What the proxy side received, up to and including the blank line that ends the head. It can be
  // read once run has returned, because the thread that fills it is joined there.
  std::string head;
  Result<net::ConnPtr> run(Http& h, const constant::Metadata& m, std::string answer) {
    auto [a, b] = common::net::deadline::Pipe();
    // The thread takes its own copy of b, while head and answer are used by reference and must
    // outlive it; the join below ensures that.
    std::thread proxy([&, b = b] {
      // Reading one byte at a time stops exactly at the end of the head and takes nothing that
      // follows it.
      uint8_t c;
      while (head.find("\r\n\r\n") == std::string::npos && !b->Read(std::span(&c, 1)).err) head += char(c);
      b->Write(runtime::AsBytes(answer));
    });
    auto r = h.StreamConnContext(runtime::Background(), a, m);
    proxy.join();
    return r;
  }
};

TEST_F(AdaptersTest, HttpRequestHead) {
  HttpOption o = httpOption();
  o.UserName = "user";
  o.Password = "pass";
  // Given in lower case but expected as Proxy-Connection on the wire, so the check below also
  // covers the rewriting of header names.
  o.Headers["proxy-connection"] = "close";
  // The credentials set above must win over this header, whose value must not appear anywhere in
  // the head.
  o.Headers["Proxy-Authorization"] = "ignored";
  auto h = NewHttp(o);
  ASSERT_TRUE(h);
  constant::Metadata m;
  // An IPv6 destination needs brackets in both the request line and the Host header, or its colons
  // would run into the port.
  m.DstIP = *net::IP::Parse("2001:db8::1");
  m.DstPort = 443;
  pipeProxy p;
  // The interim 100 must be skipped and the 200 after it taken as the answer.
  auto r = p.run(**h, m, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(p.head.starts_with("CONNECT [2001:db8::1]:443 HTTP/1.1\r\n")) << p.head;
  EXPECT_NE(p.head.find("Host: [2001:db8::1]:443\r\n"), std::string::npos);
  EXPECT_NE(p.head.find("Proxy-Connection: close\r\n"), std::string::npos);
  EXPECT_NE(p.head.find("Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
  EXPECT_EQ(p.head.find("ignored"), std::string::npos);
  EXPECT_NE(p.head.find("User-Agent: "), std::string::npos);

  auto plain = NewHttp(httpOption());
  pipeProxy q;
  // DstIP is still set from the first half, so the request line below also shows that the host
  // name takes precedence over the address. The port stays 443.
  m.Host = "example.com";
  auto r2 = q.run(**plain, m, "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "HTTP CONNECT [CONNECT-H1] failed: authentication rejected (407)");
  EXPECT_EQ(q.head.find("Proxy-Authorization"), std::string::npos);
  EXPECT_TRUE(q.head.starts_with("CONNECT example.com:443 HTTP/1.1\r\n"));

  m.NetWork = constant::NetWork::UDP;
  // The exact text shows that the network type was refused, and not that a connection to the
  // server failed.
  EXPECT_EQ((*plain)->DialContext(runtime::Background(), m).error().Text(), "HTTP CONNECT supports TCP only");
}

TEST_F(AdaptersTest, SocksOverlongHostRefusedBeforeWriting) {
  Socks5Option o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = 1080;
  auto s = NewSocks5(o);
  ASSERT_TRUE(s);
  auto [a, b] = common::net::deadline::Pipe();
  constant::Metadata m;
  // One more than a SOCKS5 name can have, since its length is sent in a single byte.
  m.Host = std::string(256, 'a');
  m.DstPort = 80;
  std::atomic<bool> wrote{false};
  std::thread peer([&, b = b] {
    uint8_t c;
    // Sets the flag if even one byte of a greeting arrives, so the refusal must come before the
    // handshake begins.
    if (!b->Read(std::span(&c, 1)).err) wrote = true;
  });
  auto r = (*s)->StreamConnContext(runtime::Background(), a, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "destination host name longer than 255 bytes");
  a->Close();
  // The close above ends the peer's read. Joining before the flag is checked means no late byte
  // can be missed.
  peer.join();
  EXPECT_FALSE(wrote);

  m.Host = std::string(255, 'a');
  auto addr = serializesSocksAddr(m);
  ASSERT_TRUE(addr);
  // 255 bytes is the longest name that fits: 1 for the address type, 1 for the length, 255 for the
  // name and 2 for the port make 259.
  EXPECT_EQ(addr->size(), 259u);
  m.Host.clear();
  m.DstIP = *net::IP::Parse("::ffff:1.2.3.4");
  // With no host the address is used, and an IPv4-mapped one keeps the IPv6 type instead of being
  // shortened to IPv4.
  EXPECT_EQ((*serializesSocksAddr(m))[0], transport::socks5::AtypIPv6);
}

// A 19-byte DNS query: a 12-byte header with the id, the recursion-desired flag and a question
// count of 1, then the name "a", type A and class IN.
std::vector<uint8_t> query(uint16_t id) {
  return {uint8_t(id >> 8), uint8_t(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};
}

TEST_F(AdaptersTest, DnsDatagrams) {
  auto d = NewDnsWithOption(DnsOption{{}, "dns"});
  ProxyAdapterPtr a = d;
  constant::Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.Host = "dns.test";
  m.DstPort = 53;
  auto pc = a->ListenPacketContext(runtime::Background(), m);
  ASSERT_TRUE(pc);
  // The call writes a placeholder address into the metadata, which had only a host name.
  EXPECT_EQ(m.DstIP, net::IP::V4(127, 0, 0, 2));
  EXPECT_EQ((*pc)->LocalAddr().network, "dns");  // the adapter's name on the wrapper

  auto target = net::Addr::Udp({net::IP::V4(9, 9, 9, 9), 53});
  // No DNS service here: a server failure, for the query's id.
  auto q = query(0x4242);
  EXPECT_EQ((*pc)->WriteTo(q, target).n, q.size());
  uint8_t buf[512];
  auto r = (*pc)->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  // The answer is reported as coming from the address the query was sent to.
  EXPECT_EQ(r.addr, target);
  ASSERT_GE(r.n, 12u);
  EXPECT_EQ(buf[0], 0x42);
  EXPECT_EQ(buf[3] & 0x0f, 2);  // SERVFAIL

  // Oversized queries are dropped but reported written; a short buffer
  // takes the front of the answer.
  std::vector<uint8_t> big(2049, 0);
  // The full size comes back although nothing is answered. The next read returns id 7, which shows
  // that this datagram left no reply in the queue.
  EXPECT_EQ((*pc)->WriteTo(big, target).n, 2049u);
  EXPECT_FALSE((*pc)->WriteTo(query(7), target).err);
  // Room for the DNS header alone, so the question part of the answer is cut off.
  uint8_t small[12];
  auto r2 = (*pc)->ReadFrom(small);
  ASSERT_FALSE(r2.err);
  EXPECT_EQ(r2.n, 12u);
  EXPECT_EQ(small[1], 7);

  // A burst on a second connection that nobody reads: the writes never
  // block, and closing lets go of the answers still waiting.
  auto burst = a->ListenPacketContext(runtime::Background(), m);
  ASSERT_TRUE(burst);
  for (int i = 0; i < 200; ++i) EXPECT_FALSE((*burst)->WriteTo(query(uint16_t(i)), target).err);
  (*burst)->Close();

  // Close wakes a waiting reader.
  const std::atomic<pid_t> reader{net::nettest::ThreadId()};
  std::thread closer([&] {
    // Waits until the read is really blocked. Closing earlier would only test a read on a
    // connection already closed.
    EXPECT_TRUE(net::nettest::Blocked(reader, "the read"));
    (*pc)->Close();
  });
  uint8_t b2[64];
  auto r3 = (*pc)->ReadFrom(b2);
  closer.join();
  EXPECT_TRUE(runtime::Is(r3.err, runtime::ErrClosed)) << r3.err.Text();
  EXPECT_TRUE(runtime::Is((*pc)->WriteTo(q, target).err, runtime::ErrClosed));
}

TEST_F(AdaptersTest, DnsStream) {
  auto d = NewDnsWithOption(DnsOption{{}, "dns"});
  constant::Metadata m;
  // The metadata is empty: the stream needs no destination to reach the built-in DNS.
  auto c = d->DialContext(runtime::Background(), m);
  ASSERT_TRUE(c);
  auto q = query(0x0102);
  // DNS over a stream puts a two-byte big-endian length before each message. The query has 19
  // bytes, so the high byte is 0.
  std::vector<uint8_t> framed{0, uint8_t(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  ASSERT_FALSE((*c)->Write(framed).err);
  uint8_t len[2];
  // ReadFull, because a stream may deliver the prefix or the answer in pieces.
  ASSERT_FALSE(runtime::ReadFull(**c, len).err);
  // High byte first: a prefix of 1, 4 would mean 1 * 256 + 4 = 260 bytes.
  std::vector<uint8_t> ans(size_t(len[0]) << 8 | len[1]);
  ASSERT_FALSE(runtime::ReadFull(**c, ans).err);
  EXPECT_EQ(ans[0], 1);
  EXPECT_EQ(ans[1], 2);
  (*c)->Close();
}

}  // namespace
}  // namespace zantor::adapter::outbound
