// The client's set-up against servers that misbehave: the error comes
// within the context's time and no task of the client stays behind. The
// client against real servers is proven in tests/interop/ssh.
#include "platform/ssh/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/tcp.h"
#include "runtime/task.h"

namespace zantor::platform::ssh {
namespace {

using namespace std::chrono_literals;
namespace nettest = net::nettest;

TEST(Client, MisbehavingServersFailWithinTheContextAndLeaveNoTask) {
  const std::string longLine(4000, 'x');
  struct Case {
    const char* name;
    nettest::PeerScript script;
  } cases[] = {
      {"an HTTP answer", {nettest::Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"), nettest::Hang()}},
      {"a long line", {nettest::Send(longLine), nettest::Hang()}},
      {"closes at once", {nettest::Close()}},
      {"closes during key exchange",
       {nettest::Send("SSH-2.0-OpenSSH_9.2p1\r\n"), nettest::ReadUntil("\r\n"), nettest::Close()}},
      {"stalls", {nettest::Hang()}},
      {"stalls after its version", {nettest::Send("SSH-2.0-OpenSSH_9.2p1\r\n"), nettest::Hang()}},
  };
  for (auto& c : cases) {
    size_t before = runtime::RunningTasks();
    {
      nettest::ScriptedPeer peer(std::vector<nettest::PeerScript>{c.script});
      auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 1500ms);
      auto start = std::chrono::steady_clock::now();
      auto conn = net::DialTcp(ctx, peer.Addr());
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      ClientConfig cfg;
      cfg.user = "u";
      cfg.usePassword = true;
      cfg.password = "p";
      auto client = Client::Connect(ctx, *conn, peer.Addr().String(), cfg);
      auto took = std::chrono::steady_clock::now() - start;
      cancel();
      ASSERT_FALSE(client.ok()) << c.name;
      EXPECT_FALSE(client.error().Text().empty()) << c.name;
      // The context's 1.5 s and a margin for a slow machine.
      EXPECT_LT(took, 6s) << c.name << ": " << client.error().Text();
      // The stream was closed: its next read fails at once.
      uint8_t b[1];
      (*conn)->SetReadDeadline(runtime::DeadlineAfter(5s));
      EXPECT_FALSE((*conn)->Read(b).err.IsTimeout()) << c.name;
    }
    EXPECT_TRUE(nettest::TasksBackTo(before)) << c.name;
  }
}

TEST(Client, AnEndedContextFailsTheSetUpAtOnce) {
  nettest::ScriptedPeer peer(std::vector<nettest::PeerScript>{{nettest::Hang()}});
  auto conn = net::DialTcp(runtime::Background(), peer.Addr());
  ASSERT_TRUE(conn.ok());
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  cancel();
  auto client = Client::Connect(ctx, *conn, peer.Addr().String(), ClientConfig{});
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(runtime::Is(client.error(), runtime::ErrCanceled)) << client.error().Text();
}

// libssh 0.10 lets no client choose its version text: it sends its own.
TEST(Client, SendsTheLibrarysVersionText) {
  nettest::ScriptedPeer peer(std::vector<nettest::PeerScript>{{nettest::ReadUntil("\r\n"), nettest::Close()}});
  auto conn = net::DialTcp(runtime::Background(), peer.Addr());
  ASSERT_TRUE(conn.ok());
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 5s);
  EXPECT_FALSE(Client::Connect(ctx, *conn, peer.Addr().String(), ClientConfig{}).ok());
  cancel();
  // The peer keeps what it read once its script has ended, which may be
  // after the client saw its close.
  ASSERT_TRUE(peer.WaitFinished(1));
  EXPECT_TRUE(peer.Received(0).starts_with("SSH-2.0-libssh_")) << peer.Received(0);
}

}  // namespace
}  // namespace zantor::platform::ssh
