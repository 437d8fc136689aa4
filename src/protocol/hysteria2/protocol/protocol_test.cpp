/*
 * Pins the Hysteria2 wire codec to fixed layouts and limits: varints, TCP requests and responses,
 * auth headers, padding, and UDP datagrams with their fragments. Varint and Cat assemble the wire
 * bytes, and SliceReader feeds them to the stream readers, in short pieces where split reads
 * matter. Varint itself relies on VarintPut, so the first test checks that against literal bytes.
 * The UDP functions take a whole datagram instead of a reader. Refusals of streams and overlong
 * lengths are mostly compared by their exact text.
 */
#include "protocol/hysteria2/protocol/protocol.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zantor::protocol::hysteria2::protocol {
namespace {

// Hands out its bytes at most `step` at a time, as a stream does.
class SliceReader : public runtime::Reader {
 public:
  // The default step exceeds every stream used here, so only tests that pass a small step force
  // split reads.
  explicit SliceReader(Bytes b, size_t step = 1 << 20) : b_(std::move(b)), step_(step) {}
  runtime::IoResult Read(std::span<uint8_t> p) override {
    // The end is reported by a separate read with a count of 0, not together with the last bytes.
    if (off_ == b_.size()) return {0, runtime::ErrEOF};
    size_t n = std::min({p.size(), step_, b_.size() - off_});
    std::memcpy(p.data(), b_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }
  size_t Left() const { return b_.size() - off_; }

 private:
  Bytes b_;
  size_t step_, off_ = 0;
};

Bytes Varint(uint64_t v) {
  // Eight bytes hold the longest form, and the resize keeps what was written: 2049 becomes 0x48
  // 0x01. The result is used unchecked, so v must be below 2^62.
  Bytes b(8);
  b.resize(*VarintPut(b, v));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Hysteria2Varint, ShortestFormsAndTheLimit) {
  // The top two bits of the first byte select 1, 2, 4 or 8 bytes, leaving 6, 14, 30 or 62 bits for
  // the value. The cases sit on both sides of each change of length.
  struct Case {
    uint64_t v;
    Bytes want;
  } cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {0x401, {0x44, 0x01}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {1073741823, {0xbf, 0xff, 0xff, 0xff}},
      {1073741824, {0xc0, 0, 0, 0, 0x40, 0, 0, 0}},
      {(uint64_t(1) << 62) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Varint(c.v), c.want) << c.v;
    // One byte per read makes ReadVarint gather the longer forms over several reads.
    SliceReader r(c.want, 1);
    EXPECT_EQ(*ReadVarint(r), c.v);
  }
  // Over 62 bits: an error, not a stop.
  uint8_t b[8];
  auto r = VarintPut(b, uint64_t(1) << 62);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "0x4000000000000000 doesn't fit into 62 bits");
  // The reader takes a longer form than needed.
  SliceReader longForm(Bytes{0x80, 0, 0, 5});
  EXPECT_EQ(*ReadVarint(longForm), 5u);
}

TEST(Hysteria2TCPRequest, LayoutForIPv4AndIPv6) {
  Bytes payload = {'G', 'E', 'T'};
  for (std::string_view addr : {"192.0.2.1:443", "[2001:db8::1]:443", "example.com:80"}) {
    auto b = WriteTCPRequest(addr, payload);
    ASSERT_TRUE(b);
    SliceReader r(*b);
    EXPECT_EQ(*ReadVarint(r), kFrameTypeTCPRequest);
    EXPECT_EQ(*ReadVString(r), addr);
    auto padLen = ReadVarint(r);
    ASSERT_TRUE(padLen);
    EXPECT_GE(*padLen, 64u);
    EXPECT_LT(*padLen, 512u);
    // The payload follows the padding with no length of its own, so what is left after the padding
    // length must be exactly the two together.
    EXPECT_EQ(r.Left(), *padLen + payload.size());
    Bytes tail(b->end() - 3, b->end());
    EXPECT_EQ(tail, payload);
  }
  auto b = *WriteTCPRequest("192.0.2.1:443", {});
  // Two bytes of frame type (0x401), one of address length (13) and 13 of address make 16, so
  // b[16] starts the padding length.
  Bytes head(b.begin(), b.begin() + 16);
  EXPECT_EQ(head, Cat({{0x44, 0x01, 0x0d}, Bytes{'1', '9', '2', '.', '0', '.', '2', '.', '1', ':', '4', '4', '3'}}));
  // A padding of 64 to 511 never fits one byte.
  EXPECT_EQ(b[16] & 0xc0, 0x40);
}

TEST(Hysteria2Padding, LengthsAndAlphabet) {
  // The length may differ from call to call, so the range is sampled many times.
  for (int i = 0; i < 200; ++i) {
    std::string s = kAuthRequestPadding.String();
    ASSERT_GE(s.size(), 256u);
    ASSERT_LE(s.size(), 2047u);
    // isalnum is undefined for a negative char, hence the cast.
    for (char c : s) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  }
}

TEST(Hysteria2TCPResponse, RefusesOverlongFieldsAndCutResponses) {
  // Both limits are inclusive: 2048 and 4096 pass, one more fails. The overlong fields are sent in
  // full, so the limit refuses them and not a cut stream.
  Bytes msg2048(2048, 'm'), msg2049(2049, 'm'), pad4096(4096, 'p'), pad4097(4097, 'p');
  // The wire is a status byte (0 for success), message length, message, padding length and
  // padding. A null err means the response must decode, even when it reports a refusal. A stream
  // that stops before a length starts gives "EOF"; one that stops inside a field gives "unexpected
  // EOF".
  struct Case {
    const char* name;
    Bytes wire;
    bool ok;
    std::string message;
    const char* err;
  } cases[] = {
      {"empty success", {0, 0, 0}, true, "", nullptr},
      {"refused with message", Cat({{1, 4}, Bytes{'n', 'o', 'p', 'e'}, {0}}), false, "nope", nullptr},
      {"longest message and padding", Cat({{0}, Varint(2048), msg2048, Varint(4096), pad4096}), true,
       std::string(2048, 'm'), nullptr},
      {"message too long", Cat({{0}, Varint(2049), msg2049, {0}}), false, "", "invalid message length"},
      {"padding too long", Cat({{0, 0}, Varint(4097), pad4097}), false, "", "invalid padding length"},
      {"nothing", {}, false, "", "EOF"},
      {"ends in the message length", {0, 0x40}, false, "", "unexpected EOF"},
      {"ends in the message", {0, 5, 'a'}, false, "", "unexpected EOF"},
      {"ends before the padding length", {0, 0}, false, "", "EOF"},
      {"ends in the padding", {0, 0, 3, 'p'}, false, "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SliceReader r(c.wire, 7);
    auto resp = ReadTCPResponse(r);
    if (c.err) {
      ASSERT_FALSE(resp) << c.name;
      EXPECT_EQ(resp.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().Text();
    EXPECT_EQ(resp->ok, c.ok) << c.name;
    EXPECT_EQ(resp->message, c.message) << c.name;
    // The padding must be consumed too, or its bytes would be taken for the start of the proxied
    // data.
    EXPECT_EQ(r.Left(), 0u) << c.name;
  }
}

TEST(Hysteria2Auth, RequestFieldsAndResponseTable) {
  platform::h3::Fields h;
  AuthRequestToHeader(h, "pa ss", 12500000);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].name, "Hysteria-Auth");
  EXPECT_EQ(h[0].value, "pa ss");
  EXPECT_EQ(h[1].value, "12500000");
  EXPECT_EQ(h[2].name, "Hysteria-Padding");

  // Missing or unparsable values give false and 0. "Auto" is not "auto", and a number past 64 bits
  // saturates at UINT64_MAX instead of becoming 0.
  struct Case {
    platform::h3::Fields h;
    bool udp;
    uint64_t rx;
    bool rxAuto;
  } cases[] = {
      {{{"hysteria-udp", "true"}, {"hysteria-cc-rx", "auto"}}, true, 0, true},
      {{{"hysteria-udp", "1"}, {"hysteria-cc-rx", "12500000"}}, true, 12500000, false},
      {{{"Hysteria-UDP", "False"}}, false, 0, false},
      {{}, false, 0, false},
      {{{"hysteria-udp", "yes"}, {"hysteria-cc-rx", "Auto"}}, false, 0, false},
      {{{"hysteria-cc-rx", "-5"}}, false, 0, false},
      {{{"hysteria-cc-rx", "99999999999999999999999"}}, false, UINT64_MAX, false},
      {{{"hysteria-cc-rx", "12x"}}, false, 0, false},
  };
  for (const auto& c : cases) {
    auto a = AuthResponseFromHeader(c.h);
    EXPECT_EQ(a.udpEnabled, c.udp);
    EXPECT_EQ(a.rx, c.rx);
    EXPECT_EQ(a.rxAuto, c.rxAuto);
  }
}

TEST(Hysteria2UDPMessage, RoundTripAndBadDatagrams) {
  Bytes payload(100, 7);
  UDPMessage m{0x01020304, 0xbeef, 2, 3, "192.0.2.1:53", payload};
  // 4 bytes of session id, 2 of packet id, 1 each of fragment id and count, 1 of address length
  // and 12 of address make 21; the 100-byte payload brings the datagram to 121.
  EXPECT_EQ(m.HeaderSize(), 21u);
  auto b = m.Pack();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 121u);
  Bytes head(b->begin(), b->begin() + 9);
  EXPECT_EQ(head, (Bytes{1, 2, 3, 4, 0xbe, 0xef, 2, 3, 12}));
  auto d = DecodeUDPMessage(*b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sessionID, m.sessionID);
  EXPECT_EQ(d->packetID, m.packetID);
  EXPECT_EQ(d->fragID, 2);
  EXPECT_EQ(d->fragCount, 3);
  EXPECT_EQ(d->addr, "192.0.2.1:53");
  EXPECT_TRUE(std::equal(d->data.begin(), d->data.end(), payload.begin(), payload.end()));
  // The payload is a view into the datagram.
  EXPECT_EQ(d->data.data(), b->data() + 21);

  // A whole packet with an empty payload.
  auto empty = *UDPMessage{1, 1, 0, 1, "a:1", {}}.Pack();
  ASSERT_TRUE(DecodeUDPMessage(empty));
  EXPECT_TRUE(DecodeUDPMessage(empty)->data.empty());

  // The whole address is present, so only the limit of 2048 can refuse it.
  Bytes longAddr = Cat({{0, 0, 0, 1, 0, 1, 0, 1}, Varint(2049), Bytes(2049, 'a')});
  EXPECT_EQ(DecodeUDPMessage(longAddr).error().Text(), "invalid address length");
  Bytes exact = Cat({{0, 0, 0, 1, 0, 1, 0, 1}, Varint(2048), Bytes(2048, 'a')});
  EXPECT_TRUE(DecodeUDPMessage(exact));
  // Seven bytes are one short of the fixed fields; the next datagram announces five address bytes
  // and carries one.
  EXPECT_FALSE(DecodeUDPMessage(Bytes{0, 0, 0, 1, 0, 1, 0}));
  EXPECT_FALSE(DecodeUDPMessage(Bytes{0, 0, 0, 1, 0, 1, 0, 1, 5, 'a'}));
  EXPECT_FALSE(DecodeUDPMessage(Bytes{}));
}

TEST(Hysteria2UDPMessage, Fragmentation) {
  Bytes payload(4096);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i);
  UDPMessage m{7, 9, 0, 1, "192.0.2.1:53", payload};
  // Header 21 bytes: 1,176 bytes of data per 1,197-byte datagram.
  auto frags = FragUDPMessage(m, 1197);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 4u);
  // Three full fragments carry 3,528 of the 4,096 bytes, which leaves 568.
  size_t sizes[] = {1176, 1176, 1176, 568};
  Bytes joined;
  for (size_t i = 0; i < 4; ++i) {
    const auto& f = (*frags)[i];
    EXPECT_EQ(f.data.size(), sizes[i]);
    EXPECT_EQ(f.fragID, i);
    EXPECT_EQ(f.fragCount, 4);
    EXPECT_EQ(f.packetID, 9);
    EXPECT_EQ(f.addr, "192.0.2.1:53");
    EXPECT_LE(f.Pack()->size(), 1197u);
    joined.insert(joined.end(), f.data.begin(), f.data.end());
  }
  EXPECT_EQ(joined, payload);
  // 1,000 bytes fit one datagram.
  Bytes small(1000);
  auto one = FragUDPMessage(UDPMessage{7, 9, 0, 1, "192.0.2.1:53", small}, 1197);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].fragCount, 1);
  // No room for data, or more than 255 fragments: refused.
  EXPECT_FALSE(FragUDPMessage(m, 21));
  // The fragment count travels in one byte, so 4096 / 16 = 256 is one too many, while 4096 / 17
  // rounds up to 241.
  EXPECT_FALSE(FragUDPMessage(m, 21 + 16));  // 256 fragments of 16
  EXPECT_TRUE(FragUDPMessage(m, 21 + 17));   // 241 fragments of 17
}

TEST(Hysteria2UDPMessage, PacketIDsSkip65535) {
  // The expected ids are remainders of division by 65535, so the sequence wraps one step before
  // the 16-bit limit.
  EXPECT_EQ(PacketIDOf(1), 1);
  EXPECT_EQ(PacketIDOf(65534), 65534);
  EXPECT_EQ(PacketIDOf(65535), 0);
  EXPECT_EQ(PacketIDOf(65536), 1);
}

TEST(Hysteria2VString, RefusesLongLengthsBeforeReading) {
  // The stream holds the length alone. Trying to read the address first would end in an EOF error
  // instead of this text.
  SliceReader r(Cat({Varint(2049)}));
  EXPECT_EQ(ReadVString(r).error().Text(), "invalid address length");
}

}  // namespace
}  // namespace zantor::protocol::hysteria2::protocol
