/*
 * Pins the byte forms the library puts on the wire and the answers it parses, by comparing them
 * with hand-written arrays. The request and UDP address tables also hold Write against the
 * separately computed lengths, so a change to one form must change both functions. The refusal
 * cases check the error text and what is left in the output buffer. The last test ties the AEAD of
 * one direction to the first half of the derived key.
 */
#include "protocol/snell/snell.h"

#include <gtest/gtest.h>

#include "protocol/shadowsocks/method.h"
#include "protocol/snell/snelltest.h"

namespace zantor::protocol::snell {
namespace {

using snelltest::B;
namespace net = platform::net;

// The text must be a valid IP: the parse result is dereferenced unchecked. The name stays empty,
// which makes this an address destination.
Destination ipDest(std::string_view ip, uint16_t port) {
  return Destination{*net::IP::Parse(ip), {}, port};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The array after the version and command bytes starts with the user key's length, so a request
// without a key has a 0 there. Ports are big-endian: 443 is 0x01BB, written as 1, 0xBB. Commands 6
// and 0 end after the key, with no destination.
TEST(SnellRequest, Bytes) {
  const Bytes key = B("user");
  struct Case {
    Request req;
    Bytes want;
  } cases[] = {
      {{CommandConnect, {}, Destination::FromFqdn("abc", 80)}, cat({{1, 5, 0, 3}, B("abc"), {0, 0x50}})},
      {{CommandUDP, {}, {}}, {1, 6, 0}},
      {{CommandConnect, {}, ipDest("::1", 443)}, cat({{1, 5, 0, 3}, B("::1"), {1, 0xBB}})},
      {{CommandConnect, {}, ipDest("10.0.0.1", 53)}, cat({{1, 5, 0, 8}, B("10.0.0.1"), {0, 53}})},
      // A mapped address keeps its IPv6 text form in the host text.
      {{CommandConnect, {}, ipDest("::ffff:10.0.0.1", 53)}, cat({{1, 5, 0, 15}, B("::ffff:10.0.0.1"), {0, 53}})},
      {{CommandConnectV1, key, Destination::FromFqdn("a", 1)}, cat({{1, 1, 4}, key, {1}, B("a"), {0, 1}})},
      {{CommandNone, key, {}}, cat({{1, 0, 4}, key})},
  };
  for (const auto& c : cases) {
    Bytes out = {0xEE};  // appended to, never replaced
    ASSERT_FALSE(c.req.Write(out)) << c.req.command;
    EXPECT_EQ(out, cat({{0xEE}, c.want}));
    // Len is computed without writing, so it has to agree with Write for each of these shapes.
    EXPECT_EQ(c.req.Len(), c.want.size());
  }
}

TEST(SnellRequest, Refusals) {
  Bytes out;
  Bytes key256(256, 'k');
  Error e = Request{CommandConnect, key256, Destination::FromFqdn("a", 1)}.Write(out);
  EXPECT_EQ(e.Text(), "snell: client id too long");
  EXPECT_TRUE(out.empty());

  // The command is only judged after version, command, key length and key are in the buffer, so
  // those four bytes remain after the failure.
  e = Request{7, B("k"), {}}.Write(out);
  EXPECT_TRUE(runtime::Is(e, ErrUnsupportedCommand));
  EXPECT_EQ(e.Text(), "snell: unsupported command: 7");
  EXPECT_EQ(out, (Bytes{1, 7, 1, 'k'}));

  // A host the length byte cannot describe is refused before anything is
  // appended for it.
  out.clear();
  std::string host(256, 'h');
  e = WriteConnectAddress(out, Destination::FromFqdn(host, 1));
  EXPECT_TRUE(runtime::Is(e, ErrHostTooLong));
  EXPECT_EQ(e.Text(), "snell: host too long: " + host);
  EXPECT_TRUE(out.empty());
  // 255 is the largest host one length byte can hold, so it still passes.
  EXPECT_FALSE(WriteConnectAddress(out, Destination::FromFqdn(std::string(255, 'h'), 1)));
}

// The first byte tells the two forms apart: 0 announces an IP with its family byte, any other
// value is the length of a name. A mapped address comes out as plain IPv4 here, unlike in the
// request's host text.
TEST(SnellUDPAddress, Forms) {
  struct Case {
    Destination d;
    Bytes want;
  } cases[] = {
      {ipDest("10.0.0.1", 53), {0, 4, 10, 0, 0, 1, 0, 0x35}},
      {ipDest("::ffff:10.0.0.1", 53), {0, 4, 10, 0, 0, 1, 0, 0x35}},
      {ipDest("2001:db8::1", 53), {0, 6, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x35}},
      {Destination::FromFqdn("hello", 443), cat({{5}, B("hello"), {1, 0xBB}})},
  };
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_FALSE(WriteUDPRequestAddress(out, c.d));
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(UDPRequestAddressLen(c.d), c.want.size());
  }
  // An empty name would write the length 0 that marks an IP, and 256 does not fit in one byte;
  // both must fail with nothing appended.
  for (const std::string& name : {std::string(), std::string(256, 'n')}) {
    Bytes out;
    Error e = WriteUDPRequestAddress(out, Destination::FromFqdn(name, 1));
    EXPECT_EQ(e.Text(), "snell: invalid udp host: " + name);
    EXPECT_TRUE(out.empty());
  }
}

TEST(SnellAddressSerializer, Reads) {
  struct Case {
    Bytes in;
    std::string wantAddr;  // empty: an error
    std::string wantErr;
  } cases[] = {
      {{4, 1, 2, 3, 4, 0, 53}, "1.2.3.4:53", ""},
      {{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 53}, "1.2.3.4:53", ""},
      {{3, 1, 2, 3, 4, 0, 53}, "", "unknown address family: 3"},
      {{4, 1, 2}, "", "read ipv4 address: unexpected EOF"},
      {{4, 1, 2, 3, 4, 0}, "", "read port: unexpected EOF"},
  };
  for (const auto& c : cases) {
    shadowsocks::SpanReader r(c.in);
    auto d = AddressSerializer.Read(r);
    if (c.wantAddr.empty()) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().Text(), c.wantErr);
    } else {
      ASSERT_TRUE(d.ok()) << d.error().Text();
      EXPECT_EQ((net::AddrPort{d->ip, d->port}.String()), c.wantAddr);
    }
  }
}

// After opcode 2 come a code, a message length and the message, which must fill the payload
// exactly. With {2, 1, 3, 'a'} three bytes are promised and one is there, hence the unexpected
// EOF; a reply cut before the length gives a plain EOF.
TEST(SnellReply, ServerErrorCarriesItsMessageAndCutRepliesFail) {
  struct Case {
    Bytes payload;
    std::string wantRest;
    std::string wantErr;  // empty: success
  } cases[] = {
      {{0}, "", ""},
      {{0, 0x41}, "A", ""},
      {{2, 9, 0}, "", "snell: server error 9: "},
      {{2, 1, 1, 'x'}, "", "snell: server error 1: x"},
      {{2, 1, 1, 'x', 'y'}, "", "snell: server error reply has trailing data"},
      {{2}, "", "EOF"},
      {{2, 1}, "", "EOF"},
      {{2, 1, 3, 'a'}, "", "unexpected EOF"},
      {{}, "", "EOF"},
      {{5}, "", "snell: unexpected reply opcode: 5"},
  };
  for (const auto& c : cases) {
    auto r = ParseReply(c.payload);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.wantRest);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.wantErr);
    }
  }
  // Beyond the text, callers test for the fixed errors with Is(), which must hold with the detail
  // attached.
  EXPECT_TRUE(runtime::Is(ParseReply(Bytes{2, 1, 0}).error(), ErrServerError));
  EXPECT_TRUE(runtime::Is(ParseReply(Bytes{9}).error(), ErrUnexpectedReplyOpcode));
}

TEST(SnellAEAD, KeyedFromArgon2idFirstHalf) {
  Bytes psk = B("psk"), salt(16, 7), nonce(12, 0), msg = B("hi");
  auto key = DeriveKey(psk, salt);
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key->size(), 32u);
  auto want = NewAEAD(std::span(*key).first(16));
  auto got = DirectionAEAD(psk, salt);
  ASSERT_TRUE(want.ok() && got.ok());
  // AES-GCM gives the same output for the same key, nonce and message, so equal results show that
  // both AEADs hold the same key.
  EXPECT_EQ(*got->Seal(nonce, msg, {}), *want->Seal(nonce, msg, {}));
  EXPECT_FALSE(NewAEAD(Bytes(15)).ok());
}

}  // namespace
}  // namespace zantor::protocol::snell
