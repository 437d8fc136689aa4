// Shared between the tunnel's sources and its tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http/transport.h"
#include "runtime/timer.h"
#include "transport/sudoku/obfs/httpmask/tunnel.h"

namespace zantor::transport::sudoku::obfs::httpmask {

// Connections made ahead of need: each one ready for 4 s, then closed on
// the shared timer (no task waits for it). Takers get the oldest.
class preparedConnPool : public std::enable_shared_from_this<preparedConnPool> {
 public:
  static constexpr auto kLifetime = std::chrono::seconds(4);
  using dialFunc = std::function<Result<platform::net::ConnPtr>(const runtime::Context&)>;
  // count dials at once under ctx; done runs when every one has ended.
  void prepare(const runtime::Context& ctx, int count, dialFunc dial, std::function<void()> done);
  // The oldest ready connection; while none is ready but some are still
  // being dialled, waits for them (or for ctx). Null: none to take.
  Result<platform::net::ConnPtr> take(const runtime::Context& ctx);
  void close();
  size_t readyCount() const;
  int pendingCount() const;
  // Takes waiting at this moment for a connection being dialled.
  int waitingTakers() const;

 private:
  struct prepared {
    platform::net::ConnPtr conn;
    runtime::TimePoint expiresAt;
    runtime::TimerPtr timer;
  };
  void expire(const platform::net::Conn* which);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<prepared> ready_;
  int pending_ = 0;
  int takers_ = 0;
  bool closed_ = false;
};

// Makes the tunnel transport's connections: requests name the URL host,
// connections go to the dial address, and for the URL host a prepared
// connection is taken first.
struct preconnectDialer : std::enable_shared_from_this<preconnectDialer> {
  std::string urlHost, dialAddr, serverName;
  std::shared_ptr<const platform::tls::Config> tlsConfig;  // none for plain HTTP
  platform::http::DialFunc dial;                           // none: a plain system dial
  std::shared_ptr<preparedConnPool> pool = std::make_shared<preparedConnPool>();

  Result<platform::net::ConnPtr> dialFresh(const runtime::Context& ctx, const std::string& address) const;
  Result<std::shared_ptr<platform::tls::Conn>> dialTLSFresh(const runtime::Context& ctx,
                                                            const std::string& address) const;
  Result<platform::net::ConnPtr> dialContext(const runtime::Context& ctx, const std::string& address) const;
  Result<std::shared_ptr<platform::tls::Conn>> dialTLSContext(const runtime::Context& ctx,
                                                              const std::string& address) const;
  // Prepares count connections for at most 4 s (less when ctx ends
  // sooner; ctx's cancellation does not reach them); the result cancels
  // the preparation.
  std::function<void()> preconnect(const runtime::Context& ctx, bool tls, int count) const;
};

// One HTTP transport with the tunnel's settings.
struct tunnelTransport {
  std::shared_ptr<platform::http::Transport> transport;
  std::shared_ptr<preconnectDialer> dialer;
  std::function<void()> preconnect(const runtime::Context& ctx, bool tls, int count) const {
    return dialer ? dialer->preconnect(ctx, tls, count) : [] {};
  }
  ~tunnelTransport();
};

std::shared_ptr<tunnelTransport> buildTunnelTransport(const httpDialTarget& t, int maxIdle,
                                                     const platform::http::DialFunc& dial,
                                                     const std::shared_ptr<const platform::tls::Config>& tlsBase);

// Keyed "scheme|urlHost|dialAddr|serverName"; the least recently used
// transport leaves first (its idle connections closed).
class transportCache {
 public:
  explicit transportCache(size_t max) : max_(max) {}
  std::shared_ptr<tunnelTransport> getOrCreate(const std::string& key,
                                               const std::function<std::shared_ptr<tunnelTransport>()>& build);
  void close();
  size_t size() const;

 private:
  using entry = std::pair<std::string, std::shared_ptr<tunnelTransport>>;
  mutable std::mutex mu_;
  size_t max_;
  std::list<entry> ll_;  // most recently used first
  std::map<std::string, std::list<entry>::iterator> m_;
};

std::shared_ptr<tunnelTransport> newHTTPClient(const httpDialTarget& t, const TunnelDialOptions& o);

// u with its query parameter key set to value (an encoded value), the
// query re-encoded with its keys in sorted order.
Result<std::string> withQueryValue(const std::string& u, const std::string& key, std::string value);
// e as a dial error (isDialError), its text and cause kept.
Error markDialError(const Error& e);
// A plain TCP dial to an IP literal and port.
Result<platform::net::ConnPtr> systemDial(const runtime::Context& ctx, const std::string& address);

bool retryableStatus(int code);  // 408, 429, 500 and above

// The status line as a client reports it ("404 Not Found").
std::string statusLine(const platform::http::Response& r);
// POST with an empty body, three attempts under its own 5 s limit; 200,
// 403, 404 and 410 are success.
Error sendSessionControl(const std::shared_ptr<tunnelTransport>& client, const std::string& url,
                         const std::string& headerHost, std::string_view mode);

// Early WrapConn when ready, else Upgrade, else the connection itself.
Result<platform::net::ConnPtr> runUpgrade(platform::net::ConnPtr c, const TunnelDialOptions& o);

// The lines of a poll pull body, fed as they arrive: each complete line
// (a "\r" before its "\n" dropped, empty ones skipped) is decoded from
// standard base64 and handed to emit; a line longer than 64 KiB fails
// with ErrLineTooLong, a bad one with "decode: <cause>", and emit's false
// (the connection closed) with runtime::ErrClosed. atEnd takes a last line
// without "\n".
class pollLineReader {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  static const Error& ErrLineTooLong();
  Error take(std::string_view text, bool atEnd, const std::function<bool(std::vector<uint8_t>)>& emit);

 private:
  std::string line_;
};

// The stream-split (poll false) or poll connection over a new session.
Result<platform::net::ConnPtr> dialHTTPTunnel(const runtime::Context& ctx, const std::string& serverAddress,
                                              const TunnelDialOptions& o, bool poll);

// The websocket tunnel, before the upgrade step.
Result<platform::net::ConnPtr> dialWS(const runtime::Context& ctx, const std::string& serverAddress,
                                      const TunnelDialOptions& o);

}  // namespace zantor::transport::sudoku::obfs::httpmask
