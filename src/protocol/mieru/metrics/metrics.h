// Named in-memory metrics of the Mieru code, in groups inside one
// process-wide registry: counters, counters with a time-stamped history
// (the server's quota check reads those) and gauges. Nothing in this
// program exports them; they only count.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/xsync/map.h"
#include "protocol/mieru/common/clock.h"

namespace zantor::protocol::mieru::metrics {

// The kind asked for when registering.
enum class MetricType : uint8_t {
  METRIC_COUNTER = 0,
  METRIC_COUNTER_TIME_SERIES = 1,
  METRIC_GAUGE = 2,
};

// The snapshot schema of the metrics (message package "mieru.metrics").
// Nothing sends these; the counters' histories are kept in its History form.
namespace pb {

enum class MetricType : int32_t { UNSPECIFIED = 0, COUNTER = 1, COUNTER_TIME_SERIES = 2, GAUGE = 3 };
enum class RollUpLabel : int32_t {
  NO_ROLL_UP = 0,
  ROLL_UP_TO_SECOND = 1,
  ROLL_UP_TO_MINUTE = 2,
  ROLL_UP_TO_HOUR = 3,
  ROLL_UP_TO_DAY = 4,
};

struct History {
  std::optional<int64_t> timeUnixMilli;
  std::optional<int64_t> delta;
  std::optional<RollUpLabel> rollUp;
};

struct Metric {
  std::optional<std::string> name;
  std::optional<MetricType> type;
  std::optional<int64_t> value;
  std::vector<History> history;
};

struct MetricGroup {
  std::optional<std::string> name;
  std::vector<Metric> metrics;
};

struct AllMetrics {
  std::vector<MetricGroup> groups;
};

}  // namespace pb

class Metric {
 public:
  virtual ~Metric() = default;
  virtual int64_t Add(int64_t delta) = 0;
  virtual int64_t Load() = 0;
  virtual std::string Name() = 0;
  virtual void Store(int64_t value) = 0;
  virtual MetricType Type() = 0;
};

class Counter final : public Metric {
 public:
  Counter(std::string name, bool timeSeries) : name_(std::move(name)), timeSeries_(timeSeries) {}

  // A negative delta is a programming error.
  int64_t Add(int64_t delta) override;
  int64_t Load() override;
  std::string Name() override;
  // A programming error: counters only grow.
  void Store(int64_t value) override;
  MetricType Type() override;
  // The sum of the history's deltas stamped after t1 and not after t2.
  // Only for time-series counters, with t1 <= t2.
  int64_t DeltaBetween(common::WallTime t1, common::WallTime t2);
  // A copy of the history, oldest first.
  std::vector<pb::History> HistoryCopy();

 private:
  void rollUp(common::WallTime now);

  std::string name_;
  int64_t value_ = 0;
  bool timeSeries_;
  std::vector<pb::History> history_;
  std::mutex mu_;
  uint64_t op_ = 0;
};

class Gauge final : public Metric {
 public:
  explicit Gauge(std::string name) : name_(std::move(name)) {}
  int64_t Add(int64_t delta) override { return value_.fetch_add(delta) + delta; }
  int64_t Load() override { return value_.load(); }
  std::string Name() override { return name_; }
  void Store(int64_t value) override { value_.store(value); }
  MetricType Type() override { return MetricType::METRIC_GAUGE; }

 private:
  std::string name_;
  std::atomic<int64_t> value_{0};
};

class MetricGroup {
 public:
  explicit MetricGroup(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  std::shared_ptr<Metric> GetMetric(const std::string& name, bool* found = nullptr);
  bool IsLoggingEnabled() const { return enableLogging_.load(); }

 private:
  friend std::shared_ptr<Metric> RegisterMetric(const std::string& group, const std::string& name,
                                                MetricType type);
  std::string name_;
  ::zantor::common::xsync::Map<std::string, std::shared_ptr<Metric>> metrics_;
  std::atomic<bool> enableLogging_{false};
};

// Finds or makes the group and the metric; a name registered before gives
// the metric made then (of the first kind asked for).
std::shared_ptr<Metric> RegisterMetric(const std::string& group, const std::string& name, MetricType type);
// Registers a counter (plain or with history) and returns it as one.
std::shared_ptr<Counter> RegisterCounter(const std::string& group, const std::string& name, bool timeSeries = false);
std::shared_ptr<Gauge> RegisterGauge(const std::string& group, const std::string& name);
// The group of that name, or null.
std::shared_ptr<MetricGroup> GetMetricGroupByName(const std::string& name);

// The metrics this package registers at start, which sessions and underlays
// update: group "connections" and group "traffic".
struct ConnectionMetrics {
  std::shared_ptr<Gauge> MaxConn;
  std::shared_ptr<Counter> ActiveOpens;
  std::shared_ptr<Counter> PassiveOpens;
  std::shared_ptr<Gauge> CurrEstablished;
};
const ConnectionMetrics& Connections();

struct TrafficMetrics {
  std::shared_ptr<Counter> DownloadBytes;
  std::shared_ptr<Counter> UploadBytes;
  std::shared_ptr<Counter> OutputPaddingBytes;
  std::shared_ptr<Counter> OutputLowEntropyPaddingBytes;
};
const TrafficMetrics& Traffic();

}  // namespace zantor::protocol::mieru::metrics
