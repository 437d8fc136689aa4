// Connection statistics: trackers that count the bytes of one stream or
// packet connection and keep it in the process's connection table, and the
// manager that holds that table, the totals and the per-second rates.
//
// The manager's rate is computed by one tick a second on the runtime's
// shared timer thread: the bytes gathered since the last tick become the
// current rate. Counting never blocks and never fails; a tracker passes the
// inner connection's results through unchanged.
//
// Callers: the proxy dialer, which counts each connection it makes with a
// tracker when its statistic flag is set, and the DNS dialer, which hands
// back the connections it opens through a carrier inside trackers. The
// fetch's proxy dialer has the flag off and the DNS dialer does not wrap its
// connections yet, so nothing the tool builds links this package.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/buf/buf.h"
#include "common/xsync/map.h"
#include "constant/constant.h"
#include "platform/bufio/conn.h"
#include "platform/bufio/forward.h"
#include "runtime/timer.h"

namespace zantor::tunnel::statistic {

using runtime::Error;
using runtime::IoResult;
using runtime::Result;

// What a tracker records of the rule that routed its connection.
class Rule {
 public:
  virtual ~Rule() = default;
  virtual std::string RuleType() const = 0;
  virtual std::string Payload() const = 0;
};
using RulePtr = std::shared_ptr<const Rule>;

// Shared between a tracker and whoever reads the table; the counters are
// atomic, every other field is written only while the tracker is made.
struct TrackerInfo {
  std::string UUID;
  std::shared_ptr<constant::Metadata> Metadata;
  std::atomic<int64_t> UploadTotal{0};
  std::atomic<int64_t> DownloadTotal{0};
  std::chrono::system_clock::time_point Start;
  constant::Chain Chain;
  constant::Chain ProviderChain;
  std::string Rule;
  std::string RulePayload;

  // The keys "id", "metadata", "upload", "download", "start", "chains",
  // "providerChains", "rule", "rulePayload".
  std::string MarshalJSON() const;
};
using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;

// The operations the connection table holds.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual std::string ID() const = 0;
  virtual TrackerInfoPtr Info() const = 0;
  virtual Error Close() = 0;
  virtual void AppendToChains(const constant::ProxyAdapter& a) = 0;
  virtual const constant::Chain& Chains() const = 0;
  virtual const constant::Chain& ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

class Manager {
 public:
  Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  void Join(const TrackerPtr& t);
  void Leave(const std::string& id);
  // The tracker stored under id, or null.
  TrackerPtr Get(const std::string& id);
  // Calls f for every open connection until it returns false.
  void Range(const std::function<bool(const TrackerPtr&)>& f);

  void PushUploaded(int64_t n);
  void PushDownloaded(int64_t n);

  int64_t UploadBlip() const { return uploadBlip_.load(); }
  int64_t DownloadBlip() const { return downloadBlip_.load(); }
  int64_t UploadTotal() const { return uploadTotal_.load(); }
  int64_t DownloadTotal() const { return downloadTotal_.load(); }
  int32_t Pid() const { return pid_; }
  uint64_t Memory() const { return memory_; }

  // One step of the rate: the bytes gathered since the last step become the
  // current rate (a byte counts in exactly one second). The default
  // manager's ticker calls it once a second.
  void tick();
  // Ticks once a second on the shared timer thread. For a manager that is
  // never destroyed (the default one): a tick already running when the
  // destructor stops the timer would still touch it.
  void StartTicker();

 private:
  void scheduleTick(runtime::TimePoint at);

  common::xsync::Map<std::string, TrackerPtr> connections_;
  std::atomic<int64_t> uploadTemp_{0};
  std::atomic<int64_t> downloadTemp_{0};
  std::atomic<int64_t> uploadBlip_{0};
  std::atomic<int64_t> downloadBlip_{0};
  std::atomic<int64_t> uploadTotal_{0};
  std::atomic<int64_t> downloadTotal_{0};
  int32_t pid_ = 0;
  uint64_t memory_ = 0;  // never set in this program

  std::mutex tickMu_;
  bool stopped_ = false;
  runtime::TimerPtr timer_;
};

// The process's manager, made and ticking from the first use on; it lives
// until the process ends.
Manager& DefaultManager();

// A counting wrapper of a stream connection.
class tcpTracker final : public platform::bufio::ForwardingConn<constant::Conn, constant::Conn>,
                         public Tracker,
                         public std::enable_shared_from_this<tcpTracker> {
 public:
  tcpTracker(constant::ConnPtr conn, Manager& manager, TrackerInfoPtr info, bool pushToManager);

  std::string ID() const override { return info_->UUID; }
  TrackerInfoPtr Info() const override { return info_; }
  std::string MarshalJSON() const { return info_->MarshalJSON(); }

  IoResult Read(std::span<uint8_t> p) override;
  Error ReadBuffer(platform::buf::Buffer& b) override;
  IoResult Write(std::span<const uint8_t> p) override;
  Error WriteBuffer(platform::buf::Buffer& b) override;
  Error Close() override;

  // For copy loops that bypass the tracker: the inner connection and the
  // function that counts what they moved exactly as Read (Write) would.
  std::pair<constant::ConnPtr, std::function<void(int64_t)>> UnwrapReader();
  std::pair<constant::ConnPtr, std::function<void(int64_t)>> UnwrapWriter();

  void AppendToChains(const constant::ProxyAdapter& a) override { inner_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return inner_->Chains(); }
  const constant::Chain& ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

 private:
  void countDown(int64_t n);
  void countUp(int64_t n);

  Manager* manager_;
  TrackerInfoPtr info_;
  bool pushToManager_;
};

// A counting wrapper of a packet connection.
class udpTracker final
    : public platform::bufio::ForwardingPacketConn<constant::PacketConn, constant::PacketConn>,
      public Tracker,
      public std::enable_shared_from_this<udpTracker> {
 public:
  udpTracker(constant::PacketConnPtr conn, Manager& manager, TrackerInfoPtr info, bool pushToManager);

  std::string ID() const override { return info_->UUID; }
  TrackerInfoPtr Info() const override { return info_; }
  std::string MarshalJSON() const { return info_->MarshalJSON(); }

  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  IoResult WriteTo(std::span<const uint8_t> p, const platform::net::Addr& addr) override;
  // The waiter form counts the datagram it hands out.
  constant::WaitReadResult WaitReadFrom() override;
  Error Close() override;

  void AppendToChains(const constant::ProxyAdapter& a) override { inner_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return inner_->Chains(); }
  const constant::Chain& ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }
  Error ResolveUDP(const runtime::Context& ctx, constant::Metadata& m) override {
    return inner_->ResolveUDP(ctx, m);
  }

 private:
  Manager* manager_;
  TrackerInfoPtr info_;
  bool pushToManager_;
};

// Wraps conn in a tracker and joins it to manager. metadata is shared with
// the caller; its remote destination is set from the connection. A null rule
// records none. With pushToManager the manager's totals count too.
Result<std::shared_ptr<tcpTracker>> NewTCPTracker(constant::ConnPtr conn, Manager& manager,
                                                  std::shared_ptr<constant::Metadata> metadata, RulePtr rule,
                                                  int64_t uploadTotal, int64_t downloadTotal,
                                                  bool pushToManager);
Result<std::shared_ptr<udpTracker>> NewUDPTracker(constant::PacketConnPtr conn, Manager& manager,
                                                  std::shared_ptr<constant::Metadata> metadata, RulePtr rule,
                                                  int64_t uploadTotal, int64_t downloadTotal,
                                                  bool pushToManager);

}  // namespace zantor::tunnel::statistic
