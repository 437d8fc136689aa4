/*
 * Checks the version 6 client without a network: which options it accepts, what a dial writes,
 * what a read returns and when a session takes a stream. The wire tests use the unsafe raw mode
 * over an in-memory connection, so whole records can be written out and compared as plain bytes.
 * Refusals are compared by their exact error text, so rewording a message in the client breaks
 * these tests.
 */
#include "protocol/snell/snellv6/client.h"

#include <gtest/gtest.h>

#include "protocol/snell/snelltest.h"

namespace zantor::protocol::snell::snellv6 {
namespace {

using snelltest::B;
using snelltest::MemConn;

TEST(SnellV6Client, ConstructionChecksAndDialRefusals) {
  ClientOptions o;
  EXPECT_EQ(Client::New(o).error().Text(), "snell: missing pre-shared key");
  o.psk = B("k");  // the client itself takes any key; the adapter asks 12 to 255 bytes
  // One byte over the longest length a single byte can hold; the request below carries the key's
  // length in one byte.
  o.userKey = Bytes(256, 'u');
  EXPECT_EQ(Client::New(o).error().Text(), "snell: user key too long");
  o.userKey.clear();
  o.mode = Mode(3);
  EXPECT_EQ(Client::New(o).error().Text(), "snell: unknown v6 mode: 3");
  for (Mode m : {Mode::Default, Mode::Unshaped, Mode::UnsafeRaw}) {
    o.mode = m;
    auto c = Client::New(o);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((*c)->ShapingProfile() != nullptr, m == Mode::Default);
    auto d = Destination::FromFqdn("x.test", 80);
    EXPECT_EQ((*c)->DialContext(runtime::Background(), d).error().Text(), "snell: missing dialer");
    EXPECT_FALSE((*c)->Close());
    // The same dial that reported a missing dialer now reports the close, so the closed state is
    // checked first.
    EXPECT_EQ((*c)->DialContext(runtime::Background(), d).error().Text(), "use of closed network connection");
  }
}

TEST(SnellV6Client, UnsafeRawSendsTheRequestInClear) {
  // The wire's plain mode: the request, user key included, is readable on
  // the wire (the adapter never builds this mode).
  ClientOptions o;
  o.psk = B("psk of the test");
  o.userKey = B("user-key");
  o.mode = Mode::UnsafeRaw;
  auto c = *Client::New(o);
  auto wire = std::make_shared<MemConn>();
  auto s = c->DialConn(wire, Destination::FromFqdn("host.test", 443));
  ASSERT_TRUE(s.ok());
  // The length counts what follows the 7-byte header: 3 opening bytes, 8 of user key, 1 host
  // length, 9 of host and 2 of port, 23 in all. Port 443 is 0x01BB, high byte first.
  Bytes want = {4, 0, 0, 0, 0, 0, 3 + 8 + 1 + 9 + 2, 1, 5, 8};
  for (uint8_t x : B("user-key")) want.push_back(x);
  want.push_back(9);
  for (uint8_t x : B("host.test")) want.push_back(x);
  want.push_back(1);
  want.push_back(0xBB);
  EXPECT_EQ(wire->All(), want);
}

TEST(SnellV6Client, StreamReadsTheReplyThenItsBytes) {
  // A reply record of 0x00 and 10 bytes: those come first, then the next
  // record; an unknown opcode is an error; an end record ends the read.
  struct Case {
    Bytes reply;
    std::string want;
  } cases[] = {
      {{4, 0, 0, 0, 0, 0, 11, 0, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 4, 0, 0, 0, 0, 0, 2, 'h', 'i'},
       "0123456789|hi|EOF"},
      {{4, 0, 0, 0, 0, 0, 1, 7}, "snell: unexpected reply opcode: 7"},
      {{4, 0, 0, 0, 0, 0, 0}, "read reply: EOF"},
  };
  for (const auto& tc : cases) {
    ClientOptions o;
    o.psk = B("psk of the test");
    o.mode = Mode::UnsafeRaw;
    auto c = *Client::New(o);
    auto wire = std::make_shared<MemConn>();
    wire->input = tc.reply;
    auto s = *c->DialConn(wire, Destination::FromFqdn("host.test", 443));
    std::string got;
    uint8_t buf[64];
    for (;;) {
      auto r = s->Read(buf);
      if (r.err) {
        got += r.err.Text();
        break;
      }
      // The bar marks where each read ended, so the wanted text also proves that two records are
      // not joined in one read.
      got += std::string(buf, buf + r.n) + "|";
    }
    EXPECT_EQ(got, tc.want);
  }
}

TEST(SnellV6Client, SessionStatesDecideNewStreams) {
  ClientOptions o;
  o.psk = B("psk of the test");
  o.mode = Mode::Unshaped;
  o.reuse = true;
  auto c = *Client::New(o);
  auto s = std::make_shared<reuseSession>(std::make_shared<MemConn>(), c);
  auto d = Destination::FromFqdn("x.test", 80);
  EXPECT_TRUE(s->DialConn(d).ok());
  s->ReuseState() = reuse::StateDraining;
  EXPECT_EQ(s->DialConn(d).error().Text(), "snell: reuse session is busy");
  // Even an idle state is refused here: DialConn on the session itself accepts only the fresh
  // state it succeeded in above.
  s->ReuseState() = reuse::StateIdle;
  EXPECT_EQ(s->DialConn(d).error().Text(), "snell: reuse session is busy");
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(s->DialConn(d).error().Text(), "use of closed network connection");
}

}  // namespace
}  // namespace zantor::protocol::snell::snellv6
