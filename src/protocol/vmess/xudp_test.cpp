/*
 * Checks two ways to carry UDP packets along with their addresses: packetaddr, which puts the
 * address before each datagram, and XUDP frames on a stream. Scripted connections stand in for the
 * network, serving prepared input and recording each write, so the wire bytes can be compared as
 * hex. Frame headers are tested alone and then as XUDPConn writes them; the reading test goes from
 * hex to packet, source and error text.
 */
#include "protocol/vmess/xudp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/vmess/packetaddr.h"

namespace zantor::protocol::vmess {
namespace {

namespace net = platform::net;
using Bytes = std::vector<uint8_t>;
using runtime::Error;
using runtime::IoResult;

std::string xudpHex(std::span<const uint8_t> p) {
  std::string s;
  for (uint8_t b : p) s += fmt::format("{:02x}", b);
  return s;
}

// Takes the digits in pairs and ignores a single one left at the end. A pair that does not start
// with a hex digit makes stoi throw.
Bytes unhex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

// A stream with scripted bytes to read and every write recorded.
struct scriptConn final : net::Conn {
  Bytes in;
  size_t off = 0;
  std::vector<Bytes> writes;
  IoResult Read(std::span<uint8_t> p) override {
    // A script that stops inside a frame therefore looks like a peer that closed early.
    if (off == in.size()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), in.size() - off);
    std::memcpy(p.data(), in.data() + off, n);
    off += n;
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> p) override {
    // One entry a call, so the number of entries shows whether header and payload went out
    // together.
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
};

// The same for datagrams.
struct scriptPacketConn final : net::PacketConn {
  std::vector<Bytes> in;
  std::vector<std::pair<Bytes, net::Addr>> writes;
  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    if (in.empty()) return {0, {}, runtime::ErrEOF};
    Bytes d = in.front();
    in.erase(in.begin());
    // A datagram larger than p is cut and its rest is lost, as on a UDP socket.
    std::memcpy(p.data(), d.data(), std::min(p.size(), d.size()));
    return {std::min(p.size(), d.size()), {}, {}};
  }
  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& a) override {
    writes.emplace_back(Bytes(p.begin(), p.end()), a);
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
};

// The text must be a valid address and port, since the result is used without a check.
net::Addr udp(std::string_view s) {
  return net::Addr::Udp(*net::AddrPort::Parse(s));
}

TEST(PacketAddr, WireVectors) {
  auto inner = std::make_shared<scriptPacketConn>();
  packetaddr::PacketConn pc(inner, net::Addr{});
  const uint8_t ab[] = {0x61, 0x62};
  auto w = pc.WriteTo(ab, udp("1.2.3.4:53"));
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.n, 2u);  // the payload's length
  // Type 01, the address, then port 53 as 0035. Here the port follows the address, while in XUDP
  // it comes before the type.
  EXPECT_EQ(xudpHex(inner->writes.at(0).first),
            "01010203040035"
            "6162");
  ASSERT_FALSE(pc.WriteTo(ab, udp("[2001:db8::1]:443")).err);
  // One type byte, 16 address bytes and 2 port bytes make 19, plus the payload of 2.
  EXPECT_EQ(inner->writes.at(1).first.size(), 19u + 2);
  EXPECT_EQ(xudpHex(inner->writes.at(1).first).substr(0, 2), "02");

  auto fq = pc.WriteTo(ab, net::Addr::Named("udp", "example.com:53"));
  EXPECT_EQ(fq.err.Text(), "packetaddr: fqdn unsupported: example.com");
  EXPECT_TRUE(runtime::Is(fq.err, packetaddr::ErrFqdnUnsupported));
  // Still two: the refused name must not have reached the inner connection.
  EXPECT_EQ(inner->writes.size(), 2u);

  // Three datagrams for the three reads below: a good IPv6 one holding "xy", one of the unknown
  // family 3, and an IPv4 one that breaks off after two address bytes.
  inner->in.push_back(
      unhex("02"
            "20010db8000000000000000000000001"
            "01bb"
            "7879"));
  inner->in.push_back(
      unhex("03"
            "0474657374"
            "0035"));
  inner->in.push_back(
      unhex("01"
            "0a00"));
  uint8_t buf[64];
  auto r = pc.ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(r.addr.String(), "[2001:db8::1]:443");
  EXPECT_EQ(pc.ReadFrom(buf).err.Text(), "unknown address family: 3");
  EXPECT_TRUE(pc.ReadFrom(buf).err) << "a truncated header";
}

TEST(XUDP, FrameHeaders) {
  auto d4 = *DestinationOf(udp("1.2.3.4:53"));
  GlobalID id{1, 2, 3, 4, 5, 6, 7, 8};
  // New frame with the global id: M = 5 + 7 + 8.
  EXPECT_EQ(xudpHex(*XUDPFrameHeader(true, id, d4, 3)),
            "0014"
            "0000"
            "01"
            "01"
            "02"
            "0035"
            "01"
            "01020304"
            "0102030405060708"
            "0003");
  // With an all-zero id there is none: M = 5 + 7.
  EXPECT_EQ(xudpHex(*XUDPFrameHeader(true, {}, d4, 3)),
            "000c"
            "0000"
            "01"
            "01"
            "02"
            "0035"
            "01"
            "01020304"
            "0003");
  // Keep frames: 16 bytes for IPv4.
  auto keep = *XUDPFrameHeader(false, id, d4, 3);
  // The length field (2), the 12 bytes it counts and the payload length (2).
  EXPECT_EQ(keep.size(), 16u);
  EXPECT_EQ(xudpHex(keep),
            "000c"
            "0000"
            "02"
            "01"
            "02"
            "0035"
            "01"
            "01020304"
            "0003");
  // The name has 8 letters: M = 5 + 2 + 1 + 1 + 8 = 17, or 0x11. A packet of no bytes still gets
  // its length field, 0000.
  auto name = *XUDPFrameHeader(false, {}, *DestinationOf(net::Addr::Named("udp", "dns.test:53")), 0);
  EXPECT_EQ(xudpHex(name),
            "0011"
            "0000"
            "02"
            "01"
            "02"
            "0035"
            "02"
            "08"
            "646e732e74657374"
            "0000");

  auto c = std::make_shared<scriptConn>();
  XUDPConn x(c, d4, id);
  EXPECT_TRUE(x.NeedHandshake());
  // 8 bytes more than later, for the global id that only the first frame carries.
  EXPECT_EQ(x.FrontHeadroom(), 276u);
  const uint8_t p[] = {9, 9, 9};
  ASSERT_FALSE(x.WriteTo(p, udp("1.2.3.4:53")).err);
  // Another destination on the same stream: it needs no new session, just its own address in a
  // keep frame.
  ASSERT_FALSE(x.WriteTo(p, udp("5.6.7.8:53")).err);
  EXPECT_FALSE(x.NeedHandshake());
  EXPECT_EQ(x.FrontHeadroom(), 268u);
  ASSERT_EQ(c->writes.size(), 2u);
  EXPECT_EQ(xudpHex(c->writes[0]), xudpHex(*XUDPFrameHeader(true, id, d4, 3)) + "090909");
  // Ten digits are five bytes: length 12, session 0 and status 2, so the id is not sent again.
  EXPECT_EQ(xudpHex(c->writes[1]).substr(0, 10), "000c000002");
}

TEST(XUDP, ReadingFrames) {
  struct Case {
    const char* name;
    std::string wire;
    // The size of the buffer given to ReadFrom.
    size_t space;
    std::string err;  // empty: a packet
    std::string source;
    std::string data;
  } cases[] = {
      {"keep with address",
       "000c000002010200350101020304"
       "0002"
       "abcd",
       64, "", "1.2.3.4:53", "abcd"},
      {"keep without address",
       "00040000020100"
       "01"
       "ee",
       64, "", "9.9.9.9:5353", "ee"},
      {"no data, then data",
       "000400000200"
       "00040000020100"
       "01"
       "ee",
       64, "", "9.9.9.9:5353", "ee"},
      {"keep-alive with data",
       "00040000040100"
       "01"
       "ee",
       64, "", "", "ee"},
      {"new from the server",
       "0004000001010002"
       "0000",
       64, "unexpected frame new", "", ""},
      {"end", "000400000300", 64, "EOF", "", ""},
      {"error bit", "000400000202", 64, "remote closed: use of closed network connection", "", ""},
      {"unknown status", "000400000901", 64, "unexpected frame: 9", "", ""},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<scriptConn>();
    s->in = unhex(c.wire);
    // This destination is the expected source where a keep frame has no address. A keep-alive
    // frame with data gets an empty source instead.
    XUDPConn x(s, *DestinationOf(udp("9.9.9.9:5353")), {});
    std::vector<uint8_t> buf(c.space);
    auto r = x.ReadFrom(buf);
    // Where an error is expected, only its text is compared; source and data stay unused.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err.Text(), c.err) << c.name;
      continue;
    }
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
    EXPECT_EQ(r.addr.String(), c.source) << c.name;
    EXPECT_EQ(xudpHex({buf.data(), r.n}), c.data) << c.name;
  }
  // A packet larger than the space is read away: the next one is intact.
  auto s = std::make_shared<scriptConn>();
  // Two frames, with 4 bytes and with 1. The first does not fit the 2-byte space; if its payload
  // were left in the stream, 01020304 would be taken for the next frame's start.
  s->in = unhex(
      "000400000201"
      "0004"
      "01020304"
      "000400000201"
      "0001"
      "ff");
  XUDPConn x(s, *DestinationOf(udp("9.9.9.9:5353")), {});
  uint8_t small[2];
  EXPECT_TRUE(runtime::Is(x.ReadFrom(small).err, runtime::ErrShortBuffer));
  auto r = x.ReadFrom(small);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(small[0], 0xff);
}

}  // namespace
}  // namespace zantor::protocol::vmess
