#include "platform/dhcp/dhcp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zantor::platform::dhcp {
namespace {

using Bytes = std::vector<uint8_t>;

// A reply header as a server writes it: op 2, Ethernet, the given xid and
// flags, yiaddr 10.232.0.17, siaddr 10.232.0.1, chaddr 02:00:00:00:00:01,
// then the cookie and the option bytes.
Bytes reply(uint32_t xid, const Bytes& options, uint16_t flags = 0x8000) {
  Bytes b(kHeaderLen, 0);
  b[0] = 2;
  b[1] = 1;
  b[2] = 6;
  b[4] = static_cast<uint8_t>(xid >> 24);
  b[5] = static_cast<uint8_t>(xid >> 16);
  b[6] = static_cast<uint8_t>(xid >> 8);
  b[7] = static_cast<uint8_t>(xid);
  b[10] = static_cast<uint8_t>(flags >> 8);
  b[11] = static_cast<uint8_t>(flags);
  const uint8_t yi[] = {10, 232, 0, 17}, si[] = {10, 232, 0, 1};
  std::copy(std::begin(yi), std::end(yi), b.begin() + 16);
  std::copy(std::begin(si), std::end(si), b.begin() + 20);
  const uint8_t mac[] = {2, 0, 0, 0, 0, 1};
  std::copy(std::begin(mac), std::end(mac), b.begin() + 28);
  b.insert(b.end(), kMagicCookie.begin(), kMagicCookie.end());
  b.insert(b.end(), options.begin(), options.end());
  return b;
}

TEST(Dhcp, ReadsAnOfferAsServersWriteIt) {
  Bytes b = reply(0x12345678, {
                                  53,  1, 2,                                 // DHCPOFFER
                                  54,  4, 10,  232, 0,   1,                  // server identifier
                                  51,  4, 0,   0,   14,  16,                 // lease 3600 s
                                  0,   0,                                    // pads
                                  1,   4, 255, 255, 255, 0,                  // subnet mask
                                  6,   8, 10,  232, 0,   1,  10, 232, 0, 2,  // name servers
                                  255,                                       // end
                                  0,   0, 0,                                 // trailing padding
                              });
  auto m = Parse(b);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->op, OpCode::BootReply);
  EXPECT_EQ(m->xid, 0x12345678u);
  EXPECT_TRUE(m->Broadcast());
  EXPECT_EQ(m->Type(), MessageType::Offer);
  EXPECT_EQ(m->yiaddr, (std::array<uint8_t, 4>{10, 232, 0, 17}));
  EXPECT_EQ(Bytes(m->HardwareAddr().begin(), m->HardwareAddr().end()), (Bytes{2, 0, 0, 0, 0, 1}));
  ASSERT_EQ(m->options.size(), 5u);  // pads and end are not options
  EXPECT_EQ(m->Get(opt::LeaseTime)->data, (Bytes{0, 0, 14, 16}));
  auto dns = m->DNS();
  ASSERT_TRUE(dns.ok());
  ASSERT_EQ(dns->size(), 2u);
  EXPECT_EQ((*dns)[0].String(), "10.232.0.1");
  EXPECT_EQ((*dns)[1].String(), "10.232.0.2");
}

TEST(Dhcp, DiscoveryRoundTrip) {
  const Bytes mac = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  DiscoverOptions o;
  o.broadcast = true;
  o.requestOptions = {opt::DomainNameServer, 42};
  o.maxMessageSize = 576;
  o.clientID = {1, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  auto d = NewDiscovery(mac, o);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->op, OpCode::BootRequest);
  EXPECT_EQ(d->Type(), MessageType::Discover);
  EXPECT_TRUE(d->Broadcast());
  // The defaults, with 6 once, then the extra code.
  EXPECT_EQ(d->Get(opt::ParameterRequestList)->data, (Bytes{1, 3, 6, 15, 42}));
  EXPECT_EQ(d->Get(opt::MaxMessageSize)->data, (Bytes{2, 64}));

  auto wire = d->Pack();
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(wire->size(), kMinPackedLen);
  EXPECT_EQ((*wire)[10], 0x80);  // broadcast bit on the wire
  EXPECT_EQ(Bytes(wire->begin() + 28, wire->begin() + 34), mac);
  EXPECT_EQ(Bytes(wire->begin() + 236, wire->begin() + 243), (Bytes{99, 130, 83, 99, 53, 1, 1}));
  auto back = Parse(*wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *d);
}

TEST(Dhcp, TransactionIdsDiffer) {
  const Bytes mac = {2, 0, 0, 0, 0, 1};
  auto a = NewDiscovery(mac), b = NewDiscovery(mac), c = NewDiscovery(mac);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // Three equal 32-bit draws would mean the ids are not random.
  EXPECT_FALSE(a->xid == b->xid && b->xid == c->xid);
  DiscoverOptions fixed;
  fixed.xid = 7;
  EXPECT_EQ(NewDiscovery(mac, fixed)->xid, 7u);
}

TEST(Dhcp, LongOptionsAreSplitAndJoined) {
  Message m;
  Bytes big(600);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  m.Set(opt::DomainNameServer, big);
  m.Set(80, {});  // a flag option of no data
  auto wire = m.Pack();
  ASSERT_TRUE(wire.ok());
  // 255 + 255 + 90, each with its own code and length.
  EXPECT_EQ((*wire)[240], opt::DomainNameServer);
  EXPECT_EQ((*wire)[241], 255);
  EXPECT_EQ((*wire)[240 + 257], opt::DomainNameServer);
  auto back = Parse(*wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->DNS()->size(), 150u);
}

TEST(Dhcp, OptionOverloadReadsFileThenSname) {
  Bytes b = reply(1, {53, 1, 2, 52, 1, 3, 6, 4, 192, 0, 2, 1, 255});
  // file (offset 108) goes on with more name servers, sname (offset 44)
  // with the server identifier.
  const uint8_t file[] = {6, 4, 192, 0, 2, 2, 255};
  const uint8_t sname[] = {0, 54, 4, 192, 0, 2, 9};  // no End: the field is full
  std::copy(std::begin(file), std::end(file), b.begin() + 108);
  std::copy(std::begin(sname), std::end(sname), b.begin() + 44);
  auto m = Parse(b);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->Get(opt::OptionOverload), nullptr);
  ASSERT_EQ(m->DNS()->size(), 2u);
  EXPECT_EQ(m->DNS()->at(1).String(), "192.0.2.2");
  EXPECT_EQ(m->Get(opt::ServerIdentifier)->data, (Bytes{192, 0, 2, 9}));
  // Written back without overloading, it reads the same.
  auto again = Parse(*m->Pack());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *m);

  // Without option 52 the same fields are names, not options.
  Bytes plain = reply(1, {53, 1, 2, 255});
  std::copy(std::begin(file), std::end(file), plain.begin() + 108);
  EXPECT_EQ(Parse(plain)->DNS()->size(), 0u);
}

TEST(Dhcp, Malformed) {
  Bytes ok = reply(1, {53, 1, 2, 255});
  Bytes badCookie = ok;
  badCookie[239] = 0;
  Bytes bigHlen = ok;
  bigHlen[2] = 17;
  struct Case {
    std::string name;
    Bytes wire;
  } cases[] = {
      {"empty", {}},
      {"header only", Bytes(kHeaderLen, 0)},
      {"cut in the cookie", Bytes(ok.begin(), ok.begin() + 238)},
      {"bad cookie", badCookie},
      {"hlen above 16", bigHlen},
      {"code without length", reply(1, {53})},
      {"length past the end", reply(1, {6, 8, 10, 0, 0, 1})},
      {"length past the end by one", reply(1, {53, 2, 2})},
      {"overload of 4", reply(1, {52, 1, 4, 255})},
      {"overload of two bytes", reply(1, {52, 2, 1, 1, 255})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Parse(c.wire).ok()) << c.name;
  }

  Bytes nested = reply(1, {52, 1, 1, 255});
  const uint8_t inFile[] = {52, 1, 2, 255};
  std::copy(std::begin(inFile), std::end(inFile), nested.begin() + 108);
  EXPECT_FALSE(Parse(nested).ok()) << "overload inside file";
  Bytes cutInFile = reply(1, {52, 1, 1, 255});
  cutInFile[108 + 126] = 6;
  cutInFile[108 + 127] = 4;  // past the 128-byte field
  EXPECT_FALSE(Parse(cutInFile).ok()) << "option running out of file";

  // Well-formed messages whose options do not say what the caller needs.
  EXPECT_FALSE(Parse(reply(1, {6, 6, 1, 2, 3, 4, 5, 6, 255}))->DNS().ok());
  EXPECT_FALSE(Parse(reply(1, {6, 0, 255}))->DNS().ok());
  EXPECT_EQ(Parse(reply(1, {53, 2, 2, 2, 255}))->Type(), std::nullopt);
  EXPECT_EQ(Parse(reply(1, {255}))->Type(), std::nullopt);
  // An option area without End ends with the datagram.
  EXPECT_EQ(Parse(reply(1, {53, 1, 2}))->Type(), MessageType::Offer);
}

TEST(Dhcp, RefusesWhatItCannotWrite) {
  EXPECT_FALSE(NewDiscovery({}).ok());
  EXPECT_FALSE(NewDiscovery(Bytes(17, 1)).ok());
  EXPECT_TRUE(NewDiscovery(Bytes(16, 1)).ok());
  DiscoverOptions small;
  small.maxMessageSize = 575;
  EXPECT_FALSE(NewDiscovery(Bytes(6, 1), small).ok());
  for (uint8_t code : {opt::Pad, opt::End, opt::OptionOverload}) {
    Message m;
    m.Set(code, {1});
    EXPECT_FALSE(m.Pack().ok()) << int(code);
  }
  Message m;
  m.hlen = 17;
  EXPECT_FALSE(m.Pack().ok());
}

}  // namespace
}  // namespace zantor::platform::dhcp
