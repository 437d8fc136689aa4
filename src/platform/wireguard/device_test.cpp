#include "platform/wireguard/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

#include "platform/wireguard/ipc.h"
#include "platform/wireguard/wgtest.h"
#include "runtime/task.h"

namespace zantor::platform::wireguard {
namespace {

using namespace std::chrono_literals;
using namespace wgtest;

struct WgSide {
  crypto::X25519KeyPair keys = crypto::NewX25519KeyPair();
  std::shared_ptr<MemTun> tun = std::make_shared<MemTun>();
  std::shared_ptr<MemBind> bind;
  std::shared_ptr<Device> dev;
  net::AddrPort addr;
  std::string tunIP;

  WgSide(std::shared_ptr<MemNet> n, const char* at, const char* ip, int workers = 2, size_t batch = 1,
         Logger log = {})
      : tunIP(ip) {
    tun->batch = batch;
    addr = *net::AddrPort::Parse(at);
    bind = std::make_shared<MemBind>(n, addr);
    dev = Device::New(tun, bind, std::move(log), workers);
  }
  ~WgSide() { dev->Close(); }
  std::string priv() const { return Hex(keys.priv); }
  std::string pub() const { return Hex(keys.pub); }
};

struct WgPair {
  std::shared_ptr<MemNet> net = std::make_shared<MemNet>();
  WgSide a{net, "192.0.2.1:1000", "10.0.0.1"};
  WgSide b{net, "192.0.2.2:2000", "10.0.0.2"};

  WgPair() = default;
  // a's packet device hands out up to batch packets per Read.
  explicit WgPair(size_t batch) : a{net, "192.0.2.1:1000", "10.0.0.1", 2, batch} {}
  WgPair(int workersA, Logger logA) : a{net, "192.0.2.1:1000", "10.0.0.1", workersA, 1, std::move(logA)} {}

  // a knows where b is; b learns a's endpoint from its initiation.
  void configure(const std::string& psk = "", const std::string& pskB = "", std::string extraA = "") {
    // The devices come up in their own tasks; a datagram sent before the
    // other side's bind is open would be lost.
    ASSERT_TRUE(Eventually([&] { return a.bind->Opened() && b.bind->Opened(); }));
    std::string pa = "private_key=" + a.priv() + "\npublic_key=" + b.pub() + "\nendpoint=192.0.2.2:2000\n" +
                     "allowed_ip=10.0.0.2/32\n" + (psk.empty() ? "" : "preshared_key=" + psk + "\n") + extraA;
    std::string pb = "private_key=" + b.priv() + "\nlisten_port=2000\npublic_key=" + a.pub() +
                     "\nallowed_ip=10.0.0.1/32\n" + (pskB.empty() ? "" : "preshared_key=" + pskB + "\n");
    ASSERT_FALSE(b.dev->IpcSet(pb));
    ASSERT_FALSE(a.dev->IpcSet(pa));
  }
};

TEST(WireGuardDevice, CarriesPacketsBothWaysAfterAHandshake) {
  WgPair p;
  p.configure(std::string(64, '7'), std::string(64, '7'));
  Packet ping = Udp4("10.0.0.1", "10.0.0.2", 5000, 53, "hello");
  p.a.tun->out.Send(ping);
  EXPECT_EQ(RecvPacket(*p.b.tun), ping);
  Packet pong = Udp4("10.0.0.2", "10.0.0.1", 53, 5000, "world!");
  p.b.tun->out.Send(pong);
  EXPECT_EQ(RecvPacket(*p.a.tun), pong);
  EXPECT_EQ(p.a.dev->Stats().handshakesCompleted, 1u);
  EXPECT_EQ(p.b.dev->Stats().handshakesCompleted, 1u);
  EXPECT_NE(p.a.dev->IpcGet().find("last_handshake_time_sec="), std::string::npos);
}

// Packets the packet device hands out several at a time each go out whole
// (the largest the MTU allows among them) and in order.
TEST(WireGuardDevice, PacketsReadInBatchesGoOutWholeAndInOrder) {
  WgPair p(4);
  p.configure();
  Packet first = Udp4("10.0.0.1", "10.0.0.2", 5000, 53, "first");
  p.a.tun->out.Send(first);
  ASSERT_EQ(RecvPacket(*p.b.tun), first);  // the session is up
  std::vector<Packet> sent;
  for (size_t i = 0; i < 10; ++i) {
    // 1420 bytes of MTU: 20 of IP, 8 of UDP, 1392 of payload at most.
    size_t len = i == 3 ? 1392 : 1 + i * 97;
    std::string payload(len, char('a' + i));
    sent.push_back(Udp4("10.0.0.1", "10.0.0.2", 5000, uint16_t(53 + i), payload));
  }
  for (auto& pk : sent) p.a.tun->out.Send(pk);
  for (auto& pk : sent) EXPECT_EQ(RecvPacket(*p.b.tun), pk);
}

// A device that cannot start one of its tasks closes at once: it would
// otherwise look alive and never move a packet.
TEST(WireGuardDevice, ADeviceMissingATaskClosesAtOnce) {
  auto n = std::make_shared<MemNet>();
  runtime::detail::FailNextGoOnThisThreadForTesting(1);
  WgSide a(n, "192.0.2.1:1000", "10.0.0.1", 1);
  runtime::detail::FailNextGoOnThisThreadForTesting(0);
  EXPECT_EQ(a.tun->out.Send(Udp4("10.0.0.1", "10.0.0.2", 5000, 53, "lost")), runtime::ChanStatus::Closed);
}

// The same when the device comes up and cannot start the task that receives
// what its peers send (no task may start at all here): it would send its
// handshakes and never hear an answer, and what uses it would fail only at
// its timeout. It closes at once instead.
TEST(WireGuardDevice, ADeviceThatCannotStartItsReceiverClosesAtOnce) {
  auto n = std::make_shared<MemNet>();
  auto tun = std::make_shared<MemTun>();
  // The up event waits until the device runs and no task can start.
  TunEvent up;
  ASSERT_EQ(tun->Events().TryRecv(up), runtime::ChanStatus::Ok);
  auto dev = Device::New(tun, std::make_shared<MemBind>(n, *net::AddrPort::Parse("192.0.2.1:1000")), {}, 1);
  struct restoreCap {
    size_t cap = runtime::detail::SetMaxRunningTasksForTesting(0);
    ~restoreCap() { runtime::detail::SetMaxRunningTasksForTesting(cap); }
  } noTasks;
  ASSERT_EQ(tun->Events().TrySend(TunEvent::Up), runtime::ChanStatus::Ok);
  // A closed device has closed its packet device, whose events then take
  // nothing more.
  EXPECT_TRUE(
      Eventually([&] { return tun->Events().TrySend(TunEvent::MTUUpdate) == runtime::ChanStatus::Closed; }));
  dev->Close();
}

// One peer needs one handshake worker, whatever the processor count: a
// device with one peer runs its control task (which is the first handshake
// worker and takes the packet device's events), the packet device's reader
// and, once up, the bind's receiver. A worker count adds handshake workers
// only.
TEST(WireGuardDevice, AOnePeerDeviceRunsOneHandshakeWorker) {
  struct Case {
    int workers;
    int handshakeWorkers;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}};
  for (const auto& c : cases) {
    struct Lines {
      std::mutex mu;
      std::vector<std::string> v;
      int count(const std::string& prefix, const std::string& suffix) {
        std::lock_guard lk(mu);
        return int(std::count_if(v.begin(), v.end(), [&](const std::string& l) {
          return l.starts_with(prefix) && l.ends_with(suffix);
        }));
      }
    };
    auto lines = std::make_shared<Lines>();
    Logger log{[lines](const std::string& l) {
                 std::lock_guard lk(lines->mu);
                 lines->v.push_back(l);
               },
               {}};
    WgPair p(c.workers, log);
    p.configure();
    Packet ping = Udp4("10.0.0.1", "10.0.0.2", 5000, 53, "hello");
    p.a.tun->out.Send(ping);
    ASSERT_EQ(RecvPacket(*p.b.tun), ping) << c.workers;
    // The response came in through a's receiver: every task a will run is
    // running.
    EXPECT_EQ(p.a.dev->TasksForTesting(), 2 + c.handshakeWorkers) << c.workers;
    EXPECT_TRUE(Eventually([&] {
      return lines->count("Routine: handshake worker ", " - started") == c.handshakeWorkers;
    })) << c.workers;
    EXPECT_EQ(lines->count("Routine: handshake worker ", " - started"), c.handshakeWorkers) << c.workers;
  }
}

TEST(WireGuardDevice, DifferentPresharedKeysGiveNoSession) {
  WgPair p;
  p.configure(std::string(64, '7'), std::string(64, '8'));
  p.a.tun->out.Send(Udp4("10.0.0.1", "10.0.0.2", 5000, 53, "hello"));
  EXPECT_TRUE(RecvPacket(*p.b.tun, 500ms).empty());
  EXPECT_EQ(p.a.dev->Stats().handshakesCompleted, 0u);
}

TEST(WireGuardDevice, PacketsFromOutsideThePeersAllowedIPsAreDropped) {
  WgPair p;
  p.configure();
  p.a.tun->out.Send(Udp4("10.0.0.1", "10.0.0.2", 1, 2, "x"));
  ASSERT_FALSE(RecvPacket(*p.b.tun).empty());
  // b's peer a may only send from 10.0.0.1.
  p.a.tun->out.Send(Udp4("10.0.0.99", "10.0.0.2", 1, 2, "spoofed"));
  p.a.tun->out.Send(Udp4("10.0.0.1", "10.0.0.2", 1, 2, "fine"));
  Packet got = RecvPacket(*p.b.tun);
  EXPECT_EQ(std::string(got.begin() + 28, got.end()), "fine");
}

TEST(WireGuardDevice, AReplayedTransportMessageIsDropped) {
  // Declared before the pair: the tap may still run while the pair closes.
  std::vector<MemNet::Datagram> seen;
  std::mutex mu;
  WgPair p;
  p.configure();
  p.net->SetTap([&](MemNet::Datagram& d, const net::AddrPort&) {
    std::lock_guard lk(mu);
    seen.push_back(d);
    return true;
  });
  p.a.tun->out.Send(Udp4("10.0.0.1", "10.0.0.2", 1, 2, "once"));
  ASSERT_FALSE(RecvPacket(*p.b.tun).empty());
  MemNet::Datagram data;
  {
    std::lock_guard lk(mu);
    for (auto& d : seen)
      if (d.data.size() > 32 && d.data[0] == 4 && d.from == p.a.addr) data = d;
  }
  ASSERT_FALSE(data.data.empty());
  uint64_t dropped = p.b.dev->Stats().packetsDropped;
  p.net->Deliver(data, p.b.addr);
  EXPECT_TRUE(Eventually([&] { return p.b.dev->Stats().packetsDropped > dropped; }));
  EXPECT_TRUE(RecvPacket(*p.b.tun, 200ms).empty());
}

TEST(WireGuardDevice, UnderLoadTheResponderDemandsACookieAndTheInitiatorRetriesWithIt) {
  runtime::ManualClock clock;
  WgPair p;
  p.configure();
  p.b.dev->SetUnderLoadForTesting(true);
  p.a.tun->out.Send(Udp4("10.0.0.1", "10.0.0.2", 1, 2, "after the cookie"));
  ASSERT_TRUE(Eventually([&] { return p.a.dev->Stats().cookieRepliesTaken == 1; }));
  EXPECT_TRUE(Eventually([&] { return p.b.dev->Stats().cookieRepliesSent == 1; }));
  EXPECT_EQ(p.a.dev->Stats().handshakesCompleted, 0u);
  // The retransmission carries mac2 (the count grows once the
  // retransmission is armed).
  ASSERT_TRUE(Eventually([&] { return p.a.dev->Stats().initiationsSent == 1; }));
  clock.Advance(6s);
  Packet got = RecvPacket(*p.b.tun);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(std::string(got.begin() + 28, got.end()), "after the cookie");
  EXPECT_EQ(p.a.dev->Stats().handshakesCompleted, 1u);
}

TEST(WireGuardDevice, KeepalivesAndRekeyFollowTheTimers) {
  runtime::ManualClock clock;
  WgPair p;
  p.configure();
  p.a.tun->out.Send(Udp4("10.0.0.1", "10.0.0.2", 1, 2, "data"));
  ASSERT_FALSE(RecvPacket(*p.b.tun).empty());
  const Tai64n firstHandshake = Timestamp(std::chrono::system_clock::now());
  // a's first message confirmed the session (its keepalive or its data);
  // b received data and sends nothing back: after 10 s it sends a
  // keepalive of its own.
  ASSERT_TRUE(Eventually([&] { return p.b.dev->Stats().keepalivesSent == 0; }));
  clock.Advance(11s);
  EXPECT_TRUE(Eventually([&] { return p.a.dev->Stats().keepalivesReceived >= 1; }));

  // Past the rekey time a's next data starts a new handshake. (Its
  // timestamp comes from the wall clock, which the test clock does not
  // move, and must be later than the first one's at 16 ms precision.)
  ASSERT_TRUE(Eventually([&] { return Timestamp(std::chrono::system_clock::now()) > firstHandshake; }));
  clock.Advance(121s);
  p.a.tun->out.Send(Udp4("10.0.0.1", "10.0.0.2", 1, 2, "later"));
  ASSERT_FALSE(RecvPacket(*p.b.tun).empty());
  EXPECT_TRUE(Eventually([&] { return p.a.dev->Stats().handshakesCompleted == 2; }));
  // The new session carries data.
  p.a.tun->out.Send(Udp4("10.0.0.1", "10.0.0.2", 1, 2, "new keys"));
  Packet got = RecvPacket(*p.b.tun);
  EXPECT_EQ(std::string(got.begin() + 28, got.end()), "new keys");
}

TEST(WireGuardDevice, APersistentKeepaliveStartsTheHandshakeAndRepeats) {
  runtime::ManualClock clock;
  WgPair p;
  p.configure("", "", "persistent_keepalive_interval=25\n");
  ASSERT_TRUE(Eventually([&] { return p.a.dev->Stats().handshakesCompleted == 1; }));
  uint64_t before = p.b.dev->Stats().keepalivesReceived;
  clock.Advance(26s);
  EXPECT_TRUE(Eventually([&] { return p.b.dev->Stats().keepalivesReceived > before; }));
}

TEST(WireGuardDevice, AResponseThatOvertakesTheInitiationsSendLeavesNoRetransmission) {
  runtime::ManualClock clock;
  WgPair p;
  // The initiation's Send returns only after the response has been taken.
  p.a.bind->afterSend = [&](const std::vector<Packet>& call) {
    if (!call.empty() && !call[0].empty() && call[0][0] == 1)
      Eventually([&] { return p.a.dev->Stats().handshakesCompleted == 1; });
  };
  p.configure();
  p.a.tun->out.Send(Udp4("10.0.0.1", "10.0.0.2", 5000, 53, "hello"));
  RecvPacket(*p.b.tun);
  ASSERT_EQ(p.a.dev->Stats().handshakesCompleted, 1u);
  // Past the retransmission time: a timer armed after the handshake
  // completed would send a second initiation now.
  clock.Advance(6s);
  ASSERT_TRUE(p.a.dev->SettleForTesting());
  EXPECT_EQ(p.a.dev->Stats().initiationsSent, 1u);
}

TEST(WireGuardDevice, TheFirstHandshakeRetriesSoonThenGivesUpAfterItsAttempts) {
  runtime::ManualClock clock;
  WgPair p;
  p.configure();
  p.b.dev->Close();  // nobody answers
  p.a.tun->out.Send(Udp4("10.0.0.1", "10.0.0.2", 1, 2, "lost"));
  ASSERT_TRUE(Eventually([&] { return p.a.dev->Stats().initiationsSent == 1; }));
  // The packet waits for a session: three retries come long before the
  // rekey timeout (each within 1.5 s of the last), then 19 more, one per
  // rekey timeout; the attempt count past its limit stops the next one.
  for (uint64_t sent = 2; sent <= 23; ++sent) {
    clock.Advance(sent <= 4 ? runtime::Duration(1500ms) : runtime::Duration(6s));
    ASSERT_TRUE(Eventually([&] { return p.a.dev->Stats().initiationsSent == sent; })) << sent;
  }
  clock.Advance(6s);
  clock.Advance(60s);
  ASSERT_TRUE(p.a.dev->SettleForTesting());
  EXPECT_EQ(p.a.dev->Stats().initiationsSent, 23u);
}

struct WgIpcCase {
  const char* text;
  int code;
  const char* error;
};

TEST(WireGuardDevice, ConfigurationTextErrors) {
  const std::string key(64, 'a');
  const WgIpcCase cases[] = {
      {"private_key=zz\n", kIpcErrorInvalid, "IPC error -22: failed to set private_key: "},
      {"listen_port=70000\n", kIpcErrorInvalid, "IPC error -22: failed to parse listen_port: "},
      {"fwmark=x\n", kIpcErrorInvalid, "IPC error -22: invalid fwmark: "},
      {"replace_peers=yes\n", kIpcErrorInvalid, "IPC error -22: failed to set replace_peers, invalid value: yes"},
      {"nonsense\n", kIpcErrorProtocol, "IPC error -100: failed to parse line \"nonsense\""},
      {"jc=4\n", kIpcErrorInvalid, "IPC error -22: invalid UAPI device key: jc"},
      {"public_key=zz\n", kIpcErrorInvalid, "IPC error -22: failed to get peer by public key: "},
      {"public_key=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\nallowed_ip=10.0.0.0/33\n",
       kIpcErrorInvalid, "IPC error -22: failed to set allowed ip: invalid prefix 10.0.0.0/33"},
      {"public_key=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\nendpoint=nowhere\n", kIpcErrorInvalid,
       "IPC error -22: failed to set endpoint nowhere: "},
      {"public_key=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\nfrobnicate=1\n", kIpcErrorInvalid,
       "IPC error -22: invalid UAPI peer key: frobnicate"},
  };
  for (const auto& c : cases) {
    auto n = std::make_shared<MemNet>();
    WgSide s(n, "192.0.2.9:9", "10.0.0.9", 1);
    Error e = s.dev->IpcSet(c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(IpcErrorCode(e), c.code) << c.text;
    EXPECT_EQ(e.Text().rfind(c.error, 0), 0u) << e.Text();
  }
}

TEST(WireGuardDevice, ConfigurationTextStopsAtAnEmptyLineAndUpdateOnlyLeavesNewPeersOut) {
  auto n = std::make_shared<MemNet>();
  WgSide s(n, "192.0.2.9:9", "10.0.0.9", 1);
  auto other = crypto::NewX25519KeyPair();
  std::string text = "private_key=" + s.priv() + "\r\npublic_key=" + Hex(other.pub) +
                     "\nupdate_only=true\nendpoint=192.0.2.3:3\n\nlisten_port=x\n";
  EXPECT_FALSE(s.dev->IpcSet(text));
  std::string got = s.dev->IpcGet();
  EXPECT_NE(got.find("private_key=" + s.priv()), std::string::npos) << got;
  EXPECT_EQ(got.find("public_key="), std::string::npos) << got;
  // A line longer than 64 KiB cannot be read.
  Error e = s.dev->IpcSet("fwmark=" + std::string(70000, '1') + "\n");
  EXPECT_EQ(IpcErrorCode(e), kIpcErrorIO) << e.Text();
}

}  // namespace
}  // namespace zantor::platform::wireguard

namespace zantor::platform::wireguard {
namespace {

// Random datagrams, and real ones cut short or with flipped bytes, from the
// network: each is dropped, nothing crashes, and the session still works.
TEST(WireGuardDevice, GarbageFromTheNetworkIsDropped) {
  // Declared before the pair: the tap may still run while the pair closes
  // (a cookie reply to a garbage initiation).
  std::vector<MemNet::Datagram> seen;
  std::mutex mu;
  WgPair p;
  p.configure();
  p.net->SetTap([&](MemNet::Datagram& d, const net::AddrPort&) {
    std::lock_guard lk(mu);
    if (seen.size() < 64) seen.push_back(d);
    return true;
  });
  p.a.tun->out.Send(Udp4("10.0.0.1", "10.0.0.2", 1, 2, "before"));
  ASSERT_FALSE(RecvPacket(*p.b.tun).empty());
  std::mt19937 rng(11);
  std::vector<MemNet::Datagram> real;
  {
    std::lock_guard lk(mu);
    real = seen;
  }
  for (int i = 0; i < 3000; ++i) {
    MemNet::Datagram d;
    d.from = p.a.addr;
    if (i % 3 == 0 || real.empty()) {
      d.data.resize(rng() % 200);
      for (auto& b : d.data) b = uint8_t(rng());
      if (!d.data.empty()) d.data[0] = uint8_t(1 + rng() % 4);  // look like a message
    } else {
      d = real[rng() % real.size()];
      if (i % 3 == 1) {
        d.data.resize(rng() % (d.data.size() + 1));
      } else if (!d.data.empty()) {
        d.data[rng() % d.data.size()] ^= uint8_t(1 + rng() % 255);
      }
    }
    p.net->Deliver(d, p.b.addr);
  }
  p.a.tun->out.Send(Udp4("10.0.0.1", "10.0.0.2", 1, 2, "after"));
  Packet got;
  for (int i = 0; i < 10 && (got.empty() || std::string(got.begin() + 28, got.end()) != "after"); ++i)
    got = RecvPacket(*p.b.tun);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(std::string(got.begin() + 28, got.end()), "after");
  EXPECT_GT(p.b.dev->Stats().packetsDropped, 1000u);
}

}  // namespace
}  // namespace zantor::platform::wireguard
