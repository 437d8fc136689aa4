#include "transport/tuic/v5/client.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/quic/test_util.h"
#include "runtime/task.h"

namespace zantor::transport::tuic::v5 {
namespace {

namespace quic = platform::quic;
using namespace std::chrono_literals;

// In the QUIC relay mode the server sends each packet on a unidirectional
// stream of its own. The streams are read by the QUIC connection's own
// task: a server that opens a hundred of them, half of which stop in the
// middle of their packet for good, starts no task here, and every whole
// packet, each arriving in two pieces, reaches its association.
TEST(TuicV5Client, ServerStreamsAreReadWithoutATaskEach) {
  quic::quictest::TestServer srv;
  quic::Config cfg;
  cfg.maxIncomingUniStreams = 110;
  auto conn = srv.Connect(cfg);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto opt = std::make_shared<ClientOption>();
  opt->UdpRelayMode = types::UdpRelayMode::Quic;
  auto client = std::make_shared<Client>(opt, true, [c = *conn](const types::Context&) { return c; });
  auto pc = client->ListenPacket(runtime::Background(), constant::Metadata{});
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  auto* assoc = dynamic_cast<PacketConn*>(pc->get());
  ASSERT_NE(assoc, nullptr);
  const size_t tasks = runtime::RunningTasks();

  constexpr int kStreams = 100;
  std::vector<Bytes> commands;
  for (int i = 0; i < kStreams; i++) {
    Packet p;
    p.assocId = assoc->AssocId();
    p.pktId = uint16_t(i);
    p.data = Bytes(300, uint8_t(i));
    p.size = uint16_t(p.data.size());
    p.addr = types::Address{types::kAtypIPv4, {10, 0, 0, 1}, 53};
    Bytes b;
    AppendPacket(b, p);
    commands.push_back(std::move(b));
  }
  // First halves of all, then the second halves with the streams' ends,
  // except for the first fifty streams.
  for (bool second : {false, true}) {
    Bytes frames;
    for (int i = second ? kStreams / 2 : 0; i < kStreams; i++) {
      const Bytes& b = commands[size_t(i)];
      size_t half = b.size() / 2;
      quic::ByteView part = second ? quic::ByteView(b).subspan(half) : quic::ByteView(b).first(half);
      quic::AppendStream(frames, uint64_t(i) * 4 + 3, second ? half : 0, part, second);
      if (frames.size() > 1000) {
        srv.Send(frames);
        frames.clear();
      }
    }
    srv.Send(frames);
  }
  std::set<uint8_t> got;
  Bytes buf(2048);
  (*pc)->SetReadDeadline(runtime::Now() + 20s);
  while (got.size() < kStreams / 2) {
    auto r = (*pc)->ReadFrom(buf);
    ASSERT_FALSE(r.err) << r.err.Text() << " after " << got.size() << " packets";
    ASSERT_EQ(r.n, 300u);
    EXPECT_GE(buf[0], kStreams / 2);
    got.insert(buf[0]);
  }
  EXPECT_LE(runtime::RunningTasks(), tasks);
  (*pc)->Close();
  client->Close();
}

// A connection whose authentication cannot start would look alive and
// carry nothing: the dial fails instead, with the runtime's error, and the
// connection is closed.
TEST(TuicV5Client, AnAuthenticationThatCannotStartFailsTheDial) {
  quic::quictest::TestServer srv;
  auto conn = srv.Connect();
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto opt = std::make_shared<ClientOption>();
  auto client = std::make_shared<Client>(opt, true, [c = *conn](const types::Context&) { return c; });
  runtime::detail::FailNextGoForTesting(1);
  auto pc = client->ListenPacket(runtime::Background(), constant::Metadata{});
  ASSERT_FALSE(pc.ok());
  EXPECT_TRUE(runtime::Is(pc.error(), runtime::ErrNoTask)) << pc.error().Text();
  EXPECT_TRUE((*conn)->Err());
  client->Close();
}

}  // namespace
}  // namespace zantor::transport::tuic::v5
