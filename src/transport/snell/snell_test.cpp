/*
 * Pins the bytes that Snell versions 1 to 3 put on the wire and how a client reads the answers.
 * The stream tests run over a MemConn, which keeps each write apart, so both the bytes and their
 * split into writes can be checked. Server streams are sealed beforehand by ServerBytes and given
 * to ClientOver as input, so the client reads a finished conversation that ends in ErrEOF. The UDP
 * tests leave the cipher out and run WritePacket and ReadPacket straight on a MemConn or on a
 * recorder that counts its calls.
 */
#include "transport/snell/snell.h"

#include <gtest/gtest.h>

#include "platform/crypto/aead.h"
#include "transport/snell/snelltest.h"

namespace zantor::transport::snell {
namespace {

namespace crypto = platform::crypto;
using snelltest::B;
using snelltest::ClientOver;
using snelltest::MemConn;
using snelltest::ServerBytes;

const Bytes kPsk = B("snell-test-psk");

// Compares the cipher with an AEAD built by hand from the leading bytes of DeriveKey, so the
// derivation, the cut and the algorithm are checked together.
TEST(SnellCipher, KeysAreArgon2idCutToTheVersionsCipher) {
  struct Case {
    int version;
    crypto::AeadKind kind;
    size_t keySize;
  } cases[] = {{1, crypto::AeadKind::ChaCha20Poly1305, 32},
               {2, crypto::AeadKind::Aes128Gcm, 16},
               {3, crypto::AeadKind::Aes128Gcm, 16}};
  Bytes salt(16, 0x5a), nonce(12, 0), msg = B("hello");
  auto key = DeriveKey(kPsk, salt);
  ASSERT_TRUE(key.ok());
  for (const auto& c : cases) {
    auto cipher = NewCipher(kPsk, c.version);
    EXPECT_EQ(cipher->SaltSize(), 16u);
    EXPECT_EQ(cipher->KeySize(), c.keySize);
    auto ours = cipher->Encrypter(salt);
    ASSERT_TRUE(ours.ok());
    auto want = crypto::Aead::New(c.kind, std::span(*key).first(c.keySize));
    ASSERT_TRUE(want.ok());
    // Sealing is deterministic for a fixed key, nonce and message, so equal output, tag included,
    // means both sides hold the same key and algorithm.
    EXPECT_EQ(*ours->Seal(nonce, msg, {}), *want->Seal(nonce, msg, {})) << c.version;
  }
  // A salt one byte short of 16 must fail instead of yielding a key.
  EXPECT_FALSE(DeriveKey(kPsk, Bytes(15)).ok());
}

TEST(SnellHeader, Bytes) {
  const std::string host12 = "example.test";
  // Builds the expected header independently of the code under test. The host length is cut to one
  // byte, so hosts passed here must stay at 255 bytes or below.
  auto header = [&](int command, std::string_view host, uint16_t port) {
    Bytes h = {1, uint8_t(command), 0, uint8_t(host.size())};
    h.insert(h.end(), host.begin(), host.end());
    h.push_back(uint8_t(port >> 8));
    h.push_back(uint8_t(port));
    return h;
  };
  // Command 5 is expected for version 2 even without the reuse flag, and for version 3 when the
  // flag is set; the other cases expect 1. An IPv6 address travels as text, like a name.
  struct Case {
    std::string host;
    int version;
    bool reuse;
    Bytes want;
  } cases[] = {
      {host12, 3, false, header(1, host12, 443)},
      {host12, 1, false, header(1, host12, 443)},
      {host12, 2, false, header(5, host12, 443)},
      {host12, 3, true, header(5, host12, 443)},
      {"2001:db8::1", 3, false, header(1, "2001:db8::1", 443)},
      {std::string(255, 'a'), 3, false, header(1, std::string(255, 'a'), 443)},
  };
  // 4 fixed bytes, 12 of host and 2 of port make 18. Port 443 is 0x01BB, high byte first, which
  // fills bytes 16 and 17.
  EXPECT_EQ(cases[0].want.size(), 18u);
  EXPECT_EQ(cases[0].want[3], 0x0C);
  EXPECT_EQ(cases[0].want[16], 0x01);
  EXPECT_EQ(cases[0].want[17], 0xBB);
  for (const auto& c : cases) {
    MemConn w;
    ASSERT_FALSE(WriteHeaderWithReuse(w, c.host, 443, c.version, c.reuse));
    ASSERT_EQ(w.writes.size(), 1u);
    EXPECT_EQ(w.writes[0], c.want) << c.host << " v" << c.version;
  }

  // 256 bytes do not fit the length byte: refused, nothing written.
  MemConn w;
  std::string longHost(256, 'b');
  Error e = WriteHeaderWithReuse(w, longHost, 443, 3, false);
  EXPECT_TRUE(runtime::Is(e, ErrHostTooLong));
  EXPECT_EQ(e.Text(), "snell: host too long: " + longHost);
  EXPECT_TRUE(w.writes.empty());

  // w is still empty here, so the version 2 refusal can be shown to write nothing, and the version
  // 3 header lands at index 0.
  EXPECT_EQ(WriteUDPHeader(w, 2), ErrUnsupportUDPVersion);
  EXPECT_EQ(ErrUnsupportUDPVersion.Text(), "unsupport UDP version");
  EXPECT_TRUE(w.writes.empty());
  ASSERT_FALSE(WriteUDPHeader(w, 3));
  EXPECT_EQ(w.writes.at(0), (Bytes{1, 6, 0}));
}

TEST(SnellStream, AWriteLeavesAsChunksAfterTheSaltAlone) {
  std::shared_ptr<MemConn> wire;
  auto c = ClientOver(kPsk, 3, {}, &wire);
  // 40000 = 16383 + 16383 + 7234, so three chunks follow the salt. Each adds 34 bytes: a 2-byte
  // length with its 16-byte tag, and another tag after the payload.
  Bytes data(40000, 3);
  auto w = c->Write(data);
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.n, 40000u);
  ASSERT_EQ(wire->writes.size(), 4u);
  EXPECT_EQ(wire->writes[0].size(), 16u);
  EXPECT_EQ(wire->writes[1].size(), 2 + 16 + 16383u + 16);
  EXPECT_EQ(wire->writes[2].size(), 2 + 16 + 16383u + 16);
  EXPECT_EQ(wire->writes[3].size(), 2 + 16 + 7234u + 16);
}

TEST(SnellStream, Replies) {
  // Each entry of server becomes one sealed chunk. After a reply byte of 2 come a code, a message
  // length and the message. The truncated report promises three bytes of text and supplies one, so
  // the stream ends inside the message.
  struct Case {
    const char* name;
    std::vector<Bytes> server;
    std::string wantErr;  // empty: "data" is read
  } cases[] = {
      {"tunnel", {Bytes{0}, B("data")}, ""},
      {"tunnel and data in one chunk", {Bytes{0, 'd', 'a', 't', 'a'}}, ""},
      {"error report", {Bytes{2, 7, 3, 'b', 'a', 'd'}}, "server reported code: 7, message: bad"},
      {"error report, empty message", {Bytes{2, 200, 0}}, "server reported code: 200, message: "},
      {"other byte", {Bytes{1}}, "command not support"},
      {"truncated report", {Bytes{2, 7, 3, 'b'}}, "unexpected EOF"},
  };
  for (int version : {1, 2, 3}) {
    for (const auto& c : cases) {
      auto conn = ClientOver(kPsk, version, ServerBytes(kPsk, version, c.server));
      uint8_t buf[64];
      // One Read has to take in the reply and still return data, whether the data shares the
      // reply's chunk or comes in the next.
      auto r = conn->Read(buf);
      if (c.wantErr.empty()) {
        ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
        EXPECT_EQ(std::string(buf, buf + r.n), "data") << c.name;
      } else {
        EXPECT_EQ(r.n, 0u);
        EXPECT_EQ(r.err.Text(), c.wantErr) << c.name;
        // The reply is not read again: the stream's next bytes are data.
        EXPECT_NE(conn->Read(buf).err.Text(), c.wantErr) << c.name;
      }
    }
  }
}

TEST(SnellStream, TheServersZeroChunkIsTheEndOfStreamForEveryVersion) {
  for (int version : {1, 2, 3}) {
    // The empty message becomes a zero chunk between body and tail.
    auto conn = ClientOver(kPsk, version, ServerBytes(kPsk, version, {Bytes{0}, B("body"), {}, B("tail")}));
    uint8_t buf[64];
    auto r = conn->Read(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(std::string(buf, buf + r.n), "body");
    EXPECT_FALSE(conn->ResponseEnded());
    EXPECT_EQ(conn->Read(buf).err, runtime::ErrEOF) << version;
    EXPECT_TRUE(conn->ResponseEnded());
    // What a server sends past its end marker is not data of this request.
    EXPECT_EQ(conn->Read(buf).err, runtime::ErrEOF);

    // The next request on the stream reads its own reply, then its data.
    conn->NextRequest();
    EXPECT_FALSE(conn->ResponseEnded());
    // NextRequest makes the stream expect a reply byte again, so the first byte of tail is judged
    // as a reply and not returned as data.
    r = conn->Read(buf);
    EXPECT_EQ(r.err, ErrCommandNotSupport);  // 't' is no reply
  }
}

TEST(SnellUdp, WriteLimitsAndFrames) {
  // Addresses are laid out as in SOCKS5: a type byte (1 IPv4, 3 name with a length byte, 4 IPv6),
  // the address, then a big-endian port.
  Bytes v4 = {1, 10, 0, 0, 1, 0, 53};
  Bytes v6 = {4};
  v6.insert(v6.end(), 16, 0x20);
  v6.insert(v6.end(), {1, 187});
  Bytes name255 = {3, 255};
  name255.insert(name255.end(), 255, 'n');
  name255.insert(name255.end(), {0, 80});
  // The limits all come to a frame of 16383 bytes: 9 + 16374 for IPv4, 21 + 16362 for IPv6, 259 +
  // 16124 for a 255-byte name. In the frame, a name's length stands where an IP address has a 0
  // followed by 4 or 6.
  struct Case {
    const char* name;
    Bytes addr;
    size_t payload;
    Error want;
    Bytes head;  // the frame's start when sent
  } cases[] = {
      {"ipv4 at the limit", v4, 16374, {}, {1, 0, 4, 10, 0, 0, 1, 0, 53}},
      {"ipv4 one past", v4, 16375, ErrUDPPayloadTooLarge, {}},
      {"ipv6", v6, 16362, {}, {1, 0, 6, 0x20}},
      {"ipv6 one past", v6, 16363, ErrUDPPayloadTooLarge, {}},
      {"name of 255 at the limit", name255, 16124, {}, {1, 255, 'n'}},
      {"name of 255 one past", name255, 16125, ErrUDPPayloadTooLarge, {}},
      {"empty datagram", v4, 0, {}, {1, 0, 4, 10, 0, 0, 1, 0, 53}},
      {"no address", {}, 1, ErrUDPAddressTooLarge, {}},
      {"unknown type", {9, 1, 2, 3}, 1, ErrUDPAddressTooLarge, {}},
      {"cut ipv4", {1, 10, 0, 0, 1}, 1, ErrUDPAddressInvalid, {}},
      {"cut name", {3, 5, 'a', 'b'}, 1, ErrUDPAddressInvalid, {}},
  };
  for (const auto& c : cases) {
    MemConn w;
    Bytes payload(c.payload, 0x77);
    IoResult r = WritePacket(w, c.addr, payload);
    EXPECT_EQ(r.err, c.want) << c.name << ": " << r.err.Text();
    if (c.want) {
      EXPECT_TRUE(w.writes.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(r.n, c.payload);
    ASSERT_EQ(w.writes.size(), 1u) << c.name;
    const Bytes& f = w.writes[0];
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), f.begin())) << c.name;
    EXPECT_LE(f.size(), kMaxFrame);
    EXPECT_EQ(f.size() - payload.size(), c.addr[0] == 1 ? 9u : c.addr[0] == 4 ? 21u : 259u) << c.name;
  }
  EXPECT_EQ(ErrUDPPayloadTooLarge.Text(), "snell UDP payload too large");
}

TEST(SnellUdp, ReadFrames) {
  // A received frame is the IP version, the address, a 2-byte port and the payload, so the head
  // takes 7 bytes for IPv4 and 19 for IPv6. The version 5 frame has 8 bytes, so it is refused for
  // its version and not its length.
  struct Case {
    const char* name;
    Bytes frame;
    size_t bufSize;
    std::string wantErr;
    std::string wantFrom;
    size_t wantN;
  } cases[] = {
      {"empty datagram", {4, 1, 2, 3, 4, 0, 53}, 100, "", "1.2.3.4:53", 0},
      {"six bytes", {4, 1, 2, 3, 4, 0}, 100, "insufficient UDP length", "", 0},
      {"version 5", {5, 1, 2, 3, 4, 0, 53, 9}, 100, "ip version invalid", "", 0},
      {"ipv6 cut", Bytes{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 100, "insufficient UDP length", "",
       0},
  };
  for (const auto& c : cases) {
    MemConn in;
    in.input = c.frame;
    std::vector<uint8_t> buf(c.bufSize);
    auto r = ReadPacket(in, buf);
    EXPECT_EQ(r.err ? r.err.Text() : "", c.wantErr) << c.name;
    if (c.wantErr.empty()) {
      EXPECT_EQ(r.addr.String(), c.wantFrom) << c.name;
      EXPECT_EQ(r.n, c.wantN) << c.name;
    }
  }
  // A 300-byte datagram into 100 bytes: its first 100, the rest lost.
  MemConn in;
  in.input = {6};
  in.input.insert(in.input.end(), 15, 0);
  in.input.insert(in.input.end(), {1, 0x01, 0xBB});
  for (int i = 0; i < 300; ++i) in.input.push_back(uint8_t(i));
  uint8_t buf[100];
  auto r = ReadPacket(in, buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 100u);
  EXPECT_EQ(r.addr.String(), "[::1]:443");
  // Payload byte i holds i, so 99 at index 99 shows that the 19-byte head was stripped and nothing
  // shifted.
  EXPECT_EQ(buf[99], 99);
  // The 200 bytes that did not fit are consumed too; left behind, they would be parsed as the next
  // frame.
  EXPECT_EQ(ReadPacket(in, buf).err, runtime::ErrEOF);
}

// A writer that sends whole frames: the frame takes that road.
class frameRecorder final : public runtime::Writer, public PacketFrameWriter {
 public:
  int frames = 0, writes = 0;
  IoResult Write(std::span<const uint8_t> p) override {
    ++writes;
    return {p.size(), {}};
  }
  IoResult WritePacketFrame(std::span<const uint8_t> f) override {
    ++frames;
    return {f.size(), {}};
  }
};

TEST(SnellUdp, AFrameGoesToTheFrameWriter) {
  frameRecorder w;
  auto r = WritePacket(w, Bytes{1, 1, 2, 3, 4, 0, 53}, B("q"));
  ASSERT_FALSE(r.err);
  // The frame is 10 bytes, 9 of head and 1 of payload, yet the caller is told 1: the count covers
  // payload only.
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(w.frames, 1);
  EXPECT_EQ(w.writes, 0);
}

}  // namespace
}  // namespace zantor::transport::snell
