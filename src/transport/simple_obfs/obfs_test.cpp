#include "transport/simple_obfs/obfs.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace zantor::transport::simple_obfs {
namespace {

using runtime::IoResult;

// A scripted connection: each Read hands out the next queued chunk (at most
// the caller's buffer; the rest stays at the front), then EOF or a set
// error; writes are recorded one per call.
class Script final : public platform::net::Conn {
 public:
  std::deque<std::string> reads;
  std::vector<std::string> writes;
  runtime::Error endErr = runtime::ErrEOF;

  IoResult Read(std::span<uint8_t> p) override {
    if (reads.empty()) return {0, endErr};
    std::string& f = reads.front();
    size_t n = std::min(p.size(), f.size());
    std::memcpy(p.data(), f.data(), n);
    f.erase(0, n);
    if (f.empty()) reads.pop_front();
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> p) override {
    writes.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), {}};
  }
  runtime::Error Close() override { return {}; }
  platform::net::Addr LocalAddr() const override { return {}; }
  platform::net::Addr RemoteAddr() const override { return {}; }
  runtime::Error SetDeadline(runtime::TimePoint) override { return {}; }
  runtime::Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  runtime::Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
};

std::string readStr(platform::net::Conn& c, size_t n, runtime::Error* err = nullptr) {
  std::string s(n, '\0');
  auto r = c.Read({reinterpret_cast<uint8_t*>(s.data()), n});
  if (err) *err = r.err;
  s.resize(r.n);
  return s;
}

TEST(HTTPObfs, RequestHostLineAndBody) {
  struct Case {
    std::string port, body, host;
    bool length;
  } cases[] = {{"80", "abc", "Host: www.example.com\r\n", true},
               {"8388", "abc", "Host: www.example.com:8388\r\n", true},
               {"8388", "", "Host: www.example.com:8388\r\n", false}};
  for (auto& c : cases) {
    std::string r = MakeHTTPRequest("www.example.com", c.port, runtime::AsBytes(c.body));
    EXPECT_TRUE(r.starts_with("GET / HTTP/1.1\r\n" + c.host + "User-Agent: curl/7.")) << r;
    EXPECT_EQ(r.find("Content-Length: 3\r\n") != std::string::npos, c.length) << r;
    auto tail = r.find("\r\nUpgrade: websocket\r\n\r\n");
    ASSERT_NE(tail, std::string::npos) << r;
    EXPECT_EQ(r.substr(tail + 24), c.body);
    auto key = r.find("Connection: Upgrade\r\nSec-Websocket-Key: ");
    ASSERT_NE(key, std::string::npos);
    EXPECT_EQ(r.find("\r\n", key + 40) - (key + 40), 24u);  // 16 bytes, padded base64
  }
}

TEST(HTTPObfs, FirstWriteIsTheRequestThenPassThrough) {
  auto s = std::make_shared<Script>();
  HTTPObfs c(s, "h.test", "80");
  EXPECT_EQ(c.Write(runtime::AsBytes("hello")).n, 5u);
  EXPECT_EQ(c.Write(runtime::AsBytes("again")).n, 5u);
  ASSERT_EQ(s->writes.size(), 2u);
  EXPECT_TRUE(s->writes[0].starts_with("GET / HTTP/1.1\r\nHost: h.test\r\n"));
  EXPECT_TRUE(s->writes[0].ends_with("\r\n\r\nhello"));
  EXPECT_EQ(s->writes[1], "again");
}

// A host with a line break would add a header line of its own: the first
// write sends nothing and fails, with the error adapters refuse the host
// with when they are built.
TEST(HTTPObfs, HostThatWouldSplitTheRequestIsNotSent) {
  EXPECT_EQ(CheckHTTPHost("a\r\nX-Injected: y").Text(), "simple-obfs: invalid http host");
  EXPECT_EQ(CheckHTTPHost("a\x7f").Text(), "simple-obfs: invalid http host");
  EXPECT_FALSE(CheckHTTPHost("cdn.example"));
  EXPECT_FALSE(CheckHTTPHost("a\tb"));
  auto s = std::make_shared<Script>();
  HTTPObfs c(s, "a\r\nX-Injected: y", "80");
  auto w = c.Write(runtime::AsBytes("hello"));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.Text(), "simple-obfs: invalid http host");
  EXPECT_TRUE(s->writes.empty()) << s->writes[0];
}

TEST(HTTPObfs, ResponseHeadIsStrippedAndRestHeld) {
  auto s = std::make_shared<Script>();
  s->reads = {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n0123456789", "later"};
  HTTPObfs c(s, "h", "80");
  EXPECT_EQ(readStr(c, 4), "0123");
  EXPECT_EQ(readStr(c, 4), "4567");
  EXPECT_EQ(readStr(c, 4), "89");
  EXPECT_EQ(readStr(c, 16), "later");
}

// The head split over reads (even inside its blank line) is read on, and a
// head with nothing after it goes on to the next data rather than answer
// with nothing.
TEST(HTTPObfs, SplitHeadIsReadOn) {
  auto s = std::make_shared<Script>();
  s->reads = {"HTTP/1.1 101 Switching", " Protocols\r\n\r", "\n", "data"};
  HTTPObfs c(s, "h", "80");
  EXPECT_EQ(readStr(c, 16), "data");
}

TEST(HTTPObfs, HeadErrors) {
  {  // the stream ends inside the head
    auto s = std::make_shared<Script>();
    s->reads = {"HTTP/1.1 101 OK\r\n"};
    HTTPObfs c(s, "h", "80");
    runtime::Error e;
    EXPECT_EQ(readStr(c, 16, &e), "");
    EXPECT_TRUE(runtime::Is(e, runtime::ErrEOF));
  }
  {  // a head past the bound is refused, not buffered without end
    auto s = std::make_shared<Script>();
    s->reads = {"HTTP/1.1 101 OK\r\n" + std::string(kMaxResponseHead, 'x')};
    HTTPObfs c(s, "h", "80");
    runtime::Error e;
    EXPECT_EQ(readStr(c, 16, &e), "");
    EXPECT_TRUE(e);
    EXPECT_FALSE(runtime::Is(e, runtime::ErrEOF));
  }
}

TEST(TLSObfs, ClientHelloLayout) {
  std::string payload = "0123456789";
  auto h = MakeClientHelloMsg(runtime::AsBytes(payload), "abc");
  ASSERT_EQ(h.size(), 230u);
  auto u16 = [&](size_t at) { return size_t(h[at]) << 8 | h[at + 1]; };
  EXPECT_EQ(h[0], 0x16);
  EXPECT_EQ(u16(1), 0x0301u);
  EXPECT_EQ(u16(3), 225u);
  EXPECT_EQ(h[5], 0x01);
  EXPECT_EQ(h[6], 0);
  EXPECT_EQ(u16(7), 221u);
  EXPECT_EQ(h[43], 32);
  EXPECT_EQ(u16(76), 56u);
  EXPECT_EQ(u16(78), 0xc02cu);
  EXPECT_EQ(u16(132), 0x00ffu);
  EXPECT_EQ(u16(136), 92u);
  EXPECT_EQ(u16(138), 0x0023u);
  EXPECT_EQ(u16(140), 10u);
  EXPECT_EQ(std::string(h.begin() + 142, h.begin() + 152), payload);
  // server name extension, then the fixed tail
  const uint8_t sni[] = {0, 0, 0, 8, 0, 6, 0, 0, 3, 'a', 'b', 'c'};
  EXPECT_TRUE(std::equal(std::begin(sni), std::end(sni), h.begin() + 152));
  const uint8_t tail[] = {0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00};
  EXPECT_TRUE(std::equal(std::begin(tail), std::end(tail), h.end() - 8));
  EXPECT_EQ(u16(164), 0x000bu);
  EXPECT_EQ(u16(172), 0x000au);
  EXPECT_EQ(u16(186), 0x000du);
}

TEST(TLSObfs, LargeFirstWriteSplitsIntoHelloAndRecord) {
  auto s = std::make_shared<Script>();
  TLSObfs c(s, "abc");
  EXPECT_EQ(c.Write(runtime::AsBytes("")).n, 0u);
  EXPECT_TRUE(s->writes.empty());  // the hello waits for data
  std::string big(20000, 'z');
  EXPECT_EQ(c.Write(runtime::AsBytes(big)).n, 20000u);
  ASSERT_EQ(s->writes.size(), 2u);
  EXPECT_EQ(s->writes[0].size(), 217u + 16384 + 3);
  EXPECT_EQ(s->writes[1].size(), 5u + 3616);
  EXPECT_EQ(s->writes[1].substr(0, 5), std::string("\x17\x03\x03\x0e\x20", 5));
}

std::string record(const std::string& body) {
  return std::string("\x17\x03\x03", 3) + char(body.size() >> 8) + char(body.size() & 0xff) + body;
}

TEST(TLSObfs, RecordsAreUnframed) {
  auto s = std::make_shared<Script>();
  std::string hundred(100, 'q');
  // the 105-byte fake handshake, whose last 2 bytes lead the first record's length
  s->reads = {std::string(102, '\x16') + record(hundred).substr(0, 40), record(hundred).substr(40),
              record("") + record("next")};
  TLSObfs c(s, "abc");
  EXPECT_EQ(readStr(c, 40), std::string(35, 'q'));  // one connection read, at most 40
  EXPECT_EQ(readStr(c, 40), std::string(40, 'q'));
  EXPECT_EQ(readStr(c, 40), std::string(25, 'q'));
  EXPECT_EQ(readStr(c, 40), "next");  // the empty record is passed over
  runtime::Error e;
  EXPECT_EQ(readStr(c, 40, &e), "");
  EXPECT_TRUE(runtime::Is(e, runtime::ErrEOF));
}

TEST(TLSObfs, ErrorInLengthField) {
  auto s = std::make_shared<Script>();
  s->reads = {std::string(105, 'x')};
  s->endErr = runtime::Error::New("broken");
  TLSObfs c(s, "abc");
  runtime::Error e;
  EXPECT_EQ(readStr(c, 40, &e), "");
  EXPECT_EQ(e.Text(), "broken");
}

}  // namespace
}  // namespace zantor::transport::simple_obfs
