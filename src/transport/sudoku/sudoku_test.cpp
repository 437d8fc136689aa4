/*
 * Checks the Sudoku transport piece by piece: key forms and config checks, message framing,
 * address encoding, datagrams over a stream, and the refusals of tunnel dialling and of the early
 * handshake. Most cases compare exact bytes or whole error texts, so rewording an error breaks
 * them. Framing and address cases run over Buf, an in-memory stream, while the datagram cases use
 * a real TCP pair. In the config test the tables built first feed the base config, which each case
 * then copies and alters. The datagram connection finally goes through the shared packet contract
 * suite by way of uotPair.
 */
#include <gtest/gtest.h>

#include "platform/net/nettest/contract.h"
#include "transport/sudoku/address.h"
#include "transport/sudoku/config.h"
#include "transport/sudoku/crypto/keys.h"
#include "transport/sudoku/early.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/kip.h"

namespace zantor::transport::sudoku {
namespace {

namespace nettest = platform::net::nettest;
using runtime::AsBytes;

// A byte queue as reader and writer, counting writes.
struct Buf : runtime::Reader, runtime::Writer {
  std::vector<uint8_t> b;
  // Reading moves this offset and leaves the bytes in place, so a test can still compare
  // everything written after some of it was read.
  size_t off = 0;
  int writes = 0;
  runtime::IoResult Read(std::span<uint8_t> p) override {
    // An empty queue reports EOF at once instead of waiting, so a decoder that asks for more than
    // the test supplied fails rather than hangs.
    if (off >= b.size()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), b.size() - off);
    std::copy_n(b.begin() + ptrdiff_t(off), n, p.begin());
    off += n;
    return {n, {}};
  }
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    // Counts calls, not bytes, which lets Framing see how a message is split over writes.
    writes++;
    b.insert(b.end(), p.begin(), p.end());
    return {p.size(), {}};
  }
};

TEST(SudokuConfig, KeyForms) {
  // A public key in capitals; its private scalar; a split pair summing to
  // the same scalar.
  std::string scalar = "0500000000000000000000000000000000000000000000000000000000000000";
  std::string r = "0200000000000000000000000000000000000000000000000000000000000000";
  std::string k = "0300000000000000000000000000000000000000000000000000000000000000";
  // (5 is itself a point's y: as a 32-byte key it is read as a public key.)
  EXPECT_EQ(ClientAEADSeed(scalar), "05" + std::string(62, '0'));
  // The pair below adds up in its first byte, 02 + 03 = 05, so joined as 128 hex digits it must
  // lead to this same point.
  std::string fromScalar = crypto::EncodePoint(*crypto::RecoverPublicKey(scalar));
  EXPECT_EQ(ClientAEADSeed(r + k), fromScalar);
  EXPECT_EQ(ClientAEADSeed(fromScalar), fromScalar);  // the public form gives the same seed
  // The same seed does not mean the same user hash: the split private key and its public key hash
  // differently, so the hash can't be derived from the seed.
  EXPECT_NE(kipUserHashFromKey(r + k), kipUserHashFromKey(fromScalar));
  struct Case {
    const char* key;
    // Text that is no key is its own seed once outer spaces are trimmed. "abcd" is valid hex but
    // far too short for a key, so it stays text.
    const char* seed;
  } cases[] = {{"  plain text key  ", "plain text key"}, {"abc", "abc"}, {"", ""}, {"abcd", "abcd"}};
  for (const auto& c : cases) EXPECT_EQ(ClientAEADSeed(c.key), c.seed) << c.key;
  // A point given in capitals: its canonical lower-case form.
  EXPECT_EQ(ClientAEADSeed(fromScalar.substr(0, 2) + "ABCDEF"), fromScalar.substr(0, 2) + "ABCDEF");
  // The short mixed-case string above is no key and keeps its capitals; the full point in capitals
  // is recognised and lowered.
  std::string upper;
  for (char c : fromScalar) upper.push_back(char(std::toupper(c)));
  EXPECT_EQ(ClientAEADSeed(upper), fromScalar);
  // A key of nothing but spaces yields eight zero bytes, not a hash of the spaces.
  auto zero = kipUserHashFromKey("   ");
  EXPECT_EQ(zero, (std::array<uint8_t, 8>{}));
}

TEST(SudokuConfig, TablesAndChecks) {
  // The list decides the count: its three entries give three tables even though one is empty, and
  // the single pattern before it adds no fourth.
  auto three = NewTablesWithCustomPatterns("seed", "prefer_entropy", "xxppvvvv", {"xxppvvvv", "vvvvppxx", ""});
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->size(), 3u);
  // With an empty list there is still one table, and an empty type selects the entropy layout.
  auto one = NewTablesWithCustomPatterns("seed", "", "", {});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0]->layout.name, "entropy");
  EXPECT_EQ(*NormalizeTableType(" UP_ASCII_DOWN_ENTROPY "), "up_ascii_down_entropy");
  // Naming ascii for both directions collapses to the one-word form, while the mixed form above
  // keeps its name after trimming and lowering.
  EXPECT_EQ(*NormalizeTableType("up_ascii_down_ascii"), "prefer_ascii");
  EXPECT_EQ(NormalizeTableType("x").error().Text(),
            "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");

  // This config passes as it stands, so a refusal below comes from the one change its case makes.
  ProtocolConfig base;
  base.Table = (*one)[0];
  base.Key = "k";
  base.AEADMethod = "chacha20-poly1305";
  base.PaddingMin = 10;
  base.PaddingMax = 30;
  base.ServerAddress = "s:1";
  base.TargetAddress = "t:2";
  // Letter case counts for the AEAD name, where capitals are refused, but not for the mask mode or
  // multiplex, where LEGACY and ON pass. Slashes around a path root are tolerated, one inside it
  // is not.
  struct Case {
    std::function<void(ProtocolConfig&)> change;
    const char* err;  // nullptr: passes
  } cases[] = {
      {[](ProtocolConfig&) {}, nullptr},
      {[](ProtocolConfig& c) { c.Table = nullptr; }, "table cannot be nil (or provide tables)"},
      {[](ProtocolConfig& c) { c.AEADMethod = "AES-128-GCM"; },
       "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {[](ProtocolConfig& c) { c.PaddingMin = 40, c.PaddingMax = 20; }, "padding-max (20) must be >= padding-min (40)"},
      {[](ProtocolConfig& c) { c.PaddingMin = 0, c.PaddingMax = 0; }, nullptr},
      {[](ProtocolConfig& c) { c.PaddingMax = 101; }, "padding-max must be between 0 and 100, got 101"},
      {[](ProtocolConfig& c) { c.HTTPMaskMode = "LEGACY"; }, nullptr},
      {[](ProtocolConfig& c) { c.HTTPMaskMode = "tcp"; },
       "invalid http-mask-mode: tcp, must be one of: legacy, stream, poll, auto, ws"},
      {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "/api/"; }, nullptr},
      {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a/b"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a.b"; },
       "invalid http-mask-path-root: contains invalid character '.'"},
      {[](ProtocolConfig& c) { c.HTTPMaskMultiplex = "ON"; }, nullptr},
      {[](ProtocolConfig& c) { c.HTTPMaskMultiplex = "yes"; },
       "invalid http-mask-multiplex: yes, must be one of: off, auto, on"},
      {[](ProtocolConfig& c) { c.TargetAddress = ""; }, "target address cannot be empty"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    ProtocolConfig cfg = base;
    c.change(cfg);
    runtime::Error e = cfg.ValidateClient();
    if (c.err) {
      EXPECT_EQ(e.Text(), c.err);
    } else {
      EXPECT_FALSE(e) << e.Text();
    }
  }
  // Several tables: the hint is sent; one: not.
  ProtocolConfig multi = base;
  // With the single table cleared, the choice has to come from the list of three.
  multi.Table = nullptr;
  multi.Tables = *three;
  EXPECT_TRUE(pickClientTable(multi)->sendHint);
  EXPECT_FALSE(pickClientTable(base)->sendHint);
}

TEST(SudokuKip, Framing) {
  KIPClientHello h;
  EXPECT_EQ(h.EncodePayload().size(), 68u);
  h.HasTableHint = true;
  h.TableHint = 0x01020304;
  // The hint adds four bytes at the end, 68 + 4 = 72, highest byte first: 0x01020304 becomes 1, 2,
  // 3, 4.
  auto p = h.EncodePayload();
  ASSERT_EQ(p.size(), 72u);
  EXPECT_EQ(std::vector<uint8_t>(p.end() - 4, p.end()), (std::vector<uint8_t>{1, 2, 3, 4}));
  Buf b;
  // An empty payload costs one write, the six-byte header: three magic bytes, the type and a
  // two-byte length.
  ASSERT_FALSE(WriteKIPMessage(&b, KIPTypeStartMux, {}));
  EXPECT_EQ(b.writes, 1);
  EXPECT_EQ(b.b, (std::vector<uint8_t>{'k', 'i', 'p', 17, 0, 0}));
  // A payload goes out in a write of its own after the header, so the count rises from 1 to 3.
  // 65535 is the most a two-byte length can hold.
  ASSERT_FALSE(WriteKIPMessage(&b, KIPTypeOpenTCP, std::vector<uint8_t>(65535, 1)));
  EXPECT_EQ(b.writes, 3);
  auto big = WriteKIPMessage(&b, KIPTypeOpenTCP, std::vector<uint8_t>(65536, 1));
  EXPECT_EQ(big.Text(), "kip protocol error: payload too large: 65536");
  EXPECT_TRUE(runtime::Is(big, ErrKIPProtocol));
  // Both messages sit in the same buffer, so this read must take exactly six bytes for the next
  // one to find its header.
  auto m1 = ReadKIPMessage(&b);
  ASSERT_TRUE(m1.ok());
  EXPECT_EQ(m1->Type, 17);
  auto m2 = ReadKIPMessage(&b);
  EXPECT_EQ(m2->Payload.size(), 65535u);
  Buf bad;
  // All six header bytes are present, so the refusal is about the third magic byte and not about a
  // short read.
  bad.b = {'k', 'i', 'x', 2, 0, 0};
  EXPECT_EQ(ReadKIPMessage(&bad).error().Text(), "kip protocol error: bad magic");
  // One byte on either side of 52: a check for a minimum length alone would let 53 through.
  for (size_t n : {51u, 53u}) {
    auto r = DecodeKIPServerHelloPayload(std::vector<uint8_t>(n));
    EXPECT_EQ(r.error().Text(), "kip protocol error: server hello bad len: " + std::to_string(n));
  }
}

TEST(SudokuAddress, Forms) {
  struct Case {
    const char* in;
    // A type byte (1 for IPv4, 3 for a name with its length, 4 for IPv6), the address, then the
    // port with its high byte first: 443 is 1, 187 because 256 + 187 = 443.
    std::vector<uint8_t> want;
    const char* decoded;  // nullptr: refused with err
    const char* err;
  } cases[] = {
      {"[::ffff:10.0.0.1]:53", {1, 10, 0, 0, 1, 0, 53}, "10.0.0.1:53", nullptr},
      {"10.0.0.1:53", {1, 10, 0, 0, 1, 0, 53}, "10.0.0.1:53", nullptr},
      {"[::1]:53", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, "[::1]:53", nullptr},
      {"[fe80::1%lo0]:80", {4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, "[fe80::1]:80", nullptr},
      {"example.com:443", {3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 1, 187}, "example.com:443",
       nullptr},
      {"h:65536", {}, nullptr, "strconv.ParseUint: parsing \"65536\": value out of range"},
  };
  for (const auto& c : cases) {
    auto e = EncodeAddress(c.in);
    if (!c.decoded) {
      ASSERT_FALSE(e.ok()) << c.in;
      EXPECT_EQ(e.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(e.ok()) << c.in;
    EXPECT_EQ(*e, c.want) << c.in;
    Buf b;
    b.b = *e;
    // Decoding need not return the input: an IPv4-mapped address comes back as plain IPv4, and an
    // IPv6 zone is lost because the wire form has no room for it.
    EXPECT_EQ(*DecodeAddress(b), c.decoded);
  }
  // The name's length is a single byte, so 255 characters is the limit.
  EXPECT_TRUE(EncodeAddress(std::string(255, 'a') + ":1").ok());
  EXPECT_EQ(EncodeAddress(std::string(256, 'a') + ":1").error().Text(), "domain too long");
  Buf unknown;
  // Nothing follows the type byte, so the error must come from the type itself and not from a
  // missing address.
  unknown.b = {9};
  EXPECT_EQ(DecodeAddress(unknown).error().Text(), "unknown address type: 9");
}

TEST(SudokuUoT, Datagrams) {
  auto p = nettest::TcpPair();
  ASSERT_TRUE(p.ok());
  UoTPacketConn pc(p->a);
  // The reader passes over a datagram with a domain name as its address without reporting it: the
  // first read below already meets the 2000-byte one.
  ASSERT_FALSE(WriteDatagram(*p->b, "name.example:53", AsBytes("skipped")));
  ASSERT_FALSE(WriteDatagram(*p->b, "10.0.0.1:53", std::vector<uint8_t>(2000, 7)));
  ASSERT_FALSE(WriteDatagram(*p->b, "10.0.0.2:53", {}));
  ASSERT_FALSE(WriteDatagram(*p->b, "[::ffff:10.0.0.3]:54", AsBytes("next")));
  // Smaller than the 2000-byte datagram. The rest of that one is dropped, not delivered later, so
  // the next read starts at the following datagram.
  uint8_t buf[1500];
  auto r = pc.ReadFrom(buf);
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrShortBuffer)) << r.err.Text();
  r = pc.ReadFrom(buf);
  ASSERT_FALSE(r.err);
  // An empty datagram is a valid result with zero bytes and no error; callers must not take it for
  // the end of the stream.
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.addr.String(), "10.0.0.2:53");
  r = pc.ReadFrom(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, buf + r.n), "next");
  EXPECT_EQ(r.addr.String(), "10.0.0.3:54");
  Buf w;
  // The largest payload accepted, then one byte more, which is refused.
  EXPECT_FALSE(WriteDatagram(w, "1.2.3.4:5", std::vector<uint8_t>(65535)));
  EXPECT_EQ(WriteDatagram(w, "1.2.3.4:5", std::vector<uint8_t>(65536)).Text(), "payload too large: 65536");
}

TEST(SudokuTunnel, OnlyTunnelModesOpenATunnel) {
  auto bg = runtime::Background();
  // The exact texts show that the config is checked first; a connection attempt to this address
  // would report a different error.
  EXPECT_EQ(DialHTTPMaskTunnel(bg, "127.0.0.1:1", nullptr, {}, {}).error().Text(), "config is required");
  ProtocolConfig c;
  c.HTTPMaskMode = "legacy";
  EXPECT_EQ(DialHTTPMaskTunnel(bg, "127.0.0.1:1", &c, {}, {}).error().Text(),
            "http-mask-mode=\"legacy\" does not use http tunnel");
  // Stream is a tunnel mode, so only the disable flag can cause this refusal.
  c.HTTPMaskMode = "stream";
  c.DisableHTTPMask = true;
  EXPECT_EQ(DialHTTPMaskTunnel(bg, "127.0.0.1:1", &c, {}, {}).error().Text(), "http mask is disabled");
}

// The early state's refusals; its accepted answers and a wrong nonce are
// proven against the Go server (interop/sudoku-tunnel).
TEST(SudokuEarly, PayloadAndRefusals) {
  auto tables = NewTablesWithCustomPatterns("seed", "prefer_entropy", "", {});
  ASSERT_TRUE(tables);
  EarlyCodecConfig c{.PSK = "seed", .AEAD = "chacha20-poly1305"};
  EXPECT_EQ(EarlyClientState::New(c, nullptr, 0, false, KIPFeatures, {}).error().Text(), "nil table");
  auto st = EarlyClientState::New(c, (*tables)[0], 0, false, KIPFeatures, {});
  ASSERT_TRUE(st);
  // A KIP header and a 68-byte hello, sealed, obfuscated (4 bytes or more
  // per byte): hundreds of bytes.
  EXPECT_GT((*st)->RequestPayload().size(), 4u * (6 + 68));
  // Built from the same arguments, so a difference between the two payloads can only come from
  // what each state generates for itself.
  auto other = EarlyClientState::New(c, (*tables)[0], 0, false, KIPFeatures, {});
  EXPECT_NE((*other)->RequestPayload(), (*st)->RequestPayload());  // own key, nonce and padding
  EXPECT_FALSE((*st)->Ready());
  auto p = nettest::TcpPair();
  ASSERT_TRUE(p);
  EXPECT_EQ((*st)->WrapConn(p->a).error().Text(), "early handshake not completed");
  runtime::Error e = (*st)->ProcessResponse({});
  // Only the start of the text is compared, since the cause after it may vary.
  EXPECT_EQ(e.Text().rfind("read early server hello failed: ", 0), 0u) << e.Text();
  // Our own hello is no server hello: the record layer under the other
  // direction's key refuses it.
  e = (*st)->ProcessResponse((*other)->RequestPayload());
  EXPECT_TRUE(e);
  // Neither failed response may complete the handshake, or WrapConn would stop refusing.
  EXPECT_FALSE((*st)->Ready());
}

// The UoT packet connection in the contract suite: its peer is another one
// over the far end of a TCP pair, which sees the destination as the
// datagram's address and answers to it.
runtime::Result<nettest::PacketPair> uotPair() {
  auto p = nettest::TcpPair();
  if (!p) return p.error();
  auto a = std::make_shared<UoTPacketConn>(p->a);
  auto b = std::make_shared<UoTPacketConn>(p->b);
  // This address exists only inside the datagram framing; the bytes themselves travel over the TCP
  // pair.
  auto peer = platform::net::Addr::Udp(*platform::net::AddrPort::Parse("10.9.8.7:5353"));
  return nettest::PacketPair{a, b, peer, p->keep};
}

ZANTOR_PACKET_CONTRACT(SudokuUoT, uotPair);

}  // namespace
}  // namespace zantor::transport::sudoku
