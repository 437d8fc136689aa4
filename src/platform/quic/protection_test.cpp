/*
 * Checks key derivation, packet sealing and opening, and the Retry tag against published sample
 * bytes, so an error in a label, nonce, mask or header layout shows up as a byte mismatch and not
 * merely as a failed round trip. Most tests build a packet with the header helpers, set its
 * Length, protect it and compare it, then parse and open it with a separately derived
 * PacketProtection. Others cover altered and truncated input, and a key update in which the
 * payload key changes under an unchanged header key.
 */
#include "platform/quic/protection.h"

#include <gtest/gtest.h>

#include "platform/quic/frame.h"
#include "platform/quic/packet.h"
#include "platform/quic/test_util.h"

namespace zantor::platform::quic {
namespace {

using quictest::Unhex;

// The sample packets of QUIC-TLS's appendix: a client Initial, the server's
// Initial answer, a Retry and a ChaCha20 short-header packet.
const Bytes kDcid = Unhex("8394c8f03e515708");

// A whole CRYPTO frame: type 06, offset 00, then length 40f1, a two-byte varint for 241. With
// those four leading bytes the string decodes to 245 bytes.
const char kClientCrypto[] =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806048000ffff";
// The protected datagram, 1200 bytes in all: 22 of header, 1162 of payload and 16 of tag. Its
// first byte is c0 where the unprotected header has c3, because the mask changed the low bits.
const char kClientPacket[] =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11"
    "d242b123dc9bd8bab936b47d92ec356c0bab7df5976d27cd449f63300099f399"
    "1c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df6212"
    "30c83711b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5"
    "457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec"
    "4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3faf6ad760b7bad1db4ba3"
    "485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c"
    "7b4378e846d29f37ed7b4ea9ec5d82e7961b7f25a9323851f681d582363aa5f8"
    "9937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c74"
    "68449a13d8e3b95811a198f3491de3e7fe942b330407abf82a4ed7c1b311663a"
    "c69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632"
    "291d6a418211cc2962e20fe47feb3edf330f2c603a9d48c0fcb5699dbfe58964"
    "25c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ff"
    "ef132eef2fa09346aee33c28eb130ff28f5b766953334113211996d20011a198"
    "e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73"
    "203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da510b0ff20dcc0c77f"
    "cb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03ade"
    "a2e1fbc5aa463d08ca19896d2bf59a071b851e6c239052172f296bfb5e724047"
    "90a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f4"
    "40591f355e12d439ff150aab7613499dbd49adabc8676eef023b15b65bfc5ca0"
    "6948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0"
    "be79e2fb8f5d5fbbe2e30ecadd220723c8c0aea8078cdfcb3868263ff8f09400"
    "54da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9"
    "f96f3ca9ec1dde434da7d2d392b905ddf3d1f9af93d1af5950bd493f5aa731b4"
    "056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241"
    "e221af44860018ab0856972e194cd934";
// 135 bytes: 18 up to the packet number, then the 117 that the Length field 4075 announces, which
// are 2 of packet number, 99 of payload and 16 of tag.
const char kServerPacket[] =
    "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a"
    "5816b6394100f37a1c69797554780bb38cc5a99f5ede4cf73c3ec2493a1839b3"
    "dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84"
    "022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc4"
    "2158407dd074ee";

Bytes Expand(ByteView secret, const char* label, size_t n) {
  auto r = crypto::HkdfExpandLabel(crypto::Hash::Sha256, secret, label, {}, n);
  // ASSERT_TRUE cannot be used in a function that returns a value. A failure is therefore recorded
  // here and an empty result returned, without dereferencing the error.
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Bytes{};
}

TEST(InitialKeys, MatchTheSample) {
  auto s = DeriveInitialSecrets(kDcid);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->client, Unhex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
  EXPECT_EQ(s->server, Unhex("3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b"));
  // The expansions below repeat the labels that FromSecret uses internally, so a wrong key can be
  // told apart from a wrong nonce or mask when the packet tests fail.
  EXPECT_EQ(Expand(s->client, "quic key", 16), Unhex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(Expand(s->client, "quic iv", 12), Unhex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(Expand(s->client, "quic hp", 16), Unhex("9f50449e04a0e810283a1e9933adedd2"));
  EXPECT_EQ(Expand(s->server, "quic key", 16), Unhex("cf3a5331653c364c88f0f379b6067e37"));
  EXPECT_EQ(Expand(s->server, "quic iv", 12), Unhex("0ac1493ca1905853b0bba03e"));
  EXPECT_EQ(Expand(s->server, "quic hp", 16), Unhex("c206b8d9b9f0f37644430b490eeaa314"));
}

TEST(PacketProtection, ClientInitialSealsToTheSampleAndOpensBack) {
  auto s = DeriveInitialSecrets(kDcid);
  ASSERT_TRUE(s.ok());
  auto seal = PacketProtection::FromSecret(Suite::Aes128GcmSha256, s->client);
  ASSERT_TRUE(seal.ok());

  Bytes packet;
  // The empty views are the source connection ID and the token. Packet number 2 is written in four
  // bytes although one would do, because the sample has it so.
  size_t pnOffset = AppendLongHeader(packet, PacketType::Initial, kDcid, {}, {}, 2, 4);
  Bytes crypto = Unhex(kClientCrypto);
  AppendBytes(packet, crypto);
  // 1162 is what remains of a 1200-byte datagram after 22 header bytes and a 16-byte tag; the
  // frame takes 245 of it and padding the other 917.
  AppendPadding(packet, 1162 - crypto.size());
  ASSERT_TRUE(FinishLongHeader(packet, pnOffset, seal->Overhead()));
  // The header has to be right before Protect masks it. Its Length 449e is a two-byte varint for
  // 1182, which is 4 + 1162 + 16.
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 22), Unhex("c300000001088394c8f03e5157080000449e00000002"));
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means success.
  ASSERT_FALSE(seal->Protect(packet, pnOffset, 4, 2));
  EXPECT_EQ(packet, Unhex(kClientPacket));

  // The server's side: parse, then open with the same (client) keys.
  auto open = PacketProtection::FromSecret(Suite::Aes128GcmSha256, s->client);
  ASSERT_TRUE(open.ok());
  auto h = ParseHeader(packet, 0);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ(h->type, PacketType::Initial);
  EXPECT_EQ(Bytes(h->dcid.begin(), h->dcid.end()), kDcid);
  EXPECT_EQ(h->packetLen, packet.size());
  // Unprotect wants exactly one packet, hence the cut to packetLen. No packet has been received
  // before, so the sentinel is passed as the largest number.
  auto o = open->Unprotect(std::span<uint8_t>(packet).first(h->packetLen), h->pnOffset, kInvalidPacketNumber);
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->pn, 2);
  EXPECT_EQ(o->pnLen, 4u);
  EXPECT_EQ(o->payload.size(), 1162u);
  EXPECT_EQ(Bytes(o->payload.begin(), o->payload.begin() + crypto.size()), crypto);
}

TEST(PacketProtection, ServerInitialOpensAndReseals) {
  auto s = DeriveInitialSecrets(kDcid);
  ASSERT_TRUE(s.ok());
  auto open = PacketProtection::FromSecret(Suite::Aes128GcmSha256, s->server);
  ASSERT_TRUE(open.ok());
  Bytes packet = Unhex(kServerPacket);
  // The 8 matters only for short headers. This long header carries its own lengths, so the
  // destination ID comes out empty despite it.
  auto h = ParseHeader(packet, 8);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(Bytes(h->scid.begin(), h->scid.end()), Unhex("f067a5502a4262b5"));
  EXPECT_TRUE(h->dcid.empty());
  auto o = open->Unprotect(std::span<uint8_t>(packet).first(h->packetLen), h->pnOffset, kInvalidPacketNumber);
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->pn, 1);
  EXPECT_EQ(o->pnLen, 2u);
  // Copied out because the opened payload is a view into packet, and the copy is parsed and sealed
  // again further down.
  Bytes payload(o->payload.begin(), o->payload.end());
  EXPECT_EQ(payload, Unhex("02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a"
                           "045a1200130100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bc"
                           "f32bb9da1a002b00020304"));
  // The frames inside: an ACK of packet 0 and a CRYPTO frame.
  Reader r(payload);
  // The payload splits into 5 bytes of ACK (02 and four zero fields, giving the single range 0 to
  // 0), 4 bytes of CRYPTO header with length 405a, and 90 bytes of data. That makes 99, so the
  // reader must end up empty.
  auto ack = ParseFrame(r, PacketType::Initial);
  ASSERT_TRUE(ack.ok());
  ASSERT_EQ(ack->type, FrameType::Ack);
  EXPECT_EQ(ack->ackRanges, (std::vector<AckRange>{{0, 0}}));
  auto cf = ParseFrame(r, PacketType::Initial);
  ASSERT_TRUE(cf.ok());
  EXPECT_EQ(cf->type, FrameType::Crypto);
  EXPECT_EQ(cf->data.size(), 90u);
  EXPECT_TRUE(r.Empty());

  // Sealing the same payload again gives the sample's bytes.
  auto seal = PacketProtection::FromSecret(Suite::Aes128GcmSha256, s->server);
  ASSERT_TRUE(seal.ok());
  Bytes again;
  // A fixed packet number and a two-byte encoding make sealing deterministic, so the whole packet
  // can be compared.
  size_t pnOffset = AppendLongHeader(again, PacketType::Initial, {}, Unhex("f067a5502a4262b5"), {}, 1, 2);
  AppendBytes(again, payload);
  ASSERT_TRUE(FinishLongHeader(again, pnOffset, seal->Overhead()));
  ASSERT_FALSE(seal->Protect(again, pnOffset, 2, 1));
  EXPECT_EQ(again, Unhex(kServerPacket));
}

TEST(PacketProtection, TamperedPacketsFailToOpen) {
  auto s = DeriveInitialSecrets(kDcid);
  ASSERT_TRUE(s.ok());
  const Bytes good = Unhex(kServerPacket);
  // The packet number is at 18 and the sample at 22 to 37. Byte 0 changes the decoded packet
  // number length and the associated data, byte 20 is the first ciphertext byte, ahead of the
  // sample, 67 lies further into the ciphertext, and 134 is the last tag byte. Each change must
  // fail authentication.
  for (size_t at : {size_t{0}, size_t{20}, good.size() / 2, good.size() - 1}) {
    SCOPED_TRACE(at);
    auto open = PacketProtection::FromSecret(Suite::Aes128GcmSha256, s->server);
    ASSERT_TRUE(open.ok());
    // Unprotect alters its input even when it fails, so each round starts from a new copy.
    Bytes p = good;
    p[at] ^= 0x01;
    auto o = open->Unprotect(p, 18, kInvalidPacketNumber);
    EXPECT_FALSE(o.ok());
  }
  // Too short for a header protection sample: an error, not a read past
  // the end.
  auto open = PacketProtection::FromSecret(Suite::Aes128GcmSha256, s->server);
  ASSERT_TRUE(open.ok());
  // The sample would end at 18 + 4 + 16 = 38, beyond these 30 bytes.
  Bytes shortPacket(good.begin(), good.begin() + 30);
  EXPECT_FALSE(open->Unprotect(shortPacket, 18, kInvalidPacketNumber).ok());
}

TEST(Retry, IntegrityTagMatchesTheSample) {
  // A Retry has no token length: after 15 bytes of header and connection IDs, the token is
  // whatever precedes the last 16 bytes, here the five letters of "token".
  Bytes retry = Unhex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  auto h = ParseHeader(retry, 0);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->type, PacketType::Retry);
  EXPECT_EQ(std::string(h->token.begin(), h->token.end()), "token");
  auto tag = RetryIntegrityTag(kDcid, ByteView(retry).first(retry.size() - 16));
  ASSERT_TRUE(tag.ok());
  EXPECT_EQ(*tag, Bytes(h->retryTag.begin(), h->retryTag.end()));
  // The original destination ID is not in the packet and enters the tag only through the
  // pseudo-packet, so a different one must give a different tag over the same bytes.
  auto wrong = RetryIntegrityTag(Unhex("0000000000000000"), ByteView(retry).first(retry.size() - 16));
  ASSERT_TRUE(wrong.ok());
  EXPECT_NE(*wrong, *tag);
}

TEST(PacketProtection, ChaChaShortHeaderAndKeyUpdate) {
  Bytes secret = Unhex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  EXPECT_EQ(Expand(secret, "quic key", 32), Unhex("c6d446139a0a646fbc99d31d61316822e3228aa861c207f9f2650a949ccaa667"));
  EXPECT_EQ(Expand(secret, "quic hp", 32), Unhex("25a8993935e439e4ac5b7c2729935fab4f9c71eca8a9d7420010f1431e33fd44"));
  auto ku = NextTrafficSecret(Suite::ChaCha20Poly1305Sha256, secret);
  ASSERT_TRUE(ku.ok());
  EXPECT_EQ(*ku, Unhex("1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9"));

  auto seal = PacketProtection::FromSecret(Suite::ChaCha20Poly1305Sha256, secret);
  ASSERT_TRUE(seal.ok());
  Bytes packet;
  // 654360564 is 0x2700bff4; three bytes keep 00bff4. The first byte 42 is the short header's 40
  // plus the packet number length less one, and the key phase bit is clear.
  size_t pnOffset = AppendShortHeader(packet, {}, 654360564, 3, false);
  EXPECT_EQ(packet, Unhex("4200bff4"));
  AppendPing(packet);
  // This is the shortest packet that can be protected with a three-byte number: 1 + 3 + 1 + 16 =
  // 21 bytes, and the sample ends at 1 + 4 + 16 = 21 as well.
  ASSERT_FALSE(seal->Protect(packet, pnOffset, 3, 654360564));
  EXPECT_EQ(packet, Unhex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb"));

  auto open = PacketProtection::FromSecret(Suite::ChaCha20Poly1305Sha256, secret);
  ASSERT_TRUE(open.ok());
  // The largest number seen is 0x2700bff0, so the truncated 00bff4 decodes to the nearest match,
  // 0x2700bff4. Its dropped top byte is recovered from this argument.
  auto o = open->Unprotect(packet, 1, 654360560);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->pn, 654360564);
  EXPECT_EQ(Bytes(o->payload.begin(), o->payload.end()), Unhex("01"));

  // After a key update the payload key changes and the header protection
  // key stays: the old keys cannot open the new phase's packets, and the
  // header still comes off with the old header protection.
  auto next = seal->WithSecret(*ku);
  ASSERT_TRUE(next.ok());
  Bytes p2;
  pnOffset = AppendShortHeader(p2, {}, 654360565, 3, true);
  AppendPing(p2);
  ASSERT_FALSE(next->Protect(p2, pnOffset, 3, 654360565));
  // The failed attempt below would leave p2 with its header protection removed, and p2 is still
  // needed.
  Bytes copy = p2;
  EXPECT_FALSE(open->Unprotect(copy, 1, 654360564).ok());
  auto openNext = open->WithSecret(*ku);
  ASSERT_TRUE(openNext.ok());
  size_t pnLen = 0;
  // The key phase bit is masked on the wire, so a receiver takes the header off first and then
  // chooses the payload key. This and the next call are the two halves of Unprotect.
  ASSERT_FALSE(openNext->RemoveHeaderProtection(p2, 1, pnLen));
  EXPECT_TRUE(p2[0] & 0x04);  // key phase bit
  // Calling Unprotect here instead would apply the mask a second time to a header that is already
  // clear.
  auto o2 = openNext->OpenPayload(p2, 1, pnLen, 654360564);
  ASSERT_TRUE(o2.ok());
  EXPECT_EQ(o2->pn, 654360565);
}

}  // namespace
}  // namespace zantor::platform::quic
