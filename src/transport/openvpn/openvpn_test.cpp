#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <fmt/format.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <lzo/lzo1x.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/encoding/hex.h"
#include "platform/net/nettest/wait.h"
#include "platform/tls/tlstest/tlstest.h"
#include "platform/tls/x509.h"
#include "runtime/sync.h"
#include "transport/openvpn/client.h"
#include "transport/openvpn/config.h"
#include "transport/openvpn/control.h"
#include "transport/openvpn/data.h"
#include "transport/openvpn/keymethod.h"
#include "transport/openvpn/link.h"
#include "transport/openvpn/packet.h"
#include "transport/openvpn/push.h"

namespace zantor::transport::openvpn {
namespace {

using namespace std::chrono_literals;

std::string hex(ByteView b) { return platform::encoding::HexEncode(b); }
Bytes unhex(std::string_view h) { return *platform::encoding::HexDecode(h); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

const SessionID kClient = {1, 1, 1, 1, 1, 1, 1, 1};
const SessionID kServer = {2, 2, 2, 2, 2, 2, 2, 2};

// A control packet of a server's to the client (session kClient).
ControlPacket ToClient(uint8_t op, uint32_t id, std::vector<uint32_t> acks, Bytes payload = {},
                       SessionID from = kServer) {
  ControlPacket p;
  p.Opcode = op;
  p.LocalSession = from;
  p.AckIDs = std::move(acks);
  p.AckRemoteSession = kClient;
  p.MessageID = id;
  p.Payload = std::move(payload);
  return p;
}

// ---- control packet codec -------------------------------------------------

TEST(OpenVPNCodec, ControlPacketLayout) {
  ControlPacket p;
  p.Opcode = P_CONTROL_V1;
  p.LocalSession = kClient;
  p.AckIDs = {3, 4};
  p.AckRemoteSession = kServer;
  p.MessageID = 5;
  p.Payload = text("abc");
  auto b = Encode(p, nullptr, 0, 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 33u);
  EXPECT_EQ(hex(*b), "20" "0101010101010101" "02" "00000003" "00000004" "0202020202020202" "00000005" "616263");
  auto d = DecodeControlPacket(nullptr, *b);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->packet.AckIDs, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(d->packet.AckRemoteSession, kServer);
  EXPECT_EQ(d->packet.MessageID, 5u);
  EXPECT_EQ(d->packet.Payload, text("abc"));

  // No acknowledgements: the message id follows the count directly; an
  // acknowledgement carries no message id.
  p.AckIDs.clear();
  EXPECT_EQ(hex(*EncodePlain(p)), "00" "00000005" "616263");
  ControlPacket ack;
  ack.Opcode = P_ACK_V1;
  ack.AckIDs = {7};
  ack.AckRemoteSession = kServer;
  EXPECT_EQ(hex(*EncodePlain(ack)), "01" "00000007" "0202020202020202");
}

TEST(OpenVPNCodec, EncodeAndDecodeErrors) {
  ControlPacket p;
  p.Opcode = P_DATA_V2;
  EXPECT_EQ(EncodePlain(p).error().Text(), "opcode P_DATA_V2 is not a control opcode");
  p.Opcode = P_ACK_V1;
  p.AckIDs.assign(256, 1);
  EXPECT_EQ(EncodePlain(p).error().Text(), "too many ack ids: 256");

  struct Case {
    std::string packet;
    std::string err;
  } cases[] = {
      {"20010101010101", "control packet too short"},
      {"300101010101010101" "00", "opcode P_DATA_V1 is not a control opcode"},
      {"200101010101010101" "02000000", "control ack array truncated"},
      {"200101010101010101" "0100000001020202", "control ack remote session truncated"},
      {"280101010101010101" "00" "ff", "ack packet has trailing payload"},
      {"200101010101010101" "00" "000000", "control message id truncated"},
  };
  for (const auto& c : cases) {
    auto d = DecodeControlPacket(nullptr, unhex(c.packet));
    ASSERT_FALSE(d) << c.packet;
    EXPECT_EQ(d.error().Text(), c.err) << c.packet;
  }
  ControlPacket out;
  EXPECT_EQ(DecodeControlPlain(P_CONTROL_V1, {}, out).Text(), "control payload too short");
}

TEST(OpenVPNCodec, OpcodeNamesAndRouting) {
  EXPECT_EQ(OpcodeString(8), "P_CONTROL_HARD_RESET_SERVER_V2");
  EXPECT_EQ(OpcodeString(31), "P_UNKNOWN");
  EXPECT_EQ(opcodeKeyID(P_CONTROL_V1, 9), 0x21);
  for (int b : {0x20, 0x08, 0x2f, 0x38, 0x47, 0x50, 0x5f}) EXPECT_TRUE(PacketMux::IsControlByte(uint8_t(b))) << b;
  for (int b : {0x30, 0x48, 0x00, 0xF8, 0x07, 0x4f}) EXPECT_FALSE(PacketMux::IsControlByte(uint8_t(b))) << b;
}

// The TCP link's framing: a 16-bit length before each packet, written in
// one call with the packet.
TEST(OpenVPNLink, TCPFraming) {
  class wire final : public platform::net::Conn {
   public:
    Bytes in;
    size_t off = 0;
    std::vector<Bytes> writes;
    runtime::IoResult Read(std::span<uint8_t> p) override {
      if (off == in.size()) return {0, runtime::ErrEOF};
      size_t n = std::min(p.size(), in.size() - off);
      std::copy_n(in.begin() + off, n, p.begin());
      off += n;
      return {n, {}};
    }
    runtime::IoResult Write(std::span<const uint8_t> p) override {
      writes.emplace_back(p.begin(), p.end());
      return {p.size(), {}};
    }
    Error Close() override { return {}; }
    platform::net::Addr LocalAddr() const override { return {}; }
    platform::net::Addr RemoteAddr() const override { return {}; }
    Error SetReadDeadline(runtime::TimePoint) override { return {}; }
    Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
  };
  struct Case {
    std::string name;
    size_t write;     // bytes of a packet to write (0: none)
    std::string in;   // hex the server sends (empty: no read)
    std::string out;  // hex of the one write, or of the packet read
    std::string err;
  } cases[] = {
      {"1,400 bytes out", 1400, "", "0578" + std::string(2800, 'a'), ""},
      {"65,535 bytes out", 65535, "", "ffff" + std::string(131070, 'a'), ""},
      {"65,536 bytes refused", 65536, "", "", "openvpn tcp packet too large: 65536"},
      {"one packet in", 0, "0003aabbcc00", "aabbcc", ""},
      {"length 0 in", 0, "0000aa", "", "empty openvpn tcp packet"},
      {"cut short in", 0, "0003aabb", "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<wire>();
    conn->in = unhex(c.in);
    auto io = NewTCPPacketIO(conn);
    if (c.write) {
      Error e = io->WritePacket(runtime::Background(), Bytes(c.write, 0xaa));
      EXPECT_EQ(e.Text(), c.err) << c.name;
      if (c.err.empty()) {
        ASSERT_EQ(conn->writes.size(), 1u) << c.name;
        EXPECT_TRUE(hex(conn->writes[0]) == c.out) << c.name;
      } else {
        EXPECT_TRUE(conn->writes.empty()) << c.name;
      }
      continue;
    }
    auto r = io->ReadPacket(runtime::Background());
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(hex(*r), c.out) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.err) << c.name;
    }
  }
}

// ---- tls-crypt ------------------------------------------------------------

std::string staticKeyText(ByteView key) {
  std::string t = "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\r\n";
  std::string h = hex(key);
  for (size_t i = 0; i < h.size(); i += 32) t += h.substr(i, 32) + "\r\n\n";
  return t + "-----END OpenVPN Static key V1-----\n";
}

Bytes testKey() {
  Bytes k(256);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + 3);
  return k;
}

TEST(OpenVPNTLSCrypt, StaticKeyText) {
  auto k = testKey();
  auto d = DecodeStaticKey(staticKeyText(k));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, k);
  for (size_t n : {255, 257}) {
    Bytes other(n, 1);
    EXPECT_EQ(DecodeStaticKey(staticKeyText(other)).error().Text(),
              fmt::format("invalid static key length {}, expected 256 bytes", n));
  }
  EXPECT_FALSE(DecodeStaticKey("zz"));
  EXPECT_EQ(TLSCrypt::New(Bytes(255), true).error().Text(), "invalid tls-crypt static key length 255, expected 256");
}

TEST(OpenVPNTLSCrypt, WrapUnwrapAndTamper) {
  auto client = *TLSCrypt::New(testKey(), true);
  auto server = *TLSCrypt::New(testKey(), false);
  Bytes header = unhex("380101010101010101");
  EXPECT_EQ(client.Wrap(Bytes(8), 1, 2, {}).error().Text(), "invalid tls-crypt header length 8, expected 9");

  // An empty body: 49 bytes, unwrapped, then refused by the codec.
  auto empty = *server.Wrap(header, 1, 2, {});
  EXPECT_EQ(empty.size(), 49u);
  auto u = client.Unwrap(empty);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_TRUE(u->body.empty());
  EXPECT_EQ(DecodeControlPacket(&client, empty).error().Text(), "control payload too short");
  EXPECT_EQ(client.Unwrap(ByteView(empty).first(48)).error().Text(), "tls-crypt packet too short");

  Bytes body = text("\x00\x00\x00\x00\x07hello");
  auto w = *server.Wrap(header, 9, 1234, body);
  auto back = client.Unwrap(w);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->packetID, 9u);
  EXPECT_EQ(back->time, 1234u);
  EXPECT_EQ(back->body, body);
  EXPECT_EQ(back->header, header);
  // Each bit of the header, the packet id and time, the tag and the body is
  // covered.
  for (size_t i = 0; i < w.size(); ++i) {
    auto bad = w;
    bad[i] ^= 0x10;
    EXPECT_EQ(client.Unwrap(bad).error().Text(), "tls-crypt authentication failed") << i;
  }
  // The client's own packets do not unwrap with its receive keys.
  EXPECT_FALSE(client.Unwrap(*client.Wrap(header, 9, 1234, body)));
  auto w2 = *server.Wrap(header, 10, 1234, body);
  EXPECT_NE(hex(ByteView(w).subspan(17)), hex(ByteView(w2).subspan(17)));
}

// ---- replay window ----------------------------------------------------------

TEST(OpenVPNReplay, Window) {
  ReplayWindow w;
  EXPECT_TRUE(w.Accept(5));
  EXPECT_TRUE(w.Accept(3));
  EXPECT_FALSE(w.Accept(3));
  EXPECT_TRUE(w.Accept(100));
  EXPECT_FALSE(w.Accept(36));  // 64 behind
  EXPECT_TRUE(w.Accept(37));
  EXPECT_FALSE(w.Accept(37));
  EXPECT_FALSE(w.Accept(100));
  EXPECT_TRUE(w.Accept(1000));
  EXPECT_FALSE(w.Accept(100));
}

// ---- key method 2 -----------------------------------------------------------

TEST(OpenVPNKeyMethod, Strings) {
  Bytes b;
  appendOpenVPNString(b, "0123456789");
  EXPECT_EQ(hex(b), "000b" + hex(text("0123456789")) + "00");
  b.clear();
  appendOpenVPNString(b, "");
  EXPECT_EQ(hex(b), "0000");
  struct Case {
    std::string bytes;
    std::string want;  // "!" for truncated
  } cases[] = {{"0003616263", "abc"}, {"0003616200", "ab"}, {"0000", ""}, {"00", "!"}, {"00056162", "!"}};
  for (const auto& c : cases) {
    size_t pos = 0;
    auto s = readOpenVPNString(unhex(c.bytes), pos);
    if (c.want == "!") {
      EXPECT_EQ(s.error(), ErrStringTruncated) << c.bytes;
    } else {
      EXPECT_EQ(*s, c.want) << c.bytes;
    }
  }
}

TEST(OpenVPNKeyMethod, ClientRecordLayout) {
  EXPECT_EQ(MarshalClient(nullptr).error().Text(), "nil key method 2 record");
  auto r = *NewClientKeyMethod2Record("opts", "IV_PROTO=6\n", "", "");
  auto b = *MarshalClient(&r);
  ASSERT_EQ(b.size(), 117u + 7 + 2 + 2 + 14);
  EXPECT_EQ(hex(ByteView(b).first(5)), "0000000002");
  EXPECT_EQ(hex(ByteView(b).subspan(5, 48)), hex(r.Sources.Client.PreMaster));
  EXPECT_EQ(hex(ByteView(b).subspan(117)), "00056f70747300" "0000" "0000" "000c" + hex(text("IV_PROTO=6\n")) + "00");
}

TEST(OpenVPNKeyMethod, ServerRecord) {
  Bytes rec = {0, 0, 0, 0, 2};
  rec.insert(rec.end(), 64, 0xAA);
  EXPECT_EQ(ParseServerKeyMethod2Record(ByteView(rec).first(68)).error().Text(), "key method 2 packet too short");
  auto r = ParseServerKeyMethod2Record(rec);
  EXPECT_TRUE(runtime::Is(r.error(), ErrStringTruncated));
  EXPECT_EQ(r.error().Text(), "read options: openvpn string truncated");
  appendOpenVPNString(rec, "V4,server");
  auto ok = ParseServerKeyMethod2Record(rec);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Options, "V4,server");
  EXPECT_EQ(ok->Sources.Server.Random2[31], 0xAA);
  rec[1] = 1;
  EXPECT_EQ(ParseServerKeyMethod2Record(rec).error().Text(), "invalid key method 2 prefix");
  rec[1] = 0;
  rec[4] = 0x11;
  EXPECT_EQ(ParseServerKeyMethod2Record(rec).error().Text(), "unsupported key method 17");
}

TEST(OpenVPNKeyMethod, OptionsStringAndPeerInfo) {
  struct Case {
    std::string proto, cipher, auth, lzo, want;
  } cases[] = {
      {"udp", "AES-128-GCM", "SHA256", "",
       "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-128-GCM,auth SHA256,keysize 128,key-method "
       "2,tls-client"},
      {"tcp", "CHACHA20-POLY1305", "SHA1", "yes",
       "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto TCPv4_CLIENT,comp-lzo,cipher CHACHA20-POLY1305,auth "
       "SHA1,keysize 256,key-method 2,tls-client"},
      {"udp", "AES-192-GCM", "SHA256", "no",
       "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-192-GCM,auth SHA256,keysize 128,key-method "
       "2,tls-client"},
      {"udp", "AES-256-CBC", "SHA512", "",
       "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-256-CBC,auth SHA512,keysize 256,key-method "
       "2,tls-client"},
  };
  for (const auto& c : cases) EXPECT_EQ(InstallScriptOptionsString(c.proto, c.cipher, c.auth, c.lzo), c.want);
  EXPECT_EQ(InstallScriptPeerInfo("AES-128-GCM", "yes"),
            "IV_VER=zantor-openvpn\nIV_PROTO=6\nIV_LZO=1\nIV_CIPHERS=AES-128-GCM\n");
  EXPECT_EQ(InstallScriptPeerInfo("AES-128-GCM", "no"), "IV_VER=zantor-openvpn\nIV_PROTO=6\nIV_CIPHERS=AES-128-GCM\n");
}

// The TLS 1.0 PRF against libcrypto's, for even and odd secret lengths.
TEST(OpenVPNKeyMethod, PRFMatchesLibcrypto) {
  for (size_t secretLen : {48, 47, 1, 64}) {
    Bytes secret(secretLen);
    for (size_t i = 0; i < secretLen; ++i) secret[i] = uint8_t(i * 13 + 1);
    Bytes c(32, 0x11), s(32, 0x22);
    Bytes ours(256);
    ASSERT_FALSE(openvpnPRF(secret, "OpenVPN key expansion", c, s, &kClient, &kServer, ours));

    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    ASSERT_NE(kdf, nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    std::string label = "OpenVPN key expansion";
    Bytes seed(label.begin(), label.end());
    seed.insert(seed.end(), c.begin(), c.end());
    seed.insert(seed.end(), s.begin(), s.end());
    seed.insert(seed.end(), kClient.begin(), kClient.end());
    seed.insert(seed.end(), kServer.begin(), kServer.end());
    char digest[] = "MD5-SHA1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, secret.data(), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes theirs(256);
    ASSERT_EQ(EVP_KDF_derive(kctx, theirs.data(), theirs.size(), params), 1);
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    EXPECT_EQ(hex(ours), hex(theirs)) << secretLen;
  }
}

TEST(OpenVPNKeyMethod, KeyOffsets) {
  KeySource2 src;
  src.Client.PreMaster.fill(1);
  EXPECT_EQ(DeriveClientKeyMaterial(20, src, kClient, kServer).error().Text(), "unsupported data cipher key length 20");
  auto m = *DeriveClientKeyMaterial(24, src, kClient, kServer);
  std::array<uint8_t, 48> master;
  ASSERT_FALSE(openvpnPRF(src.Client.PreMaster, "OpenVPN master secret", src.Client.Random1, src.Server.Random1,
                          nullptr, nullptr, master));
  Bytes block(256);
  ASSERT_FALSE(openvpnPRF(master, "OpenVPN key expansion", src.Client.Random2, src.Server.Random2, &kClient, &kServer,
                          block));
  EXPECT_EQ(hex(m.SendCipherKey), hex(ByteView(block).first(24)));
  EXPECT_EQ(hex(m.SendHMACKey), hex(ByteView(block).subspan(64, 64)));
  EXPECT_EQ(hex(m.RecvCipherKey), hex(ByteView(block).subspan(128, 24)));
  EXPECT_EQ(hex(m.RecvHMACKey), hex(ByteView(block).subspan(192, 64)));
}

// ---- data channel -----------------------------------------------------------

KeyMaterial material(size_t keyLen, bool flip) {
  KeyMaterial m;
  m.SendCipherKey.assign(keyLen, 0x41);
  m.SendHMACKey.assign(64, 0x42);
  m.RecvCipherKey.assign(keyLen, 0x43);
  m.RecvHMACKey.assign(64, 0x44);
  if (flip) {
    std::swap(m.SendCipherKey, m.RecvCipherKey);
    std::swap(m.SendHMACKey, m.RecvHMACKey);
  }
  return m;
}

TEST(OpenVPNData, PacketSizesAndRoundTrips) {
  struct Case {
    std::string cipher, auth;
    size_t keyLen;
    uint32_t peerID;
    size_t payload, want;
    std::string prefix;
  } cases[] = {
      {"AES-128-GCM", "SHA256", 16, kNoPeerID, 20, 41, "30"},
      {"AES-128-GCM", "SHA256", 16, 7, 20, 44, "48000007"},
      {"AES-192-GCM", "SHA256", 24, 7, 20, 44, "48000007"},
      {"AES-256-GCM", "SHA256", 32, 0, 1400, 1424, "48000000"},
      {"CHACHA20-POLY1305", "SHA256", 32, 0, 1400, 1424, "48000000"},
      {"AES-256-CBC", "SHA256", 32, kNoPeerID, 28, 97, "30"},
      {"AES-128-CBC", "SHA1", 16, 3, 0, 4 + 20 + 16 + 16, "48000003"},
      {"AES-192-CBC", "MD5", 24, kNoPeerID, 12, 1 + 16 + 16 + 32, "30"},
      {"AES-256-CBC", "SHA384", 32, kNoPeerID, 100, 1 + 48 + 16 + 112, "30"},
      {"AES-256-CBC", "SHA512", 32, kNoPeerID, 100, 1 + 64 + 16 + 112, "30"},
  };
  for (const auto& c : cases) {
    auto mc = material(c.keyLen, false), ms = material(c.keyLen, true);
    auto client = DataChannel::New(&mc, c.cipher, c.auth, c.peerID);
    ASSERT_TRUE(client) << c.cipher << client.error().Text();
    auto server = *DataChannel::New(&ms, c.cipher, c.auth, c.peerID);
    Bytes payload(c.payload, 0x5A);
    auto p = (*client)->Encrypt(payload);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), c.want) << c.cipher;
    EXPECT_EQ(hex(ByteView(*p).first(c.prefix.size() / 2)), c.prefix) << c.cipher;
    auto copy = *p;
    auto back = server->Decrypt(copy);
    ASSERT_TRUE(back) << c.cipher << back.error().Text();
    EXPECT_EQ(*back, payload);
    copy = *p;
    EXPECT_EQ(server->Decrypt(copy).error().Text(), "openvpn replayed data packet id 1") << c.cipher;
    // Any changed byte behind the header is refused.
    for (size_t i = c.prefix.size() / 2; i < p->size(); i += 7) {
      auto bad = *p;
      bad[i] ^= 1;
      EXPECT_FALSE(server->Decrypt(bad)) << c.cipher << " " << i;
    }
  }
}

TEST(OpenVPNData, ConstructionAndShortPackets) {
  auto m = material(16, false);
  EXPECT_EQ(DataChannel::New(nullptr, "AES-128-GCM", "SHA256", 0).error().Text(), "nil openvpn key material");
  EXPECT_EQ(DataChannel::New(&m, "BF-CBC", "SHA256", 0).error().Text(),
            "create send cipher: unsupported openvpn cipher \"BF-CBC\"");
  EXPECT_EQ(DataChannel::New(&m, "AES-128-CBC", "SHA224", 0).error().Text(), "unsupported openvpn auth \"SHA224\"");
  EXPECT_EQ(DataChannel::New(&m, "CHACHA20-POLY1305", "SHA256", 0).error().Text(),
            "create send cipher: chacha20poly1305: bad key length");
  auto short8 = m;
  short8.RecvHMACKey.resize(7);
  EXPECT_EQ(DataChannel::New(&short8, "AES-128-GCM", "SHA256", 0).error().Text(),
            "openvpn implicit IV keys are too short");
  auto shortMac = m;
  shortMac.SendHMACKey.resize(31);
  EXPECT_EQ(DataChannel::New(&shortMac, "AES-128-CBC", "SHA256", 0).error().Text(), "openvpn HMAC keys are too short");

  auto gcm = *DataChannel::New(&m, "AES-128-GCM", "SHA256", kNoPeerID);
  auto cbc = *DataChannel::New(&m, "AES-128-CBC", "SHA256", kNoPeerID);
  struct Case {
    DataChannel* d;
    Bytes packet;
    std::string err;
  } cases[] = {
      {gcm.get(), {}, "empty openvpn data packet"},
      {gcm.get(), Bytes{0x48, 0, 0}, "openvpn P_DATA_V2 packet missing peer id"},
      {gcm.get(), Bytes{0x20, 0, 0, 0}, "not an openvpn data packet: P_CONTROL_V1"},
      {gcm.get(), Bytes(21, 0x30), "openvpn data packet too short"},
      {cbc.get(), Bytes(1 + 32 + 31, 0x30), "openvpn CBC data packet too short"},
      {cbc.get(), Bytes(1 + 32 + 32, 0x30), "openvpn CBC data packet HMAC authentication failed"},
  };
  for (auto& c : cases) EXPECT_EQ(c.d->Decrypt(c.packet).error().Text(), c.err);
}

TEST(OpenVPNData, PacketIDsNeverWrap) {
  auto m = material(16, false);
  auto d = *DataChannel::New(&m, "AES-128-GCM", "SHA256", 0);
  d->SetSendPacketIDForTesting(0xFFFFFFFE);
  EXPECT_TRUE(d->Encrypt(Bytes(10)));
  EXPECT_EQ(d->Encrypt(Bytes(10)).error().Text(), "openvpn data channel packet ids exhausted");
  EXPECT_FALSE(d->Encrypt(Bytes(10)));
}

TEST(OpenVPNData, CompressionFraming) {
  EXPECT_EQ(*lzo1xDecompressSafe(Bytes{0xFA}), Bytes());
  EXPECT_EQ(*lzo1xDecompressSafe(Bytes{0xFA, 1, 2}), (Bytes{1, 2}));
  EXPECT_EQ(*lzo1xDecompressSafe(Bytes{0x66}), Bytes());
  for (const Bytes& bad : {Bytes{}, Bytes{0x00}, Bytes{0x66, 0xFF, 0xFF, 0xFF}})
    EXPECT_EQ(lzo1xDecompressSafe(bad).error().Text(), "lzo decompression failed");
  // A payload compressed by the library's own compressor comes back whole.
  ASSERT_EQ(lzo_init(), LZO_E_OK);
  std::string plain;
  for (int i = 0; i < 200; ++i) plain += "abc" + std::to_string(i % 7);
  Bytes compressed(1 + plain.size() + plain.size() / 16 + 64 + 3);
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint n = 0;
  ASSERT_EQ(lzo1x_1_compress(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), compressed.data() + 1, &n,
                             work.data()),
            LZO_E_OK);
  compressed[0] = 0x66;
  compressed.resize(n + 1);
  auto out = lzo1xDecompressSafe(compressed);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(std::string(out->begin(), out->end()), plain);
  compressed.resize(compressed.size() - 2);  // cut short
  EXPECT_FALSE(lzo1xDecompressSafe(compressed));
  EXPECT_TRUE(IsPingPacket(kPingPayload));
  EXPECT_FALSE(IsPingPacket(ByteView(kPingPayload).first(15)));
}

// ---- push reply ------------------------------------------------------------

TEST(OpenVPNPush, ReadsAddressesRoutesDNSAndPeerIDAndRefusesBadValues) {
  struct Case {
    std::string reply;
    std::string prefixes, routes, dns;  // joined with spaces
    uint32_t peerID;
    std::string err;
  } cases[] = {
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 3,some-option 1", "10.8.0.2/24", "", "", 3, ""},
      {"PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5", "10.8.0.6/32", "", "", kNoPeerID, ""},
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,route 192.168.0.0 255.0.255.0,route 192.168.0.0,route 10.0.0.0 "
       "255.0.0.0,route-ipv6 fd00::/8",
       "10.8.0.2/24", "10.0.0.0/8 fd00::/8", "", kNoPeerID, ""},
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,dhcp-option dns 10.8.0.1,dhcp-option DNS 10.8.0.9", "10.8.0.2/24",
       "", "10.8.0.9", kNoPeerID, ""},
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 16777216", "", "", "", 0,
       "parse pushed peer-id \"16777216\": value out of range"},
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 16777215", "10.8.0.2/24", "", "", 0xFFFFFF, ""},
      {"PUSH_REPLY,ifconfig-ipv6 fd00::2/64 fd00::1", "fd00::2/64", "", "", kNoPeerID, ""},
      {"PUSH_REPLY,ifconfig-ipv6 fd00::2 fd00::1", "", "", "", 0,
       "parse pushed ipv6 address \"fd00::2\": invalid prefix \"fd00::2\": no '/'"},
      {"PUSH_REPLY", "", "", "", 0, "openvpn push reply missing ifconfig address"},
      {std::string("PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0\0\0", 45), "10.8.0.2/24", "", "", kNoPeerID, ""},
      {"PUSH_REPLY,ifconfig 10.8.0.2 ffff::", "", "", "", 0, "openvpn ifconfig requires ipv4 address and mask"},
      {"PUSH_REPLY,ifconfig x 255.0.0.0", "", "", "", 0,
       "parse pushed ipv4 address \"x\": invalid IP address \"x\""},
      {"AUTH_FAILED", "", "", "", 0, "unexpected openvpn push message \"AUTH_FAILED\""},
  };
  auto join = [](const auto& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x.String();
    return s;
  };
  for (const auto& c : cases) {
    auto r = ParsePushReply(c.reply);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.reply << ": " << r.error().Text();
    EXPECT_EQ(join(r->Prefixes), c.prefixes) << c.reply;
    EXPECT_EQ(join(r->Routes), c.routes) << c.reply;
    EXPECT_EQ(join(r->DNS), c.dns) << c.reply;
    EXPECT_EQ(r->PeerID, c.peerID) << c.reply;
  }
  auto flags = *ParsePushReply("PUSH_REPLY,redirect-gateway def1,block-ipv6,ifconfig 10.1.0.2 255.255.0.0");
  EXPECT_TRUE(flags.Redirect);
  EXPECT_TRUE(flags.BlockIPv6);
}

// ---- reliable control channel ---------------------------------------------

// The link as the test's server sees it: packets it queues reach the
// client, packets the client writes are collected.
class FakeLink final : public PacketIO {
 public:
  explicit FakeLink(size_t queue = 1024) : toClient(queue) {}
  runtime::Chan<Bytes> toClient;
  runtime::Chan<Bytes> fromClient{1024};
  // Acknowledgement packets the client wrote, by the session they name.
  std::mutex mu;
  std::map<SessionID, int> acksTo;
  Error Close() override {
    toClient.Close();
    return {};
  }
  platform::net::Addr LocalAddr() const override { return {}; }
  platform::net::Addr RemoteAddr() const override { return {}; }
  // flood: with nothing queued, a packet that does not decode comes at once.
  std::atomic<bool> flood{false};
  Result<Bytes> ReadPacket(const Context& ctx) override {
    Bytes b;
    if (flood && toClient.Len() == 0) return Bytes{0x20, 1, 2};
    auto st = toClient.Recv(b, ctx);
    if (st == runtime::ChanStatus::Ok) return b;
    if (st == runtime::ChanStatus::Closed) return runtime::ErrClosed;
    return ctx.Err();
  }
  Error WritePacket(const Context&, ByteView p) override {
    if (auto d = DecodeControlPacket(nullptr, p); d && d->packet.Opcode == P_ACK_V1) {
      std::lock_guard lk(mu);
      ++acksTo[d->packet.AckRemoteSession];
    }
    fromClient.TrySend(Bytes(p.begin(), p.end()));
    return {};
  }

  void serverSends(uint8_t op, uint32_t id, std::vector<uint32_t> acks = {}, Bytes payload = {},
                   SessionID from = kServer) {
    toClient.TrySend(*Encode(ToClient(op, id, std::move(acks), std::move(payload), from), nullptr, 0, 0));
  }
  // The next packet the client wrote, decoded.
  std::optional<ControlPacket> written() {
    Bytes b;
    if (fromClient.Recv(b, runtime::DeadlineAfter(2s)) != runtime::ChanStatus::Ok) return std::nullopt;
    auto d = DecodeControlPacket(nullptr, b);
    if (!d) return std::nullopt;
    return d->packet;
  }
  bool nothingWritten() {
    Bytes b;
    return fromClient.TryRecv(b) != runtime::ChanStatus::Ok;
  }
};

std::shared_ptr<ControlChannel> newChannel(const std::shared_ptr<FakeLink>& link, bool datagram) {
  return std::make_shared<ControlChannel>(link, std::nullopt, [] { return std::chrono::system_clock::now(); },
                                          kClient, datagram);
}

Result<ControlPacket> readWithin(ControlChannel& c, runtime::Duration d) {
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), d);
  auto r = c.Read(ctx);
  cancel();
  return r;
}

TEST(OpenVPNControl, OrdersRepeatsAndAcknowledges) {
  auto link = std::make_shared<FakeLink>();
  auto ch = newChannel(link, false);
  ASSERT_EQ(*ch->SendReset(runtime::Background()), 0u);
  auto reset = link->written();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->Opcode, P_CONTROL_HARD_RESET_CLIENT_V2);
  EXPECT_TRUE(reset->AckIDs.empty());
  EXPECT_EQ(ch->PendingForTesting(), 1u);

  // A reflected packet neither sets the server's session nor is delivered.
  link->serverSends(P_CONTROL_V1, 0, {}, {}, kClient);
  link->serverSends(P_CONTROL_HARD_RESET_SERVER_V2, 0, {0});
  auto r = readWithin(*ch, 2s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Opcode, P_CONTROL_HARD_RESET_SERVER_V2);
  EXPECT_EQ(ch->RemoteSessionID(), kServer);
  EXPECT_EQ(ch->PendingForTesting(), 0u);
  ASSERT_FALSE(ch->SendAck(runtime::Background()));
  auto ack = link->written();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Opcode, P_ACK_V1);
  EXPECT_EQ(ack->AckIDs, std::vector<uint32_t>{0});
  EXPECT_EQ(ack->AckRemoteSession, kServer);
  ASSERT_FALSE(ch->SendAck(runtime::Background()));  // nothing left: nothing written
  EXPECT_TRUE(link->nothingWritten());

  // Message 2 before 1: kept and acknowledged, then both in order.
  link->serverSends(P_CONTROL_V1, 2, {}, text("two"));
  link->serverSends(P_CONTROL_V1, 1, {}, text("one"));
  r = readWithin(*ch, 2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Payload, text("one"));
  auto early = link->written();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->AckIDs, std::vector<uint32_t>{2});
  r = readWithin(*ch, 2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Payload, text("two"));

  // A repeat is acknowledged again and not delivered; other sessions'
  // packets and messages far ahead are dropped unacknowledged.
  link->serverSends(P_CONTROL_V1, 1, {}, text("one"));
  link->serverSends(P_CONTROL_V1, 3, {}, text("x"), SessionID{9, 9, 9, 9, 9, 9, 9, 9});
  link->serverSends(P_CONTROL_V1, 3 + ControlChannel::kRecvWindow, {}, text("far"));
  link->serverSends(P_CONTROL_V1, 0xFFFFFFF0, {}, text("far"));
  EXPECT_TRUE(readWithin(*ch, 200ms).error().IsTimeout());
  auto again = link->written();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->AckIDs, std::vector<uint32_t>{1});
  EXPECT_TRUE(link->nothingWritten());

  // A soft reset in order is delivered to the channel's reader; ControlConn
  // skips it.
  link->serverSends(P_CONTROL_SOFT_RESET_V1, 3);
  link->serverSends(P_CONTROL_V1, 4, {}, text("0123456789abcdefghijklmno"));
  ControlConn conn(ch);
  uint8_t buf[10];
  auto n = conn.Read(buf);
  ASSERT_FALSE(n.err) << n.err.Text();
  EXPECT_EQ(std::string(buf, buf + n.n), "0123456789");
  n = conn.Read(buf);
  EXPECT_EQ(std::string(buf, buf + n.n), "abcdefghij");
  n = conn.Read(buf);
  EXPECT_EQ(std::string(buf, buf + n.n), "klmno");
  conn.Close();
  EXPECT_EQ(conn.Read(buf).err, runtime::ErrClosed);
  EXPECT_EQ(conn.Write(buf).err, runtime::ErrClosed);
}

TEST(OpenVPNControl, AcknowledgementsAreCappedPerPacket) {
  auto link = std::make_shared<FakeLink>();
  auto ch = newChannel(link, false);
  for (uint32_t id = 0; id < 10; ++id) link->serverSends(P_CONTROL_V1, id, {}, text("m"));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(readWithin(*ch, 2s));
  // The server refuses a packet with more than eight acknowledgements: the
  // rest ride on the next one.
  ASSERT_TRUE(ch->Send(runtime::Background(), P_CONTROL_V1, text("reply")));
  auto first = link->written();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->AckIDs, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_FALSE(ch->SendAck(runtime::Background()));
  auto rest = link->written();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->AckIDs, (std::vector<uint32_t>{8, 9}));
}

TEST(OpenVPNControl, DatagramsRetransmitWithBackoffAndSplit) {
  runtime::ManualClock clock;
  auto link = std::make_shared<FakeLink>();
  auto ch = newChannel(link, true);
  ASSERT_TRUE(ch->SendReset(runtime::Background()));
  ASSERT_TRUE(link->written());
  auto done = std::make_shared<runtime::Signal>();
  std::thread reader([&] {
    auto r = ch->Read(runtime::Background());
    EXPECT_TRUE(r) << r.error().Text();
    done->Fire();
  });
  // Written again after 1 s, then after 2 more; not before.
  clock.Advance(900ms);
  EXPECT_TRUE(link->nothingWritten());
  clock.Advance(200ms);
  auto again = link->written();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Opcode, P_CONTROL_HARD_RESET_CLIENT_V2);
  EXPECT_EQ(again->MessageID, 0u);
  clock.Advance(1500ms);
  EXPECT_TRUE(link->nothingWritten());
  clock.Advance(600ms);
  EXPECT_TRUE(link->written());
  EXPECT_EQ(ch->Retransmits(), 2u);
  link->serverSends(P_CONTROL_HARD_RESET_SERVER_V2, 0, {0});
  reader.join();
  EXPECT_EQ(ch->PendingForTesting(), 0u);

  // A TLS write larger than a datagram goes out as several messages.
  ControlConn conn(ch);
  Bytes big(3000, 7);
  std::thread writer([&] { EXPECT_FALSE(conn.Write(big).err); });
  size_t got = 0;
  for (uint32_t id = 1; id <= 3; ++id) {
    auto p = link->written();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->MessageID, id);
    EXPECT_LE(p->Payload.size(), ControlChannel::kMaxDatagramPayload);
    got += p->Payload.size();
  }
  writer.join();
  EXPECT_EQ(got, big.size());
}

TEST(OpenVPNControl, SendWindowWaitsForAcknowledgements) {
  auto link = std::make_shared<FakeLink>();
  auto ch = newChannel(link, false);
  for (size_t i = 0; i < ControlChannel::kSendWindow; ++i) ASSERT_TRUE(ch->Send(runtime::Background(), P_CONTROL_V1, text("m")));
  // With the window full the next message waits, reading the link, until
  // its context ends: nothing goes out.
  const size_t written = link->fromClient.Len();
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 20ms);
  auto waited = ch->Send(ctx, P_CONTROL_V1, text("late"));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(runtime::Is(waited.error(), runtime::ErrContextDeadlineExceeded)) << waited.error().Text();
  EXPECT_EQ(link->fromClient.Len(), written);
  EXPECT_EQ(ch->PendingForTesting(), ControlChannel::kSendWindow);
  // The acknowledgement it reads frees room for it.
  link->serverSends(P_ACK_V1, 0, {0, 1});
  auto [bounded, cancelBounded] = runtime::WithTimeout(runtime::Background(), 30s);
  EXPECT_TRUE(ch->Send(bounded, P_CONTROL_V1, text("late")));
  EXPECT_EQ(ch->PendingForTesting(), ControlChannel::kSendWindow - 1);
  EXPECT_EQ(ch->Send(runtime::Background(), P_ACK_V1, {}).error().Text(),
            "opcode P_ACK_V1 cannot carry a reliable message");
}

TEST(OpenVPNControl, TLSCryptPacketsAndReplays) {
  auto link = std::make_shared<FakeLink>();
  auto client = *TLSCrypt::New(testKey(), true);
  auto server = *TLSCrypt::New(testKey(), false);
  ControlChannel ch(link, client, [] { return std::chrono::system_clock::from_time_t(1000); }, kClient, false);
  ASSERT_TRUE(ch.SendReset(runtime::Background()));
  Bytes b;
  ASSERT_EQ(link->fromClient.Recv(b, runtime::DeadlineAfter(2s)), runtime::ChanStatus::Ok);
  auto u = server.Unwrap(b);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->packetID, 1u);
  EXPECT_EQ(u->time, 1000u);

  ControlPacket p;
  p.Opcode = P_CONTROL_HARD_RESET_SERVER_V2;
  p.LocalSession = kServer;
  auto wrapped = *Encode(p, &server, 5, 0);
  link->toClient.TrySend(wrapped);
  link->toClient.TrySend(wrapped);  // replayed: dropped before it is read as a repeat
  ASSERT_TRUE(readWithin(ch, 2s));
  EXPECT_TRUE(readWithin(ch, 100ms).error().IsTimeout());
  EXPECT_TRUE(link->nothingWritten());
  // A packet that fails authentication (anyone on the path can send one)
  // is dropped and counted; the read goes on to the server's next message.
  auto bad = *Encode(p, &server, 6, 0);
  bad.back() ^= 1;
  bad.push_back(0);
  link->toClient.TrySend(bad);
  Bytes junk(81, 0x5a);
  junk[0] = 0x20;
  link->toClient.TrySend(junk);
  p.Opcode = P_CONTROL_V1;
  p.MessageID = 1;
  p.Payload = text("after");
  link->toClient.TrySend(*Encode(p, &server, 7, 0));
  auto after = readWithin(ch, 5s);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->Payload, text("after"));
  EXPECT_EQ(ch.Dropped(), 2u);
}

// After the handshake the drain keeps the control queue moving: packets
// that fail tls-crypt authentication (anyone on the path can send them) or
// do not decode are dropped, later messages are still acknowledged, and data
// packets behind a flood of bad control packets still arrive. Only the
// session's end stops it.
TEST(OpenVPNControl, DrainOutlastsBadPacketsAndKeepsDataFlowing) {
  auto link = std::make_shared<FakeLink>();
  auto mux = std::make_shared<PacketMux>(link);
  // Plain variables: lambdas capture them (no structured bindings).
  auto made = runtime::WithCancel(runtime::Background());
  runtime::Context ctx = made.first;
  runtime::CancelFunc cancel = made.second;
  runtime::Error drained;
  std::thread run([&] { mux->Run(ctx); }), drain;
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop{[&] {
    cancel();
    if (drain.joinable()) drain.join();
    if (run.joinable()) run.join();
  }};
  auto client = *TLSCrypt::New(testKey(), true);
  auto server = *TLSCrypt::New(testKey(), false);
  auto ch = std::make_shared<ControlChannel>(mux, client, [] { return std::chrono::system_clock::now(); }, kClient, true);
  uint32_t pid = 0;
  auto serverSends = [&](uint8_t op, uint32_t id, bool tamper) {
    ControlPacket p;
    p.Opcode = op;
    p.LocalSession = kServer;
    p.AckRemoteSession = kClient;
    p.MessageID = id;
    p.Payload = text("m");
    auto b = *Encode(p, &server, ++pid, 0);
    if (tamper) b.back() ^= 1;
    link->toClient.TrySend(std::move(b));
  };
  // The reset, acknowledged as the handshake does.
  serverSends(P_CONTROL_HARD_RESET_SERVER_V2, 0, false);
  ASSERT_TRUE(readWithin(*ch, 2s));
  ASSERT_FALSE(ch->SendAck(runtime::Background()));
  Bytes b;
  ASSERT_EQ(link->fromClient.Recv(b, runtime::DeadlineAfter(2s)), runtime::ChanStatus::Ok);

  drain = std::thread([&] { drained = ch->Drain(ctx); });
  // More bad packets than the control queue holds, a truncated one among
  // them, then a data packet and a good message.
  link->toClient.TrySend(Bytes{0x20, 1, 2});
  for (size_t i = 0; i < 2 * PacketMux::kControlQueue; ++i) serverSends(P_CONTROL_V1, 1, true);
  link->toClient.TrySend(unhex("48000000aabbcc"));
  serverSends(P_CONTROL_V1, 1, false);
  auto [rctx, rcancel] = runtime::WithTimeout(runtime::Background(), 5s);
  auto data = mux->ReadDataPacket(rctx);
  rcancel();
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(hex(*data), "48000000aabbcc");
  ASSERT_EQ(link->fromClient.Recv(b, runtime::DeadlineAfter(5s)), runtime::ChanStatus::Ok);
  auto ack = DecodeControlPacket(&server, b);
  ASSERT_TRUE(ack) << ack.error().Text();
  EXPECT_EQ(ack->packet.Opcode, P_ACK_V1);
  EXPECT_EQ(ack->packet.AckIDs, std::vector<uint32_t>{1});

  // The session's end stops it.
  stop.f();
  EXPECT_TRUE(drained);
}

// A hostile server (or anyone on the path) before and around the reset:
// packets that do not decode are dropped and counted, what it floods is
// bounded, and the server's next message is still read.
TEST(OpenVPNControl, HostileServer) {
  struct Case {
    std::string name;
    std::function<void(FakeLink&)> send;
    uint64_t dropped;  // packets that did not decode
  } cases[] = {
      {"truncated", [](FakeLink& l) { l.toClient.TrySend(Bytes{0x40, 1, 2}); }, 1},
      {"data opcode on the control queue",
       [](FakeLink& l) { l.toClient.TrySend(unhex("300101010101010101000000000000")); }, 1},
      {"truncated acknowledgements",
       [](FakeLink& l) { l.toClient.TrySend(unhex("28020202020202020205000000")); }, 1},
      {"oversized, from another session",
       [](FakeLink& l) {
         Bytes b(65535, 0xFF);
         b[0] = 0x20;
         l.toClient.TrySend(b);
       },
       0},
      {"acknowledgement flood",
       [](FakeLink& l) {
         std::vector<uint32_t> acks(255);
         for (uint32_t i = 0; i < 255; ++i) acks[i] = i * 7919;
         for (int i = 0; i < 200; ++i) l.serverSends(P_ACK_V1, 0, acks);
       },
       0},
      {"message ids far ahead",
       [](FakeLink& l) {
         for (uint32_t id = 100; id < 3000; id += 3) l.serverSends(P_CONTROL_V1, id, {}, Bytes(1000, 1));
       },
       0},
      {"other sessions",
       [](FakeLink& l) {
         for (uint8_t s = 3; s < 200; ++s) l.serverSends(P_CONTROL_V1, 0, {}, Bytes(100, 1), SessionID{s, s, s, s, s, s, s, s});
       },
       0},
  };
  for (const auto& c : cases) {
    auto link = std::make_shared<FakeLink>();
    auto ch = newChannel(link, true);
    // The server's session is known, as after its reset.
    link->serverSends(P_CONTROL_HARD_RESET_SERVER_V2, 0);
    ASSERT_TRUE(readWithin(*ch, 2s)) << c.name;
    c.send(*link);
    link->serverSends(P_CONTROL_V1, 1, {}, text("next"));
    auto r = readWithin(*ch, 10s);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Payload, text("next")) << c.name;
    EXPECT_EQ(ch->Dropped(), c.dropped) << c.name;
    auto [held, owed] = ch->HeldForTesting();
    EXPECT_LE(held, ControlChannel::kRecvWindow) << c.name;
    EXPECT_LE(owed, ControlChannel::kMaxAckPending) << c.name;
    EXPECT_EQ(ch->RemoteSessionID(), kServer) << c.name;
  }
}

// Without tls-crypt anyone on the path can answer the reset first, from a
// session of its own. The server's reset that comes second is still taken
// and acknowledged, its answer binds the channel to it, and the forger is
// dropped from then on. The client's own messages are one stream: the first
// goes out once, whoever answered.
TEST(OpenVPNControl, AForgedResetFirstLeavesTheServerHeard) {
  const SessionID kForger = {7, 7, 7, 7, 7, 7, 7, 7};
  auto link = std::make_shared<FakeLink>();
  auto ch = newChannel(link, false);
  ASSERT_TRUE(ch->SendReset(runtime::Background()));
  ASSERT_TRUE(link->written());
  link->serverSends(P_CONTROL_HARD_RESET_SERVER_V2, 0, {0}, {}, kForger);
  auto r = readWithin(*ch, 2s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->LocalSession, kForger);
  ASSERT_FALSE(ch->SendAck(runtime::Background()));
  auto ack = link->written();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->AckRemoteSession, kForger);
  ASSERT_TRUE(ch->Send(runtime::Background(), P_CONTROL_V1, text("client hello")));
  auto hello = link->written();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->MessageID, 1u);

  link->serverSends(P_CONTROL_HARD_RESET_SERVER_V2, 0, {0}, {}, kServer);
  link->serverSends(P_CONTROL_V1, 1, {1}, text("server hello"), kServer);
  r = readWithin(*ch, 2s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Payload, text("server hello"));
  // The server's reset was acknowledged as it came, in a packet that names
  // its session.
  ack = link->written();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Opcode, P_ACK_V1);
  EXPECT_EQ(ack->AckRemoteSession, kServer);
  EXPECT_EQ(ack->AckIDs, std::vector<uint32_t>{0});
  EXPECT_EQ(ch->RemoteSessionID(), kServer);
  EXPECT_TRUE(ch->BoundForTesting());
  EXPECT_EQ(ch->PendingForTesting(), 0u);

  link->serverSends(P_CONTROL_V1, 1, {}, text("forged"), kForger);
  link->serverSends(P_CONTROL_V1, 2, {}, text("next"), kServer);
  r = readWithin(*ch, 2s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Payload, text("next"));
  // A session that answers the reset now is not heard either.
  link->serverSends(P_CONTROL_HARD_RESET_SERVER_V2, 0, {0}, {}, SessionID{8, 8, 8, 8, 8, 8, 8, 8});
  EXPECT_TRUE(readWithin(*ch, 100ms).error().IsTimeout());
  EXPECT_EQ(ch->CandidatesForTesting(), 0u);
}

// Any number of forged resets ahead of the server's, each from a session of
// its own, and the server's reset sent again among them: the server is
// never the one left out, its first TLS data binds the channel, and each
// forgery costs one acknowledgement (and one per round of acknowledging
// again) and at most one remembered id (those that do not acknowledge the
// client's reset, not even that). The first session heard from may be a
// forger too, or a blind sender.
TEST(OpenVPNControl, NoNumberOfForgedResetsLeavesTheServerOut) {
  struct Case {
    uint32_t forged;
    bool blindFirst;  // the first session heard sends TLS data, no reset
  } cases[] = {
      {4, false},
      {ControlChannel::kMaxCandidates, false},
      {ControlChannel::kMaxCandidates + 1, true},
      {10000, false},
  };
  auto forger = [](uint32_t i) { return SessionID{9, 9, 9, 9, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 1}; };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} forged resets{}", c.forged, c.blindFirst ? ", a blind sender first" : ""));
    auto link = std::make_shared<FakeLink>(c.forged + 64);
    auto ch = newChannel(link, false);
    ASSERT_TRUE(ch->SendReset(runtime::Background()));
    ASSERT_TRUE(link->written());
    // Every third forger is blind: it does not acknowledge the reset.
    auto blind = [&](uint32_t i) { return i == 0 ? c.blindFirst : i % 3 == 0; };
    size_t answering = 0;
    for (uint32_t i = 0; i < c.forged; ++i) {
      if (i == 0 && c.blindFirst) {
        link->serverSends(P_CONTROL_V1, 0, {}, text("junk"), forger(0));
        continue;
      }
      answering += !blind(i);
      link->serverSends(P_CONTROL_HARD_RESET_SERVER_V2, 0,
                        blind(i) ? std::vector<uint32_t>{} : std::vector<uint32_t>{0}, {}, forger(i));
      if (i == c.forged / 2) link->serverSends(P_CONTROL_HARD_RESET_SERVER_V2, 0, {0}, {}, kServer);
    }
    link->serverSends(P_CONTROL_HARD_RESET_SERVER_V2, 0, {0}, {}, kServer);
    link->serverSends(P_CONTROL_V1, 1, {1}, text("server hello"), kServer);
    // The forgers that were heard speak too late: the server spoke first.
    for (uint32_t i = 0; i < 50; ++i) link->serverSends(P_CONTROL_V1, 1, {1}, Bytes(1000, 1), forger(i));

    // As the handshake does: messages until a server's reset, then the
    // client's TLS.
    Result<ControlPacket> r = Error::New("nothing read");
    do {
      r = readWithin(*ch, 10s);
      ASSERT_TRUE(r) << r.error().Text();
    } while (r->Opcode != P_CONTROL_HARD_RESET_SERVER_V2);
    ASSERT_FALSE(ch->SendAck(runtime::Background()));
    ASSERT_TRUE(ch->Send(runtime::Background(), P_CONTROL_V1, text("client hello")));
    r = readWithin(*ch, 10s);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->LocalSession, kServer);
    EXPECT_EQ(r->Payload, text("server hello"));
    EXPECT_TRUE(ch->BoundForTesting());
    EXPECT_EQ(ch->RemoteSessionID(), kServer);
    EXPECT_EQ(ch->CandidatesForTesting(), 0u);
    EXPECT_TRUE(readWithin(*ch, 100ms).error().IsTimeout());
    auto [held, owed] = ch->HeldForTesting();
    EXPECT_LE(held, ControlChannel::kRecvWindow);
    EXPECT_LE(owed, ControlChannel::kMaxAckPending);

    // Each answer is acknowledged as it comes, and again only in the rounds
    // that go with a retransmission of the client hello (on a machine slow
    // enough to take a second over the flood).
    const uint64_t rounds = ch->ReacknowledgeRounds();
    std::lock_guard lk(link->mu);
    EXPECT_GE(link->acksTo[kServer], 2);
    EXPECT_LE(uint64_t(link->acksTo[kServer]), 2 + rounds);
    size_t acked = 0, blindAcked = 0;
    int most = 0;
    for (uint32_t i = 0; i < c.forged; ++i) {
      int n = link->acksTo.count(forger(i)) ? link->acksTo[forger(i)] : 0;
      (blind(i) ? blindAcked : acked) += n > 0;
      most = std::max(most, n);
    }
    EXPECT_EQ(acked, answering);
    EXPECT_EQ(blindAcked, 0u);
    EXPECT_LE(uint64_t(most), 1 + rounds);
  }
}

// The ids of the sessions that answered are all the channel keeps of them
// before it is bound, and only up to its bound: past it, the first ones and
// those heard from last.
TEST(OpenVPNControl, ForgedResetsAreRememberedWithinABound) {
  auto link = std::make_shared<FakeLink>(4096);
  auto ch = newChannel(link, true);
  ASSERT_TRUE(ch->SendReset(runtime::Background()));
  link->serverSends(P_CONTROL_HARD_RESET_SERVER_V2, 0, {0});
  ASSERT_TRUE(readWithin(*ch, 2s));
  auto forger = [](uint32_t i) {
    return SessionID{5, 5, 5, 5, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 1};
  };
  for (uint32_t i = 0; i < 3000; ++i)
    link->serverSends(P_CONTROL_HARD_RESET_SERVER_V2, 0, {0}, Bytes(100, 1), forger(i));
  // Heard again: the first forger (kept for good), one of those forgotten
  // and one of the later ones remembered.
  for (uint32_t i : {0, 1000, 2600}) link->serverSends(P_CONTROL_HARD_RESET_SERVER_V2, 0, {0}, {}, forger(i));
  // Nothing to read: each read takes in what is queued, until it runs out.
  for (int i = 0; i < 600 && link->toClient.Len() > 0; ++i)
    EXPECT_TRUE(readWithin(*ch, 50ms).error().IsTimeout());
  EXPECT_EQ(link->toClient.Len(), 0u);
  EXPECT_EQ(ch->CandidatesForTesting(), ControlChannel::kMaxCandidates);
  // The first ones, then the later ones from the one heard from longest
  // ago: 1000 took the place of the oldest of the last ones (2488), 2600
  // is the last heard from.
  const uint32_t oldest = 3000 - (ControlChannel::kMaxCandidates - ControlChannel::kFirstCandidates);
  std::vector<SessionID> want;
  for (uint32_t i = 0; i < ControlChannel::kFirstCandidates; ++i) want.push_back(forger(i));
  for (uint32_t i = oldest + 1; i < 3000; ++i)
    if (i != 2600) want.push_back(forger(i));
  for (uint32_t i : {1000, 2600}) want.push_back(forger(i));
  EXPECT_EQ(ch->RememberedForTesting(), want);
  auto [held, owed] = ch->HeldForTesting();
  EXPECT_EQ(held, 0u);
  EXPECT_LE(owed, 1u);
}

// The server as Debian's openvpn 2.6 behaves up to its first TLS data (as
// its log at verb 4 and more shows): it answers a client's reset with a
// reset from a session of its own and keeps no state, so it never sends
// that reset again; the first packet of the client that acknowledges the
// reset (a P_ACK_V1, or message 1, whose acknowledgements are all 0 and
// name its session) gives it state, and until then it drops everything
// else ("invalid or missing SID"). With state it answers the client's
// message 1 with message 1 of its own. Losses: which of the client's
// datagrams (0 is its reset) and of the server's never arrive, whether the
// first of the client's that acknowledges the server's reset does not, and
// how many datagrams its socket buffer takes in 10 ms of the clock (more
// are lost).
// forgedBefore and forgedAfter: forged resets (from sessions that sort
// before the server's) that reach the client around its answer. late: how
// long after the forged ones before it the server's answer reaches the
// client (Tick hands it over).
class StatelessServer final : public PacketIO {
 public:
  struct Losses {
    std::set<int> fromClient, toClient;
    bool ackOfReset = false;
    size_t buffer = SIZE_MAX;
  };
  StatelessServer(Losses l, uint32_t forgedBefore, uint32_t forgedAfter)
      : losses_(std::move(l)), forgedBefore_(forgedBefore), forgedAfter_(forgedAfter) {}

  static SessionID Forger(uint32_t i) {
    return SessionID{1, 0, 0, 0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 9};
  }

  runtime::Duration late{};

  // The server's answer, once it is due.
  void Tick() {
    std::lock_guard lk(mu);
    if (late_.empty() || runtime::Now() < lateUntil_) return;
    for (auto& b : late_) toClient_.push_back(std::move(b));
    late_.clear();
    cv_.notify_all();
  }

  // While the client waits on the link with nothing to read: until when it
  // waits (kNoDeadline: until something comes).
  std::optional<runtime::TimePoint> IdleUntil() {
    std::lock_guard lk(mu);
    if (!reading_ || !toClient_.empty() || runtime::Now() >= readUntil_) return std::nullopt;
    return readUntil_;
  }

  Error Close() override {
    std::lock_guard lk(mu);
    closed_ = true;
    return {};
  }
  platform::net::Addr LocalAddr() const override { return {}; }
  platform::net::Addr RemoteAddr() const override { return {}; }
  // The wait and the taking happen under one lock, so that IdleUntil never
  // sees a reader that has just taken the last packet as one that waits.
  Result<Bytes> ReadPacket(const Context& ctx) override {
    std::unique_lock lk(mu);
    reading_ = true;
    readUntil_ = ctx.Deadline();
    runtime::detail::WaitUntil(cv_, lk, readUntil_,
                               [&] { return !toClient_.empty() || closed_ || ctx.Err(); });
    reading_ = false;
    if (!toClient_.empty()) {
      Bytes b = std::move(toClient_.front());
      toClient_.pop_front();
      return b;
    }
    if (closed_) return runtime::ErrClosed;
    return ctx.Err() ? ctx.Err() : runtime::ErrDeadlineExceeded;
  }
  Error WritePacket(const Context&, ByteView b) override {
    auto d = DecodeControlPacket(nullptr, b);
    if (!d) return {};
    const ControlPacket& p = d->packet;
    std::lock_guard lk(mu);
    if (p.Opcode == P_ACK_V1) ++acksTo[p.AckRemoteSession];
    const int n = fromClient_++;
    const auto slot = runtime::Now().time_since_epoch() / 10ms;
    if (slot != slot_) {
      slot_ = slot;
      taken_ = 0;
    }
    const bool acksReset = !p.AckIDs.empty() && p.AckRemoteSession == kServer &&
                           std::all_of(p.AckIDs.begin(), p.AckIDs.end(), [](uint32_t id) { return id == 0; });
    if (losses_.fromClient.count(n) || ++taken_ > losses_.buffer ||
        (acksReset && std::exchange(losses_.ackOfReset, false))) {
      lost.push_back(p);
      return {};
    }
    if (p.Opcode == P_CONTROL_HARD_RESET_CLIENT_V2) {
      for (uint32_t i = 0; i < forgedBefore_; ++i) forge(i);
      reply(P_CONTROL_HARD_RESET_SERVER_V2, 0, {0});
      for (uint32_t i = forgedBefore_; i < forgedBefore_ + forgedAfter_; ++i) forge(i);
      forgedBefore_ = forgedAfter_ = 0;
      return {};
    }
    if (!state) {
      if (!acksReset || !(p.Opcode == P_ACK_V1 || (p.Opcode == P_CONTROL_V1 && p.MessageID == 1))) {
        ++refused;
        return {};
      }
      state = true;
    }
    if (p.Opcode == P_CONTROL_V1 && p.MessageID == 1) reply(P_CONTROL_V1, 1, {1}, text("server hello"));
    return {};
  }

  std::mutex mu;
  bool state = false;
  int refused = 0;
  std::vector<ControlPacket> lost;
  std::map<SessionID, int> acksTo;

 private:
  // mu held.
  void send(const ControlPacket& p) {
    toClient_.push_back(*Encode(p, nullptr, 0, 0));
    cv_.notify_all();
  }
  void reply(uint8_t op, uint32_t id, std::vector<uint32_t> acks, Bytes payload = {}) {
    if (losses_.toClient.count(sentToClient_++)) return;
    if (op == P_CONTROL_HARD_RESET_SERVER_V2 && late > runtime::Duration::zero()) {
      late_.push_back(*Encode(ToClient(op, id, std::move(acks)), nullptr, 0, 0));
      lateUntil_ = runtime::Now() + late;
      return;
    }
    send(ToClient(op, id, std::move(acks), std::move(payload)));
  }
  void forge(uint32_t i) { send(ToClient(P_CONTROL_HARD_RESET_SERVER_V2, 0, {0}, {}, Forger(i))); }

  std::condition_variable cv_;
  std::deque<Bytes> toClient_;
  std::vector<Bytes> late_;
  runtime::TimePoint lateUntil_;
  bool closed_ = false;
  bool reading_ = false;
  runtime::TimePoint readUntil_;
  Losses losses_;
  uint32_t forgedBefore_, forgedAfter_;
  int fromClient_ = 0, sentToClient_ = 0;
  int64_t slot_ = -1;
  size_t taken_ = 0;
};

// What the handshake does on the control channel up to the server's first
// TLS data: the reset, a server's reset read and acknowledged, the client
// hello, and the answer to it.
Result<ControlPacket> handshakeSteps(ControlChannel& ch, const Context& ctx) {
  if (auto r = ch.SendReset(ctx); !r) return r.error();
  for (;;) {
    auto r = ch.Read(ctx);
    if (!r) return r.error();
    if (r->Opcode == P_CONTROL_HARD_RESET_SERVER_V2) break;
  }
  if (Error e = ch.SendAck(ctx)) return e;
  if (auto r = ch.Send(ctx, P_CONTROL_V1, text("client hello")); !r) return r.error();
  return ch.Read(ctx);
}

// One datagram of the handshake lost, either way, must cost no more than
// a retransmission, also when the server keeps no state until its reset is
// acknowledged and never sends it again, and when forged resets came
// first. A flood of forged resets that arrives while the server answers
// can fill the server's socket buffer with the client's acknowledgements,
// the one of its own reset among them: the client acknowledges the answers
// again, a batch at a time, until the server's TLS data comes. The clock
// moves only while the client waits with nothing to read, so the time a
// case takes is the client's own.
TEST(OpenVPNControl, ALostDatagramCostsARetransmissionAtMost) {
  struct Case {
    std::string name;
    StatelessServer::Losses losses;
    uint32_t forgedBefore = 0, forgedAfter = 0;
    runtime::Duration within;
    std::optional<SessionID> lostAckTo;  // a lost datagram acknowledged this session's reset
    runtime::Duration late{};
  } cases[] = {
      // Datagrams of the client: 0 its reset, 1 the acknowledgement of the
      // server's, 2 the client hello.
      {"the acknowledgement of the server's reset", {.fromClient = {1}}, 0, 0, 0s, kServer},
      {"the client hello", {.fromClient = {2}}, 0, 0, 1s},
      {"the acknowledgement and the client hello", {.fromClient = {1, 2}}, 0, 0, 1s, kServer},
      {"the server's reset", {.toClient = {0}}, 0, 0, 1s},
      {"the server hello", {.toClient = {1}}, 0, 0, 1s},
      // 1 acknowledges the forger's reset, 2 is the hello, 3 acknowledges
      // the server's reset.
      {"a forged reset first, then the acknowledgement of the server's",
       {.fromClient = {3}},
       1,
       0,
       1s,
       kServer},
      // The retransmission after 1 s begins a round of 1,001
      // acknowledgements, 32 to a batch; the hello follows the last.
      {"a flood around the server's reset and a socket buffer of 64",
       {.buffer = 64},
       300,
       700,
       1s + 31 * ControlChannel::kReackSpacing,
       kServer},
      // Past the bound of the sessions remembered: the server's is the
      // newcomer that takes a place, and a round is the first forger's and
      // the 1,024 remembered, in 33 batches.
      {"1,025 forged resets first, then the acknowledgement of the server's",
       {.ackOfReset = true},
       ControlChannel::kMaxCandidates + 1,
       0,
       1s + 32 * ControlChannel::kReackSpacing,
       kServer},
      {"10,000 forged resets first, then the acknowledgement of the server's",
       {.ackOfReset = true},
       10000,
       0,
       1s + 32 * ControlChannel::kReackSpacing,
       kServer},
      // The hello goes again at 1, 3 and 7 s, and next at 15 s; the
      // server's answer comes at 7.1 s and its acknowledgement is lost: the
      // hello and a round go a second after the answer.
      {"a forged reset first, the server's 7.1 s late and the acknowledgement of it",
       {.ackOfReset = true},
       1,
       0,
       8100ms,
       kServer,
       7100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    auto server = std::make_shared<StatelessServer>(c.losses, c.forgedBefore, c.forgedAfter);
    server->late = c.late;
    auto ch = std::make_shared<ControlChannel>(
        server, std::nullopt, [] { return std::chrono::system_clock::now(); }, kClient, true);
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    std::atomic<bool> done{false};
    Result<ControlPacket> r = Error::New("not run");
    std::thread client([&, ctx = ctx] {
      r = handshakeSteps(*ch, ctx);
      done = true;
    });
    // 60 s of the client's time at most, in steps of 10 ms.
    const auto start = clock.Now();
    for (int i = 0; i < 6000 && !done; ++i) {
      std::optional<runtime::TimePoint> idle;
      // Not there in time: the clock moves on all the same.
      (void)platform::net::nettest::Eventually(
          [&] { return done || (idle = server->IdleUntil()).has_value(); }, "the client to wait", 10s);
      if (done) break;
      // Up to the end of the client's wait, not past it.
      clock.Advance(idle && *idle - clock.Now() < 10ms ? *idle - clock.Now() : runtime::Duration(10ms));
      server->Tick();
    }
    const auto took = clock.Now() - start;
    cancel();
    client.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    if (!r) {
      ADD_FAILURE() << r.error().Text() << " after " << ms << " ms of the client's time";
      continue;
    }
    EXPECT_EQ(r->LocalSession, kServer);
    EXPECT_EQ(r->Payload, text("server hello"));
    EXPECT_LE(took, c.within) << ms << " ms";
    std::lock_guard lk(server->mu);
    if (c.lostAckTo)
      EXPECT_TRUE(std::any_of(server->lost.begin(), server->lost.end(), [&](const ControlPacket& p) {
        return p.AckRemoteSession == *c.lostAckTo && !p.AckIDs.empty() && p.AckIDs.front() == 0;
      }));
    // Each forgery is acknowledged as it comes and once more with each
    // round, no more.
    for (uint32_t i = 0; i < c.forgedBefore + c.forgedAfter; ++i) {
      auto a = server->acksTo.find(StatelessServer::Forger(i));
      ASSERT_NE(a, server->acksTo.end()) << i;
      EXPECT_LE(uint64_t(a->second), 1 + ch->ReacknowledgeRounds()) << i;
    }
  }
}

// A flood of packets that keeps the link busy (anything: these do not even
// decode) holds back nothing that is due: the reset is written again after
// a second all the same.
TEST(OpenVPNControl, AFloodHoldsBackNoRetransmission) {
  runtime::ManualClock clock;
  auto link = std::make_shared<FakeLink>();
  auto ch = newChannel(link, true);
  ASSERT_TRUE(ch->SendReset(runtime::Background()));
  ASSERT_TRUE(link->written());
  link->flood = true;
  std::thread reader([&] { EXPECT_FALSE(ch->Read(runtime::Background())); });
  // Waited for in real time: the clock stands still. The reader is in the
  // flood before the second passes.
  namespace nettest = platform::net::nettest;
  const auto flooded = nettest::Eventually([&] { return ch->Dropped() > 0; }, "the reader in the flood");
  clock.Advance(1100ms);
  auto again = nettest::Eventually([&] { return link->fromClient.Len() > 0; }, "the reset written again")
                   ? link->written()
                   : std::nullopt;
  link->flood = false;
  link->Close();
  reader.join();
  ASSERT_TRUE(flooded);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Opcode, P_CONTROL_HARD_RESET_CLIENT_V2);
}

// A key method 1 reset (which anyone on the path can send) ends the
// handshake only when no other session answers in time: a server's reset
// after it still leads to the TLS handshake.
TEST(OpenVPNClient, AKeyMethod1ResetWaitsForOtherAnswers) {
  namespace tt = platform::tls::tlstest;
  for (bool serverAnswers : {false, true}) {
    auto link = std::make_shared<FakeLink>();
    ClientConfig cfg;
    cfg.Proto = "tcp";
    cfg.CA = tt::Make({.commonName = "ca", .isCA = true}).certPem;
    auto c = Client::New(&cfg, link);
    ASSERT_TRUE(c) << c.error().Text();
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), serverAnswers ? 30s : 300ms);
    Result<PushReply> result = Error::New("not run");
    std::thread hs([&, ctx = ctx] { result = (*c)->Handshake(ctx); });
    Bytes b;
    ASSERT_EQ(link->fromClient.Recv(b, runtime::DeadlineAfter(5s)), runtime::ChanStatus::Ok);
    auto reset = DecodeControlPacket(nullptr, b);
    ASSERT_TRUE(reset);
    auto reply = [&](uint8_t op, SessionID from) {
      ControlPacket p;
      p.Opcode = op;
      p.LocalSession = from;
      p.AckIDs = {0};
      p.AckRemoteSession = reset->packet.LocalSession;
      link->toClient.TrySend(*Encode(p, nullptr, 0, 0));
    };
    reply(P_CONTROL_HARD_RESET_SERVER_V1, SessionID{7, 7, 7, 7, 7, 7, 7, 7});
    if (serverAnswers) {
      reply(P_CONTROL_HARD_RESET_SERVER_V2, kServer);
      // The client hello, as message 1.
      std::optional<ControlPacket> hello;
      for (int i = 0; i < 5 && (!hello || hello->Opcode != P_CONTROL_V1); ++i) hello = link->written();
      EXPECT_TRUE(hello && hello->Opcode == P_CONTROL_V1 && hello->MessageID == 1u);
      cancel();
    }
    hs.join();
    cancel();
    ASSERT_FALSE(result);
    if (!serverAnswers)
      EXPECT_EQ(result.error().Text(), "openvpn server replied with unsupported key method 1 reset");
    (*c)->Close();
  }
}

// ---- server certificate ------------------------------------------------------

// The server's leaf must lead to the configured authority and name server
// authentication: without the extension at all it is refused too (the
// library's server check alone lets it pass), and so is a user's client
// certificate under the same authority.
TEST(OpenVPNServerCertificate, ChainAndServerAuthentication) {
  namespace tt = platform::tls::tlstest;
  auto ca = tt::Make({.commonName = "ca", .isCA = true});
  auto other = tt::Make({.commonName = "other ca", .isCA = true});
  auto roots = platform::tls::CertPool::New();
  ASSERT_TRUE(roots->AppendCertsFromPEM(other.certPem + ca.certPem));
  struct Case {
    const char* name;
    tt::CertRequest leaf;
    bool ok;
  } cases[] = {
      {"server authentication", {.issuer = &ca}, true},
      {"under the other authority of the text", {.issuer = &other}, true},
      {"no extended key usage", {.issuer = &ca, .noExtKeyUsage = true}, false},
      {"client authentication only", {.issuer = &ca, .clientAuth = true}, false},
      {"self-signed", {}, false},
  };
  for (const auto& c : cases) {
    auto leaf = tt::Make(c.leaf);
    Error e = VerifyServerCertificate({leaf.cert}, roots);
    EXPECT_EQ(!e, c.ok) << c.name << ": " << e.Text();
    if (e) EXPECT_TRUE(e.HasKind(runtime::ErrorKind::Certificate)) << c.name << ": " << e.Text();
  }
  EXPECT_EQ(VerifyServerCertificate({}, roots).Text(), "openvpn server did not provide certificate");
}

// ---- configuration ----------------------------------------------------------

const char* kPEM = "-----BEGIN CERTIFICATE-----\nMAo=\n-----END CERTIFICATE-----\n";

TEST(OpenVPNConfig, NormaliseAndValidate) {
  auto base = [] {
    ClientConfig c;
    c.RemoteHost = " 10.0.0.1 ";
    c.RemotePort = 1194;
    c.CA = kPEM;
    c.Username = "u";
    return c;
  };
  auto c = base();
  c.Proto = " TCP4-Client ";
  c.Cipher = "aes-cbc";
  c.Auth = "sha-1";
  c.CompLZO = "Adaptive";
  c.Dev = "TUN";
  ASSERT_FALSE(c.Prepare());
  EXPECT_EQ(c.RemoteHost, "10.0.0.1");
  EXPECT_EQ(c.Proto, "tcp");
  EXPECT_EQ(c.Cipher, "AES-128-CBC");
  EXPECT_EQ(c.Auth, "SHA1");
  EXPECT_EQ(c.CompLZO, "yes");
  EXPECT_EQ(c.Dev, "tun");
  EXPECT_EQ(c.DataCipherKeyLength(), 16u);
  auto d = base();
  ASSERT_FALSE(d.Prepare());
  EXPECT_EQ(d.Proto, "udp");
  EXPECT_EQ(d.Cipher, "AES-128-GCM");
  EXPECT_EQ(d.Auth, "SHA256");
  EXPECT_FALSE(d.LZO());

  struct Case {
    std::function<void(ClientConfig&)> edit;
    std::string err;
  } cases[] = {
      {[](ClientConfig& c) { c.RemotePort = 0; }, "openvpn config requires remote host and port"},
      {[](ClientConfig& c) { c.Dev = "  "; }, "unsupported openvpn dev \"\": only dev tun is supported"},
      {[](ClientConfig& c) { c.Proto = "udp6"; }, "unsupported openvpn proto \"udp6\": only udp and tcp are supported"},
      {[](ClientConfig& c) { c.Cipher = "BF-CBC"; },
       "unsupported openvpn cipher \"BF-CBC\": only AES-128-GCM, AES-192-GCM, AES-256-GCM, AES-128-CBC, AES-192-CBC, "
       "AES-256-CBC and CHACHA20-POLY1305 are supported"},
      {[](ClientConfig& c) { c.Auth = "SHA224"; },
       "unsupported openvpn auth \"SHA224\": only MD5, SHA1, SHA256, SHA384 and SHA512 are supported"},
      {[](ClientConfig& c) { c.CA = " "; }, "openvpn config requires inline <ca> block"},
      {[](ClientConfig& c) { c.CA = "not pem"; }, "inline <ca> block is not PEM"},
      {[](ClientConfig& c) { c.Cert = kPEM; }, "openvpn cert and key must both be set when using client certificate auth"},
      {[](ClientConfig& c) {
         c.Cert = "x";
         c.Key = kPEM;
       },
       "inline <cert> block is not PEM"},
      {[](ClientConfig& c) {
         c.Cert = kPEM;
         c.Key = "y";
       },
       "inline <key> block is not PEM"},
      {[](ClientConfig& c) { c.Username = "  "; }, "openvpn requires either cert+key or username (auth-user-pass)"},
      {[](ClientConfig& c) { c.PingInterval = -1s; }, "openvpn ping interval must be positive"},
      {[](ClientConfig& c) { c.PingRestart = -1s; }, "openvpn ping restart must be positive"},
      {[](ClientConfig& c) { c.TLSCrypt = "zz"; }, "parse tls-crypt key: "},
  };
  for (const auto& k : cases) {
    auto c = base();
    k.edit(c);
    Error e = c.Prepare();
    ASSERT_TRUE(e) << k.err;
    EXPECT_EQ(e.Text().substr(0, k.err.size()), k.err);
  }
  auto v6 = base();
  v6.RemoteHost = "2001:db8::1";
  EXPECT_EQ(v6.RemoteAddress(), "[2001:db8::1]:1194");
  auto key = base();
  key.TLSCrypt = staticKeyText(testKey());
  ASSERT_FALSE(key.Prepare());
  EXPECT_EQ(key.TLSCryptKey, testKey());
}

}  // namespace
}  // namespace zantor::transport::openvpn
