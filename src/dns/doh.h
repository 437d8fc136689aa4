// DNS over HTTPS in the GET form (RFC 8484): the query travels base64url
// encoded in the "dns" query parameter, the reply comes back as the body of
// a 200 answer. One client serves one upstream URL over HTTP/1.1 or HTTP/2
// through a pooled transport whose connections are all opened with the
// client's DNS dialer.
//
// The HTTP client is built on first use and kept; it is rebuilt after a
// timeout on a kept client (the query then goes again, at most twice) and
// after any final failure that is not the end of the caller's context, so
// the next query starts on fresh connections.
//
// This build carries no QUIC: with "h3" offered beside HTTP/1.1 or HTTP/2
// those are used; with "h3" alone building the client fails.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "constant/constant.h"
#include "dns/client.h"
#include "platform/http/transport.h"
#include "platform/url/url.h"
#include "runtime/clock.h"
#include "tunnel/dns_dialer.h"

namespace zantor::dns {

// One HTTP version by its ALPN protocol id.
using HTTPVersion = std::string;
inline const HTTPVersion HTTPVersion11 = "http/1.1";
inline const HTTPVersion HTTPVersion2 = "h2";
inline const HTTPVersion HTTPVersion3 = "h3";

// The limit of one request, the reading of its body included.
inline constexpr runtime::Duration kDoHRequestTimeout = std::chrono::seconds(5);
// Longest wait for the client lock before an exchange gives up.
inline constexpr runtime::Duration kDoHClientWait = std::chrono::seconds(30);

class dnsOverHTTPS final : public dnsClient {
 public:
  // url holds the parse result of the configured address (or its error).
  dnsOverHTTPS(Result<platform::url::URL> url, std::string addr, std::vector<HTTPVersion> httpVersions,
               tunnel::DNSDialerPtr dialer, bool skipCertVerify);
  // Discarding the client closes its connections.
  ~dnsOverHTTPS() override;

  std::string Address() const override { return addr_; }
  Result<Msg> ExchangeContext(const Context& ctx, const Msg& query) override;
  // Nothing calls it; closing the HTTP client's connections serves.
  void ResetConnection() override {}
  Error Close();

  const std::vector<HTTPVersion>& HttpVersions() const { return httpVersions_; }
  bool SkipCertVerify() const { return skipCertVerify_; }
  // How many HTTP clients have been built so far.
  size_t Builds() const { return builds_.load(); }
  // The limit of one request for clients built from now on (tests shorten
  // it; any thread may set it while questions run).
  void SetRequestTimeout(runtime::Duration d) { requestTimeout_.store(d); }
  // The transport of the cached HTTP client, if there is one.
  std::shared_ptr<platform::http::Transport> CurrentTransport();

  struct httpClient;
  using httpClientPtr = std::shared_ptr<httpClient>;
  struct http3Transport;
  // Whether the cached HTTP client speaks HTTP/3 (false when none).
  bool UsingHTTP3();

 private:
  Result<httpClientPtr> getClient(const Context& ctx, bool& cached);
  Result<httpClientPtr> resetClient(const Context& ctx, const Error& cause);
  Result<httpClientPtr> createClient(const Context& ctx);
  Result<std::shared_ptr<platform::http::Transport>> createTransport(const Context& ctx);
  Result<std::shared_ptr<http3Transport>> createTransportH3(const Context& ctx);
  Result<std::string> probeH3(const Context& ctx);
  Result<Msg> exchangeHTTPS(const Context& ctx, const httpClientPtr& client, const Msg& query);

  httpClientPtr client_;
  std::mutex clientMu_;
  Result<platform::url::URL> url_;
  std::vector<HTTPVersion> httpVersions_;
  tunnel::DNSDialerPtr dialer_;
  std::string addr_;
  bool skipCertVerify_;
  std::atomic<size_t> builds_{0};
  std::atomic<runtime::Duration> requestTimeout_{kDoHRequestTimeout};
};

// Builds the client for a name server of kind "https". The versions offered
// are HTTP/1.1 and HTTP/2, plus HTTP/3 when preferH3; the parameter "h3"
// set to "true" offers HTTP/3 alone. "skip-cert-verify" set to "true" skips
// the certificate check.
std::shared_ptr<dnsOverHTTPS> newDoHClient(const std::string& addr, component::resolver::ResolverPtr r,
                                           bool preferH3, const Params& params,
                                           constant::ProxyAdapterPtr proxyAdapter,
                                           const std::string& proxyName);

}  // namespace zantor::dns
