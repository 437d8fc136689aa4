/*
 * Builds the gRPC tunnel client that stream adapters use. NewStreamGunClient picks the authority
 * and the TLS settings and then calls NewGunClient, which wraps the adapter's dialer and gives the
 * client a factory for new transports together with its pool limits.
 */
#include "adapter/outbound/grpc.h"

#include "runtime/errorf.h"

namespace zantor::adapter::outbound {

namespace gun = transport::gun;

gun::Config GunConfig(const GrpcOptions& opts, std::string host) {
  gun::Config cfg;
  cfg.ServiceName = opts.GrpcServiceName;
  cfg.UserAgent = opts.GrpcUserAgent;
  cfg.Host = std::move(host);
  cfg.PingInterval = opts.PingInterval;
  return cfg;
}

// With no server name the authority keeps its port, for example "relay.test:443", while a server
// name is used as it stands.
std::string StreamGunHost(const std::string& serverName, const std::string& addr) {
  return serverName.empty() ? addr : serverName;
}

std::shared_ptr<gun::Client> NewGunClient(constant::DialerPtr dialer, std::string addr, const GrpcOptions& opts,
                                          std::string host, std::shared_ptr<const component::tls::TLSConfig> tls,
                                          std::shared_ptr<const platform::tls::Config> stdTLS) {
  // The lambda holds its own copies of dialer and addr, because the client calls it long after
  // this function has returned. The network and address it is given are ignored.
  gun::DialFunc dial = [dialer, addr](const Context& ctx, const std::string&,
                                      const std::string&) -> Result<platform::net::ConnPtr> {
    auto c = dialer->DialContext(ctx, "tcp", addr);
    if (!c) return runtime::Wrapf(c.error(), "{} connect error", addr);
    return c;
  };
  gun::Config cfg = GunConfig(opts, std::move(host));
  int maxConnections = opts.MaxConnections;
  // Limits of 0, 0, 0 become one connection; with 0, 0, 8 the zero is passed on unchanged beside
  // the stream limit.
  if (opts.MaxConnections == 0 && opts.MinStreams == 0 && opts.MaxStreams == 0) maxConnections = 1;
  return std::make_shared<gun::Client>(
      [dial, tls, stdTLS, cfg] { return gun::Transport::New(dial, tls, stdTLS, cfg); }, maxConnections,
      opts.MinStreams, opts.MaxStreams);
}

std::shared_ptr<transport::gun::Client> NewStreamGunClient(constant::DialerPtr dialer, const std::string& addr,
                                                           const GrpcOptions& opts, const std::string& serverName,
                                                           bool useTLS, const component::tls::TLSConfig& tls,
                                                           std::shared_ptr<const platform::tls::Config> stdTLS) {
  std::shared_ptr<const component::tls::TLSConfig> t;
  // Copied to the heap because the client outlives the reference. Without TLS, t stays null.
  if (useTLS) t = std::make_shared<component::tls::TLSConfig>(tls);
  return NewGunClient(std::move(dialer), addr, opts, StreamGunHost(serverName, addr), std::move(t),
                      std::move(stdTLS));
}

}  // namespace zantor::adapter::outbound
