// The network upstream clients: plain DNS over UDP or TCP (with the retry
// over TCP of a truncated UDP reply) and DNS over TLS with a pool of idle
// connections. Every connection is opened through the client's DNS dialer.
//
// Every exchange runs in a background task that hands its one result over
// a one-slot queue, so the asker can leave when its context ends without
// the task ever blocking; a fault inside the task is caught there and
// reaches the asker as an error.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/deque/deque.h"
#include "constant/constant.h"
#include "dns/client.h"
#include "platform/net/conn.h"
#include "runtime/clock.h"
#include "tunnel/dns_dialer.h"

namespace zantor::dns {

// The time limit of one exchange on a connection (write and read together).
inline constexpr runtime::Duration kExchangeTimeout = std::chrono::seconds(5);
// The receive size for UDP replies when the query names no larger one.
inline constexpr size_t kUDPReceiveSize = 4096;

// Sends query on conn and reads its reply, within timeout. Over UDP (one
// datagram each way) replies with another id are skipped; over a stream
// (2-byte big-endian length prefix) another id is an error. A reply that
// does not parse, is not a response, or answers another question is an
// error.
Result<Msg> exchangeOnConn(platform::net::Conn& conn, const Msg& query, bool udp,
                           runtime::Duration timeout = kExchangeTimeout);

// Runs fn in a background task and waits for the first of its result and
// the end of ctx (then ctx's error). A throw inside fn is delivered as an
// error.
Result<Msg> runExchangeTask(const Context& ctx, std::function<Result<Msg>()> fn);

// Plain DNS over UDP or TCP.
class client final : public dnsClient {
 public:
  client(std::string host, std::string port, tunnel::DNSDialerPtr dialer, std::string schema)
      : port_(std::move(port)),
        host_(std::move(host)),
        dialer_(std::move(dialer)),
        schema_(std::move(schema)) {}
  std::string Address() const override;
  Result<Msg> ExchangeContext(const Context& ctx, const Msg& query) override;
  void ResetConnection() override {}

  const std::string& Schema() const { return schema_; }

 private:
  std::string port_;
  std::string host_;
  tunnel::DNSDialerPtr dialer_;
  std::string schema_;
};

// Builds a plain client: "tcp..." networks use TCP, anything else UDP. An
// address that does not split into host and port leaves both empty, and
// every dial then fails.
std::shared_ptr<client> newClient(const std::string& addr, component::resolver::ResolverPtr r,
                                  const std::string& network, const Params& params,
                                  constant::ProxyAdapterPtr proxyAdapter, const std::string& proxyName);

// DNS over TLS, keeping up to kMaxIdleConns idle connections (newest reused
// first) unless "disable-reuse" is set.
class dnsOverTLS final : public dnsClient, public std::enable_shared_from_this<dnsOverTLS> {
 public:
  static constexpr size_t kMaxIdleConns = 8;

  dnsOverTLS(std::string host, std::string port, tunnel::DNSDialerPtr dialer, bool skipCertVerify,
             bool disableReuse);
  // Discarding the client closes its pooled connections.
  ~dnsOverTLS() override;

  std::string Address() const override;
  Result<Msg> ExchangeContext(const Context& ctx, const Msg& query) override;
  void ResetConnection() override;
  Error Close();

  size_t PoolLen();
  // How many connections the client has opened so far.
  size_t Dials() const { return dials_.load(); }
  bool SkipCertVerify() const { return skipCertVerify_; }
  bool DisableReuse() const { return disableReuse_; }

  // Opens a TLS connection to the server under ctx.
  Result<platform::net::ConnPtr> dialContext(const Context& ctx);

 private:
  Result<Msg> exchange(const Context& ctx, const Msg& query);

  std::string port_;
  std::string host_;
  tunnel::DNSDialerPtr dialer_;
  bool skipCertVerify_;
  bool disableReuse_;
  std::atomic<size_t> dials_{0};
  std::mutex access_;
  common::deque::Deque<platform::net::ConnPtr> connections_;
};

std::shared_ptr<dnsOverTLS> newDoTClient(const std::string& addr, component::resolver::ResolverPtr r,
                                         const Params& params, constant::ProxyAdapterPtr proxyAdapter,
                                         const std::string& proxyName);

}  // namespace zantor::dns
