/*
 * Counts the traffic of stream and packet connections, keeps the open ones in a table and renders
 * each record as JSON. A tracker forwards each operation to its inner connection, then adds the
 * bytes to its own record and, if asked, to the manager's counters. Creation goes through
 * newTracker, which fills the record, seeds the totals and joins the table; Close takes the
 * tracker out again. The manager's tick turns the bytes gathered since the previous tick into the
 * current rate and re-arms itself until the manager is destroyed. Trackers hold the manager by raw
 * pointer, so it must outlive them.
 */
#include "tunnel/statistic/statistic.h"

#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "common/utils/uuid.h"
#include "platform/json/writer.h"

namespace zantor::tunnel::statistic {

namespace {

// Quotes and escapes s through the JSON writer. If the writer fails, an empty JSON string is
// returned so the surrounding record stays well formed.
std::string jsonString(std::string_view s) {
  platform::json::Writer w;
  w.String(s);
  auto out = std::move(w).Finish();
  return out ? std::move(out).value() : std::string("\"\"");
}

// An empty chain gives [], and the names a and b give ["a","b"].
std::string jsonChain(const constant::Chain& c) {
  std::string out = "[";
  for (size_t i = 0; i < c.size(); ++i) {
    if (i) out += ',';
    out += jsonString(c[i]);
  }
  return out + "]";
}

// The time as RFC 3339 text in UTC with nanoseconds, trailing zeros of the
// fraction dropped (the form JSON readers of this record expect).
std::string jsonTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. One
  // nanosecond before the epoch gives secs 0 and frac -1, which becomes secs -1 and frac
  // 999999999, that is 23:59:59.999999999 on the last day of 1969.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros that carry the value: 5000000 ns becomes
    // "005000000" and, once trimmed, ".005".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return "\"" + out + "Z\"";
}

// Builds the record for a new tracker. Returns null and sets err if no UUID can be made; otherwise
// err is untouched.
TrackerInfoPtr newInfo(const std::shared_ptr<constant::Metadata>& metadata, const constant::Chain& chain,
                       const constant::Chain& providerChain, const RulePtr& rule, int64_t upload,
                       int64_t download, Error& err) {
  auto id = common::utils::NewUUIDV4();
  if (!id) {
    err = id.error();
    return nullptr;
  }
  auto info = std::make_shared<TrackerInfo>();
  info->UUID = id->String();
  info->Metadata = metadata;
  info->UploadTotal.store(upload);
  info->DownloadTotal.store(download);
  info->Start = std::chrono::system_clock::now();
  info->Chain = chain;
  info->ProviderChain = providerChain;
  // The rule's type and payload are stored as text, so the record does not hold on to the rule.
  // Without a rule both stay empty.
  if (rule) {
    info->Rule = rule->RuleType();
    info->RulePayload = rule->Payload();
  }
  return info;
}

}  // namespace

std::string TrackerInfo::MarshalJSON() const {
  std::string md = Metadata ? Metadata->MarshalJSON() : "null";
  // The doubled braces are literal braces to fmt. Every inserted piece except the two counters is
  // already JSON text, so none is quoted here.
  return fmt::format(
      R"({{"id":{},"metadata":{},"upload":{},"download":{},"start":{},"chains":{},"providerChains":{},"rule":{},"rulePayload":{}}})",
      jsonString(UUID), md, UploadTotal.load(), DownloadTotal.load(), jsonTime(Start), jsonChain(Chain),
      jsonChain(ProviderChain), jsonString(Rule), jsonString(RulePayload));
}

// ---- Manager ----

Manager::Manager() : pid_(static_cast<int32_t>(::getpid())) {}

Manager::~Manager() {
  runtime::TimerPtr t;
  {
    std::lock_guard lk(tickMu_);
    // Set under the lock so that a tick reaching scheduleTick afterwards does not arm another
    // timer. The timer is stopped only after the lock is released, since a running callback may be
    // waiting for tickMu_.
    stopped_ = true;
    t = std::move(timer_);
  }
  if (t) t->Stop();
}

// The table shares ownership, so a joined tracker stays alive until Leave removes it, even if its
// user drops it without closing.
void Manager::Join(const TrackerPtr& t) {
  connections_.Store(t->ID(), t);
}

void Manager::Leave(const std::string& id) {
  connections_.LoadAndDelete(id);
}

TrackerPtr Manager::Get(const std::string& id) {
  auto [t, ok] = connections_.Load(id);
  return ok ? t : nullptr;
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& f) {
  connections_.Range([&](const std::string&, const TrackerPtr& t) { return f(t); });
}

void Manager::PushUploaded(int64_t n) {
  // Each byte goes into two counters: the temporary one is emptied by every tick, the total only
  // grows with what is pushed.
  uploadTemp_.fetch_add(n);
  uploadTotal_.fetch_add(n);
}

void Manager::PushDownloaded(int64_t n) {
  downloadTemp_.fetch_add(n);
  downloadTotal_.fetch_add(n);
}

// exchange reads and clears in one atomic step, so bytes pushed at the same moment fall into this
// tick or the next and are not lost. Pushes of 300 and 200 give a rate of 500, and a following
// second without traffic gives 0.
void Manager::tick() {
  uploadBlip_.store(uploadTemp_.exchange(0));
  downloadBlip_.store(downloadTemp_.exchange(0));
}

void Manager::StartTicker() {
  scheduleTick(runtime::Now() + std::chrono::seconds(1));
}

void Manager::scheduleTick(runtime::TimePoint at) {
  // Held until timer_ is assigned, so a callback that fires at once waits in its own scheduleTick
  // and cannot have its newer timer overwritten by this older one.
  std::lock_guard lk(tickMu_);
  if (stopped_) return;
  // Each tick arms the next one a second after the previous deadline, so
  // the rate stays one second wide however late the timer thread runs.
  timer_ = runtime::AtFunc(at, [this, at] {
    tick();
    scheduleTick(at + std::chrono::seconds(1));
  });
}

// The static is initialised once even when several threads make the first call together, so only
// one ticker is started.
Manager& DefaultManager() {
  // Never destroyed: the ticker runs for the life of the process, and a
  // tracker may still leave the table during exit.
  static Manager* m = [] {
    auto* mgr = new Manager();
    mgr->StartTicker();
    return mgr;
  }();
  return *m;
}

// ---- tcpTracker ----

tcpTracker::tcpTracker(constant::ConnPtr conn, Manager& manager, TrackerInfoPtr info, bool pushToManager)
    : ForwardingConn(std::move(conn)),
      manager_(&manager),
      info_(std::move(info)),
      pushToManager_(pushToManager) {}

// The tracker's own record always counts; the manager's totals and rate change only when
// pushToManager_ is set.
void tcpTracker::countDown(int64_t n) {
  info_->DownloadTotal.fetch_add(n);
  if (pushToManager_) manager_->PushDownloaded(n);
}

void tcpTracker::countUp(int64_t n) {
  info_->UploadTotal.fetch_add(n);
  if (pushToManager_) manager_->PushUploaded(n);
}

IoResult tcpTracker::Read(std::span<uint8_t> p) {
  IoResult r = inner_->Read(p);
  // Counted from r.n whether or not the read also reported an error, so bytes delivered along with
  // an error are included.
  countDown(static_cast<int64_t>(r.n));
  return r;
}

Error tcpTracker::ReadBuffer(platform::buf::Buffer& b) {
  Error e = inner_->ReadBuffer(b);
  countDown(static_cast<int64_t>(b.Len()));
  return e;
}

IoResult tcpTracker::Write(std::span<const uint8_t> p) {
  IoResult r = inner_->Write(p);
  countUp(static_cast<int64_t>(r.n));
  return r;
}

Error tcpTracker::WriteBuffer(platform::buf::Buffer& b) {
  // The length is taken before the call because the inner connection gets the buffer by mutable
  // reference and may consume it.
  int64_t n = static_cast<int64_t>(b.Len());
  Error e = inner_->WriteBuffer(b);
  countUp(n);
  return e;
}

Error tcpTracker::Close() {
  // Leaves the table before closing, so readers of the table stop finding a connection that is
  // shutting down. Leave drops the table's reference, so the caller must hold its own while Close
  // runs.
  manager_->Leave(info_->UUID);
  return inner_->Close();
}

std::pair<constant::ConnPtr, std::function<void(int64_t)>> tcpTracker::UnwrapReader() {
  // The callback captures a shared pointer, which keeps the tracker and its record alive while a
  // copy loop works on the inner connection directly. That loop must report each amount it moves,
  // or those bytes go uncounted.
  auto self = shared_from_this();
  return {inner_, [self](int64_t n) { self->countDown(n); }};
}

std::pair<constant::ConnPtr, std::function<void(int64_t)>> tcpTracker::UnwrapWriter() {
  auto self = shared_from_this();
  return {inner_, [self](int64_t n) { self->countUp(n); }};
}

// ---- udpTracker ----

udpTracker::udpTracker(constant::PacketConnPtr conn, Manager& manager, TrackerInfoPtr info,
                       bool pushToManager)
    : ForwardingPacketConn(std::move(conn)),
      manager_(&manager),
      info_(std::move(info)),
      pushToManager_(pushToManager) {}

platform::net::PacketResult udpTracker::ReadFrom(std::span<uint8_t> p) {
  auto r = inner_->ReadFrom(p);
  int64_t n = static_cast<int64_t>(r.n);
  info_->DownloadTotal.fetch_add(n);
  if (pushToManager_) manager_->PushDownloaded(n);
  return r;
}

IoResult udpTracker::WriteTo(std::span<const uint8_t> p, const platform::net::Addr& addr) {
  IoResult r = inner_->WriteTo(p, addr);
  int64_t n = static_cast<int64_t>(r.n);
  info_->UploadTotal.fetch_add(n);
  if (pushToManager_) manager_->PushUploaded(n);
  return r;
}

constant::WaitReadResult udpTracker::WaitReadFrom() {
  auto r = inner_->WaitReadFrom();
  // The waiter form returns the data itself, so its size is the count. Reads through ReadFrom are
  // counted there instead, and each datagram is counted once.
  int64_t n = static_cast<int64_t>(r.data.size());
  info_->DownloadTotal.fetch_add(n);
  if (pushToManager_) manager_->PushDownloaded(n);
  return r;
}

Error udpTracker::Close() {
  manager_->Leave(info_->UUID);
  return inner_->Close();
}

// ---- constructors ----

namespace {

// Only positive starting totals reach the manager, whereas the record stores the values exactly as
// given.
void pushInitial(Manager& manager, int64_t upload, int64_t download) {
  if (upload > 0) manager.PushUploaded(upload);
  if (download > 0) manager.PushDownloaded(download);
}

}  // namespace

namespace {

// Both trackers start the same way: the destination as the carrying
// connection reports it, the record, the initial totals, and the join.
template <class Tracker, class ConnPtr>
Result<std::shared_ptr<Tracker>> newTracker(ConnPtr conn, Manager& manager,
                                            std::shared_ptr<constant::Metadata> metadata, RulePtr rule,
                                            int64_t uploadTotal, int64_t downloadTotal, bool pushToManager) {
  // A null metadata is replaced by an empty one because the next line writes to it. A caller that
  // passes its own sees RemoteDst change.
  if (!metadata) metadata = std::make_shared<constant::Metadata>();
  metadata->RemoteDst = conn->RemoteDestination();
  Error err;
  auto info =
      newInfo(metadata, conn->Chains(), conn->ProviderChains(), rule, uploadTotal, downloadTotal, err);
  // Returning here, before the totals are pushed and the tracker is joined, means a failed
  // creation leaves the manager unchanged.
  if (!info) return err;
  if (pushToManager) pushInitial(manager, uploadTotal, downloadTotal);
  // conn is given up here, so its destination and chains had to be read above.
  auto t = std::make_shared<Tracker>(std::move(conn), manager, std::move(info), pushToManager);
  // Joined last, so the table never exposes a tracker that is still being built.
  manager.Join(t);
  return t;
}

}  // namespace

Result<std::shared_ptr<tcpTracker>> NewTCPTracker(constant::ConnPtr conn, Manager& manager,
                                                  std::shared_ptr<constant::Metadata> metadata, RulePtr rule,
                                                  int64_t uploadTotal, int64_t downloadTotal,
                                                  bool pushToManager) {
  return newTracker<tcpTracker>(std::move(conn), manager, std::move(metadata), std::move(rule), uploadTotal,
                                downloadTotal, pushToManager);
}

Result<std::shared_ptr<udpTracker>> NewUDPTracker(constant::PacketConnPtr conn, Manager& manager,
                                                  std::shared_ptr<constant::Metadata> metadata, RulePtr rule,
                                                  int64_t uploadTotal, int64_t downloadTotal,
                                                  bool pushToManager) {
  return newTracker<udpTracker>(std::move(conn), manager, std::move(metadata), std::move(rule), uploadTotal,
                                downloadTotal, pushToManager);
}

}  // namespace zantor::tunnel::statistic
