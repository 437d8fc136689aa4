// Sharing HTTP transports between XHTTP connections: with reuse settings a
// manager per side hands out a transport per dial from a small list, within
// limits on concurrent use, transports made, handouts and age, so that many
// proxied connections ride on few HTTP connections.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/clock.h"
#include "transport/xhttp/config.h"
#include "transport/xhttp/transport.h"

namespace zantor::transport::xhttp {

struct reuseEntry {
  RoundTripperPtr transport;
  std::atomic<int32_t> openUsage{0};
  std::atomic<int32_t> leftRequests{0};
  std::atomic<int32_t> reuseCount{0};
  int32_t maxReuseTimes = 0;
  std::optional<runtime::TimePoint> unreusableAt;
  std::atomic<bool> closed{false};
  void close();
};

class ReuseManager;

// One handout: a round-tripper over the entry's transport whose Close
// releases the handout (once).
class ReuseTransport final : public RoundTripper,
                             public common::httputils::IdleConnectionsCloser,
                             public common::httputils::TransportCloser {
 public:
  ReuseTransport(std::shared_ptr<ReuseManager> m, std::shared_ptr<reuseEntry> e)
      : m_(std::move(m)), entry_(std::move(e)) {}
  Result<Response> RoundTrip(const runtime::Context& ctx, const Request& req) override {
    return entry_->transport->RoundTrip(ctx, req);
  }
  void CloseIdleConnections() override { Close(); }
  Error Close() override;
  const std::shared_ptr<reuseEntry>& Entry() const { return entry_; }

 private:
  std::shared_ptr<ReuseManager> m_;
  std::shared_ptr<reuseEntry> entry_;
  std::atomic<bool> removed_{false};
};

struct ReuseManagerConfig {
  Range maxConcurrency, maxConnections;
};
struct ReuseEntryConfig {
  Range cMaxReuseTimes, hMaxRequestTimes, hMaxReusableSecs;
};
Result<ReuseManagerConfig> ResolveManagerConfig(const std::optional<ReuseConfig>& c);
Result<ReuseEntryConfig> ResolveEntryConfig(const std::optional<ReuseConfig>& c);

class ReuseManager : public std::enable_shared_from_this<ReuseManager> {
 public:
  // No manager (and no error) without a configuration.
  static Result<std::shared_ptr<ReuseManager>> New(const std::optional<ReuseConfig>& c, TransportMaker maker);

  RoundTripperPtr GetTransport();
  void Close();

  // For the tests.
  size_t Entries();
  int64_t MaxConnections() const { return maxConnections_; }

 private:
  friend class ReuseTransport;
  ReuseManager() = default;
  void cleanup(runtime::TimePoint now);
  std::shared_ptr<reuseEntry> pick();
  void release(const std::shared_ptr<reuseEntry>& e);

  int64_t maxConcurrency_ = 0;
  int64_t maxConnections_ = 0;
  ReuseEntryConfig entryCfg_;
  TransportMaker maker_;
  std::mutex mu_;
  std::vector<std::shared_ptr<reuseEntry>> entries_;
};

}  // namespace zantor::transport::xhttp
