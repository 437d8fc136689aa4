/*
 * Checks the bytes both disguises put on the wire and the payload they give back, using an
 * in-memory connection in place of a socket. Write tests look at the list of writes the connection
 * recorded, so they also fix how many writes reach it. Read tests fill its input first and then
 * read through the wrapper. The layout test calls TLSObfsClientHello directly with a chosen time
 * and counting random bytes, which makes each offset predictable.
 */
#include "protocol/snell/obfs.h"

#include <gtest/gtest.h>

#include "protocol/snell/snelltest.h"

namespace zantor::protocol::snell {
namespace {

using snelltest::B;
using snelltest::MemConn;

std::string str(ByteView b) {
  return {b.begin(), b.end()};
}

TEST(SnellObfsMode, TakesNamesInAnyCaseAndRefusesUnknownOnes) {
  struct Case {
    std::string in;
    ObfsMode want;
    // An empty err marks a name that must parse; otherwise the whole error text is compared,
    // including the name as it was typed.
    std::string err;
  } cases[] = {{"TLS", ObfsMode::TLS, ""}, {"Http", ObfsMode::HTTP, ""}, {"", ObfsMode::None, ""},
               {"none", ObfsMode::None, ""}, {"Obfs", ObfsMode::None, "snell: unknown obfs mode: Obfs"}};
  for (const auto& c : cases) {
    auto m = ParseObfsMode(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(m.ok()) << c.in;
      EXPECT_EQ(*m, c.want) << c.in;
    } else {
      EXPECT_EQ(m.error().Text(), c.err);
    }
  }
}

TEST(SnellHTTPObfs, RequestCarriesTheFirstWrite) {
  auto wire = std::make_shared<MemConn>();
  HTTPObfsClientConn c(wire, ObfsConfig{ObfsMode::HTTP, "obfs.test", ""});
  // The count is the caller's 10 bytes, although the request written is much longer.
  EXPECT_EQ(c.Write(B("0123456789")).n, 10u);
  EXPECT_EQ(c.Write(B("next")).n, 4u);
  ASSERT_EQ(wire->writes.size(), 2u);
  const auto& fp = HTTPFingerprint();
  EXPECT_EQ(str(wire->writes[0]), "GET / HTTP/1.1\r\nHost: obfs.test\r\nUser-Agent: " + fp.userAgent +
                                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nContent-Length: 10\r\n"
                                      "Sec-WebSocket-Key: " +
                                      fp.key + "\r\n\r\n0123456789");
  EXPECT_EQ(str(wire->writes[1]), "next");
  // Base64 turns 16 bytes into 24 characters, padding included.
  EXPECT_EQ(fp.key.size(), 24u);
  // Only the prefix is fixed, since the numbers after it are drawn at random.
  EXPECT_EQ(fp.userAgent.rfind("Mozilla/5.0 (Macintosh; Intel Mac OS X 10.", 0), 0u);

  // Another connection of the process shows the same fingerprint.
  auto wire2 = std::make_shared<MemConn>();
  HTTPObfsClientConn c2(wire2, ObfsConfig{ObfsMode::HTTP, "", "/path"});
  // An empty first write still sends the request, with a Content-Length of 0.
  ASSERT_FALSE(c2.Write({}).err);
  std::string head = str(wire2->writes[0]);
  EXPECT_NE(head.find("GET /path HTTP/1.1\r\nHost: www.bing.com\r\n"), std::string::npos);
  EXPECT_NE(head.find("User-Agent: " + fp.userAgent + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Length: 0\r\nSec-WebSocket-Key: " + fp.key), std::string::npos);
}

TEST(SnellHTTPObfs, ReadSkipsTheHead) {
  // The second head has a CR just before the end mark, so the matcher must restart at that CR; the
  // third is nothing but the end mark.
  for (std::string head : {"HTTP/1.1 101 Switching Protocols\r\nA: b\r\n\r\n", "X\r\r\n\r\n", "\r\n\r\n"}) {
    auto wire = std::make_shared<MemConn>();
    // Head and payload lie together in the input, so bytes buffered while looking for the end of
    // the head must not be lost.
    wire->input = B(head + "payload");
    HTTPObfsClientConn c(wire, ObfsConfig{ObfsMode::HTTP, "", ""});
    uint8_t buf[16];
    auto r = c.Read(buf);
    ASSERT_FALSE(r.err) << head;
    EXPECT_EQ(std::string(buf, buf + r.n), "payload");
  }
  auto wire = std::make_shared<MemConn>();
  // Three of the four closing bytes and then the end of input: the head never completes, and the
  // error says which step failed.
  wire->input = B("HTTP/1.1 101\r\n\r");
  HTTPObfsClientConn c(wire, ObfsConfig{ObfsMode::HTTP, "", ""});
  uint8_t buf[4];
  EXPECT_EQ(c.Read(buf).err.Text(), "read http obfs head: EOF");
}

TEST(SnellTLSObfs, ClientHelloLayout) {
  Bytes ticket = B("ticket"), random(60);
  // Each byte equals its index, so a value found in the hello tells which random byte landed
  // there.
  for (size_t i = 0; i < random.size(); ++i) random[i] = uint8_t(i);
  std::string host = "cdn.test";
  Bytes h = TLSObfsClientHello(ticket, host, 0x01020304, random);
  const size_t c = ticket.size(), d = host.size();
  ASSERT_EQ(h.size(), 217 + c + d);
  // With c = 6 and d = 8 the lengths are 226 and 222; both fit in one byte, which is why the high
  // bytes are plain zeros.
  EXPECT_EQ(Bytes(h.begin(), h.begin() + 11),
            (Bytes{0x16, 3, 1, 0, uint8_t(212 + c + d), 1, 0, 0, uint8_t(208 + c + d), 3, 3}));
  EXPECT_EQ(Bytes(h.begin() + 11, h.begin() + 15), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(h[15], 0);
  // The session identifier's length sits at 43, after 11 header bytes and 32 of time and random.
  // The identifier then starts with random byte 28, the first one not yet used.
  EXPECT_EQ(h[43], 32);
  EXPECT_EQ(h[44], 28);
  // 0x38 is 56, the size of 28 two-byte suites; the last of them is checked at 132.
  EXPECT_EQ(Bytes(h.begin() + 76, h.begin() + 80), (Bytes{0, 0x38, 0xC0, 0x2C}));
  EXPECT_EQ(Bytes(h.begin() + 132, h.begin() + 138), (Bytes{0, 0xFF, 1, 0, 0, uint8_t(79 + c + d)}));
  EXPECT_EQ(Bytes(h.begin() + 138, h.begin() + 142), (Bytes{0, 0x23, 0, uint8_t(c)}));
  EXPECT_EQ(str(ByteView(h).subspan(142, c)), "ticket");
  EXPECT_EQ(Bytes(h.begin() + 142 + c, h.begin() + 151 + c),
            (Bytes{0, 0, 0, uint8_t(d + 5), 0, uint8_t(d + 3), 0, 0, uint8_t(d)}));
  EXPECT_EQ(str(ByteView(h).subspan(151 + c, d)), host);
  EXPECT_EQ(Bytes(h.begin() + 151 + c + d, h.begin() + 159 + c + d), (Bytes{0, 0x0B, 0, 4, 3, 0, 1, 2}));
  EXPECT_EQ(Bytes(h.end() - 8, h.end()), (Bytes{0, 0x16, 0, 0, 0, 0x17, 0, 0}));
}

TEST(SnellTLSObfs, WritesCutIntoRecords) {
  auto wire = std::make_shared<MemConn>();
  TLSObfsClientConn c(wire, ObfsConfig{ObfsMode::TLS, "cdn.test", ""});
  EXPECT_EQ(c.Write(Bytes(3000, 'a')).n, 3000u);
  ASSERT_EQ(wire->writes.size(), 1u);
  const Bytes& first = wire->writes[0];
  // The fixed part, a full ticket and the 8 bytes of the host name.
  const size_t hello = 217 + 1024 + 8;
  ASSERT_EQ(first.size(), hello + 5 + 1976);
  EXPECT_EQ((size_t(first[3]) << 8 | first[4]), 1236u + 8);
  EXPECT_EQ(Bytes(first.begin() + hello, first.begin() + hello + 5), (Bytes{0x17, 3, 3, 1976 >> 8, 1976 & 0xFF}));

  // After the hello an empty write must add nothing to the wire.
  EXPECT_EQ(c.Write({}).n, 0u);
  EXPECT_EQ(wire->writes.size(), 1u);
  ASSERT_EQ(c.Write(Bytes(40000, 'b')).n, 40000u);
  ASSERT_EQ(wire->writes.size(), 2u);
  const Bytes& w = wire->writes[1];
  std::vector<size_t> sizes;
  // Hops from header to header; the step runs after the body, so sizes.back() is the length just
  // read.
  for (size_t off = 0; off < w.size(); off += 5 + sizes.back()) sizes.push_back(size_t(w[off + 3]) << 8 | w[off + 4]);
  EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 7232}));

  // A first write of nothing still sends the hello, with an empty ticket.
  auto wire2 = std::make_shared<MemConn>();
  TLSObfsClientConn c2(wire2, ObfsConfig{ObfsMode::TLS, "", ""});
  ASSERT_FALSE(c2.Write({}).err);
  // No record header may follow the hello when there is no data.
  EXPECT_EQ(wire2->All().size(), 217 + kDefaultTLSObfsHost.size());
}

TEST(SnellTLSObfs, ReadsRecordBodies) {
  Bytes in(105, 0xEE);  // the server's hello, skipped unread
  auto record = [&](std::string_view body) {
    in.insert(in.end(), {0x17, 3, 3, uint8_t(body.size() >> 8), uint8_t(body.size())});
    in.insert(in.end(), body.begin(), body.end());
  };
  // The first body has only a length before it, as the 105 skipped bytes include its type and
  // version.
  in.insert(in.end(), {0, 25});
  std::string body = "0123456789abcdefghijKLMNO";
  in.insert(in.end(), body.begin(), body.end());
  record("");  // nothing in it: read on
  record("next");
  auto wire = std::make_shared<MemConn>();
  wire->input = in;
  TLSObfsClientConn c(wire, ObfsConfig{ObfsMode::TLS, "", ""});
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    uint8_t buf[10];
    auto r = c.Read(buf);
    ASSERT_FALSE(r.err) << i << r.err.Text();
    ASSERT_GT(r.n, 0u);
    got.emplace_back(buf, buf + r.n);
  }
  // The third read returns 5 bytes rather than running on into the next record, and the fourth
  // steps over the empty record by itself.
  EXPECT_EQ(got, (std::vector<std::string>{"0123456789", "abcdefghij", "KLMNO", "next"}));
  uint8_t buf[4];
  // Input that ends between records is reported as a plain EOF.
  EXPECT_TRUE(runtime::Is(c.Read(buf).err, runtime::ErrEOF));
}

}  // namespace
}  // namespace zantor::protocol::snell
