// The client's preface and first stream write, over a connection factory
// (as with the xhttp network: no TLS of its own).
#include "transport/anytls/client.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "transport/anytls/session/recorder_test_util.h"

namespace zantor::transport::anytls {
namespace {

using session::Bytes;
namespace deadline = common::net::deadline;

struct clientFixture {
  std::mutex mu;
  std::vector<std::shared_ptr<session::sessionRecorder>> conns;
  std::vector<deadline::PipePtr> servers;
  std::unique_ptr<Client> client;

  clientFixture() {
    ClientConfig cfg;
    cfg.Password = "secret";
    cfg.connectionFactory = [this](const runtime::Context&) -> Result<platform::net::ConnPtr> {
      std::lock_guard lk(mu);
      auto [a, b] = deadline::Pipe();
      conns.push_back(std::make_shared<session::sessionRecorder>(a));
      servers.push_back(b);
      return platform::net::ConnPtr(conns.back());
    };
    client = std::make_unique<Client>(runtime::Background(), std::move(cfg));
  }
  ~clientFixture() {
    client->Close();
    for (auto& s : servers) s->Close();
    for (auto& c : conns) session::WaitSoleOwner(c);
  }
};

Bytes anytlsHash(std::string_view pw) {
  Bytes h(32);
  SHA256(reinterpret_cast<const uint8_t*>(pw.data()), pw.size(), h.data());
  return h;
}

TEST(AnyTLSClient, PrefaceAndDestination) {
  clientFixture fx;
  auto s = fx.client->CreateProxy(runtime::Background(), Destination::FromFqdn("abcdefghijk", 443));
  ASSERT_TRUE(s) << s.error().Text();
  auto ws = fx.conns[0]->Writes();
  // Packet 1 is one write unless its drawn size is below its data.
  ASSERT_GE(ws.size(), 2u);
  // The preface with the default scheme: hash, 0x00 0x1E, 30 zero bytes.
  Bytes want = anytlsHash("secret");
  want.insert(want.end(), {0x00, 0x1e});
  want.resize(64, 0);
  EXPECT_EQ(ws[0], want);
  // The destination is the stream's first data frame.
  auto fs = session::parseFrames(session::concat({ws.begin() + 1, ws.end()}));
  ASSERT_GE(fs.size(), 3u);
  EXPECT_EQ(fs[2].cmd, session::cmdPSH);
  std::string addr(fs[2].payload.begin(), fs[2].payload.end());
  EXPECT_EQ(addr, std::string("\x03\x0b" "abcdefghijk\x01\xbb", 15));

  // A scheme without a packet-0 line: a 34-byte preface.
  ASSERT_TRUE(session::UpdatePaddingScheme("stop=8", *fx.client->Padding()));
  auto t = fx.client->CreateProxy(runtime::Background(), Destination::FromFqdn("x.test", 80));
  ASSERT_TRUE(t);
  Bytes short34 = anytlsHash("secret");
  short34.insert(short34.end(), {0, 0});
  EXPECT_EQ(fx.conns[1]->Writes()[0], short34);

  // A destination the address form cannot carry closes the stream.
  auto bad = fx.client->CreateProxy(runtime::Background(), Destination::FromFqdn("bad name!", 80));
  EXPECT_FALSE(bad);
}

TEST(AnyTLSClient, PrefacePaddingDrawnPerConnection) {
  clientFixture fx;
  ASSERT_TRUE(session::UpdatePaddingScheme("stop=1\n0=10-20", *fx.client->Padding()));
  std::vector<platform::net::ConnPtr> keep;
  for (int i = 0; i < 8; i++) {
    auto s = fx.client->CreateProxy(runtime::Background(), Destination::FromFqdn("x.test", 80));
    ASSERT_TRUE(s);
    keep.push_back(*s);  // busy: every stream dials anew
  }
  std::set<size_t> sizes;
  for (auto& c : fx.conns) {
    auto p = c->Writes()[0];
    size_t n = size_t(p[32]) << 8 | p[33];
    EXPECT_GE(n, 10u);
    EXPECT_LT(n, 20u);
    EXPECT_EQ(p.size(), 34 + n);
    sizes.insert(n);
  }
  EXPECT_GT(sizes.size(), 1u);
}

}  // namespace
}  // namespace zantor::transport::anytls
