/*
 * Checks the client side of the mux protocol at three levels: exact bytes against an in-memory
 * connection, whole clients against an echo server over TCP pairs, and HTTP/2 sessions against a
 * peer scripted frame by frame. The smux and yamux server side parses the session request by hand,
 * strips the padding and then runs a real session, so both directions of the wire are exercised.
 * The contract blocks at the end build connected pairs for shared suites; where a pair depends on
 * a session, it carries a holder that keeps the session's owners alive.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "platform/http/h2test/server.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "protocol/mux/client.h"
#include "protocol/smux/session.h"
#include "protocol/yamux/session.h"
#include "runtime/task.h"

namespace zantor::protocol::mux {
namespace {

namespace net = platform::net;
using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
Bytes B(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Records every write; serves reads from input.
class memConn final : public net::Conn {
 public:
  // One entry per Write call, so a test can tell one joined write from two separate ones.
  std::vector<Bytes> writes;
  Bytes input;
  size_t off = 0;
  // Does not block: used-up input gives ErrEOF, and a short buffer takes its part while off keeps
  // the place for the next call.
  IoResult Read(std::span<uint8_t> p) override {
    if (off == input.size()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), input.size() - off);
    std::memcpy(p.data(), input.data() + off, n);
    off += n;
    return {n, {}};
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
  Bytes all() const {
    Bytes out;
    for (auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
};

std::pair<ConnPtr, ConnPtr> tcpPair() {
  auto p = net::nettest::TcpPair().value();
  return {p.a, p.b};
}

// The braces hold version, protocol and padding. Version 0 sends two bytes, version 1 adds a
// padding flag, and a set flag is followed by a 16-bit length and that many zeros before the
// payload.
TEST(SessionRequest, Vectors) {
  EXPECT_EQ(B(EncodeRequest({0, 1, false}, B("ab"))), B({0x00, 0x01, 0x61, 0x62}));
  EXPECT_EQ(B(EncodeRequest({1, 2, false}, B("x"))), B({0x01, 0x02, 0x00, 'x'}));
  // The padding length may differ from request to request, so its range is checked over 20 of
  // them.
  for (int i = 0; i < 20; ++i) {
    auto r = B(EncodeRequest({1, 0, true}, B("pay")));
    ASSERT_GE(r.size(), 5u);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 3), B({0x01, 0x00, 0x01}));
    size_t n = (size_t(r[3]) << 8) | r[4];
    EXPECT_GE(n, 256u);
    EXPECT_LE(n, 767u);
    // Five header bytes, n zeros and the three bytes of "pay", with nothing else in between.
    ASSERT_EQ(r.size(), 5 + n + 3);
    EXPECT_TRUE(std::all_of(r.begin() + 5, r.begin() + 5 + n, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(Bytes(r.end() - 3, r.end()), B("pay"));
  }
}

TEST(ProtocolConn, RequestRidesWithTheFirstWriteOnly) {
  auto mem = std::make_shared<memConn>();
  auto c = NewProtocolConn(mem, {0, 1, false});
  EXPECT_TRUE(common::net::NeedHandshake(platform::bufio::Layer(c)));
  auto r = c->Write(B("ab"));
  // Two bytes are reported although four went out: the request must not show in the caller's
  // count, or a caller would take it for a wrong write length.
  EXPECT_EQ(r.n, 2u);
  c->Write(B("cd"));
  ASSERT_EQ(mem->writes.size(), 2u);
  EXPECT_EQ(mem->writes[0], B({0, 1, 'a', 'b'}));
  EXPECT_EQ(mem->writes[1], B("cd"));
}

// Parses a padded direction: frames until 16, then the rest raw.
struct frame {
  size_t data, padding;
};
// Walks the headers only: each holds a 16-bit data length and a 16-bit padding length, and the
// step over 4 + l + p bytes lands on the next one. The walk ends at count frames or when fewer
// than 4 bytes are left.
std::vector<frame> frames(const Bytes& wire, size_t count) {
  std::vector<frame> out;
  size_t off = 0;
  while (out.size() < count && off + 4 <= wire.size()) {
    size_t l = (size_t(wire[off]) << 8) | wire[off + 1];
    size_t p = (size_t(wire[off + 2]) << 8) | wire[off + 3];
    out.push_back({l, p});
    off += 4 + l + p;
  }
  return out;
}

TEST(PaddingConn, WritesCutFramedAndThenPassThrough) {
  auto mem = std::make_shared<memConn>();
  auto c = NewPaddingConn(mem);
  // 70000 bytes exceed the 16-bit data length, so this one write becomes two frames of 65535 and
  // 4465 bytes, and each of them uses up one of the padded frames.
  Bytes big(70000, 7);
  EXPECT_EQ(c->Write(big).n, 70000u);
  ASSERT_EQ(mem->writes.size(), 2u);
  auto f = frames(mem->all(), 2);
  EXPECT_EQ(f[0].data, 65535u);
  EXPECT_EQ(f[1].data, 4465u);
  for (auto& x : f) {
    EXPECT_GE(x.padding, 256u);
    EXPECT_LE(x.padding, 767u);
  }
  EXPECT_EQ(c->Write({}).n, 0u);  // nothing sent, no frame counted
  // Two frames are spent already, so 14 more writes reach the sixteenth. That one must still carry
  // padding, while the write after it goes out bare.
  for (int i = 2; i < kPaddingFrames; ++i) c->Write(B("f"));
  ASSERT_EQ(mem->writes.size(), 16u);
  EXPECT_GT(mem->writes.back().size(), 256u);
  c->Write(B("raw"));
  EXPECT_EQ(mem->writes.back(), B("raw"));
}

TEST(PaddingConn, ReadsDeliverFramesInPiecesAndSkipPadding) {
  auto mem = std::make_shared<memConn>();
  // Frame of 10 data bytes and 3 padding bytes, an empty frame, one more.
  mem->input = B({0, 10, 0, 3});
  for (int i = 0; i < 10; ++i) mem->input.push_back('a' + i);
  // After the 3 padding bytes come the header 0, 0, 0, 1 (no data, one padding byte), its padding
  // byte, the header 0, 2, 0, 0 with "xy", and half of another header that no expectation here
  // needs.
  mem->input.insert(mem->input.end(), {9, 9, 9, 0, 0, 0, 1, 9, 0, 2, 0, 0, 'x', 'y', 0, 0});
  auto c = NewPaddingConn(mem);
  uint8_t buf[4];
  std::string got;
  std::vector<size_t> counts;
  for (int i = 0; i < 3; ++i) {
    auto r = c->Read(buf);
    ASSERT_FALSE(r.err);
    counts.push_back(r.n);
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
  // A read stops at the end of the frame's data: 10 bytes through a 4-byte buffer give 4, 4 and 2,
  // and the last read is not topped up with padding.
  EXPECT_EQ(counts, (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(got, "abcdefghij");
  // Skips the 3 padding bytes and the empty frame with its padding: a read
  // never gives nothing without an error.
  auto r = c->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "xy");
}

TEST(StreamRequest, Vectors) {
  struct tc {
    std::string network;
    Destination d;
    bool packetAddr;
    Bytes want;
  };
  // Flags 0x0003, address type 3, the name's length, the name and port 444 (0x01BC): an empty name
  // with port 0 must go out as the placeholder destination.
  Bytes placeholder = B({0x00, 0x03, 0x03, static_cast<int>(std::strlen(kPlaceholderDomain))});
  for (char ch : std::string(kPlaceholderDomain)) placeholder.push_back(ch);
  placeholder.insert(placeholder.end(), {0x01, 0xBC});
  std::vector<tc> cases = {
      {"tcp", Destination::FromAddrPort(*net::AddrPort::Parse("192.0.2.1:80")), false,
       B({0, 0, 1, 0xC0, 0, 2, 1, 0, 0x50})},
      {"udp", Destination::FromAddrPort(*net::AddrPort::Parse("[::1]:53")), false,
       B({0, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53})},
      {"udp", Destination::FromFqdn("", 0), true, placeholder},
  };
  for (auto& c : cases) {
    std::string out;
    ASSERT_FALSE(EncodeStreamRequest(c.network, c.d, c.packetAddr, out));
    EXPECT_EQ(B(out), c.want) << c.network;
  }
  std::string out;
  // The text "<nil>" must fail as an address instead of travelling as a host name.
  EXPECT_TRUE(runtime::Is(EncodeStreamRequest("tcp", Destination::FromFqdn("<nil>", 80), false, out),
                          platform::socksaddr::ErrUnsupportedAddress));
}

TEST(StreamResponse, StatusAndBoundedMessages) {
  // A refusal that announces one byte more than the limit and has no message behind it, so the
  // length alone must cause the error and not the missing bytes.
  std::string big(1, '\x01');
  AppendUvarint(big, kMaxMessageLength + 1);
  struct tc {
    Bytes wire;
    std::string err;  // empty: success
  };
  // Status 2 passes as a success because only status 1 refuses. The last case announces 5 message
  // bytes and delivers 2, which must read as a cut response and not as a short message.
  std::vector<tc> cases = {
      {B({0}), ""},
      {B({2}), ""},
      {B({1, 5, 'n', 'o', 'p', 'e', '!'}), "remote error: nope!"},
      // The announced length must not size an allocation unchecked.
      {B(big), "message too long"},
      {B({1, 5, 'n', 'o'}), "unexpected EOF"},
  };
  for (auto& c : cases) {
    memConn m;
    m.input = c.wire;
    auto r = ReadStreamResponse(m);
    // Folds both kinds of failure into one text: a well-formed refusal becomes a remote error,
    // while a malformed response keeps the error of its parser.
    Error err = r ? (r.value().Status == StatusError ? RemoteError(r.value().Message) : Error()) : r.error();
    EXPECT_EQ(err ? err.Text() : "", c.err);
  }
}

TEST(BrutalResponse, AcceptedRefusedAndBounded) {
  std::string big(1, '\0');
  AppendUvarint(big, kMaxMessageLength + 1);
  memConn ok;
  // An accepted reply is a 1 and the rate in 8 big-endian bytes: 0xBEBC20 is 12500000. A refusal
  // is a 0, the message's length and the message.
  ok.input = B({1, 0, 0, 0, 0, 0, 0xBE, 0xBC, 0x20});
  auto r = ReadBrutalResponse(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), 12500000u);
  memConn refused;
  refused.input = B({0, 3, 'n', 'o', '!'});
  EXPECT_EQ(ReadBrutalResponse(refused).error().Text(), "remote error: no!");
  memConn huge;
  huge.input = B(big);
  EXPECT_TRUE(runtime::Is(ReadBrutalResponse(huge).error(), ErrMessageTooLong));
}

TEST(ClientConn, RequestWithFirstWriteAndRefusalAtFirstRead) {
  auto mem = std::make_shared<memConn>();
  // The refusal is waiting before the client writes, yet the write below must succeed: Write does
  // not look at the response, so only Read can report it.
  mem->input = B({1, 4, 'g', 'o', 'n', 'e'});
  ClientConn c(mem, Destination::FromFqdn("example.com", 443));
  EXPECT_TRUE(c.NeedHandshake());
  Bytes payload(100, 'p');
  EXPECT_EQ(c.Write(payload).n, 100u);
  ASSERT_EQ(mem->writes.size(), 1u);
  // Flags 0, address type 3, the 11 bytes of the name, port 443 as 0x01BB and then the payload,
  // all in a single write.
  Bytes want = B({0, 0, 3, 11});
  for (char ch : std::string("example.com")) want.push_back(ch);
  want.insert(want.end(), {0x01, 0xBB});
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(mem->writes[0], want);
  uint8_t buf[16];
  auto r = c.Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "remote error: gone");
}

TEST(ClientPacketConn, PacketAddressesOnTheWire) {
  auto mem = std::make_shared<memConn>();
  ClientPacketConn c(mem, Destination::FromFqdn("", 0), true);
  auto dst = net::Addr::Udp(*net::AddrPort::Parse("192.0.2.7:53"));
  // An empty first datagram still opens the flow: the request goes out alone, with flags 0x0003
  // for UDP and an address on every datagram.
  EXPECT_EQ(c.WriteTo({}, dst).n, 0u);
  ASSERT_EQ(mem->writes.size(), 1u);
  EXPECT_EQ(Bytes(mem->writes[0].begin(), mem->writes[0].begin() + 2), B({0, 3}));
  Bytes ten(10, 'd');
  EXPECT_EQ(c.WriteTo(ten, dst).n, 10u);
  Bytes want = B({1, 0xC0, 0, 2, 7, 0, 0x35, 0, 0x0A});
  want.insert(want.end(), ten.begin(), ten.end());
  EXPECT_EQ(mem->writes.back(), want);
  // The 16-bit length cannot say more than 65535: refused, not cut.
  Bytes tooBig(65536);
  auto r = c.WriteTo(tooBig, dst);
  EXPECT_TRUE(runtime::Is(r.err, ErrDatagramTooLarge));
  // The last recorded write is still the 10-byte datagram, so the refused one put nothing on the
  // stream, not even its header.
  EXPECT_EQ(mem->writes.back(), want);
}

TEST(ClientPacketConn, ReadsDatagramsAndBreaksOnAnOversizedOne) {
  auto mem = std::make_shared<memConn>();
  // The leading 0 is the response status. The first datagram has 3 bytes; the second announces
  // 0x07D0, or 2000, bytes against a 1500-byte buffer; a well-formed third one follows, which must
  // not be delivered any more.
  mem->input = B({0, 1, 0xC0, 0, 2, 9, 0, 53, 0, 3, 'a', 'b', 'c'});
  mem->input.insert(mem->input.end(), {1, 0xC0, 0, 2, 9, 0, 53, 0x07, 0xD0});
  mem->input.resize(mem->input.size() + 2000, 'z');
  mem->input.insert(mem->input.end(), {1, 0xC0, 0, 2, 9, 0, 53, 0, 1, 'q'});
  ClientPacketConn c(mem, Destination::FromFqdn("", 0), true);
  std::vector<uint8_t> buf(1500);
  auto r = c.ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "abc");
  EXPECT_EQ(r.addr.String(), "192.0.2.9:53");
  r = c.ReadFrom(buf);
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrShortBuffer));
  // The unread payload would be taken for the next header: the connection
  // stays broken instead of handing out garbage.
  r = c.ReadFrom(buf);
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrShortBuffer));
}

TEST(ClientPacketConn, ConnectedFlowReportsNoSource) {
  auto mem = std::make_shared<memConn>();
  // Status 0, length 2 and the payload: a connected flow has no address in front of the length, so
  // ReadFrom has no source to give.
  mem->input = B({0, 0, 2, 'h', 'i'});
  ClientPacketConn c(mem, Destination::FromAddrPort(*net::AddrPort::Parse("192.0.2.1:53")), false);
  EXPECT_EQ(c.Write(B("q")).n, 1u);
  EXPECT_EQ(mem->writes[0], B({0, 1, 1, 0xC0, 0, 2, 1, 0, 53, 0, 1, 'q'}));
  uint8_t buf[8];
  auto r = c.ReadFrom(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(r.addr.String(), "");
}

TEST(ClientPacketConn, RacingFirstWritesSendTheRequestOnce) {
  auto mem = std::make_shared<memConn>();
  auto c = std::make_shared<ClientPacketConn>(mem, Destination::FromFqdn("a.example", 53), false);
  // memConn is not thread-safe: the first write's lock, held across the
  // request write, is also what keeps the two writers apart here.
  std::thread t1([&] { c->Write(B("1")); });
  std::thread t2([&] { c->Write(B("2")); });
  t1.join();
  t2.join();
  size_t requests = 0;
  // A bare one-byte datagram also starts with 0, 1, because that is its length. The third byte,
  // the address type, and the size tell the two apart: "1" alone is the three bytes 0, 1, '1'.
  for (auto& w : mem->writes) requests += w.size() > 3 && w[0] == 0 && w[1] == 1 && w[2] == 3;
  EXPECT_EQ(mem->writes.size(), 2u);
  EXPECT_EQ(requests, 1u);
}

// A server end of a session connection: takes the session request (and
// padding), then answers as smux or yamux.
struct peerSession {
  // servePeer sets exactly one of these two, and accept relies on it: without smux it uses yamux
  // unchecked.
  std::shared_ptr<smux::Session> smux;
  std::shared_ptr<yamux::Session> yamux;
  // Gives null when the session accepts no more streams, which is how echoPeer::serve leaves its
  // loop.
  ConnPtr accept() {
    if (smux) {
      auto s = smux->AcceptStream();
      return s ? ConnPtr(s.value()) : nullptr;
    }
    auto s = yamux->AcceptStream();
    return s ? ConnPtr(s.value()) : nullptr;
  }
  ~peerSession() {
    if (smux) smux->Close();
    if (yamux) yamux->Close();
  }
};

// Blocks until the session request arrives, so it must not run on the thread that still has to
// make the client's first write. Null means that the connection ended before the two bytes of
// version and protocol.
std::shared_ptr<peerSession> servePeer(ConnPtr raw) {
  uint8_t head[2];
  if (runtime::ReadFull(*raw, head).err) return nullptr;
  bool padded = false;
  if (head[0] == 1) {
    uint8_t flag;
    runtime::ReadFull(*raw, std::span<uint8_t>(&flag, 1));
    if (flag) {
      uint8_t l[2];
      runtime::ReadFull(*raw, l);
      // This padding belongs to the request and comes before the padded framing starts, so it is
      // read from the raw connection; through NewPaddingConn its zeros would be taken for frame
      // headers.
      Bytes skip((size_t(l[0]) << 8) | l[1]);
      runtime::ReadFull(*raw, skip);
      padded = true;
    }
  }
  ConnPtr c = padded ? NewPaddingConn(raw) : raw;
  auto p = std::make_shared<peerSession>();
  if (head[1] == ProtocolSmux) {
    smux::Config cfg;
    p->smux = smux::Session::Server(c, cfg).value();
  } else {
    auto cfg = std::make_shared<yamux::Config>();
    cfg->LogOutput = nullptr;
    p->yamux = yamux::Session::Server(c, cfg).value();
  }
  return p;
}

// Reads a stream request; gives the destination and the flags.
std::pair<uint16_t, Destination> readStreamRequest(net::Conn& c) {
  // Big-endian flags: 1 marks UDP, 2 an address on every datagram, so 3 is a flow from
  // ListenPacket. An address that cannot be read gives an empty destination.
  uint8_t f[2];
  runtime::ReadFull(c, f);
  auto d = platform::socksaddr::DefaultSerializer.Read(c);
  return {uint16_t((f[0] << 8) | f[1]), d ? d.value() : Destination{}};
}

// An echo server for every stream of every session; UDP streams echo
// datagrams with their address.
class echoPeer {
 public:
  ~echoPeer() {
    {
      std::lock_guard lk(mu_);
      // Dropping these references does not end a session that serve still holds. The threads
      // joined below return when the client has closed its connections, so a client must be closed
      // before its peer is destroyed, or the join waits on.
      for (auto& s : sessions_) s.reset();
    }
    for (auto& t : threads_) t.join();
  }
  Dialer dialer() {
    return [this](const runtime::Context&, const std::string&, const Destination& d) -> Result<ConnPtr> {
      // The carrier is dialled to the placeholder; the real destination travels only inside each
      // stream request.
      EXPECT_EQ(d, PlaceholderDestination());
      auto [a, b] = tcpPair();
      ++dials;
      std::lock_guard lk(mu_);
      // Served on its own thread because servePeer waits for the session request, which the client
      // cannot send before this dialer has returned the other end.
      threads_.emplace_back([this, b = b] { serve(b); });
      return a;
    };
  }
  std::atomic<int> dials{0};
  std::atomic<uint64_t> brutalRate{0};
  // Empty accepts the exchange. Set it, and relayUdp, before the first dial: the stream threads
  // read both without a lock.
  std::string brutalRefusal;
  // Per-packet-address UDP streams go to real UDP sockets instead of
  // being echoed.
  bool relayUdp = false;

 private:
  void serve(ConnPtr raw) {
    auto p = servePeer(raw);
    if (!p) return;
    {
      std::lock_guard lk(mu_);
      sessions_.push_back(p);
    }
    std::vector<std::thread> streams;
    // Each stream gets a thread, so a slow or idle one holds up no other. The carrier is closed
    // only after all of them are joined, since they still write through it.
    for (;;) {
      auto s = p->accept();
      if (!s) break;
      streams.emplace_back([this, s] { stream(s); });
    }
    for (auto& t : streams) t.join();
    raw->Close();
  }
  void stream(ConnPtr s) {
    auto [flags, d] = readStreamRequest(*s);
    if (d.fqdn == kBrutalExchangeDomain) {
      uint8_t rate[8];
      runtime::ReadFull(*s, rate);
      uint64_t v = 0;
      // Big-endian: the first byte read ends up highest. The rate is stored before the reply is
      // sent, so a test may check it as soon as its dial has returned, even after a refusal.
      for (uint8_t x : rate) v = (v << 8) | x;
      brutalRate = v;
      // The stream status 0 comes first, as on any stream. Then follows either 1 with 8 rate
      // bytes, zero here, or 0 with the refusal's length and text.
      std::string reply(1, '\0');
      if (brutalRefusal.empty()) {
        reply += '\x01';
        reply.append(8, '\0');
      } else {
        reply += '\0';
        AppendUvarint(reply, brutalRefusal.size());
        reply += brutalRefusal;
      }
      s->Write(runtime::AsBytes(reply));
      s->Close();
      return;
    }
    if (d.fqdn == "refuse.example") {
      s->Write(B({1, 4, 'd', 'e', 'n', 'y'}));
      s->Close();
      return;
    }
    // Success is answered before any data is read; the client picks this byte up at its first
    // read.
    s->Write(B({0}));
    if (relayUdp && flags == 3) {
      relay(s);
      return;
    }
    // Larger than 65535, so any length the 16-bit field can state fits without a check.
    Bytes buf(70000);
    for (;;) {
      // Rebuilds address, length and payload in head and returns them with one write. Without flag
      // 2 head starts empty, and the echo is just length and payload.
      if (flags & 1) {
        Bytes head;
        if (flags & 2) {
          auto a = platform::socksaddr::DefaultSerializer.Read(*s);
          if (!a) break;
          head = B(platform::socksaddr::DefaultSerializer.Encode(a.value()).value());
        }
        uint8_t l[2];
        if (runtime::ReadFull(*s, l).err) break;
        size_t n = (size_t(l[0]) << 8) | l[1];
        if (runtime::ReadFull(*s, std::span<uint8_t>(buf.data(), n)).err) break;
        head.insert(head.end(), l, l + 2);
        head.insert(head.end(), buf.begin(), buf.begin() + n);
        if (s->Write(head).err) break;
        continue;
      }
      auto r = s->Read(buf);
      if (r.err) break;
      if (s->Write(std::span<const uint8_t>(buf.data(), r.n)).err) break;
    }
    s->Close();
  }

  // Relays both ways at once: the extra thread carries datagrams from the socket to the stream,
  // with their source address in front, while the loop below carries them from the stream to the
  // socket.
  void relay(ConnPtr s) {
    auto udp = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0")).value();
    std::thread back([s, udp] {
      Bytes buf(65535);
      for (;;) {
        auto r = udp->ReadFrom(buf);
        if (r.err) return;
        auto out = B(platform::socksaddr::DefaultSerializer.Encode(Destination::FromAddrPort(r.addr.addrPort))
                         .value());
        out.push_back(uint8_t(r.n >> 8));
        out.push_back(uint8_t(r.n));
        out.insert(out.end(), buf.begin(), buf.begin() + r.n);
        if (s->Write(out).err) return;
      }
    });
    Bytes buf(65535);
    for (;;) {
      auto a = platform::socksaddr::DefaultSerializer.Read(*s);
      if (!a) break;
      uint8_t l[2];
      if (runtime::ReadFull(*s, l).err) break;
      size_t n = (size_t(l[0]) << 8) | l[1];
      if (runtime::ReadFull(*s, std::span<uint8_t>(buf.data(), n)).err) break;
      udp->WriteTo(std::span<const uint8_t>(buf.data(), n), net::Addr::Udp({a.value().ip, a.value().port}));
    }
    // The order matters: closing the socket fails the ReadFrom that the other thread may be
    // blocked in, and only then can the join return.
    udp->Close();
    back.join();
    s->Close();
  }

  // Guards sessions_ and threads_, which the dialing thread and the serving threads fill while
  // others are running.
  std::mutex mu_;
  std::vector<std::shared_ptr<peerSession>> sessions_;
  std::vector<std::thread> threads_;
};

std::shared_ptr<Client> newClient(echoPeer& peer, std::string protocol, bool padding) {
  ClientOptions o;
  o.dialer = peer.dialer();
  o.protocol = std::move(protocol);
  o.padding = padding;
  return Client::New(o).value();
}

// Writes all of data before reading any, so it must fit what the session and the echo side can
// hold; the largest use is 1000 + 19 * 3000 = 58000 bytes. A failed ASSERT leaves only this
// helper, not the calling test.
void roundTrip(net::Conn& c, const Bytes& data) {
  ASSERT_EQ(c.Write(data).n, data.size());
  Bytes got(data.size());
  auto r = runtime::ReadFull(c, got);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(got, data);
}

TEST(Client, StreamsAndDatagramsOverEachMultiplexer) {
  for (std::string protocol : {"smux", "yamux"}) {
    for (bool padding : {false, true}) {
      SCOPED_TRACE(protocol + (padding ? " padded" : ""));
      echoPeer peer;
      auto client = newClient(peer, protocol, padding);
      auto c = client->DialContext(runtime::Background(), "tcp", Destination::FromFqdn("a.example", 80));
      ASSERT_TRUE(c);
      // Enough writes to pass the 16 padded frames in both directions.
      for (int i = 0; i < 20; ++i) roundTrip(*c.value(), Bytes(1000 + i * 3000, uint8_t('a' + i)));
      // The destination given here is not what the datagrams carry: each has its own address, so
      // the echo must come back from the address passed to WriteTo and not from b.example.
      auto pc = client->ListenPacket(runtime::Background(), Destination::FromFqdn("b.example", 53));
      ASSERT_TRUE(pc);
      auto to = net::Addr::Udp(*net::AddrPort::Parse("192.0.2.5:5353"));
      ASSERT_EQ(pc.value()->WriteTo(B("ping"), to).n, 4u);
      Bytes buf(64);
      auto r = pc.value()->ReadFrom(buf);
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "ping");
      EXPECT_EQ(r.addr, to);
      auto refused =
          client->DialContext(runtime::Background(), "tcp", Destination::FromFqdn("refuse.example", 1));
      // The dial succeeds even for a refused destination. The write below is needed too, as it
      // carries the stream request; without it the server would have nothing to refuse and the
      // read would wait.
      ASSERT_TRUE(refused);
      refused.value()->Write(B("x"));
      uint8_t one[1];
      EXPECT_EQ(refused.value()->Read(one).err.Text(), "remote error: deny");
      c.value()->Close();
      pc.value()->Close();
      refused.value()->Close();
      client->Close();
    }
  }
}

TEST(Client, NamesAndNetworks) {
  ClientOptions o;
  // Protocol names are case-sensitive, and an empty one picks the default. No dialer is set in
  // this test, so New must work without one and the unknown network must fail before anything is
  // dialled.
  o.protocol = "SMUX";
  EXPECT_EQ(Client::New(o).error().Text(), "unknown protocol: SMUX");
  o.protocol = "";
  auto c = Client::New(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c.value()->DialContext(runtime::Background(), "unix", {}).error().Text(),
            "unknown network: unix");
}

// The pool's choice, seen as the open streams of each pooled session.
TEST(Client, SessionChoice) {
  struct step {
    int close = -1;  // close the stream opened at this index, else open one
    std::vector<int> counts;
  };
  struct tc {
    std::string name;
    int maxConnections, minStreams, maxStreams;
    std::vector<step> steps;
  };
  // Each count list is the whole pool after the step. Without limits a stream takes an idle
  // session or else a new one: closing stream 0 gives {0, 1}, and the next stream fills the gap to
  // {1, 1}. With 2 connections and 4 streams the second session starts once the first holds 4, and
  // at the cap the less loaded one is taken, so {4, 4} grows to {5, 4} and then {5, 5}. With at
  // most 3 streams a new session starts only when all are full.
  std::vector<tc> cases = {
      {"no limits", 0, 0, 0, {{-1, {1}}, {-1, {1, 1}}, {0, {0, 1}}, {-1, {1, 1}}}},
      {"max-connections 2, min-streams 4",
       2,
       4,
       0,
       {{-1, {1}},
        {-1, {2}},
        {-1, {3}},
        {-1, {4}},
        {-1, {4, 1}},
        {-1, {4, 2}},
        {-1, {4, 3}},
        {-1, {4, 4}},
        {-1, {5, 4}},
        {-1, {5, 5}}}},
      {"max-streams 3",
       0,
       0,
       3,
       {{-1, {1}}, {-1, {2}}, {-1, {3}}, {-1, {3, 1}}, {-1, {3, 2}}, {-1, {3, 3}}, {-1, {3, 3, 1}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ConnPtr> peers;  // far ends, never read: SYNs fit the socket buffers
    int dials = 0;
    ClientOptions o;
    o.protocol = "smux";
    o.maxConnections = c.maxConnections;
    o.minStreams = c.minStreams;
    o.maxStreams = c.maxStreams;
    o.dialer = [&](const runtime::Context&, const std::string&, const Destination&) -> Result<ConnPtr> {
      ++dials;
      auto [a, b] = tcpPair();
      peers.push_back(b);
      return a;
    };
    auto client = Client::New(o).value();
    std::vector<ConnPtr> streams;
    for (auto& s : c.steps) {
      if (s.close >= 0) {
        // The index counts opened streams, not steps: closing steps add nothing to streams.
        streams[s.close]->Close();
      } else {
        auto st = client->DialContext(runtime::Background(), "tcp", Destination::FromFqdn("x.example", 80));
        ASSERT_TRUE(st);
        streams.push_back(st.value());
      }
      EXPECT_EQ(client->StreamCounts(), s.counts) << "after step " << (&s - c.steps.data());
    }
    // Every session ever dialled is still in the pool at the end, so a surplus dial, even one
    // whose session was thrown away, would show here.
    EXPECT_EQ(dials, static_cast<int>(c.steps.back().counts.size()));
    client->Reset();
    EXPECT_TRUE(client->StreamCounts().empty());
    // After a reset the old sessions must not be reused: this stream needs a fresh dial, which
    // leaves a pool of exactly one.
    ASSERT_TRUE(client->DialContext(runtime::Background(), "tcp", Destination::FromFqdn("x.example", 80)));
    EXPECT_EQ(client->StreamCounts().size(), 1u);
    client->Close();
  }
}

TEST(Client, BrutalExchange) {
  for (std::string refusal : {"", "no brutal here"}) {
    echoPeer peer;
    peer.brutalRefusal = refusal;
    std::vector<Error> notices;
    ClientOptions o;
    o.dialer = peer.dialer();
    o.protocol = "yamux";
    // Enabled, no send rate, and a receive rate of 12500000, which is the number the server must
    // be told.
    o.brutal = {true, 0, 12500000};
    o.logger = [&](const Error& e) { notices.push_back(e); };
    auto client = Client::New(o).value();
    auto c = client->DialContext(runtime::Background(), "tcp", Destination::FromFqdn("a.example", 80));
    // Holds in both rounds, since the peer records the rate before it decides on its answer.
    EXPECT_EQ(peer.brutalRate.load(), 12500000u);
    if (refusal.empty()) {
      ASSERT_TRUE(c);
      // The server accepted, so the dial succeeds, but the client cannot enable its own side here;
      // that is one notice to the logger and not a failed dial.
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].Text(),
                "failed to enable TCP Brutal at client: TCP Brutal is only supported on Linux");
      // One session per client with Brutal, however many streams.
      auto d = client->DialContext(runtime::Background(), "tcp", Destination::FromFqdn("b.example", 80));
      ASSERT_TRUE(d);
      EXPECT_EQ(peer.dials.load(), 1);
      c.value()->Close();
      d.value()->Close();
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().Text(), "brutal exchange: remote error: no brutal here");
      EXPECT_EQ(peer.dials.load(), 2);  // tried twice
      // A session whose exchange failed must not stay in the pool, or later streams would run over
      // it without an agreed rate.
      EXPECT_EQ(client->StreamCounts().size(), 0u);
    }
    client->Close();
  }
}

// A server that opens streams of its own, each with a full window of data,
// gets every one refused at once: the client never accepts a stream, so it
// holds nothing for them, and its own streams keep their receive budget
// (20 x 256 KiB is more than a smux session's whole 4 MiB).
TEST(Client, RefusesStreamsTheServerOpens) {
  using namespace std::chrono_literals;
  for (uint8_t protocol : {ProtocolSmux, ProtocolYamux}) {
    SCOPED_TRACE(protocol == ProtocolSmux ? "smux" : "yamux");
    auto [a, b] = tcpPair();
    auto session = Client::NewClientSession(a, protocol).value();
    std::shared_ptr<smux::Session> ss;
    std::shared_ptr<yamux::Session> ys;
    if (protocol == ProtocolSmux) {
      ss = smux::Session::Server(b, smux::Config{}).value();
    } else {
      auto cfg = std::make_shared<yamux::Config>();
      cfg->LogOutput = nullptr;
      ys = yamux::Session::Server(b, cfg).value();
    }
    const Bytes window(256 * 1024, 'w');
    for (int i = 0; i < 20; ++i) {
      ConnPtr st;
      if (ss) {
        st = ss->OpenStream().value();
      } else {
        st = ys->OpenStream().value();
      }
      // A reset stream fails its write; a stalled client would hold it.
      st->SetWriteDeadline(runtime::DeadlineAfter(10s));
      (void)st->Write(window);
    }
    // The client's own stream must still open and carry data both ways after the 20 refused ones;
    // a session stalled by their unread data would fail here.
    auto mine = session->Open(5s);
    ASSERT_TRUE(mine);
    ASSERT_FALSE(mine.value()->Write(B("ping")).err);
    ConnPtr far;
    // The deadline bounds the accept, so a smux session that never delivers the client's stream
    // fails the test instead of hanging it.
    if (ss) {
      ss->SetDeadline(runtime::DeadlineAfter(10s));
      auto acc = ss->AcceptStream();
      ASSERT_TRUE(acc) << acc.error().Text();
      far = acc.value();
    } else {
      auto acc = ys->AcceptStream();
      ASSERT_TRUE(acc) << acc.error().Text();
      far = acc.value();
    }
    Bytes got(4);
    ASSERT_FALSE(runtime::ReadFull(*far, got).err);
    ASSERT_FALSE(far->Write(B("pong")).err);
    mine.value()->SetReadDeadline(runtime::DeadlineAfter(10s));
    auto r = runtime::ReadFull(*mine.value(), got);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(got, B("pong"));
    // Only the client's own stream is counted: the 20 streams from the server have left no entry
    // behind.
    EXPECT_EQ(session->NumStreams(), 1);
    session->Close();
    if (ss) ss->Close();
    if (ys) ys->Close();
  }
}

// Raw HTTP/2 frames for the h2mux tests below.
struct h2Frame {
  uint8_t type = 0, flags = 0;
  uint32_t id = 0;
  std::string payload;
};
// Reads the 9-byte header (24-bit length, type, flags, stream number) and then the payload. The
// mask clears the top bit of the number, which HTTP/2 reserves. A connection that ends in either
// part gives nullopt.
std::optional<h2Frame> readH2Frame(net::nettest::PeerSession& s) {
  auto h = s.ReadN(9);
  if (!h) return std::nullopt;
  // The step through uint8_t matters: where char is signed, a byte above 0x7F would otherwise be
  // sign-extended and spill ones into the shifted sum.
  auto u = [&](size_t i) { return uint32_t(uint8_t((*h)[i])); };
  h2Frame f{uint8_t(u(3)), uint8_t(u(4)), (u(5) << 24 | u(6) << 16 | u(7) << 8 | u(8)) & 0x7fffffff, {}};
  auto p = s.ReadN(u(0) << 16 | u(1) << 8 | u(2));
  if (!p) return std::nullopt;
  f.payload = *p;
  return f;
}
// The reverse of readH2Frame. Each cast to char keeps the low 8 bits of its shift: a payload of
// 16384 bytes gives the length bytes 0x00, 0x40, 0x00.
std::string h2FrameBytes(uint8_t type, uint8_t flags, uint32_t id, const std::string& payload) {
  std::string out{char(payload.size() >> 16), char(payload.size() >> 8), char(payload.size()), char(type),
                  char(flags),                char(id >> 24),           char(id >> 16),       char(id >> 8),
                  char(id)};
  return out + payload;
}
// Reads the preface and the client's settings (kept in settings), and
// answers with empty settings and the acknowledgement.
bool h2Greeting(net::nettest::PeerSession& s, std::string& settings) {
  // The client's connection preface is 24 bytes long, and HTTP/2 demands a SETTINGS frame (type 4)
  // right after it, so anything else fails the greeting. In the answer, flag 1 on the second frame
  // marks the acknowledgement.
  if (!s.ReadN(24)) return false;
  auto f = readH2Frame(s);
  if (!f || f->type != 4) return false;
  settings = f->payload;
  return s.Send(h2FrameBytes(4, 0, 0, "") + h2FrameBytes(4, 1, 0, ""));
}

// h2mux: the client's settings announce 32768 as the largest frame it
// takes, and a stream the server resets with CANCEL reads as closed.
TEST(H2Mux, SettingsAndACanceledStream) {
  using namespace std::chrono_literals;
  // The script runs beside the test body, so the settings pass between them under this lock.
  std::mutex mu;
  std::string settings;
  net::nettest::ScriptedPeer peer([&](net::nettest::PeerSession& s) {
    std::string got;
    if (!h2Greeting(s, got)) return;
    {
      std::lock_guard lk(mu);
      settings = got;
    }
    for (;;) {
      // Skips whatever else the client sends, such as its settings acknowledgement, until the
      // HEADERS frame (type 1). Answering earlier would name a stream that is not open yet.
      auto f = readH2Frame(s);
      if (!f) return;
      if (f->type == 1) break;  // the CONNECT request
    }
    // ":status: 200" (static table entry 8), then the cancel.
    s.Send(h2FrameBytes(1, 4, 1, "\x88") + h2FrameBytes(3, 0, 1, std::string("\0\0\0\x08", 4)));
    s.Drain();
  });
  auto c = net::DialTcp(runtime::Background(), peer.Addr());
  ASSERT_TRUE(c);
  auto session = Client::NewClientSession(c.value(), ProtocolH2Mux).value();
  auto st = session->Open(5s);
  ASSERT_TRUE(st);
  uint8_t one[1];
  auto r = st.value()->Read(one);
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrClosed)) << r.err.Text();
  std::string got;
  {
    std::lock_guard lk(mu);
    got = settings;
  }
  std::map<uint16_t, uint32_t> entries;
  // A settings entry has 6 bytes, a 16-bit identifier and a 32-bit value: 0, 5, 0, 0, 0x80, 0 is
  // entry 5 with 32768.
  for (size_t i = 0; i + 6 <= got.size(); i += 6) {
    auto u = [&](size_t k) { return uint32_t(uint8_t(got[i + k])); };
    entries[uint16_t(u(0) << 8 | u(1))] = u(2) << 24 | u(3) << 16 | u(4) << 8 | u(5);
  }
  EXPECT_EQ(entries[0x5], 32768u);  // SETTINGS_MAX_FRAME_SIZE
  EXPECT_EQ(entries[0x2], 0u);      // no pushed streams
  st.value()->Close();
  session->Close();
}

// HTTP/2 lets no server open a stream: one that does ends the session with
// a protocol error, and nothing is kept for it.
TEST(H2Mux, AStreamTheServerOpensEndsTheSession) {
  std::mutex mu;
  std::optional<h2Frame> goaway;
  net::nettest::ScriptedPeer peer([&](net::nettest::PeerSession& s) {
    std::string settings;
    if (!h2Greeting(s, settings)) return;
    // Even stream numbers belong to the server, so stream 2 is one that the server opens itself:
    // response headers and then 16384 bytes of data, the default frame limit, which the client
    // must not keep.
    s.Send(h2FrameBytes(1, 4, 2, "\x88") + h2FrameBytes(0, 0, 2, std::string(16384, 'x')));
    for (;;) {
      auto f = readH2Frame(s);
      if (!f) return;
      // Type 7 is GOAWAY; frames before it, such as acknowledgements, are passed over.
      if (f->type == 7) {
        {
          std::lock_guard lk(mu);
          goaway = f;
        }
        // Open on this side: the client must end the connection itself.
        s.Drain();
        return;
      }
    }
  });
  auto c = net::DialTcp(runtime::Background(), peer.Addr());
  ASSERT_TRUE(c);
  auto session = Client::NewClientSession(c.value(), ProtocolH2Mux).value();
  // The script ends only when the connection does, so after this wait the session's state can be
  // checked without a race.
  ASSERT_TRUE(peer.WaitFinished(1));
  EXPECT_TRUE(session->IsClosed());
  EXPECT_EQ(session->NumStreams(), 0);
  std::lock_guard lk(mu);
  ASSERT_TRUE(goaway);
  ASSERT_GE(goaway->payload.size(), 8u);
  // A GOAWAY payload starts with the last stream number in bytes 0 to 3, followed by the error
  // code in bytes 4 to 7.
  EXPECT_EQ(goaway->payload.substr(4, 4), std::string("\0\0\0\x01", 4));  // PROTOCOL_ERROR
  session->Close();
}

// A server that never answers its CONNECTs costs no task per stream: each
// stream's first read waits for the answer itself, the caller's read
// deadline first, then until the opening time limit cancels the request.
TEST(H2Mux, UnansweredStreamsStartNoTasks) {
  using namespace std::chrono_literals;
  net::nettest::ScriptedPeer peer([&](net::nettest::PeerSession& s) {
    std::string settings;
    if (!h2Greeting(s, settings)) return;
    s.Drain();
  });
  auto c = net::DialTcp(runtime::Background(), peer.Addr());
  ASSERT_TRUE(c);
  auto session = Client::NewClientSession(c.value(), ProtocolH2Mux).value();
  // Taken once the session exists, so the tasks it has started by then are part of the base. The
  // 50 streams together may add one at most, which rules out a task per stream.
  size_t before = runtime::RunningTasks();
  std::vector<ConnPtr> streams;
  for (int i = 0; i < 50; ++i) {
    auto st = session->Open(300ms);
    ASSERT_TRUE(st);
    // Data may be written before the CONNECT is answered, and this must not start a task to wait
    // for the answer either.
    ASSERT_FALSE(st.value()->Write(B("early")).err);
    streams.push_back(st.value());
  }
  EXPECT_LE(runtime::RunningTasks(), before + 1);
  uint8_t one[1];
  // A deadline in the past makes this read fail at once and not after the 300 ms limit. It must
  // not use the stream up: the loop below reads stream 0 again and expects the cancellation.
  streams[0]->SetReadDeadline(runtime::Now() - 1s);
  EXPECT_TRUE(runtime::Is(streams[0]->Read(one).err, runtime::ErrDeadlineExceeded));
  // Without clearing it, stream 0 would report the deadline again and hide the end of the opening
  // time limit.
  streams[0]->SetReadDeadline(runtime::kNoDeadline);
  for (auto& st : streams) {
    auto r = st->Read(one);
    EXPECT_TRUE(runtime::Is(r.err, runtime::ErrCanceled)) << r.err.Text();
    st->Close();
  }
  session->Close();
}

// The mux stream connection keeps the Conn contract over a real session.
ZANTOR_CONN_CONTRACT(MuxSmuxClientConn, []() -> Result<net::nettest::ConnPair> {
  auto [a, b] = tcpPair();
  // Keeps the client and the server session alive through the returned pair; without it both would
  // go at the end of this function and take the stream with them.
  auto holder = std::make_shared<std::vector<std::shared_ptr<void>>>();
  ClientOptions o;
  o.protocol = "smux";
  // Hands out the one prepared connection, so this client may dial once only: a second session
  // would share the carrier with the first.
  o.dialer = [a = a](const runtime::Context&, const std::string&, const Destination&) -> Result<ConnPtr> {
    return a;
  };
  auto client = Client::New(o).value();
  auto c = client->DialContext(runtime::Background(), "tcp", Destination::FromFqdn("x.example", 80));
  if (!c) return c.error();
  // The first write sends the session and stream requests; the
  // server side answers the response before handing its end over.
  if (auto err = c.value()->Write(B("hello")).err) return err;
  auto ps = servePeer(b);
  if (!ps) return Error::New("no session");
  auto s = ps->accept();
  if (!s) return Error::New("no stream");
  // The request and the five bytes of "hello" are read away, so the contract starts on a stream
  // with no leftover data.
  readStreamRequest(*s);
  Bytes hello(5);
  runtime::ReadFull(*s, hello);
  // The response status must precede the contract's own data, because the client's first read
  // takes it off the stream.
  s->Write(B({0}));
  holder->push_back(client);
  holder->push_back(ps);
  return net::nettest::ConnPair{c.value(), s, holder};
});

// The padded framing on both ends of a connection: the first 16 writes
// framed and padded, then the bytes as they are.
ZANTOR_CONN_CONTRACT(MuxPaddingConn, []() -> Result<net::nettest::ConnPair> {
  auto p = net::nettest::TcpPair();
  if (!p) return p;
  // Both ends are wrapped because each direction counts its own 16 frames: one end's writes are
  // undone by the other end's reads.
  return net::nettest::ConnPair{NewPaddingConn(p->a), NewPaddingConn(p->b), nullptr};
});

// The session request in front of the first write; the peer reads it away.
ZANTOR_CONN_CONTRACT(MuxProtocolConn, []() -> Result<net::nettest::ConnPair> {
  auto p = net::nettest::TcpPair();
  if (!p) return p;
  // Version 1, smux, no padding: three bytes.
  return net::nettest::ConnPair{NewProtocolConn(p->a, {1, ProtocolSmux, false}), net::nettest::SkipFirst(p->b, 3),
                                nullptr};
});

// The error mapping every multiplexer's stream gets.
ZANTOR_CONN_CONTRACT(MuxWrapStream, []() -> Result<net::nettest::ConnPair> {
  auto p = net::nettest::TcpPair();
  if (!p) return p;
  // Only the first end is wrapped; the second stays a plain TCP connection, so what it sees is
  // what the wrapper really sends.
  p->a = WrapStream(p->a);
  return p;
});

// An h2mux stream: a CONNECT stream of an HTTP/2 session, which the test
// server relays to a TCP listener whose accepted connection is the peer.
ZANTOR_CONN_CONTRACT(MuxH2MuxStream, []() -> Result<net::nettest::ConnPair> {
  struct keep {
    platform::http::h2test::Relay relay{platform::http::h2test::RawOptions()};
    SessionPtr session;
    // The destructor's body runs before the members are destroyed, so the session is closed while
    // the relay still exists.
    ~keep() {
      if (session) session->Close();
    }
  };
  auto k = std::make_shared<keep>();
  auto c = net::DialTcp(runtime::Background(), *net::AddrPort::Parse(k->relay.Srv().Addr()));
  if (!c) return c.error();
  auto s = Client::NewClientSession(*c, ProtocolH2Mux);
  if (!s) return s.error();
  k->session = *s;
  auto a = k->session->Open(std::chrono::seconds(20));
  if (!a) return a.error();
  // Must follow Open, since it is the CONNECT stream that makes the relay connect to the listener
  // accepted from here.
  auto b = k->relay.Accept();
  if (!b) return b.error();
  return net::nettest::ConnPair{*a, *b, k};
});

// The per-packet-address UDP flow keeps the datagram contract, with a UDP
// socket as the peer behind the session.
ZANTOR_PACKET_CONTRACT(MuxYamuxPacketAddrConn, []() -> Result<net::nettest::PacketPair> {
  auto peer = std::make_shared<echoPeer>();
  // Set before the client can dial, as the stream threads read it without a lock.
  peer->relayUdp = true;
  auto client = newClient(*peer, "yamux", true);
  auto udp = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!udp) return udp.error();
  // Port 0 lets the system choose, so the real address has to be read back before it can serve as
  // the destination.
  auto peerAddr = udp.value()->LocalAddr();
  auto pc = client->ListenPacket(runtime::Background(), Destination::FromAddrPort(peerAddr.addrPort));
  if (!pc) return pc.error();
  // The client goes first (a pair ends its second member first), so
  // the peer's sessions see their carriers end before it joins them.
  auto keep = std::make_shared<std::pair<std::shared_ptr<echoPeer>, std::shared_ptr<Client>>>(peer, client);
  return net::nettest::PacketPair{pc.value(), udp.value(), peerAddr, std::shared_ptr<void>(keep, keep.get())};
});

}  // namespace
}  // namespace zantor::protocol::mux
