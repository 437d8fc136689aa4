/*
 * Checks the wire messages against hand-written hex, without a network. One helper records every
 * Write separately and another serves input a few bytes at a time, so the tests see how bytes are
 * grouped and how many are consumed, not just their values. The UDP tests pack, cut and join
 * messages. The defragger runs through a single list of steps whose order matters, since each step
 * builds on the state the earlier ones left.
 */
#include "transport/hysteria/protocol/protocol.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zantor::transport::hysteria::protocol {
namespace {

// Gives out its bytes in reads of at most chunk bytes and counts what it
// gave, so a test sees how much a reader consumed.
struct ChunkReader final : runtime::Reader {
  Bytes data;
  // With 3 bytes per read the 19-byte fixed part takes seven reads, so code that expects one read
  // to fill its buffer fails here.
  size_t chunk = 3, pos = 0;
  runtime::IoResult Read(std::span<uint8_t> p) override {
    // The end is reported by the read after the last byte, never together with data.
    if (pos == data.size()) return {0, runtime::ErrEOF};
    size_t n = std::min({p.size(), chunk, data.size() - pos});
    std::memcpy(p.data(), data.data() + pos, n);
    pos += n;
    return {n, {}};
  }
};
// Keeps one entry per call, which shows whether a message left whole or in pieces.
struct CollectWriter final : runtime::Writer {
  std::vector<Bytes> writes;
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), {}};
  }
};

// Spaces may stand between bytes but not inside one: "00 01bb" gives three bytes.
Bytes hex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    while (h[i] == ' ') ++i;
    b.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return b;
}
ByteView bytesOf(std::string_view s) { return runtime::AsBytes(s); }

TEST(HysteriaWire, WrittenMessagesLeaveInOneWrite) {
  CollectWriter w;
  ASSERT_FALSE(WriteClientHello(w, 12500000, 62500000, bytesOf("abcd")));
  ASSERT_FALSE(WriteClientRequest(w, false, "10.0.0.1", 443));
  ASSERT_FALSE(WriteClientRequest(w, true, "", 0));
  ASSERT_EQ(w.writes.size(), 3u);
  // 12500000 is 0xbebc20 and 62500000 is 0x3b9aca0, both padded to eight bytes; 0004 counts the
  // authentication bytes.
  EXPECT_EQ(w.writes[0], hex("03 0000000000bebc20 0000000003b9aca0 0004 61626364"));
  EXPECT_EQ(w.writes[0].size(), 23u);
  EXPECT_EQ(w.writes[1], hex("00 0008 31302e302e302e31 01bb"));
  // An empty host and port 0 are still encoded: the flag, two bytes of length and two of port.
  EXPECT_EQ(w.writes[2], hex("0100000000"));
  // 65536 is the first size that the 16-bit length cannot express.
  EXPECT_FALSE(ClientHelloBytes(0, 0, Bytes(65536)));
}

TEST(HysteriaWire, ServerHelloAndResponseReadExactlyTheirBytes) {
  struct Case {
    const char* name;
    std::string wire;
    bool ok;
    std::string message;
    size_t consumed;  // 0: fails
  } cases[] = {
      {"accepted, no message, more behind", "01 0000000000000064 00000000000000c8 0000 ffff", true, "", 19},
      {"refused with a reason", "02 0000000000000000 0000000000000000 0003 626164", false, "bad", 22},
      {"any other first byte refuses", "ff 0000000000000000 0000000000000000 0000", false, "", 19},
      {"ends inside the fixed part", "01 00000000", false, "", 0},
      {"ends inside the message", "01 0000000000000000 0000000000000000 0010 6162", false, "", 0},
  };
  for (const auto& c : cases) {
    ChunkReader r;
    r.data = hex(c.wire);
    auto h = ReadServerHello(r);
    if (c.consumed == 0) {
      ASSERT_FALSE(h) << c.name;
      // Both failing inputs stop partway through a read, one after 5 of 19 bytes and one after 2
      // of the 16 announced, so the error differs from a plain end of stream.
      EXPECT_TRUE(runtime::Is(h.error(), runtime::ErrUnexpectedEOF)) << c.name << ": " << h.error().Text();
      continue;
    }
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(h->OK, c.ok) << c.name;
    EXPECT_EQ(h->Message, c.message) << c.name;
    // Reading must stop at the message's end, because what follows belongs to the next reader: the
    // first case leaves ffff unread, and "bad" takes 19 + 3 = 22.
    EXPECT_EQ(r.pos, c.consumed) << c.name;
  }
  ChunkReader r;
  // The two rates differ, so a swap of the fields would show: 0x64 is 100 and 0xc8 is 200.
  r.data = hex("01 0000000000000064 00000000000000c8 0000");
  auto h = ReadServerHello(r);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->SendBPS, 100u);
  EXPECT_EQ(h->RecvBPS, 200u);

  ChunkReader resp;
  resp.data = hex("01 0000abcd 0002 6f6b 99");
  auto s = ReadServerResponse(resp);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->OK);
  EXPECT_EQ(s->UDPSessionID, 0xabcdu);
  EXPECT_EQ(s->Message, "ok");
  // Seven fixed bytes and two of text; the trailing 99 stays unread.
  EXPECT_EQ(resp.pos, 9u);
}

TEST(HysteriaWire, UDPMessageRoundTripAndDataLengthCheck) {
  std::string payload(10, 'x');
  // The message only views payload, which therefore has to live as long as m.
  UDPMessage m{7, "example.com", 53, 0, 0, 1, bytesOf(payload)};
  Bytes wire = m.Pack();
  EXPECT_EQ(wire.size(), m.Size());
  // Host, data and the fixed header fields: 35 bytes.
  EXPECT_EQ(wire.size(), 11u + 10 + 14);
  auto back = Unpack(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SessionID, 7u);
  EXPECT_EQ(back->Host, "example.com");
  EXPECT_EQ(back->Port, 53);
  EXPECT_EQ(back->FragCount, 1);
  EXPECT_EQ(std::string(back->Data.begin(), back->Data.end()), payload);
  // Length field 10 with 9 or 11 bytes behind it.
  Bytes shorter(wire.begin(), wire.end() - 1), longer = wire;
  // One byte too many must fail just like one too few, since a datagram holds exactly one message.
  longer.push_back(0);
  for (const Bytes& bad : {shorter, longer}) {
    auto u = Unpack(bad);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Text(), "invalid data length");
  }
  // Ends inside the fixed fields or the host.
  for (size_t n : {0, 5, 6, 16, 24})
    EXPECT_TRUE(runtime::Is(Unpack(std::span(wire.data(), n)).error(), runtime::ErrUnexpectedEOF)) << n;
}

TEST(HysteriaWire, FragmentsOfALargeMessage) {
  std::string data(2500, 'd');
  // The pattern repeats every 256 bytes, and 1178 is no multiple of that, so pieces joined in the
  // wrong order would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13);
  // The host has 8 bytes, so the header takes 22. The limits used below are built on that number.
  UDPMessage m{1, "10.0.0.1", 9, 77, 0, 1, bytesOf(data)};
  auto frags = FragUDPMessage(m, 1200);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 3u);
  std::vector<size_t> sizes;
  std::string joined;
  for (const auto& f : *frags) {
    sizes.push_back(f.Data.size());
    EXPECT_EQ(f.MsgID, 77);
    EXPECT_EQ(f.FragCount, 3);
    EXPECT_LE(f.Size(), 1200u);
    joined.append(f.Data.begin(), f.Data.end());
  }
  // 1200 - 22 leaves 1178 bytes per fragment, and the third carries the remaining 144.
  EXPECT_EQ(sizes, (std::vector<size_t>{1178, 1178, 144}));
  EXPECT_EQ(joined, data);
  // Fits: unchanged.
  auto one = FragUDPMessage(m, 2522);
  // 2500 + 22 = 2522 equals the limit exactly, and a message of just that size is not cut.
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].FragCount, 1);
  // No room for data, and more than 255 fragments.
  EXPECT_FALSE(FragUDPMessage(m, 22));
  // With 9 bytes per fragment 278 would be needed, above the 255 that a one-byte count can hold;
  // with 10 bytes 250 are enough.
  EXPECT_FALSE(FragUDPMessage(m, 22 + 9));
  EXPECT_TRUE(FragUDPMessage(m, 22 + 10));
}

TEST(HysteriaWire, DefraggerTrace) {
  // The steps hold views into these strings, so the strings must outlive the table.
  std::string d[3] = {"aa", "bb", "cc"};
  auto frag = [&](uint16_t id, uint8_t i, uint8_t n, const std::string& data) {
    return UDPMessage{5, "h", 1, id, i, n, bytesOf(data)};
  };
  struct Step {
    UDPMessage m;
    const char* want;  // nullptr: nothing delivered
  } steps[] = {
      {frag(9, 1, 3, d[1]), nullptr},
      {frag(9, 0, 3, d[0]), nullptr},
      {frag(9, 0, 3, d[0]), nullptr},  // duplicate
      {frag(9, 3, 3, d[2]), nullptr},  // id beyond the count
      {frag(9, 2, 3, d[2]), "aabbcc"},
      {frag(9, 2, 3, d[2]), nullptr},  // a repeat after delivery
      {frag(4, 0, 2, d[0]), nullptr},
      {frag(8, 0, 2, d[1]), nullptr},  // another id abandons message 4
      {frag(4, 1, 2, d[1]), nullptr},  // and message 4 starts over
      {frag(4, 0, 2, d[0]), "aabb"},
      {frag(1234, 0, 1, d[0]), "aa"},  // whole: at once, any id
      {frag(8, 4, 5, d[0]), nullptr},  // same id, more slots than kept
  };
  // One defragger takes all the steps. The whole message with id 1234 leaves its state alone, so
  // id 4 is still the current one before the last step; id 8 then opens a new assembly of five
  // slots with one filled, and nothing is delivered.
  Defragger df;
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto got = df.Feed(steps[i].m);
    if (!steps[i].want) {
      EXPECT_FALSE(got) << "step " << i;
      continue;
    }
    ASSERT_TRUE(got) << "step " << i;
    EXPECT_EQ(std::string(got->Data.begin(), got->Data.end()), steps[i].want) << "step " << i;
    EXPECT_EQ(got->SessionID, 5u);
    EXPECT_EQ(got->Host, "h");
  }
}

TEST(HysteriaWire, SplitHostPort) {
  // 65535 and 65536 mark both sides of the port limit. The IPv6 host comes back without its
  // brackets, and the other failures are a sign, an empty port, no port and trailing letters.
  struct Case {
    const char* in;
    const char* host;
    int port;  // -1: fails
  } cases[] = {
      {"1.2.3.4:53", "1.2.3.4", 53},   {"[2001:db8::1]:443", "2001:db8::1", 443},
      {"name.test:65535", "name.test", 65535}, {"a:65536", "", -1},
      {"a:-1", "", -1},                {"a:", "", -1},
      {"a", "", -1},                   {"a:12x", "", -1},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.port < 0) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

}  // namespace
}  // namespace zantor::transport::hysteria::protocol
