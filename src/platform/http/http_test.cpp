/*
 * Drives the HTTP/1.1 client over loopback TCP against scripted peers. A case starts a RawOrigin
 * with canned bytes, sends a request through Client::Do with tcpDial as the dialer, then checks
 * the response, the error or the bytes the origin recorded. An origin serves one connection, so
 * loops over cases build a fresh one per round. Bodies that run to the close, and truncated ones,
 * rest on the origin closing after its answer; cases that need a server still waiting set hold.
 * Refused headers and failed dials need no origin.
 */
#include "platform/http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/tcp.h"
#include "runtime/held_bytes.h"

namespace zantor::platform::http {
namespace {

using namespace std::chrono_literals;

// A one-connection origin on 127.0.0.1 that records the request head (and a
// declared body) and answers with canned bytes; with hold set it then keeps
// the connection open until it is destroyed.
class RawOrigin {
 public:
  explicit RawOrigin(std::string answer, bool hold = false)
      : peer_([answer = std::move(answer), hold](net::nettest::PeerSession& s) {
          auto head = s.ReadUntil("\r\n\r\n");
          if (!head) return;
          auto cl = head->find("Content-Length: ");
          // The searched text is 16 characters long, so cl + 16 is the first digit, and stoul
          // stops at the line end. "Content-Length: 10" therefore reads ten bytes before the
          // answer goes out, which puts the body in the record too. The match is case-sensitive.
          if (cl != std::string::npos && !s.ReadN(std::stoul(head->substr(cl + 16)))) return;
          s.Send(answer);
          // Without hold the script returns here and the connection closes, which is what ends a
          // body that has no declared length.
          if (hold) s.Hang();
        }) {}
  // What the client sent, once the origin has answered and closed.
  std::string Request() {
    // Waits for the one session to finish, so the record is complete when it is read. With hold
    // set, the session would not finish while this object lives.
    peer_.WaitFinished(1);
    return peer_.Received(0);
  }
  std::string Url(std::string_view path = "/") const {
    return "http://" + peer_.Addr().String() + std::string(path);
  }

 private:
  net::nettest::ScriptedPeer peer_;
};

// The count goes up on entry, before the address is parsed, so a dial that fails is counted as
// well. A null count turns counting off; otherwise the int must outlive the returned function.
DialFunc tcpDial(int* count = nullptr) {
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

// Counts the writes that reach the connection.
class CountingConn final : public net::Conn {
 public:
  explicit CountingConn(net::ConnPtr c) : c_(std::move(c)) {}
  runtime::IoResult Read(std::span<uint8_t> p) override { return c_->Read(p); }
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    // Counted before forwarding, so a write that fails still shows up.
    ++writes;
    return c_->Write(p);
  }
  Error Close() override { return c_->Close(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(runtime::TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return c_->SetWriteDeadline(t); }
  std::atomic<int> writes{0};

 private:
  net::ConnPtr c_;
};

// The parse result is dereferenced unchecked, so u must be a well-formed URL.
Request get(const std::string& u, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.url = *url::Parse(u);
  return r;
}

TEST(Http1, RequestOnTheWire) {
  RawOrigin o("HTTP/1.1 204 No Content\r\n\r\n");
  // The head and the body leave in one write: each write would be a segment
  // (or a TLS record) of its own, and a relay that keeps Nagle's algorithm
  // on holds the later ones back for a delayed acknowledgement.
  std::shared_ptr<CountingConn> counted;
  // Captures counted by reference, so the test can still reach the connection after the client has
  // taken its own pointer to it.
  DialFunc dial = [&counted](const runtime::Context& ctx, const std::string& network,
                             const std::string& addr) -> Result<net::ConnPtr> {
    auto c = tcpDial()(ctx, network, addr);
    if (!c) return c.error();
    counted = std::make_shared<CountingConn>(*c);
    return net::ConnPtr(counted);
  };
  Client c({.dial = dial});
  Request r = get(o.Url("/p?q=1"), "POST");
  r.header.Add("X-One", "1");
  r.header.Add("accept", "a\tb");
  // Added after another field on purpose: the wire check below expects both X-One lines side by
  // side, in the order they were added.
  r.header.Add("X-One", "2");
  r.body = "small body";
  auto resp = c.Do(runtime::Background(), r);
  ASSERT_TRUE(resp) << resp.error().Text();
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->writes.load(), 1);
  EXPECT_EQ(resp->statusCode, 204);
  std::string got = o.Request();
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "POST /p?q=1 HTTP/1.1");
  EXPECT_NE(got.find("\r\nHost: 127.0.0.1:"), std::string::npos) << got;
  EXPECT_NE(got.find("X-One: 1\r\nX-One: 2\r\n"), std::string::npos) << got;
  // The name goes out in the caller's spelling, not in canonical form, and a tab inside the value
  // survives.
  EXPECT_NE(got.find("\r\naccept: a\tb\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  // "small body" is 10 bytes. The match also pins Content-Length as the last field, with the blank
  // line and the body right behind it.
  EXPECT_NE(got.find("Content-Length: 10\r\n\r\nsmall body"), std::string::npos) << got;
  // The client adds neither of these fields on its own when the caller sets none.
  EXPECT_EQ(got.find("User-Agent"), std::string::npos) << got;
  EXPECT_EQ(got.find("Accept-Encoding"), std::string::npos) << got;
}

TEST(Http1, Responses) {
  // length is what contentLength should report, with nullopt where the answer declares none.
  // readFails marks answers cut short of their framing; body then holds the bytes that arrived
  // before the cut.
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string body;
    std::optional<uint64_t> length;
    bool readFails;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\nX-A: 2\r\n\r\nhello", 200, "hello", 5,
       false},
      {"chunked with trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\nX-T: "
       "1\r\n\r\n",
       200, "hello world", std::nullopt, false},
      {"until close", "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\nmoved", 302, "moved", std::nullopt, false},
      {"continue first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       201, "ok", 2, false},
      {"http/1.0", "HTTP/1.0 200 OK\r\n\r\nold", 200, "old", std::nullopt, false},
      {"bytes past the length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 200, "hello", 5,
       false},
      {"truncated length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 200, "short", 10, true},
      {"truncated chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 200, "hel",
       std::nullopt, true},
  };
  for (const auto& tc : cases) {
    RawOrigin o(tc.answer);
    auto resp = Client({.dial = tcpDial()}).Do(runtime::Background(), get(o.Url()));
    ASSERT_TRUE(resp) << tc.name << ": " << resp.error().Text();
    EXPECT_EQ(resp->statusCode, tc.status) << tc.name;
    EXPECT_EQ(resp->contentLength, tc.length) << tc.name;
    std::string body;
    uint8_t buf[3];  // small reads cross chunk boundaries
    Error err;
    for (;;) {
      auto r = resp->body->Read(buf);
      // Leaves without appending r.n, so the loop relies on data and error coming from separate
      // reads: a truncated "hel" is delivered first, and the error follows on a later read.
      if (r.err) {
        err = r.err;
        break;
      }
      body.append(reinterpret_cast<char*>(buf), r.n);
    }
    EXPECT_EQ(body, tc.body) << tc.name;
    if (tc.readFails) {
      // A cut-off body must be distinguishable from a complete one, so a plain ErrEOF is not
      // accepted here.
      EXPECT_TRUE(runtime::Is(err, runtime::ErrUnexpectedEOF)) << tc.name << ": " << err.Text();
    } else {
      EXPECT_TRUE(runtime::Is(err, runtime::ErrEOF)) << tc.name << ": " << err.Text();
    }
    resp->body->Close();
  }
  // Names that differ only in case belong to one field, with the values in order of arrival.
  RawOrigin twoValues("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-A: 1\r\nx-a: 2\r\n\r\n");
  auto resp = Client({.dial = tcpDial()}).Do(runtime::Background(), get(twoValues.Url()));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->header.Values("X-A"), (std::vector<std::string>{"1", "2"}));
}

// A head of 200,000 tiny fields (1 MB): the fields the caller keeps are
// held, the others cost nothing beyond the head's own bytes in the read
// buffer (held whole once, up to the limit).
TEST(Http1, TinyFieldsOfAHugeHeadAreNotHeld) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  for (int i = 0; i < 200000; ++i) head += "a:b\r\n";
  head += "Keep: yes\r\n\r\nok";
  RawOrigin o(head);
  // Taken once the head and the origin exist, so the strings built for the test do not count
  // towards the growth.
  size_t before = runtime::HeldBytes();
  int offered = 0;
  ClientOptions opts{.dial = tcpDial()};
  opts.keepHeader = [&](std::string_view name, std::string_view) {
    ++offered;
    return name == "Keep";
  };
  auto resp = Client(opts).Do(runtime::Background(), get(o.Url()));
  ASSERT_TRUE(resp) << resp.error().Text();
  size_t after = runtime::HeldBytes();
  // The 200,000 small fields plus Content-Length and Keep: the filter is asked about every field,
  // framing ones included.
  EXPECT_EQ(offered, 200002);
  ASSERT_EQ(resp->header.Size(), 1u);
  EXPECT_EQ(resp->header.Get("Keep"), "yes");
  // Guards the unsigned subtraction, which would wrap if the total had dropped. The 8 MiB bound
  // allows about 42 bytes per field, so storing each one as a pair of strings would exceed it.
  EXPECT_LT(after > before ? after - before : 0, size_t(8) << 20);
  uint8_t buf[4];
  // The body is still readable although the filter dropped Content-Length from the kept header.
  auto r = runtime::ReadFull(*resp->body, std::span(buf, 2));
  EXPECT_FALSE(r.err);
  resp->body->Close();
}

TEST(Http1, BadAnswers) {
  // In turn: another protocol's greeting, a status code that is not three digits, a close without
  // a single byte, and two lengths that disagree.
  for (std::string answer : {"SSH-2.0-not-http\r\n\r\n", "HTTP/1.1 999999 X\r\n\r\n", "",
                             "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx"}) {
    RawOrigin o(answer);
    auto resp = Client({.dial = tcpDial()}).Do(runtime::Background(), get(o.Url()));
    EXPECT_FALSE(resp) << answer;
  }
  // A header section over the limit is refused, not buffered.
  RawOrigin big("HTTP/1.1 200 OK\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n");
  auto resp = Client({.dial = tcpDial(), .maxHeaderBytes = 4096}).Do(runtime::Background(), get(big.Url()));
  EXPECT_FALSE(resp);
}

TEST(ReadBody, Limits) {
  // A declared length over the limit fails at once, with the server still
  // holding the connection open.
  {
    RawOrigin o("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true);
    auto resp = Client({.dial = tcpDial()}).Do(runtime::Background(), get(o.Url()));
    ASSERT_TRUE(resp);
    // The origin sends no body bytes, so a ReadBody that tried to read first would wait on the
    // open connection instead of returning.
    auto b = ReadBody(*resp, 99);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error() == ErrBodyTooLarge);
  }
  struct Case {
    std::string answer;
    uint64_t limit;
    bool ok;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 5, true},
      {"HTTP/1.1 200 OK\r\n\r\nhello", 5, true},
      {"HTTP/1.1 200 OK\r\n\r\nhello!", 5, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 6, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 5, false},
  };
  // The limit is inclusive: five bytes pass at 5. With no declared length the excess shows only
  // while reading, as with "hello!" at 5, or chunks of 3 + 3 bytes, which pass at 6 and fail at 5.
  for (const auto& tc : cases) {
    RawOrigin o(tc.answer);
    auto resp = Client({.dial = tcpDial()}).Do(runtime::Background(), get(o.Url()));
    ASSERT_TRUE(resp);
    auto b = ReadBody(*resp, tc.limit);
    EXPECT_EQ(b.ok(), tc.ok) << tc.answer;
    if (!tc.ok) {
      EXPECT_TRUE(b.error() == ErrBodyTooLarge);
    }
  }
}

TEST(Headers, RefusedBeforeDialing) {
  struct Case {
    std::string name, value;
    bool ok;
  } cases[] = {
      {"X-Ok", "plain value", true},   {"X-Tab", "a\tb", true},
      {"X-High", "caf\xc3\xa9", true}, {"Bad Name", "v", false},
      {"Bad:Name", "v", false},        {"", "v", false},
      {"N\xc3\xa4me", "v", false},     {"X-Crlf", "a\r\nInjected: 1", false},
      {"X-Lf", "a\nb", false},         {"X-Nul", std::string("a\0b", 3), false},
      {"X-Del", "a\x7f", false},       {"X-Ctl", "a\x01", false},
      {"X-Inj\r\nA", "v", false},
  };
  for (const auto& tc : cases) {
    // A row may be bad in its name or its value, so both checks are combined; the rows marked ok
    // stop after this.
    EXPECT_EQ(ValidHeaderFieldName(tc.name) && ValidHeaderFieldValue(tc.value), tc.ok) << tc.name;
    if (tc.ok) continue;
    int dials = 0;
    Request r = get("http://127.0.0.1:9/");
    r.header.Add(tc.name, tc.value);
    auto resp = Client({.dial = tcpDial(&dials)}).Do(runtime::Background(), r);
    ASSERT_FALSE(resp) << tc.name;
    // Zero dials shows the refusal came before a connection was attempted, so nothing of the bad
    // field could reach a server.
    EXPECT_EQ(dials, 0);
  }
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-VANTRO-subscription-USERINFO"), "X-Vantro-Subscription-Userinfo");
  // A name that is not a valid field name comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(Client, ContextAndDialErrors) {
  // Ending the context stops a body read that waits on the server.
  RawOrigin o("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", true);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto resp = Client({.dial = tcpDial()}).Do(ctx, get(o.Url()));
  ASSERT_TRUE(resp);
  uint8_t buf[16];
  // Drains the two bytes that were sent; eight of the declared ten are still due, so the next read
  // has to wait.
  ASSERT_EQ(resp->body->Read(buf).n, 2u);
  // The context ends once the read waits on the server.
  const std::atomic<pid_t> reader{net::nettest::ThreadId()};
  std::thread canceller([&reader, cancel = cancel] {
    // Cancelling only after the read blocks tests the wake-up, not a context that had already
    // ended.
    EXPECT_TRUE(net::nettest::Blocked(reader, "the body read"));
    cancel();
  });
  auto r = resp->body->Read(buf);
  canceller.join();
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrCanceled)) << r.err.Text();

  const Error dialErr = Error::New("proxy refused");
  Client failing({.dial = [&](const runtime::Context&, const std::string&,
                              const std::string&) -> Result<net::ConnPtr> { return dialErr; }});
  auto d = failing.Do(runtime::Background(), get("https://example.test/"));
  ASSERT_FALSE(d);
  // Do adds the method and URL to the text, yet the dialer's own error stays findable in the
  // chain.
  EXPECT_TRUE(runtime::Is(d.error(), dialErr));
  EXPECT_EQ(d.error().Text(), "Get \"https://example.test/\": proxy refused");

  EXPECT_FALSE(failing.Do(runtime::Background(), get("ftp://h/")));
}

}  // namespace
}  // namespace zantor::platform::http
