#include "transport/ssr/obfs/obfs.h"

#include <gtest/gtest.h>

#include "runtime/io.h"
#include "transport/ssr/tools/tools.h"

namespace zantor::transport::ssr::obfs {
namespace {

namespace net = platform::net;
using Bytes = std::vector<uint8_t>;
using runtime::Error;
using runtime::IoResult;

TEST(PickObfs, NamesMatchExactly) {
  auto p = PickObfs("plain", Base{});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Overhead, 0);
  EXPECT_EQ(p->Obfs->StreamConn(nullptr), nullptr);  // plain hands the connection back
  EXPECT_EQ(PickObfs("tls1.2_ticket_fastauth", Base{})->Overhead, 5);

  // An empty name, two names in the wrong case and a bare prefix of a table name must fail,
  // because whole strings are compared.
  for (std::string_view bad : {"", "Plain", "HTTP_SIMPLE", "http"}) {
    auto e = PickObfs(bad, Base{});
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_EQ(e.error().Text(), "Obfs " + std::string(bad) + " not supported");
  }
}

// Records every write; reads hand out scripted chunks, then EOF.
class Wire final : public net::Conn {
 public:
  std::vector<Bytes> writes, reads;
  // Index of the next chunk to hand out; tests also read it to learn how many reads reached the
  // wire.
  size_t next = 0;
  IoResult Read(std::span<uint8_t> p) override {
    if (next == reads.size()) return {0, runtime::ErrEOF};
    const Bytes& c = reads[next++];
    // The whole chunk is copied without looking at the size of p, so a scripted chunk must fit the
    // buffer of the code under test.
    std::copy(c.begin(), c.end(), p.begin());
    return {c.size(), {}};
  }
  IoResult Write(std::span<const uint8_t> p) override {
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
};

// Pins the integer draw to zero for one scope; the destructor takes the hook out again so that the
// pin does not reach later tests.
struct ZeroRand {
  ZeroRand() {
    tools::SetRandIntnForTest([](uint64_t) -> uint64_t { return 0; });
  }
  ~ZeroRand() { tools::SetRandIntnForTest(nullptr); }
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(HTTPObfs, RequestHeadAndResponseHead) {
  ZeroRand zero;
  struct Case {
    // An empty wantHeaders stands for the built-in headers; otherwise it holds the custom block
    // the request must contain.
    std::string name, param;
    int port;
    std::string wantStart, wantHeaders;
  } cases[] = {
      {"http_simple", "", 80, "GET /%00%01%02%03 HTTP/1.1\r\nHost: srv.example\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0", ""},
      {"http_simple", "", 8080, "GET /%00%01%02%03 HTTP/1.1\r\nHost: srv.example:8080\r\n", ""},
      {"http_post", "", 80, "POST /%00%01%02%03 HTTP/1.1\r\nHost: srv.example\r\n", ""},
      {"http_post", "a.test,b.test#X-One: 1\nX-Two: 2", 80, "POST /%00%01%02%03 HTTP/1.1\r\nHost: a.test\r\n",
       "X-One: 1\r\nX-Two: 2\r\n\r\n"},
      {"http_simple", "a.test#X-One: 1\\nX-Two: 2", 80, "GET /", "X-One: 1\r\nX-Two: 2\r\n\r\n"},
  };
  // With the draw pinned to zero, the list "a.test,b.test" yields its first host. Port 80 is left
  // out of the Host header, while 8080 is written.
  for (const Case& c : cases) {
    Base b{"srv.example", c.port, Bytes(16, 1), 16, c.param};
    auto o = PickObfs(c.name, b);
    ASSERT_TRUE(o.ok());
    auto wire = std::make_shared<Wire>();
    auto conn = o->Obfs->StreamConn(wire);
    ASSERT_FALSE(conn->Write(Bytes{0, 1, 2, 3}).err);
    std::string req = text(wire->writes.at(0));
    EXPECT_TRUE(req.starts_with(c.wantStart)) << req;
    EXPECT_TRUE(req.ends_with("\r\n\r\n")) << req;
    // Headers after the '#' replace the built-in ones, hence no User-Agent. A real newline and a
    // literal backslash-n must both come out as CRLF.
    if (!c.wantHeaders.empty()) {
      EXPECT_NE(req.find("\r\n" + c.wantHeaders), std::string::npos) << req;
      EXPECT_EQ(req.find("User-Agent"), std::string::npos);
    }
    if (c.name == "http_post" && c.param.empty()) {
      EXPECT_NE(req.find("boundary="), std::string::npos);
    }
    ASSERT_FALSE(conn->Write(Bytes{9}).err);
    EXPECT_EQ(wire->writes.at(1), Bytes{9});  // later writes go raw
  }

  // A response head split over reads is gathered; the bytes behind it are
  // handed out without reading again.
  Base b{"srv.example", 80, Bytes(16, 1), 16, ""};
  auto wire = std::make_shared<Wire>();
  wire->reads = {Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0', '\r', '\n'},
                 Bytes{'\r', '\n', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}};
  auto conn = PickObfs("http_simple", b)->Obfs->StreamConn(wire);
  uint8_t buf[4];
  std::string got;
  // Ten body bytes through a 4-byte buffer come out as 4, 4 and 2.
  for (size_t want : {4u, 4u, 2u}) {
    auto r = conn->Read(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.n, want);
    got.append(buf, buf + r.n);
  }
  EXPECT_EQ(got, "0123456789");
  // Both chunks were used up by the first Read; the two later ones were served from memory.
  EXPECT_EQ(wire->next, 2u);
  // A head that never ends is an error, not a hang or an empty success.
  auto cut = std::make_shared<Wire>();
  cut->reads = {Bytes{'H', 'T', 'T', 'P'}};
  // The script runs dry after "HTTP", and the plain EOF has to surface as an unexpected one.
  auto r = PickObfs("http_simple", b)->Obfs->StreamConn(cut)->Read(buf);
  EXPECT_EQ(r.err, runtime::ErrUnexpectedEOF);
}

TEST(RandomHead, HeadFirstThenHeldDataAfterTheServerHead) {
  auto wire = std::make_shared<Wire>();
  auto conn = PickObfs("random_head", Base{})->Obfs->StreamConn(wire);
  ASSERT_EQ(conn->Write(Bytes{'a'}).n, 1u);
  ASSERT_EQ(conn->Write(Bytes{'b'}).n, 1u);
  // Both writes reported success, yet only the random head is on the wire; 'a' and 'b' are being
  // held.
  ASSERT_EQ(wire->writes.size(), 1u);
  const Bytes& head = wire->writes[0];
  // The head is 4 to 99 random bytes plus a 4-byte checksum, so 8 to 103 in all.
  EXPECT_GE(head.size(), 8u);
  EXPECT_LE(head.size(), 103u);
  // The sender appends the complement of the CRC in little-endian order, which makes the CRC over
  // the whole block come out as all ones.
  EXPECT_EQ(tools::Crc32(head), 0xFFFFFFFFu);
  // The first chunk stands for the server's random block and is dropped whatever it holds; the
  // second is the reply to the flushed data.
  wire->reads = {Bytes(20, 7), Bytes{'o', 'k'}};
  uint8_t buf[8];
  auto r = conn->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf, buf + r.n), "ok");
  ASSERT_EQ(wire->writes.size(), 2u);
  EXPECT_EQ(text(wire->writes[1]), "ab");

  // A failing first read is reported.
  auto dead = std::make_shared<Wire>();
  auto c2 = PickObfs("random_head", Base{})->Obfs->StreamConn(dead);
  EXPECT_EQ(c2->Read(buf).err, runtime::ErrEOF);
}

TEST(TLS12Ticket, ClientHelloAndServerFlight) {
  ZeroRand zero;
  Base b{"srv.abcdef", 443, Bytes(16, 3), 16, ""};  // a 10-byte name
  auto o = PickObfs("tls1.2_ticket_auth", b);
  ASSERT_TRUE(o.ok());
  auto wire = std::make_shared<Wire>();
  auto conn = o->Obfs->StreamConn(wire);
  ASSERT_EQ(conn->Write(Bytes(30, 'd')).n, 30u);
  ASSERT_EQ(wire->writes.size(), 1u);
  const Bytes& hello = wire->writes[0];
  // With a 10-byte name and the shortest ticket of 128 bytes, the extensions take 81 + 10 + 128 =
  // 219 bytes and the body 101 + 219 = 320. The handshake header adds 4 and the record header 5,
  // giving 329.
  ASSERT_EQ(hello.size(), 329u);
  EXPECT_EQ(hello[3] << 8 | hello[4], 324);
  EXPECT_EQ(hello[7] << 8 | hello[8], 320);
  // The session id starts after 5 record, 4 handshake, 2 version, 32 random and 1 length byte:
  // offset 44. The random itself starts at 11, with its 22 tagged bytes followed by the 10-byte
  // tag at 33.
  Bytes clientID(hello.begin() + 44, hello.begin() + 76);
  Bytes key = b.Key;
  key.insert(key.end(), clientID.begin(), clientID.end());
  auto t = tools::HmacSHA1(key, std::span<const uint8_t>(hello.data() + 11, 22));
  EXPECT_EQ(Bytes(hello.begin() + 33, hello.begin() + 43), Bytes(t.begin(), t.begin() + 10));
  std::string sni(hello.begin(), hello.end());
  EXPECT_NE(sni.find("srv.abcdef"), std::string::npos);

  // The server's flight, in two reads: ServerHello, ChangeCipherSpec and a
  // Finished whose last 10 bytes tag all before them.
  Bytes flight = {0x16, 0x03, 0x03, 0x00, 0x4C, 0x02, 0x00, 0x00, 0x48, 0x03, 0x03};
  Bytes rnd(22, 0x42);
  flight.insert(flight.end(), rnd.begin(), rnd.end());
  auto t1 = tools::HmacSHA1(key, rnd);
  flight.insert(flight.end(), t1.begin(), t1.begin() + 10);
  flight.push_back(0x20);
  flight.insert(flight.end(), clientID.begin(), clientID.end());
  flight.insert(flight.end(), {0xC0, 0x2F, 0x00, 0x00, 0x00, 0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03,
                               0x00, 0x20});
  flight.insert(flight.end(), 22, 0x11);
  auto t2 = tools::HmacSHA1(key, flight);
  flight.insert(flight.end(), t2.begin(), t2.begin() + 10);
  Bytes data = {0x17, 0x03, 0x03, 0x00, 0x02, 'h', 'i'};
  // The cut at 40 falls inside the 81-byte ServerHello record, so the first read leaves the flight
  // incomplete and the connection has to read on.
  wire->reads = {Bytes(flight.begin(), flight.begin() + 40), Bytes(flight.begin() + 40, flight.end()), data};
  uint8_t buf[8];
  auto r = conn->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf, buf + r.n), "hi");
  // The finish (6 + 5 + 32) and the queued 35-byte record leave together.
  ASSERT_EQ(wire->writes.size(), 2u);
  EXPECT_EQ(wire->writes[1].size(), 43u + 35u);

  // Records after the handshake: 2048 bytes in one, 2049 cut in two.
  for (size_t n : {2048u, 2049u}) {
    ASSERT_FALSE(conn->Write(Bytes(n, 'x')).err);
    const Bytes& w = wire->writes.back();
    size_t first = size_t(w[3]) << 8 | w[4];
    EXPECT_EQ(w[0], 0x17);
    EXPECT_EQ(w.size(), n + (n == 2048 ? 5 : 10));
    // 2049 exceeds the limit by one, so a record of 100 + 0 bytes is cut off first and the other
    // 1949 follow in a second; two headers make 10 extra bytes.
    EXPECT_EQ(first, n == 2048 ? 2048u : 100u);
  }

  // A tampered flight, a short one, and an alert after the handshake.
  struct Case {
    std::vector<Bytes> reads;
    std::string err;
  } cases[] = {
      {{[&] {
         Bytes f = flight;
         f[20] ^= 1;
         return f;
       }()},
       "tls1.2_ticket_auth hmac verifying failed"},
      {{Bytes{0x16, 0x03, 0x03, 0x00, 0x01, 0x00, 0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x00}},
       "tls1.2_ticket_auth too short data"},
      {{flight, Bytes{0x15, 0x03, 0x03, 0x00, 0x02, 2, 40}}, "tls1.2_ticket_auth incorrect magic number"},
  };
  // Byte 20 lies in the tagged part of the server's random. The 17-byte flight has well-formed
  // records but is below the 76-byte minimum. The alert follows a valid flight, so it fails in
  // record parsing instead.
  for (const Case& c : cases) {
    auto w = std::make_shared<Wire>();
    w->reads = c.reads;
    // A fresh connection of the same adapter shares its client id.
    auto cc = o->Obfs->StreamConn(w);
    ASSERT_FALSE(cc->Write(Bytes{1}).err);
    auto rr = cc->Read(buf);
    EXPECT_EQ(rr.err.Text(), c.err);
  }
}

}  // namespace
}  // namespace zantor::transport::ssr::obfs
