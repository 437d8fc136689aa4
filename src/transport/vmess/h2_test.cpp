/*
 * Tests both HTTP transports over loopback TCP and builds the connection pairs declared in
 * contract_pairs.h. The HTTP/1.1 tests compare exact bytes, either in the built request or at the
 * far end of a socket pair. The HTTP/2 tests dial a test server through dialH2 and look at the
 * requests it recorded or the error the client reports. Threads appear only where one side would
 * otherwise block the other.
 */
#include "transport/vmess/h2.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/bufio/forward.h"
#include "platform/net/tcp.h"
#include "platform/http/h2test/server.h"
#include "platform/net/nettest/wait.h"
#include "transport/vmess/contract_pairs.h"

namespace zantor::transport::vmess {

namespace {

namespace net = platform::net;
using namespace std::chrono_literals;

struct tcpPair {
  // a is the dialled end, which the tests wrap as the client; b is the accepted one.
  net::ConnPtr a, b;
};
// Port 0 lets the system choose a free port. Dialling before accepting works on one thread because
// the kernel completes the connection while it waits in the listener's queue.
Result<tcpPair> tcpPairs() {
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return ln.error();
  auto a = net::DialTcp(runtime::Background(), (*ln)->Addr());
  if (!a) return a.error();
  auto b = (*ln)->Accept();
  if (!b) return b.error();
  (*ln)->Close();
  return tcpPair{*a, *b};
}

std::string text(std::span<const uint8_t> b) {
  return std::string(b.begin(), b.end());
}

TEST(HTTPObfs, Request) {
  HTTPConfig cfg;
  cfg.Host = "server.example";
  std::vector<uint8_t> ten(10, 'x');
  auto r = HTTPObfsRequest(cfg, ten);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "GET / HTTP/1.1\r\nHost: server.example\r\nContent-Length: 10\r\n\r\nxxxxxxxxxx");

  cfg.Method = "POST";
  cfg.Path = {"/a", "/b"};
  cfg.Headers = {{"Host", {"h1.example", "h2.example"}},
                 {"user-agent", {"agent"}},
                 {"accept-language", {"en"}}};
  std::set<std::string> paths, hosts;
  // 64 rounds make a missed choice practically impossible: for a list of two it would take the
  // same pick every time, a chance of 2 in 2^64.
  for (int i = 0; i < 64; ++i) {
    auto q = HTTPObfsRequest(cfg, {});
    ASSERT_TRUE(q.ok());
    // "POST " takes 5 characters, so the two after it are the path, "/a" or "/b".
    paths.insert(q->substr(5, 2));
    size_t h = q->find("Host: ");
    // Skips the 6 characters of "Host: " and takes the rest up to the line's end.
    hosts.insert(q->substr(h + 6, q->find("\r\n", h) - h - 6));
    EXPECT_EQ(q->find("Host: ", h + 1), std::string::npos) << "Host written twice: " << *q;
    // Pins the order as well as the spelling: User-Agent, then the length, then the other headers,
    // with the names from the configuration in canonical form.
    EXPECT_NE(q->find("\r\nUser-Agent: agent\r\nContent-Length: 0\r\nAccept-Language: en\r\n\r\n"),
              std::string::npos)
        << *q;
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/a", "/b"}));
  EXPECT_EQ(hosts, (std::set<std::string>{"h1.example", "h2.example"}));

  // Settings that would break the request's framing are refused.
  cfg.Headers = {{"X-Evil", {"a\r\nInjected: 1"}}};
  EXPECT_FALSE(HTTPObfsRequest(cfg, {}).ok());
  cfg.Headers.clear();
  cfg.Path = {"/a b"};
  EXPECT_FALSE(HTTPObfsRequest(cfg, {}).ok());
}

TEST(HTTPObfs, FirstBytesEachWay) {
  auto p = tcpPairs();
  ASSERT_TRUE(p.ok());
  HTTPConfig cfg;
  cfg.Host = "h";
  auto c = StreamHTTPConn(p->a, cfg);
  ASSERT_FALSE(c->Write(runtime::AsBytes("0123456789")).err);
  ASSERT_FALSE(c->Write(runtime::AsBytes("abcde")).err);
  // The length stays 10, the size of the first write, though 15 bytes follow the head: the second
  // write goes out raw.
  std::string want = "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789abcde";
  std::vector<uint8_t> got(want.size());
  ASSERT_FALSE(runtime::ReadFull(*p->b, got).err);
  EXPECT_EQ(text(got), want);

  // Any status: the head is skipped and what follows it is stream data.
  ASSERT_FALSE(p->b->Write(runtime::AsBytes("HTTP/1.1 404 Not Found\r\nX: y\r\n\r\nafter")).err);
  std::vector<uint8_t> buf(5);
  ASSERT_FALSE(runtime::ReadFull(*c, buf).err);
  EXPECT_EQ(text(buf), "after");

  auto q = tcpPairs();
  ASSERT_TRUE(q.ok());
  auto d = StreamHTTPConn(q->a, cfg);
  // Writes on a thread of its own, since it would block once the socket buffers fill. Its data has
  // no blank line: each CR LF is followed by an "x", so the reader can only stop at its size
  // limit.
  std::thread endless([b = q->b] {
    std::string junk = "HTTP/1.1 200 OK\r\n" + std::string(8192, 'x');
    while (!b->Write(runtime::AsBytes(junk)).err) {
    }
  });
  uint8_t one[1];
  EXPECT_EQ(d->Read(one).err.Text(), "http obfuscation: response head exceeds 65536 bytes");
  // Both ends are closed before the join: the loop ends only when a write fails.
  d->Close();
  q->b->Close();
  endless.join();
}

// The server's side of the obfuscation, for the contract pair: skips the
// request head, puts a response head before its first write.
class obfsServer final : public platform::bufio::ForwardingConn<> {
 public:
  using ForwardingConn::ForwardingConn;
  runtime::IoResult Read(std::span<uint8_t> p) override {
    // Reads one byte at a time so that nothing after the request head is taken from the
    // connection. tail_ keeps the last four bytes: "GET " followed by "/" becomes "ET /".
    while (!headDone_) {
      uint8_t b;
      auto r = inner_->Read(std::span(&b, 1));
      if (r.err) return r;
      tail_ = tail_.substr(tail_.size() == 4 ? 1 : 0) + char(b);
      headDone_ = tail_ == "\r\n\r\n";
    }
    return inner_->Read(p);
  }
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    if (!wrote_) {
      // Set before the write, so the head is sent at most once. Its length of 0 does not matter to
      // the client, which looks only for the blank line.
      wrote_ = true;
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      if (auto w = inner_->Write(runtime::AsBytes(head)); w.err) return {0, w.err};
    }
    return inner_->Write(p);
  }

 private:
  bool headDone_ = false, wrote_ = false;
  std::string tail_;
};

}  // namespace

// There is nothing extra to keep alive here, so keep is null; the two ends hold their sockets
// themselves.
Result<ContractPair> HTTPObfsPair() {
  auto p = tcpPairs();
  if (!p) return p.error();
  HTTPConfig cfg;
  cfg.Host = "example.com";
  return ContractPair{StreamHTTPConn(p->a, cfg), std::make_shared<obfsServer>(p->b), nullptr};
}

namespace {

// Returns once the session is set up; no request has been sent by then.
Result<net::ConnPtr> dialH2(const platform::http::h2test::Server& srv, H2Config cfg) {
  auto c = net::DialTcp(runtime::Background(), *net::AddrPort::Parse(srv.Addr()));
  if (!c) return c.error();
  return StreamH2Conn(runtime::Background(), *c, std::move(cfg));
}

TEST(H2Transport, ReadFirstSendsThePutRequest) {
  platform::http::h2test::Server srv;  // echoes the body
  auto c = dialH2(srv, {{"only.example"}, "/tunnel"});
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(srv.Calls().empty());  // nothing before the first read or write
  // The write comes once the read alone has sent the request.
  std::thread writer([c = *c, &srv] {
    // The write waits until the server has seen a request. Only the read on the main thread can
    // have caused it, and that read in turn waits for the echo of this write.
    EXPECT_TRUE(platform::net::nettest::Eventually([&] { return !srv.Calls().empty(); }, "the request"));
    EXPECT_FALSE(c->Write(runtime::AsBytes("hello")).err);
  });
  std::vector<uint8_t> buf(5);
  (*c)->SetReadDeadline(runtime::DeadlineAfter(20s));
  ASSERT_FALSE(runtime::ReadFull(**c, buf).err);
  writer.join();
  EXPECT_EQ(text(buf), "hello");
  auto calls = srv.Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto f = calls[0].fields;
  EXPECT_EQ(f[":method"], "PUT");
  EXPECT_EQ(f[":authority"], "only.example");
  EXPECT_EQ(f[":path"], "/tunnel");
  EXPECT_EQ(f["accept-encoding"], "identity");
  EXPECT_EQ(f.size(), 5u);  // the four pseudo-fields and Accept-Encoding
  (*c)->Close();
}

TEST(H2Transport, AnswerOtherThan200Fails) {
  // An error page with a status of its own: the read must report the status, not hand out the page
  // as data.
  platform::http::h2test::Options o;
  o.status = 502;
  o.contentType = "text/html";
  platform::http::h2test::Server srv(o);
  auto c = dialH2(srv, {{"h"}, "/"});
  ASSERT_TRUE(c.ok());
  (*c)->SetReadDeadline(runtime::DeadlineAfter(20s));
  uint8_t buf[8];
  EXPECT_EQ((*c)->Read(buf).err.Text(), "http2 transport: response status 502 (want 200)");
}

// A host no header may carry, or a path that is no request target, is
// refused before anything is sent, with the error adapters refuse it with
// when they are built.
TEST(H2Transport, RefusesAHostOrPathNoRequestMayCarry) {
  // In the first case the bad host stands second, behind a good one, so the check must cover the
  // whole list and not just the host that might be picked.
  struct Case {
    const char* name;
    H2Config cfg;
    const char* err;
  } cases[] = {
      {"host with a line break",
       {{"ok.example", "a\r\nX-Injected: y"}, "/"},
       "http2 transport: invalid host"},
      {"path with a blank", {{"h"}, "/a b"}, "http2 transport: invalid path"},
      {"path past ASCII", {{"h"}, "/\xd0\xbf"}, "http2 transport: invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckH2Config(c.cfg).Text(), c.err);
    auto p = tcpPairs();
    ASSERT_TRUE(p.ok()) << p.error().Text();
    auto h = StreamH2Conn(runtime::Background(), p->a, c.cfg);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().Text(), c.err);
    // Closing the client's end lets the read on the other side finish instead of blocking.
    // Anything sent before the refusal would show up there as a count above 0.
    p->a->Close();
    uint8_t b[1];
    auto r = p->b->Read(b);
    EXPECT_EQ(r.n, 0u) << "nothing reaches the server";
    EXPECT_TRUE(r.err);
    p->b->Close();
  }
  // False means no error here: a tab is allowed inside a field value, and a query with percent
  // escapes is a proper request target.
  EXPECT_FALSE(CheckH2Config({{"h.example", "a\tb"}, "/a?b=%20&c=d"}));
  EXPECT_FALSE(CheckH2Config({{"h.example"}, ""}));  // sent as "/"
}

}  // namespace

Result<ContractPair> H2TransportPair() {
  // The relay is stored in the pair's keep, so it lives as long as the two ends are in use.
  auto keep = std::make_shared<platform::http::h2test::Relay>(platform::http::h2test::RawOptions());
  auto a = dialH2(keep->Srv(), {{"h"}, "/"});
  if (!a) return a.error();
  // The request goes out with the first read or write; the pair needs the
  // server's side now.
  (*a)->Write(runtime::AsBytes("x"));
  auto b = keep->Accept();
  if (!b) return b.error();
  uint8_t x[1];
  // Takes the "x" off the stream again, so the pair starts with nothing waiting to be read.
  if (auto r = runtime::ReadFull(**b, x); r.err) return r.err;
  return ContractPair{*a, *b, keep};
}

}  // namespace zantor::transport::vmess
