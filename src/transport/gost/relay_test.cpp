/*
 * Checks the gost relay client at three levels: requests and answers as exact bytes, datagram
 * framing over a socket pair, and whole dials against a scripted peer on loopback. The byte tests
 * compare hex, so a failure shows which wire bytes differ. In the dial tests testDialer sits
 * beneath RelayDialer: it opens the TCP connection and records the address it was asked for, while
 * the peer checks what arrives and plays back its answers. Error texts in the case tables are
 * compared in full, so rewording an error means changing it here too.
 */
#include "transport/gost/relay.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/net/deadline/pipe.h"
#include "platform/encoding/hex.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/tcp.h"

namespace zantor::transport::gost {
namespace {

namespace pnet = platform::net;
namespace nettest = platform::net::nettest;
using namespace std::chrono_literals;

std::string hex(const std::vector<uint8_t>& v) {
  return platform::encoding::HexEncode(v);
}
std::string hexOf(std::string_view s) {
  return platform::encoding::HexEncode(runtime::AsBytes(s));
}
// Takes two digits at a time, so "01bb" becomes the bytes 0x01 and 0xbb. A single digit left at
// the end is dropped, and a pair that does not start with a hex digit makes std::stoi throw. The
// result may hold zero bytes, so its length has to travel with it.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Each want is version, command, the 16-bit length of what follows, then the features in the order
// user, address, network. In the first case the address data is type 03, length 0e, 14 name bytes
// and a 2-byte port: 18 bytes, or 0x12. With its 3-byte feature head that makes 21, and the 5-byte
// network feature brings the total to 26, or 0x1a.
TEST(RelayRequest, BytesAsTheRelayReadsThem) {
  struct Case {
    const char* name;
    uint8_t cmd;
    std::string target;
    uint16_t network;
    std::string user, pass;
    std::string want;  // hex
  } cases[] = {
      {"tcp to a 14-byte name", kCmdConnect, "abcdefghij.com:443", kNetworkTCP, "", "",
       "0101001a" "020012030e" + hexOf("abcdefghij.com") + "01bb" "0400020000"},
      {"forward mode, tcp", kCmdConnect, "", kNetworkTCP, "", "", "01010005" "0400020000"},
      {"udp to an IPv4 address", kCmdConnect | kFlagUDP, "192.0.2.1:53", kNetworkUDP, "", "",
       "0181000f" "02000701c00002010035" "0400020001"},
      {"an IPv4-mapped IPv6 literal goes as IPv4", kCmdConnect, "[::ffff:192.0.2.1]:53", kNetworkTCP, "", "",
       "0101000f" "02000701c00002010035" "0400020000"},
      {"IPv6", kCmdConnect, "[2001:db8::1]:80", kNetworkTCP, "", "",
       "0101001b" "020013" "0420010db8000000000000000000000001" "0050" "0400020000"},
      {"empty user, one-byte password", kCmdConnect, "", kNetworkTCP, "", "p",
       "0101000b" "0100030001" + hexOf("p") + "0400020000"},
      {"user, password and target", kCmdConnect, "1.2.3.4:0", kNetworkTCP, "us", "pw",
       "01010018" "0100060275730270" "77" "02000701010203040000" "0400020000"},
  };
  // A refused request ends the test here, because the comparison below needs the encoded bytes.
  for (const auto& c : cases) {
    auto r = EncodeRelayRequest(c.cmd, c.target, c.network, c.user, c.pass);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(hex(*r), c.want) << c.name;
  }
}

// User name, password and host name each travel behind a single length byte, so 255 is the longest
// that fits and the cases use 256. Ports must be plain numbers up to 65535: a service name, an
// empty port and a negative one are refused with the same text.
TEST(RelayRequest, RefusalsAndTheirTexts) {
  struct Case {
    std::string target, user, pass;
    std::string want;
  } cases[] = {
      {"", std::string(256, 'u'), "", "gost relay username or password too long"},
      {"", "", std::string(256, 'p'), "gost relay username or password too long"},
      {std::string(256, 'h') + ":80", "", "", "relay target host too long"},
      {"nohost", "", "", "invalid relay target address \"nohost\": address nohost: missing port in address"},
      {"a:b:80", "", "", "invalid relay target address \"a:b:80\": address a:b:80: too many colons in address"},
      {"[::1:80", "", "", "invalid relay target address \"[::1:80\": address [::1:80: missing ']' in address"},
      {"host:http", "", "", "invalid relay target port in \"host:http\""},
      {"host:65536", "", "", "invalid relay target port in \"host:65536\""},
      {"host:", "", "", "invalid relay target port in \"host:\""},
      {"host:-1", "", "", "invalid relay target port in \"host:-1\""},
  };
  for (const auto& c : cases) {
    auto r = EncodeRelayRequest(kCmdConnect, c.target, kNetworkTCP, c.user, c.pass);
    ASSERT_FALSE(r.ok()) << c.target;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // The limits themselves are fine.
  EXPECT_TRUE(EncodeRelayRequest(kCmdConnect, std::string(255, 'h') + ":80", 0, std::string(255, 'u'),
                                 std::string(255, 'p'))
                  .ok());
  // A feature's length field has 16 bits. 65535 bytes still fit, while 65536 would wrap to a
  // length of 0, so the encoder has to refuse it.
  auto big = EncodeRelayFeature(kFeatureAddr, std::vector<uint8_t>(65536));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Text(), "gost relay feature payload too large");
  EXPECT_TRUE(EncodeRelayFeature(kFeatureAddr, std::vector<uint8_t>(65535)).ok());
}

// An answer is version, status and a 16-bit feature length, then the features. In the first case
// the length 3 covers aa bb cc, which are dropped, and dd has to stay in the stream because it is
// already payload. The short inputs pin down which end-of-stream text comes out at each place:
// nothing at all, inside the head, and inside the features.
TEST(RelayResponse, Answers) {
  struct Case {
    const char* name;
    std::string bytes;  // hex
    std::string want;   // error text; empty: success
    std::string rest;   // hex of what the stream still holds
  } cases[] = {
      {"success with features", "01000003aabbcc" "dd", "", "dd"},
      {"success without features", "01000000" "ee", "", "ee"},
      {"unauthorized", "01020000", "gost relay connect failed with status 0x02 (unauthorized)", ""},
      {"host unreachable", "01060000", "gost relay connect failed with status 0x06 (host unreachable)", ""},
      {"unknown status", "01ff0000", "gost relay connect failed with status 0xff (unknown)", ""},
      {"bad version", "05000000", "gost relay bad version: 5", ""},
      {"features cut short", "01000003aa", "EOF", ""},
      {"head cut short", "0100", "unexpected EOF", ""},
      {"nothing", "", "EOF", ""},
  };
  for (const auto& c : cases) {
    auto [a, b] = common::net::deadline::Pipe();
    std::string in = unhex(c.bytes);
    // The answer is written from a second thread, so the test does not rely on the pipe buffering
    // it. Closing afterwards turns a short input into an end of stream instead of a read that
    // waits forever.
    std::thread w([a = a, in] {
      if (!in.empty()) a->Write(runtime::AsBytes(in));
      a->Close();
    });
    Error e = ReadRelayConnectResponse(*b);
    EXPECT_EQ(e ? e.Text() : "", c.want) << c.name;
    // The leftover bytes are read before the join, as the writer may still be waiting for someone
    // to take them.
    if (!c.rest.empty()) {
      uint8_t buf[16];
      auto r = b->Read(buf);
      ASSERT_FALSE(r.err) << c.name;
      EXPECT_EQ(hex({buf, buf + r.n}), c.rest) << c.name;
    }
    w.join();
  }
}

// The packet tests write to one end and read from the other on the same thread, which works only
// while the socket buffers hold everything written. The largest write is 2010 bytes.
std::pair<pnet::ConnPtr, pnet::ConnPtr> tcpPair() {
  auto p = pnet::nettest::TcpPair().value();
  return {p.a, p.b};
}

// The UDP dial test spells this address out in its expected request as 01 c0000201 0035, so the
// two have to change together.
const pnet::AddrPort kTarget = *pnet::AddrPort::Parse("192.0.2.1:53");

// The length 07d0 announces 2000 bytes, but the caller's buffer takes 1500. The other 500 must be
// consumed and dropped, otherwise the next read would take two x bytes for a length and the
// framing would be gone.
TEST(RelayPacketConn, LongDatagramIsCutAndTheNextStartsClean) {
  auto [a, b] = tcpPair();
  RelayPacketConn pc(a, kTarget);
  std::string big(2000, 'x'), next = "next";
  // The lengths are given explicitly because a string built from a bare literal stops at its first
  // zero byte, which would lose the 00 04 prefix. The two zero bytes at the end are the header of
  // an empty datagram.
  std::string wire = std::string("\x07\xd0", 2) + big + std::string("\x00\x04", 2) + next + std::string(2, '\0');
  ASSERT_FALSE(b->Write(runtime::AsBytes(wire)).err);
  std::vector<uint8_t> buf(1500);
  auto r = pc.ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 1500u);
  EXPECT_EQ(r.addr.String(), "192.0.2.1:53");
  r = pc.ReadFrom(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), next);
  r = pc.ReadFrom(buf);  // an empty datagram is a datagram
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 0u);
}

TEST(RelayPacketConn, ADeadlineInsideADatagramKeepsTheFraming) {
  auto [a, b] = tcpPair();
  RelayPacketConn pc(a, kTarget);
  // The header promises 6 bytes and only 3 arrive before the deadline. The literal is split
  // because a, b and c are hex digits and would otherwise be read as part of the \x06 escape.
  ASSERT_FALSE(b->Write(runtime::AsBytes(std::string("\x00\x06" "abc", 5))).err);
  pc.SetReadDeadline(runtime::DeadlineAfter(100ms));
  uint8_t buf[64];
  auto r = pc.ReadFrom(buf);
  ASSERT_TRUE(r.err.IsTimeout()) << r.err.Text();
  // These 6 bytes finish the first datagram and bring a whole second one. Had the reader forgotten
  // its progress, it would take "de" for a length.
  ASSERT_FALSE(b->Write(runtime::AsBytes(std::string("def\x00\x01" "g", 6))).err);
  pc.SetReadDeadline(runtime::kNoDeadline);
  r = pc.ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  // The second read returns the whole datagram, including the bytes that came in before the
  // timeout.
  EXPECT_EQ(std::string(buf, buf + r.n), "abcdef");
  r = pc.ReadFrom(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, buf + r.n), "g");
}

TEST(RelayPacketConn, WritesGoOnlyToTheBoundTarget) {
  auto [a, b] = tcpPair();
  RelayPacketConn pc(a, kTarget);
  auto w = pc.WriteTo(runtime::AsBytes("no"), pnet::Addr::Udp(*pnet::AddrPort::Parse("192.0.2.2:53")));
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err.Text(), "gost relay udp association is bound to 192.0.2.1:53, got 192.0.2.2:53");
  // One byte more than the 16-bit length prefix can express.
  std::vector<uint8_t> huge(65536);
  w = pc.WriteTo(huge, pnet::Addr::Udp(kTarget));
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err.Text(), "gost relay udp packet too large: 65536");
  // The refusals wrote nothing: the first bytes on the wire are these.
  w = pc.WriteTo(runtime::AsBytes("hi"), pnet::Addr::Udp(kTarget));
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 2u);
  w = pc.WriteTo(runtime::AsBytes("x"), pnet::Addr{});  // no destination: the bound one
  EXPECT_FALSE(w.err);
  // Two frames back to back: 2 + 2 bytes for "hi" and 2 + 1 for "x", 7 in all.
  std::string want("\x00\x02hi\x00\x01x", 7);
  std::string got(7, '\0');
  ASSERT_FALSE(runtime::ReadFull(*b, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())).err);
  EXPECT_EQ(hexOf(got), hexOf(want));
}

// Dials "host:port" literals over TCP, counting the dials.
class testDialer final : public constant::Dialer {
 public:
  // The address is recorded before it is parsed, so a test can see what was asked for even when
  // the dial is refused. Host names are not resolved here.
  Result<pnet::ConnPtr> DialContext(const Context& ctx, std::string_view, std::string_view address) override {
    ++dials;
    lastAddress = address;
    auto ap = pnet::AddrPort::Parse(address);
    if (!ap) return Error::New("test dialer: not a literal address");
    auto c = pnet::DialTcp(ctx, *ap);
    if (!c) return c.error();
    return pnet::ConnPtr(*c);
  }
  // Failing here means that a UDP association can succeed only if it runs over a stream from
  // DialContext.
  Result<pnet::PacketConnPtr> ListenPacket(const Context&, std::string_view, std::string_view,
                                           const constant::AddrPort&) override {
    return Error::New("test dialer: no packets");
  }
  int dials = 0;
  std::string lastAddress;
};

// The peer's port is known only at run time, so the peer has to exist before the options are made.
// TLS and Mux stay off, which lets the script see the relay protocol's bytes directly.
RelayOption serverOption(const nettest::ScriptedPeer& peer) {
  RelayOption o;
  o.Server = "127.0.0.1";
  o.Port = peer.Addr().port;
  return o;
}

// The peer sends two feature bytes and then "hello" right behind them. The handshake must drop
// exactly those two, as anything it read beyond them would be missing from the stream handed back.
// "tcp4" still goes out as network 0.
TEST(RelayDialer, ConnectsAndCarriesTheStream) {
  const std::string req = unhex("01010018" "0100060275730270" "77" "02000701c0000201" "01bb" "0400020000");
  nettest::ScriptedPeer peer({{nettest::Expect(req), nettest::Send(unhex("01000002abcd")), nettest::Send("hello"),
                               nettest::Expect("bye")}});
  auto base = std::make_shared<testDialer>();
  RelayOption o = serverOption(peer);
  o.Username = "us";
  o.Password = "pw";
  RelayDialer d(base, o);
  auto c = d.DialContext(runtime::Background(), "tcp4", "192.0.2.1:443");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // The base dialer is asked for the relay, while the target appears only inside the request.
  EXPECT_EQ(base->lastAddress, "127.0.0.1:" + std::to_string(peer.Addr().port));
  uint8_t buf[5];
  ASSERT_FALSE(runtime::ReadFull(**c, buf).err);
  EXPECT_EQ(std::string(buf, buf + 5), "hello");
  ASSERT_FALSE((*c)->Write(runtime::AsBytes("bye")).err);
  // The script must have ended before the received bytes are compared, or "bye" might still be on
  // its way.
  ASSERT_TRUE(peer.WaitFinished(1));
  EXPECT_EQ(peer.Received(0), req + "bye");
  (*c)->Close();
}

TEST(RelayDialer, ARefusalReachesTheErrorAndClosesTheStream) {
  // The network feature comes last in the request, so reading up to its bytes consumes the whole
  // request without spelling out the encoded host name.
  nettest::ScriptedPeer peer({{nettest::ReadUntil(unhex("0400020000")), nettest::Send(unhex("01020000")),
                               nettest::Expect("never")}});
  RelayDialer d(std::make_shared<testDialer>(), serverOption(peer));
  auto c = d.DialContext(runtime::Background(), "tcp", "example.com:80");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "gost relay connect failed with status 0x02 (unauthorized)");
  // The client closed its end: the script's last read ends.
  EXPECT_TRUE(peer.WaitFinished(1));
}

// With Server and Port both unset, the target itself is dialled as the relay. The request then
// carries the network feature alone, 5 bytes, and no address.
TEST(RelayDialer, ForwardModeDialsTheTargetWhenNoServerIsSet) {
  nettest::ScriptedPeer peer({{nettest::Expect(unhex("01010005" "0400020000")), nettest::Send(unhex("01000000")),
                               nettest::Send("ok")}});
  auto base = std::make_shared<testDialer>();
  RelayOption o;
  o.Forward = true;
  RelayDialer d(base, o);
  std::string target = "127.0.0.1:" + std::to_string(peer.Addr().port);
  auto c = d.DialContext(runtime::Background(), "tcp", target);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(base->lastAddress, target);
  (*c)->Close();
}

RelayOption opt(std::string server, int port, std::string user = "") {
  RelayOption o;
  o.Server = std::move(server);
  o.Port = port;
  o.Username = std::move(user);
  return o;
}

RelayOption withTLSPin(RelayOption o, std::string pin) {
  o.TLS = true;
  o.Fingerprint = std::move(pin);
  return o;
}

// Each case has to fail on its options or arguments alone. Port 1 is a placeholder that is not
// meant to be contacted.
TEST(RelayDialer, RefusalsBeforeAnyDial) {
  auto base = std::make_shared<testDialer>();
  struct Case {
    const char* name;
    RelayOption o;
    std::function<Error(RelayDialer&)> call;
    std::string want;
  } cases[] = {
      {"udp through the stream dial", opt("127.0.0.1", 1),
       [](RelayDialer& d) { return d.DialContext(runtime::Background(), "udp", "1.2.3.4:5").error(); },
       "gost relay only supports tcp dial, got udp"},
      {"tcp through the packet dial", opt("127.0.0.1", 1),
       [](RelayDialer& d) { return d.ListenPacket(runtime::Background(), "tcp", "", kTarget).error(); },
       "gost relay only supports udp packet dial, got tcp"},
      {"packet dial without a target", opt("127.0.0.1", 1),
       [](RelayDialer& d) { return d.ListenPacket(runtime::Background(), "udp", "", {}).error(); },
       "gost relay udp target address is required"},
      {"server without port", opt("127.0.0.1", 0),
       [](RelayDialer& d) { return d.DialContext(runtime::Background(), "tcp", "1.2.3.4:5").error(); },
       "gost relay server and port are required"},
      {"neither, not forwarding", opt("", 0),
       [](RelayDialer& d) { return d.DialContext(runtime::Background(), "tcp", "1.2.3.4:5").error(); },
       "gost relay server and port are required"},
      {"credentials over the limit", opt("127.0.0.1", 1, std::string(300, 'u')),
       [](RelayDialer& d) { return d.DialContext(runtime::Background(), "tcp", "1.2.3.4:5").error(); },
       "gost relay username or password too long"},
      {"host name over the limit", opt("127.0.0.1", 1),
       [](RelayDialer& d) {
         // 256 characters, one past what the host's length byte can hold.
         std::string address(256, 'h');
         address += ":80";
         return d.DialContext(runtime::Background(), "tcp", address).error();
       },
       "relay target host too long"},
      {"a browser preset given as the certificate pin", withTLSPin(opt("127.0.0.1", 1), "chrome"),
       [](RelayDialer& d) { return d.DialContext(runtime::Background(), "tcp", "1.2.3.4:5").error(); },
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, "
       "use "
       "`client-fingerprint`"},
  };
  for (auto& c : cases) {
    RelayDialer d(base, c.o);
    Error e = c.call(d);
    EXPECT_EQ(e ? e.Text() : "", c.want) << c.name;
  }
  // The cases share one base dialer, so this single count shows that none of them reached the
  // network.
  EXPECT_EQ(base->dials, 0);
}

// The command byte is 0x81, connect with the UDP flag, and the network feature holds 1. After the
// answer each datagram follows a 16-bit length in both directions: 0003 "abc" out, 0002 "de" back.
TEST(RelayDialer, UdpAssociationCarriesFramedDatagrams) {
  nettest::ScriptedPeer peer({{nettest::Expect(unhex("0181000f" "02000701c00002010035" "0400020001")),
                               nettest::Send(unhex("01000000")), nettest::Expect(unhex("0003") + "abc"),
                               nettest::Send(unhex("0002") + "de")}});
  RelayDialer d(std::make_shared<testDialer>(), serverOption(peer));
  auto pc = d.ListenPacket(runtime::Background(), "udp", "", kTarget);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  ASSERT_FALSE((*pc)->WriteTo(runtime::AsBytes("abc"), pnet::Addr::Udp(kTarget)).err);
  (*pc)->SetReadDeadline(runtime::DeadlineAfter(10s));
  uint8_t buf[16];
  auto r = (*pc)->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf, buf + r.n), "de");
  // The frame carries no sender, so the address reported is the target the association was opened
  // for.
  EXPECT_EQ(r.addr.String(), "192.0.2.1:53");
  (*pc)->Close();
}

// The peer never answers, so only the context's 200 ms can end the wait. Cancelling comes after
// the dial has returned: an earlier cancel could end it with a cancellation where a timeout is
// expected.
TEST(RelayDialer, ContextEndAbortsAWaitForTheAnswer) {
  nettest::ScriptedPeer peer(std::vector<nettest::PeerScript>{{nettest::Hang()}});
  RelayDialer d(std::make_shared<testDialer>(), serverOption(peer));
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 200ms);
  auto c = d.DialContext(ctx, "tcp", "1.2.3.4:80");
  cancel();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().IsTimeout()) << c.error().Text();
}

}  // namespace
}  // namespace zantor::transport::gost
