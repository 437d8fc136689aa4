// DNS over QUIC (RFC 9250): one QUIC connection per upstream, kept and
// reused, one bidirectional stream per query. Every socket comes from the
// client's DNS dialer, so the upstream may be reached through a proxy.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "dns/client.h"
#include "platform/quic/connection.h"
#include "tunnel/dns_dialer.h"

namespace zantor::dns {

inline constexpr size_t kMaxDoQMessage = 65535;
inline constexpr runtime::Duration kDoQKeepAlive = std::chrono::seconds(20);

// The QUIC failures after which a query is tried again on a new
// connection: an application close with code 0, an idle timeout, a
// stateless reset, a transport close with no error.
bool isQUICRetryError(const Error& err);

// The TLS side of a QUIC connection to a DNS upstream: the engine's trust
// pool, clock and client settings, as every TLS configuration of the engine
// gets them, then the server name and the one ALPN protocol.
Result<platform::utls::Config> quicTLSConfig(const std::string& serverName, bool skipCertVerify,
                                            const std::string& alpn);

// The QUIC configuration of a connection to a DNS upstream, for DNS over
// QUIC and DNS over HTTP/3 alike: the TLS side above and a keep-alive every
// 20 seconds, all else at the QUIC core's defaults. Made for each dial, not
// kept per client: the QUIC core keeps no address-validation token from one
// connection for the next, so a kept configuration would carry nothing over.
Result<platform::quic::Config> quicConfig(const std::string& serverName, bool skipCertVerify,
                                          const std::string& alpn);

class dnsOverQUIC final : public dnsClient {
 public:
  dnsOverQUIC(std::string addr, tunnel::DNSDialerPtr dialer, bool skipCertVerify);
  ~dnsOverQUIC() override;

  std::string Address() const override { return addr_; }
  Result<Msg> ExchangeContext(const Context& ctx, const Msg& query) override;
  void ResetConnection() override { closeConnWithError({}); }
  Error Close();

  // How many connections were opened (for tests).
  size_t Dials() const { return dials_.load(); }

 private:
  Result<Msg> exchangeQUIC(const Context& ctx, Msg& query);
  Result<std::shared_ptr<platform::quic::Connection>> getConnection(const Context& ctx, bool reuse);
  Result<platform::quic::StreamPtr> openStream(const Context& ctx, std::shared_ptr<platform::quic::Connection> c);
  Result<std::shared_ptr<platform::quic::Connection>> openConnection(const Context& ctx);
  void closeConnWithError(const Error& err);

  std::string addr_;
  tunnel::DNSDialerPtr dialer_;
  bool skipCertVerify_;
  std::shared_mutex connMu_;
  std::shared_ptr<platform::quic::Connection> conn_;
  std::atomic<size_t> dials_{0};
};

std::shared_ptr<dnsOverQUIC> newDoQ(const std::string& addr, component::resolver::ResolverPtr r, const Params& params,
                                    constant::ProxyAdapterPtr proxyAdapter, const std::string& proxyName);

}  // namespace zantor::dns
