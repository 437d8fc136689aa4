// The device's inner records, shared by its two files (device.cpp: the
// packet paths and timers; uapi.cpp: the configuration text).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "platform/crypto/aead.h"
#include "platform/wireguard/allowedips.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/replay.h"
#include "runtime/context.h"
#include "runtime/timer.h"

namespace zantor::platform::wireguard {

// One transport session: the keys of both directions and their counters.
struct Keypair {
  Keypair(crypto::Aead s, crypto::Aead r) : send(std::move(s)), recv(std::move(r)) {}
  crypto::Aead send, recv;
  std::mutex sendMu, recvMu, replayMu;
  std::atomic<uint64_t> sendNonce{0};
  ReplayFilter replay;
  runtime::TimePoint created{};
  bool initiator = false;
  uint32_t localIndex = 0, remoteIndex = 0;
};
using KeypairPtr = std::shared_ptr<Keypair>;

enum class TimerKind { RetransmitHandshake, SendKeepalive, NewHandshake, ZeroKeyMaterial, PersistentKeepalive };

// A timer whose stale firings are ignored: stopping one only bumps its
// generation, so the per-packet timer events cost no call into the timer
// thread.
struct PeerTimer {
  runtime::TimerPtr timer;
  bool pending = false;
  uint64_t gen = 0;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Key pub{};
  std::string name;  // for log lines

  std::mutex mu;  // guards everything below
  Handshake hs;
  CookieGenerator cookies;
  KeypairPtr previous, current, next;
  EndpointPtr endpoint;
  std::deque<std::vector<uint8_t>> staged;
  uint16_t persistentKeepalive = 0;  // seconds
  PeerTimer timers[5];
  int handshakeAttempts = 0;  // retransmissions on the regular schedule
  // Quick retransmissions of the handshake in progress, and whether the
  // armed retransmission is one.
  int quickRetries = 0;
  bool retransmitQuick = false;
  bool needAnotherKeepalive = false;
  bool sentLastMinuteHandshake = false;
  runtime::TimePoint lastTraversal{};
  std::chrono::system_clock::time_point lastHandshake{};
  bool removed = false;

  std::atomic<uint64_t> rxBytes{0}, txBytes{0};

  PeerTimer& timer(TimerKind k) { return timers[int(k)]; }
};
using PeerPtr = std::shared_ptr<Peer>;

struct HandshakeJob {
  std::vector<uint8_t> msg;  // the message, junk removed
  MessageKind kind = MessageKind::Initiation;
  EndpointPtr ep;
};

// The device's queue of work: the control work (timers, initiations,
// keepalives) and, bounded, the handshake messages received. The control
// task runs both, and the packet device's events too, so that a device with
// one handshake worker has no other waiting task; further handshake workers
// take handshake messages only.
class WorkQueue {
 public:
  explicit WorkQueue(size_t handshakeCapacity) : handshakeCap_(handshakeCapacity) {}
  void Post(std::function<void()> fn);
  // False (the message dropped) when the handshake queue is full or closed.
  bool PostHandshake(HandshakeJob job);
  size_t HandshakeLen() const;
  // The control task, until Close: control work before handshake messages
  // (a flood of those must not hold back the timers), and each event of
  // events (until it is closed) as it comes.
  void RunControl(runtime::Chan<TunEvent>& events, const std::function<void(TunEvent)>& onEvent,
                  const std::function<void(HandshakeJob&)>& onHandshake);
  // A further handshake worker, until Close.
  void RunHandshakes(const std::function<void(HandshakeJob&)>& onHandshake);
  void Close();

 private:
  const size_t handshakeCap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::deque<HandshakeJob> jobs_;
  // Wakes the control task while it waits for an event.
  runtime::CancelFunc waker_;
  bool closed_ = false;
};

struct IndexEntry {
  PeerPtr peer;
  KeypairPtr keypair;  // null: the peer's handshake in progress
};

struct Device::Impl : public std::enable_shared_from_this<Device::Impl> {
  std::shared_ptr<TunDevice> tun;
  BindPtr bind;
  Logger log;
  ShaperPtr shaper;
  int workers = 1;

  std::mutex configMu;        // one configuration text at a time
  std::shared_mutex stateMu;  // identity, peers, listen port
  Identity identity;
  uint16_t listenPort = 0;
  uint32_t fwmark = 0;
  std::map<Key, PeerPtr> peers;
  AllowedIPs allowed;
  CookieChecker cookieChecker;

  std::mutex indexMu;
  std::unordered_map<uint32_t, IndexEntry> index;

  std::atomic<int> mtu{1420};
  std::mutex upMu;             // bringing the bind up and down
  std::atomic<bool> up{false};  // written under upMu
  std::atomic<uint64_t> bindEpoch{0};  // one per Open: older receive tasks end
  std::atomic<bool> closed{false};
  std::once_flag closeOnce;
  // Running tasks; Close waits (a while) for them to end.
  std::mutex tasksMu;
  std::condition_variable tasksCv;
  int tasks = 0;
  Error spawn(std::function<void()> fn);

  WorkQueue control{kHandshakeQueueSize};
  std::atomic<bool> forcedUnderLoad{false};
  std::atomic<int64_t> underLoadUntil{0};

  struct {
    std::atomic<uint64_t> handshakesCompleted{0}, initiationsSent{0}, cookieRepliesSent{0}, cookieRepliesTaken{0},
        keepalivesSent{0}, keepalivesReceived{0}, packetsDropped{0};
  } stats;

  void verbose(const std::string& s) const {
    if (log.Verbosef) log.Verbosef(s);
  }
  void error(const std::string& s) const {
    if (log.Errorf) log.Errorf(s);
  }
  ObfuscationPtr obfuscation() const;

  // Tasks.
  void start();
  void controlLoop();
  void onTunEvent(TunEvent ev);
  void tunReadLoop();
  void receiveLoop(ReceiveFunc fn, std::string name, uint64_t epoch);
  void handshakeWorker(int id);
  void handleHandshake(HandshakeJob& job);
  Error upLocked();
  void downLocked();

  // Packet paths.
  void handleDatagram(std::span<uint8_t> d, const EndpointPtr& ep);
  void handleTransport(std::span<uint8_t> msg, const EndpointPtr& ep);
  void handleInitiation(HandshakeJob& job);
  void handleResponse(HandshakeJob& job);
  void handleCookieReply(HandshakeJob& job);
  bool underLoad();
  void sendCookieReply(const HandshakeJob& job, size_t mac1Off);
  // Seals packet (at buf[headroom...]) for peer and sends it, or stages a
  // copy and asks for a handshake.
  void sendData(const PeerPtr& p, std::span<uint8_t> buf, size_t headroom, size_t len);
  void sendStaged(const PeerPtr& p);
  void sendKeepalive(const PeerPtr& p);
  // retry: a retransmission of the handshake in progress; quick: one
  // sooner than the rekey timeout.
  void sendInitiation(const PeerPtr& p, bool retry, bool quick = false);

  // Keys and indexes (peer mu held where noted).
  uint32_t newIndexLocked(const PeerPtr& p);  // peer mu held; replaces its handshake's index
  void removeIndex(uint32_t idx);
  void dropKeypairsLocked(Peer& p);           // peer mu held
  KeypairPtr makeKeypair(const SessionKeys& k);

  // Timers (peer mu held).
  void arm(const PeerPtr& p, TimerKind k, runtime::Duration d);
  void disarm(Peer& p, TimerKind k);
  void onTimer(const PeerPtr& p, TimerKind k, uint64_t gen);
  void timersDataSent(const PeerPtr& p);
  void timersDataReceived(const PeerPtr& p);
  void timersAnySent(Peer& p);
  void timersAnyReceived(Peer& p);
  void timersTraversal(const PeerPtr& p);
  void timersHandshakeInitiated(const PeerPtr& p, runtime::TimePoint now);
  void timersHandshakeComplete(Peer& p);
  void timersSessionDerived(const PeerPtr& p);

  // Configuration (uapi.cpp).
  Error ipcSet(std::string_view text);
  std::string ipcGet();
  PeerPtr newPeerLocked(const Key& pub);  // stateMu held exclusively
  void removePeerLocked(const PeerPtr& p);  // stateMu held exclusively
  void setPrivateKeyLocked(const Key& priv);

  // own: how many of the device's tasks the caller is (a task that closes
  // the device does not wait for itself).
  void close(int own = 0);
};

std::string PeerName(const Key& pub);

}  // namespace zantor::platform::wireguard
