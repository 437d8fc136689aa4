/*
 * Keeps a process-wide registry of named metric groups and implements the counters in them.
 * Registration finds or creates the group, then the metric, and hands out shared pointers that
 * callers count through. A time series counter also records each increment with its time; rollUp
 * condenses older records into second, minute, hour and day buckets, and DeltaBetween sums what
 * falls in a time range. The connection and traffic metrics are registered during static
 * initialisation.
 */
#include "protocol/mieru/metrics/metrics.h"

#include <fmt/format.h>

#include "protocol/mieru/common/panic.h"

namespace zantor::protocol::mieru::metrics {

using common::Panic;
using common::WallTime;

namespace {

::zantor::common::xsync::Map<std::string, std::shared_ptr<MetricGroup>>& registry() {
  // Never destroyed: metrics live as long as the process and tasks may
  // count while it exits.
  static auto* m = new ::zantor::common::xsync::Map<std::string, std::shared_ptr<MetricGroup>>();
  return *m;
}

// One merging step: records labelled `from` and older than minAgeMs are summed into buckets of
// bucketMs and labelled `to`.
struct rollUpPass {
  pb::RollUpLabel from, to;
  int64_t minAgeMs, bucketMs;
};

constexpr int64_t kSecondMs = 1000, kMinuteMs = 60 * kSecondMs, kHourMs = 60 * kMinuteMs, kDayMs = 24 * kHourMs;

// The order matters. Passes run from fine to coarse, so a three-hour-old raw record becomes a
// second, a minute and then an hour record in one roll-up. The passes with equal labels join a
// newly made bucket to one with the same start left by an earlier roll-up.
constexpr rollUpPass kRollUpPasses[] = {
    {pb::RollUpLabel::NO_ROLL_UP, pb::RollUpLabel::ROLL_UP_TO_SECOND, 2 * kSecondMs, kSecondMs},
    {pb::RollUpLabel::ROLL_UP_TO_SECOND, pb::RollUpLabel::ROLL_UP_TO_SECOND, 2 * kSecondMs, kSecondMs},
    {pb::RollUpLabel::ROLL_UP_TO_SECOND, pb::RollUpLabel::ROLL_UP_TO_MINUTE, 2 * kMinuteMs, kMinuteMs},
    {pb::RollUpLabel::ROLL_UP_TO_MINUTE, pb::RollUpLabel::ROLL_UP_TO_MINUTE, 2 * kMinuteMs, kMinuteMs},
    {pb::RollUpLabel::ROLL_UP_TO_MINUTE, pb::RollUpLabel::ROLL_UP_TO_HOUR, 2 * kHourMs, kHourMs},
    {pb::RollUpLabel::ROLL_UP_TO_HOUR, pb::RollUpLabel::ROLL_UP_TO_HOUR, 2 * kHourMs, kHourMs},
    {pb::RollUpLabel::ROLL_UP_TO_HOUR, pb::RollUpLabel::ROLL_UP_TO_DAY, 8 * kDayMs, kDayMs},
    {pb::RollUpLabel::ROLL_UP_TO_DAY, pb::RollUpLabel::ROLL_UP_TO_DAY, 8 * kDayMs, kDayMs},
};

// Rounds down to a whole bucket counted from the Unix epoch.
int64_t bucketOf(int64_t ms, int64_t bucket) {
  int64_t q = ms / bucket;
  // Division truncates towards zero, so times before 1970 need one step down: with a bucket of
  // 1000, 1999 gives 1000 and -1 gives -1000.
  if (ms % bucket < 0) q--;
  return q * bucket;
}

// Walks the records once, holding at most one open bucket. Only neighbouring records are merged,
// and the sum of all deltas stays the same.
std::vector<pb::History> mergePass(const std::vector<pb::History>& in, const rollUpPass& p, int64_t nowMs) {
  std::vector<pb::History> out;
  out.reserve(in.size());
  std::optional<pb::History> open;
  for (const auto& h : in) {
    int64_t t = h.timeUnixMilli.value_or(0);
    bool merge = h.rollUp.value_or(pb::RollUpLabel::NO_ROLL_UP) == p.from && t < nowMs - p.minAgeMs;
    if (!merge) {
      // The open bucket goes out before the record that ends it, which preserves the order; the
      // exchange also empties it so it is not written twice.
      if (open) out.push_back(*std::exchange(open, std::nullopt));
      out.push_back(h);
      continue;
    }
    int64_t b = bucketOf(t, p.bucketMs);
    if (open && open->timeUnixMilli == b) {
      *open->delta += h.delta.value_or(0);
      continue;
    }
    if (open) out.push_back(*open);
    // The merged record carries the start of its bucket, not the time of its first record.
    open = pb::History{b, h.delta.value_or(0), p.to};
  }
  if (open) out.push_back(*open);
  return out;
}

}  // namespace

int64_t Counter::Add(int64_t delta) {
  if (delta < 0) Panic("Can't add a negative value to Counter");
  WallTime now = common::Now();
  std::lock_guard lk(mu_);
  op_++;
  // A zero delta counts as an operation but leaves no history record.
  if (delta == 0) return value_;
  value_ += delta;
  if (timeSeries_) {
    history_.push_back(pb::History{common::UnixMilli(now), delta, pb::RollUpLabel::NO_ROLL_UP});
    // op_ also counts Load, Name and DeltaBetween calls, so a roll-up runs only when a nonzero Add
    // is the one that reaches a multiple of 1000.
    if (op_ % 1000 == 0) rollUp(now);
  }
  return value_;
}

int64_t Counter::Load() {
  std::lock_guard lk(mu_);
  op_++;
  return value_;
}

std::string Counter::Name() {
  std::lock_guard lk(mu_);
  op_++;
  return name_;
}

// A counter can only grow through Add, so setting a value is refused outright.
void Counter::Store(int64_t) {
  Panic("Store() is not supported by Counter");
}

MetricType Counter::Type() {
  return timeSeries_ ? MetricType::METRIC_COUNTER_TIME_SERIES : MetricType::METRIC_COUNTER;
}

int64_t Counter::DeltaBetween(WallTime t1, WallTime t2) {
  std::lock_guard lk(mu_);
  op_++;
  if (t2 < t1) Panic("t2 must be later than t1");
  if (!timeSeries_) Panic(fmt::format("{} is not a time series Counter", name_));
  int64_t a = common::UnixMilli(t1), b = common::UnixMilli(t2), sum = 0;
  for (const auto& h : history_) {
    int64_t t = h.timeUnixMilli.value_or(0);
    // The range excludes t1 and includes t2, so adjoining ranges never count a record twice: one
    // at 5000 belongs to 0-5000 and not to 5000-9000. A rolled-up record counts whole, by its
    // bucket start, so ranges finer than the bucket are approximate.
    if (t > a && t <= b) sum += h.delta.value_or(0);
  }
  return sum;
}

std::vector<pb::History> Counter::HistoryCopy() {
  std::lock_guard lk(mu_);
  // Returns a copy made under the lock, so the caller can walk it while Add and rollUp change the
  // original.
  return history_;
}

void Counter::rollUp(WallTime now) {
  int64_t nowMs = common::UnixMilli(now);
  for (const auto& p : kRollUpPasses) history_ = mergePass(history_, p, nowMs);
}

std::shared_ptr<Metric> MetricGroup::GetMetric(const std::string& name, bool* found) {
  auto [m, ok] = metrics_.Load(name);
  // found may be null when the caller needs only the pointer.
  if (found) *found = ok;
  return m;
}

std::shared_ptr<Metric> RegisterMetric(const std::string& group, const std::string& name, MetricType type) {
  auto [g, loaded] = registry().LoadOrStore(group, std::make_shared<MetricGroup>(group));
  g->enableLogging_.store(true);
  std::shared_ptr<Metric> m;
  switch (type) {
    case MetricType::METRIC_COUNTER:
      m = std::make_shared<Counter>(name, false);
      break;
    case MetricType::METRIC_COUNTER_TIME_SERIES:
      m = std::make_shared<Counter>(name, true);
      break;
    case MetricType::METRIC_GAUGE:
      m = std::make_shared<Gauge>(name);
      break;
    default:
      Panic(fmt::format("unrecognized metric type {}", static_cast<int>(type)));
  }
  // If the name is already taken in the group, the existing metric is returned and the new one
  // dropped, so its type may differ from the one requested.
  return g->metrics_.LoadOrStore(name, std::move(m)).first;
}

std::shared_ptr<Counter> RegisterCounter(const std::string& group, const std::string& name, bool timeSeries) {
  // The cast catches a name already held by a gauge. It does not tell a plain counter from a time
  // series one, as both are Counter objects.
  auto m = std::dynamic_pointer_cast<Counter>(RegisterMetric(
      group, name, timeSeries ? MetricType::METRIC_COUNTER_TIME_SERIES : MetricType::METRIC_COUNTER));
  if (!m) Panic(fmt::format("metric {} of group {} is not a counter", name, group));
  return m;
}

std::shared_ptr<Gauge> RegisterGauge(const std::string& group, const std::string& name) {
  auto m = std::dynamic_pointer_cast<Gauge>(RegisterMetric(group, name, MetricType::METRIC_GAUGE));
  if (!m) Panic(fmt::format("metric {} of group {} is not a gauge", name, group));
  return m;
}

std::shared_ptr<MetricGroup> GetMetricGroupByName(const std::string& name) {
  return registry().Load(name).first;
}

const ConnectionMetrics& Connections() {
  // Built on the first call and never destroyed, so the references stay valid during exit. The
  // values are positional and must follow the field order of the struct.
  static const auto* m = new ConnectionMetrics{
      RegisterGauge("connections", "MaxConn"),
      RegisterCounter("connections", "ActiveOpens"),
      RegisterCounter("connections", "PassiveOpens"),
      RegisterGauge("connections", "CurrEstablished"),
  };
  return *m;
}

const TrafficMetrics& Traffic() {
  static const auto* m = new TrafficMetrics{
      RegisterCounter("traffic", "DownloadBytes"),
      RegisterCounter("traffic", "UploadBytes"),
      RegisterCounter("traffic", "OutputPaddingBytes"),
      RegisterCounter("traffic", "OutputLowEntropyPaddingBytes"),
  };
  return *m;
}

namespace {
// Registered at start, as every group of the package exists from then on.
[[maybe_unused]] const bool metricsRegisteredAtStart = (Connections(), Traffic(), true);
}  // namespace

}  // namespace zantor::protocol::mieru::metrics
