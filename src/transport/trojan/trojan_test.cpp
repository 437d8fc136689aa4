/*
 * Checks the Trojan wire format byte by byte, from password key and request header to UDP packets
 * and the connection that carries them. The stateless functions run against recordingWriter and
 * bytesReader, which expose how output is split and how far input was consumed. The connection
 * tests put PacketConn on one end of an in-memory pipe and raw bytes on the other, handled by a
 * second thread that must be joined before the test ends. Expected frames come from the packet
 * helper, built by hand so that they don't depend on the code under test.
 */
#include "transport/trojan/trojan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/net/deadline/pipe.h"

namespace zantor::transport::trojan {
namespace {

namespace net = platform::net;
using Bytes = std::vector<uint8_t>;

// Records every Write as one entry; fails from the failAt-th write on.
struct recordingWriter : runtime::Writer {
  std::vector<Bytes> writes;
  size_t failAt = SIZE_MAX;
  IoResult Write(std::span<const uint8_t> p) override {
    // A refused write isn't recorded, so the count stops growing and later writes fail too. A
    // failAt of 0 refuses the very first.
    if (writes.size() >= failAt) return {0, runtime::ErrClosed};
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), {}};
  }
};

// Hands out the bytes in pieces of at most `step`, then EOF.
struct bytesReader : runtime::Reader {
  Bytes data;
  // Seven bytes at a time breaks up longer fields: an IPv6 address or a 300-byte payload needs
  // several reads, so code that trusts a single read fails.
  size_t off = 0, step = 7;
  IoResult Read(std::span<uint8_t> p) override {
    if (off == data.size()) return {0, runtime::ErrEOF};
    size_t n = std::min({p.size(), data.size() - off, step});
    std::copy_n(data.begin() + off, n, p.begin());
    off += n;
    return {n, {}};
  }
};

std::string text(std::span<const uint8_t> b) {
  return std::string(b.begin(), b.end());
}

const Bytes kV4 = {1, 192, 0, 2, 1, 0, 53};  // 192.0.2.1:53

// The declared length and the real payload are separate so that a test can announce more than it
// sends. The length goes high byte first: 1000 becomes 3, 232.
Bytes packet(const Bytes& addr, size_t declared, size_t payload, uint8_t fill = 'p') {
  Bytes b = addr;
  b.push_back(uint8_t(declared >> 8));
  b.push_back(uint8_t(declared));
  b.push_back('\r');
  b.push_back('\n');
  b.insert(b.end(), payload, fill);
  return b;
}

TEST(Trojan, KeyIsTheHexSHA224OfThePassword) {
  // FIPS 180-2 SHA-224 vectors.
  EXPECT_EQ(text(Key("")), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  EXPECT_EQ(text(Key("abc")), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  // This message is 56 bytes long, so with SHA-224's padding it no longer fits one 64-byte block
  // and the second block is exercised too.
  EXPECT_EQ(text(Key("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525");
}

TEST(Trojan, HeaderIsOneWrite) {
  recordingWriter w;
  auto key = Key("pw");
  // A domain address: type 3, then the length 12 of the name, which is followed by port 443 as
  // 0x01, 0xbb.
  Bytes addr = {3, 12};
  for (char c : std::string("example.test")) addr.push_back(uint8_t(c));
  addr.insert(addr.end(), {0x01, 0xbb});
  ASSERT_FALSE(WriteHeader(w, key, CommandTCP, addr));
  ASSERT_EQ(w.writes.size(), 1u);
  Bytes want(key.begin(), key.end());
  want.insert(want.end(), {'\r', '\n', 0x01});
  want.insert(want.end(), addr.begin(), addr.end());
  want.insert(want.end(), {'\r', '\n'});
  EXPECT_EQ(w.writes[0], want);

  recordingWriter broken;
  // The first write fails, and the writer's own error must come through.
  broken.failAt = 0;
  EXPECT_TRUE(runtime::Is(WriteHeader(broken, key, CommandUDP, kV4), runtime::ErrClosed));
}

TEST(Trojan, LongPayloadsAreCutIntoPackets) {
  struct Case {
    size_t payload;
    // Expected payload size of each packet. An empty payload still makes one packet, and 20000
    // splits into 8192 + 8192 + 3616.
    std::vector<size_t> pieces;
    size_t failAt = SIZE_MAX;
    // Counts payload bytes only, never the header in front of each piece.
    size_t wantN;
  } cases[] = {
      {0, {0}, SIZE_MAX, 0},
      {100, {100}, SIZE_MAX, 100},
      {8192, {8192}, SIZE_MAX, 8192},
      {8193, {8192, 1}, SIZE_MAX, 8193},
      {20000, {8192, 8192, 3616}, SIZE_MAX, 20000},
      {20000, {8192}, 1, 8192},  // the second piece fails: the first counts
      {20000, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.payload << " bytes, failing at write " << c.failAt);
    recordingWriter w;
    w.failAt = c.failAt;
    Bytes payload(c.payload);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i);
    auto r = WritePacket(w, kV4, payload);
    EXPECT_EQ(r.n, c.wantN);
    EXPECT_EQ(bool(r.err), c.failAt != SIZE_MAX);
    ASSERT_EQ(w.writes.size(), c.pieces.size());
    size_t off = 0;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      // Built with the full declared length but no payload, so that the matching slice of the real
      // data can be appended.
      Bytes want = packet(kV4, c.pieces[i], 0);
      want.insert(want.end(), payload.begin() + off, payload.begin() + off + c.pieces[i]);
      EXPECT_EQ(w.writes[i], want) << "piece " << i;
      off += c.pieces[i];
    }
  }
}

TEST(Trojan, ReadPacketChecksEveryField) {
  Bytes v6 = {4};
  v6.insert(v6.end(), 15, 0);
  v6.insert(v6.end(), {1, 0x1f, 0x90});  // [::1]:8080
  // A well-formed domain address: it can be read, but it has no IP to return as a source, so it
  // fails at parsing and not at reading.
  Bytes name = {3, 4, 'h', 'o', 's', 't', 0, 53};
  struct Case {
    const char* name;
    Bytes stream;
    size_t bufSize;
    std::string wantErr;
    std::string wantAddr;
    size_t wantN = 0, wantRemain = 0;
  } cases[] = {
      {"ipv4", packet(kV4, 5, 5), 2048, "", "192.0.2.1:53", 5, 0},
      {"ipv6", packet(v6, 3, 3), 2048, "", "[::1]:8080", 3, 0},
      {"largest length", packet(kV4, 8192, 8192), 9000, "", "192.0.2.1:53", 8192, 0},
      {"does not fit", packet(kV4, 1000, 1000), 300, "", "192.0.2.1:53", 300, 700},
      {"empty", packet(kV4, 0, 0), 300, "", "192.0.2.1:53", 0, 0},
      {"length over the limit", packet(kV4, 8193, 8193), 9000, "packet invalid", ""},
      {"domain source", packet(name, 1, 1), 2048, "parse addr error", ""},
      {"unknown address type", packet({9, 1, 2, 3, 4, 0, 53}, 1, 1), 2048, "read addr error", ""},
      {"buffer under 259 bytes", packet(kV4, 5, 5), 258, "read addr error", ""},
      {"ends in the address", Bytes{1, 192, 0}, 2048, "read addr error", ""},
      {"ends in the length", Bytes{1, 192, 0, 2, 1, 0, 53, 0}, 2048, "read length error", ""},
      {"ends in the CR LF", Bytes{1, 192, 0, 2, 1, 0, 53, 0, 5, '\r'}, 2048, "read crlf error", ""},
      {"ends in the payload", packet(kV4, 5, 3), 2048, "read packet error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytesReader r;
    r.data = c.stream;
    Bytes buf(c.bufSize);
    auto p = ReadPacket(r, buf);
    if (!c.wantErr.empty()) {
      ASSERT_TRUE(p.err);
      EXPECT_EQ(p.err.Text(), c.wantErr);
      // The count is cleared on failure even when part of the payload arrived: with 3 of 5 bytes
      // sent, the result is still 0.
      EXPECT_EQ(p.n, 0u);
      continue;
    }
    ASSERT_FALSE(p.err) << p.err.Text();
    EXPECT_EQ(p.addr.String(), c.wantAddr);
    EXPECT_EQ(p.n, c.wantN);
    EXPECT_EQ(p.remain, c.wantRemain);
    // Exactly the unread payload is left behind. For 1000 bytes into a buffer of 300, 11 header
    // bytes and 300 payload bytes are gone and 700 remain.
    EXPECT_EQ(r.off, c.stream.size() - c.wantRemain);
  }
}

// A packet bigger than the buffer comes in pieces with its address, and the
// next read starts at the next header.
TEST(TrojanPacketConn, DeliversALargePacketInPieces) {
  auto [a, b] = common::net::deadline::Pipe();
  auto pc = std::make_shared<PacketConn>(a);
  Bytes stream = packet(kV4, 1000, 1000, 'x');
  Bytes second = packet({1, 198, 51, 100, 1, 0, 7}, 2, 2, 'y');
  stream.insert(stream.end(), second.begin(), second.end());
  std::thread writer([b = b, stream] { b->Write(stream); });
  std::vector<size_t> sizes;
  Bytes buf(300);
  // The first packet takes four reads, 300 + 300 + 300 + 100. The fourth stops at the 100 bytes
  // left although the buffer has room, so the second packet's header isn't taken for payload.
  for (int i = 0; i < 5; ++i) {
    auto r = pc->ReadFrom(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    sizes.push_back(r.n);
    EXPECT_EQ(r.addr.String(), i < 4 ? "192.0.2.1:53" : "198.51.100.1:7");
    EXPECT_EQ(buf[0], i < 4 ? 'x' : 'y');
  }
  writer.join();
  EXPECT_EQ(sizes, (std::vector<size_t>{300, 300, 300, 100, 2}));
  pc->Close();
  b->Close();
}

// A read that fails inside a packet leaves no packet boundary to start from:
// the connection keeps failing instead of reading payload as a header. A
// read that consumed nothing (a deadline) keeps it usable.
TEST(TrojanPacketConn, ALostFramingIsNotReadOnFrom) {
  Bytes name = {3, 4, 'h', 'o', 's', 't', 0, 53};
  // A packet from a domain source whose payload looks like a valid packet.
  Bytes inner = packet(kV4, 2, 2, 'z');
  // Declares the 13 bytes of the inner packet as payload, which makes the outer frame complete and
  // leaves the domain source as its only fault.
  Bytes stream = packet(name, inner.size(), 0);
  stream.insert(stream.end(), inner.begin(), inner.end());

  auto [a, b] = common::net::deadline::Pipe();
  auto pc = std::make_shared<PacketConn>(a);
  Bytes buf(2048);
  // Nothing consumed: a deadline and a short buffer leave the framing alone.
  pc->SetReadDeadline(runtime::Now());
  // No byte was read, so the connection isn't marked broken, and the error still counts as a
  // timeout.
  EXPECT_TRUE(pc->ReadFrom(buf).err.IsTimeout());
  pc->SetReadDeadline(runtime::kNoDeadline);
  // Started only after the timed-out read, which therefore finds the stream empty.
  std::thread writer([b = b, stream] { b->Write(stream); });

  auto r = pc->ReadFrom(buf);
  EXPECT_EQ(r.err.Text(), "parse addr error");
  // The first read stopped after the 8 address bytes. Without the remembered error, this one would
  // take the length field for the start of an address.
  auto again = pc->ReadFrom(buf);
  EXPECT_EQ(again.n, 0u);
  EXPECT_EQ(again.err.Text(), "parse addr error") << "read on past a lost packet boundary";
  // The rest of the stream is never read, so the writer may still be waiting; closing both ends
  // before the join lets it finish.
  pc->Close();
  b->Close();
  writer.join();
}

TEST(TrojanPacketConn, WriteToFramesTheDestination) {
  auto [a, b] = common::net::deadline::Pipe();
  auto pc = std::make_shared<PacketConn>(a);
  std::thread reader([b = b] {
    // Sized to the whole frame, 7 address bytes, 4 for length and CR LF, and 3 of payload, so the
    // read returns once all 14 have arrived.
    Bytes got(packet(kV4, 3, 3).size());
    ASSERT_FALSE(runtime::ReadFull(*b, got).err);
    EXPECT_EQ(got, packet(kV4, 3, 3, 'q'));
  });
  auto w = pc->WriteTo(runtime::AsBytes("qqq"), net::Addr::Udp(*net::AddrPort::Parse("192.0.2.1:53")));
  EXPECT_FALSE(w.err);
  // The result counts the 3 payload bytes, not the 14 on the wire.
  EXPECT_EQ(w.n, 3u);
  reader.join();
  pc->Close();
  b->Close();
}

}  // namespace
}  // namespace zantor::transport::trojan
