// What the clients of both versions do with what a server sends on its own:
// a packet in the relay mode's carrier, and the connection's end.
#include <gtest/gtest.h>

#include "platform/quic/test_util.h"
#include "runtime/task.h"
#include "transport/tuic/v4/client.h"
#include "transport/tuic/v5/client.h"

namespace zantor::transport::tuic {
namespace {

namespace quic = platform::quic;
using namespace std::chrono_literals;
using types::Bytes;
using types::UdpRelayMode;

struct Case {
  const char* name;
  int version;
  UdpRelayMode mode;
};

// A UDP client of the case's version and mode over conn, its association,
// and the command of one 300-byte packet to that association.
struct Fixture {
  std::shared_ptr<types::ClientCore> client;
  types::net::PacketConnPtr assoc;
  Bytes packet;
};

Fixture makeFixture(const Case& c, const types::QuicConnPtr& conn) {
  Fixture f;
  types::DialFunc dial = [conn](const types::Context&) { return conn; };
  types::Address from{types::kAtypIPv4, {10, 0, 0, 1}, 53};
  if (c.version == 5) {
    auto opt = std::make_shared<v5::ClientOption>();
    opt->UdpRelayMode = c.mode;
    f.client = std::make_shared<v5::Client>(opt, true, dial);
  } else {
    auto opt = std::make_shared<v4::ClientOption>();
    opt->UdpRelayMode = c.mode;
    f.client = std::make_shared<v4::Client>(opt, true, dial);
  }
  auto pc = f.client->ListenPacket(runtime::Background(), constant::Metadata{});
  if (!pc) return f;
  f.assoc = *pc;
  if (c.version == 5) {
    v5::Packet p;
    p.assocId = dynamic_cast<v5::PacketConn&>(*f.assoc).AssocId();
    p.data = Bytes(300, 7);
    p.size = 300;
    p.addr = from;
    v5::AppendPacket(f.packet, p);
  } else {
    v4::Packet p;
    p.assocId = dynamic_cast<v4::PacketConn&>(*f.assoc).AssocId();
    p.data = Bytes(300, 7);
    p.len = 300;
    p.addr = from;
    v4::AppendPacket(f.packet, p);
  }
  return f;
}

// The server's packets are read by the QUIC connection's own task, and its
// end reaches the client through a callback: a UDP client keeps no task of
// its own per connection in any version or relay mode (its authentication's
// task ends by itself). The end closes the association and makes the next
// use dial again.
TEST(TuicClient, ServerPacketsAndTheConnectionsEndTakeNoTask) {
  const Case cases[] = {
      {"v5 native", 5, UdpRelayMode::Native},
      {"v5 quic", 5, UdpRelayMode::Quic},
      {"v4 native", 4, UdpRelayMode::Native},
      {"v4 quic", 4, UdpRelayMode::Quic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quic::quictest::TestServer srv;
    quic::Config cfg;
    cfg.enableDatagrams = true;
    cfg.maxIncomingUniStreams = 10;
    auto conn = srv.Connect(cfg);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    const size_t tasks = runtime::RunningTasks();
    Fixture f = makeFixture(c, *conn);
    ASSERT_TRUE(f.assoc);
    EXPECT_TRUE(runtime::detail::WaitForRunningTasksForTesting(tasks, std::chrono::steady_clock::now() + 20s))
        << runtime::RunningTasks() << " tasks run, " << tasks << " before the client";

    Bytes frames;
    if (c.mode == UdpRelayMode::Native) {
      // A heartbeat (version 5) or anything else that is no packet is
      // dropped on the way.
      quic::AppendDatagram(frames, Bytes{5, 4});
      quic::AppendDatagram(frames, f.packet);
    } else {
      quic::AppendStream(frames, 3, 0, f.packet, true);
    }
    srv.Send(frames);
    Bytes buf(2048);
    f.assoc->SetReadDeadline(runtime::Now() + 20s);
    auto r = f.assoc->ReadFrom(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.n, 300u);
    EXPECT_EQ(r.addr.String(), "10.0.0.1:53");

    Bytes closing;
    quic::AppendConnectionClose(closing, true, 0, 0, "bye");
    srv.Send(closing);
    r = f.assoc->ReadFrom(buf);
    EXPECT_TRUE(runtime::Is(r.err, runtime::ErrEOF)) << r.err.Text();
    EXPECT_EQ(f.client->CurrentConn(), nullptr);
    f.assoc->Close();
    f.client->Close();
  }
}

}  // namespace
}  // namespace zantor::transport::tuic
