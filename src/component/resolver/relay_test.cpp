#include "component/resolver/relay.h"

#include <gtest/gtest.h>

#include <thread>

#include "component/resolver/dnswire.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"

namespace zantor::component::resolver {
namespace {

namespace net = platform::net;

// A 29-byte query for example.com A, identifier 0x1234, recursion desired.
Bytes query() {
  Bytes q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  const uint8_t name[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
  q.insert(q.end(), std::begin(name), std::end(name));
  q.insert(q.end(), {0, 1, 0, 1});
  return q;
}

struct Pair {
  net::ConnPtr client, server;
};
Pair connect() {
  auto p = net::nettest::TcpPair().value();
  return {p.a, p.b};
}

TEST(RelayDnsConn, AnswersServerFailureThenEndsOnOversizedLength) {
  Pair p = connect();
  Error relayErr = Error::New("not finished");
  std::thread relay(
      [&] { relayErr = RelayDnsConn(runtime::Background(), p.server, std::chrono::seconds(5)); });

  Bytes q = query();
  ASSERT_EQ(q.size(), 29u);
  Bytes framed = {0, 29};
  framed.insert(framed.end(), q.begin(), q.end());
  ASSERT_FALSE(p.client->Write(framed).err);

  uint8_t head[2];
  ASSERT_FALSE(runtime::ReadFull(*p.client, head).err);
  size_t len = size_t(head[0]) << 8 | head[1];
  Bytes answer(len);
  ASSERT_FALSE(runtime::ReadFull(*p.client, answer).err);
  auto l = dnswire::Parse(answer);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->id, 0x1234);
  EXPECT_EQ(l->flags, 0x8000 | 0x0100 | 2);  // response, recursion desired, server failure
  ASSERT_TRUE(l->first);
  EXPECT_EQ(Bytes(answer.begin() + 12, answer.end()), Bytes(q.begin() + 12, q.end()));

  // A length above 16384 ends the relay without an answer.
  const uint8_t big[] = {0x4e, 0x20};  // 20000
  ASSERT_FALSE(p.client->Write(big).err);
  uint8_t b;
  EXPECT_TRUE(Is(p.client->Read({&b, 1}).err, runtime::ErrEOF));
  relay.join();
  EXPECT_FALSE(relayErr) << relayErr.Text();
}

TEST(RelayDnsConn, UnparsableQueryEndsWithItsError) {
  Pair p = connect();
  const uint8_t bad[] = {0, 3, 1, 2, 3};
  ASSERT_FALSE(p.client->Write(bad).err);
  Error err = RelayDnsConn(runtime::Background(), p.server, {});
  EXPECT_TRUE(err);
  uint8_t b;
  EXPECT_TRUE(Is(p.client->Read({&b, 1}).err, runtime::ErrEOF));
}

TEST(RelayDnsPacket, RefusesMalformedNames) {
  Bytes q = query();
  struct Case {
    const char* what;
    Bytes name;
  } cases[] = {
      {"pointer into the header", {0xC0, 0x02}},
      {"pointer forwards", {0xC0, 0x20}},
      {"label past the end", {0x3F, 'a'}},
      {"reserved label type", {0x40, 0x00}},
      // Back to offset 13, whose label covers the pointer and whose end
      // lies past it, in bytes that belong to what follows the name.
      {"pointer back into a name that runs on past it", {1, 2, 0xC0, 13}},
  };
  for (const auto& c : cases) {
    Bytes bad(q.begin(), q.begin() + 12);
    bad.insert(bad.end(), c.name.begin(), c.name.end());
    bad.insert(bad.end(), {0, 1, 0, 1});
    EXPECT_FALSE(RelayDnsPacket(runtime::Background(), bad)) << c.what;
  }
}

// A service whose answer carries many records, with its own identifier.
class BigService : public DnsService {
 public:
  Result<Bytes> ServeMsg(const Context&, std::span<const uint8_t> q) override {
    Bytes a(q.begin(), q.end());
    a[0] = 0xAB;
    a[1] = 0xCD;
    a[2] = 0x84;  // response, authoritative, no recursion flag
    a[3] = 0x80;  // recursion available, rcode 0
    a[7] = 200;   // 200 answers
    for (int i = 0; i < 200; ++i) {
      a.insert(a.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, static_cast<uint8_t>(i)});
    }
    return a;
  }
};

TEST(RelayDnsPacket, ServiceAnswerBecomesReplyAndIsCut) {
  SetDefaultService(std::make_shared<BigService>());
  Bytes q = query();
  auto a = RelayDnsPacket(runtime::Background(), q);
  SetDefaultService(nullptr);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_LE(a->size(), 2048u);
  auto l = dnswire::Parse(*a);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->id, 0x1234);
  EXPECT_TRUE(l->flags & 0x0200);  // truncated
  EXPECT_TRUE(l->flags & 0x0100);  // recursion desired from the query
  EXPECT_TRUE(l->flags & 0x0400);  // the service's own flags stay
  EXPECT_EQ(l->counts[1], l->recordEnds.size());
  EXPECT_EQ(l->counts[1], (2048 - 29) / 16);
}

}  // namespace
}  // namespace zantor::component::resolver
