// The client's set-up against servers that misbehave: the error comes
// within the context's time and no task of the client stays behind. The
// client against real servers is proven in tests/interop/ssh.
#include "platform/ssh/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/tcp.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace zantor::platform::ssh {
namespace {

using namespace std::chrono_literals;
namespace nettest = net::nettest;

// The stream a test hands the client. gone fires when the client's state
// lets go of it, which that state does after it has dealt with its
// descriptors: a test that waits for it before the next one opens
// descriptors of its own leaves no task of the client checking an old
// descriptor number then (the count of running tasks alone can be met early,
// when some other task ends meanwhile). With release, reads that fail wait
// for it before they return: the client's reader task, and all it holds,
// stays until then.
class watchedConn final : public net::Conn {
 public:
  watchedConn(net::ConnPtr in, runtime::SignalPtr gone, runtime::SignalPtr release = nullptr)
      : in_(std::move(in)), gone_(std::move(gone)), release_(std::move(release)) {}
  ~watchedConn() override { gone_->Fire(); }
  runtime::IoResult Read(std::span<uint8_t> p) override {
    auto r = in_->Read(p);
    if (r.err && release_) release_->Wait(runtime::DeadlineAfter(20s));
    return r;
  }
  runtime::IoResult Write(std::span<const uint8_t> p) override { return in_->Write(p); }
  runtime::Error Close() override { return in_->Close(); }
  net::Addr LocalAddr() const override { return in_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return in_->RemoteAddr(); }
  runtime::Error SetReadDeadline(runtime::TimePoint t) override { return in_->SetReadDeadline(t); }
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override { return in_->SetWriteDeadline(t); }

 private:
  net::ConnPtr in_;
  runtime::SignalPtr gone_, release_;
};

// The client has let go of everything: its state, then its tasks.
::testing::AssertionResult letGo(const runtime::SignalPtr& gone, size_t tasksBefore) {
  if (!gone->Wait(runtime::DeadlineAfter(20s))) return ::testing::AssertionFailure() << "the client still holds its stream";
  return nettest::TasksBackTo(tasksBefore);
}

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
    auto gone = runtime::NewSignal();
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
      auto client = Client::Connect(ctx, std::make_shared<watchedConn>(*conn, gone), peer.Addr().String(), cfg);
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
    EXPECT_TRUE(letGo(gone, before)) << c.name;
  }
}

// Each case waits for the client to let go of its stream and tasks before
// it returns (watchedConn says why).
TEST(Client, AnEndedContextFailsTheSetUpAtOnce) {
  const size_t before = runtime::RunningTasks();
  nettest::ScriptedPeer peer(std::vector<nettest::PeerScript>{{nettest::Hang()}});
  auto conn = net::DialTcp(runtime::Background(), peer.Addr());
  ASSERT_TRUE(conn.ok());
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  cancel();
  auto gone = runtime::NewSignal();
  auto client = Client::Connect(ctx, std::make_shared<watchedConn>(*conn, gone), peer.Addr().String(), ClientConfig{});
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(runtime::Is(client.error(), runtime::ErrCanceled)) << client.error().Text();
  EXPECT_TRUE(letGo(gone, before));
}

// libssh 0.10 lets no client choose its version text: it sends its own.
TEST(Client, SendsTheLibrarysVersionText) {
  const size_t before = runtime::RunningTasks();
  nettest::ScriptedPeer peer(std::vector<nettest::PeerScript>{{nettest::ReadUntil("\r\n"), nettest::Close()}});
  auto conn = net::DialTcp(runtime::Background(), peer.Addr());
  ASSERT_TRUE(conn.ok());
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 5s);
  auto gone = runtime::NewSignal();
  EXPECT_FALSE(Client::Connect(ctx, std::make_shared<watchedConn>(*conn, gone), peer.Addr().String(), ClientConfig{}).ok());
  cancel();
  // The peer keeps what it read once its script has ended, which may be
  // after the client saw its close.
  ASSERT_TRUE(peer.WaitFinished(1));
  EXPECT_TRUE(peer.Received(0).starts_with("SSH-2.0-libssh_")) << peer.Received(0);
  EXPECT_TRUE(letGo(gone, before));
}

// libssh closes the descriptor it was handed when its session ends. The
// number is free from then on and may name someone else's descriptor by
// the time the client lets go of its state: the client must not close it
// a second time.
TEST(Client, AnEndedSessionClosesNoDescriptorOfAnotherOwner) {
  // A server of a protocol version nobody speaks: libssh gives up at once.
  nettest::ScriptedPeer peer(std::vector<nettest::PeerScript>{{nettest::Send("SSH-1.0-old\r\n"), nettest::Hang()}});
  auto tcp = net::DialTcp(runtime::Background(), peer.Addr());
  ASSERT_TRUE(tcp.ok());
  auto release = runtime::NewSignal();
  const size_t before = runtime::RunningTasks();
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 10s);
  auto gone = runtime::NewSignal();
  auto client =
      Client::Connect(ctx, std::make_shared<watchedConn>(*tcp, gone, release), peer.Addr().String(), ClientConfig{});
  cancel();
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.error().Text().find("No version of SSH protocol usable"), std::string::npos) << client.error().Text();
  // The session has ended and the client's reader still holds its state:
  // the lowest free numbers (the session's among them) go to others now.
  std::vector<int> others;
  for (int i = 0; i < 64; ++i) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    others.insert(others.end(), {p[0], p[1]});
  }
  release->Fire();
  EXPECT_TRUE(letGo(gone, before));
  for (int fd : others) {
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed under its owner";
    ::close(fd);
  }
}

}  // namespace
}  // namespace zantor::platform::ssh
