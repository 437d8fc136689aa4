// The HTTP CONNECT adapter: TCP destinations through an HTTP proxy, over
// plain TCP or TLS with HTTP/1.1, or as an extended CONNECT stream of an
// HTTP/2 connection when TLS negotiates h2. Failures carry a stage and a
// reason (httpConnectStageError) with the cause kept reachable.
#pragma once

#include <map>

#include "adapter/outbound/base.h"
#include "adapter/outbound/tls.h"
#include "platform/tls/tls.h"

namespace zantor::adapter::outbound {

struct HttpOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::vector<std::string> ALPN;
  std::string SNI;
  TLSOption TLSOpts;
  std::map<std::string, std::string> Headers;

  static auto Fields() {
    using common::structure::Field;
    // Squashed records are decoded after the record's own keys, in the
    // order listed here: the TLS keys before the common ones, where they
    // stood when this record listed them itself, so the joined errors of a
    // map keep their order (only "headers" now comes before the TLS keys).
    return common::structure::FieldList<HttpOption>{
        common::structure::Squash(&HttpOption::TLSOpts),
        common::structure::Squash(&HttpOption::Basic),
        Field("name", &HttpOption::Name),
        ServerField("server", &HttpOption::Server),
        PortField("port", &HttpOption::Port),
        Field("username,omitempty", &HttpOption::UserName),
        Field("password,omitempty", &HttpOption::Password),
        Field("tls,omitempty", &HttpOption::TLS),
        Field("alpn,omitempty", &HttpOption::ALPN),
        Field("sni,omitempty", &HttpOption::SNI),
        Field("headers,omitempty", &HttpOption::Headers),
    };
  }
};

// "HTTP CONNECT [<stage>] failed: <reason>", wrapping the cause.
struct httpConnectStageError : runtime::ErrorDetail {
  httpConnectStageError(std::string s, std::string r) : stage(std::move(s)), reason(std::move(r)) {}
  std::string stage;
  std::string reason;
};
Error newHttpConnectStageError(std::string stage, std::string reason, const Error& cause);
// The error as a stage error: unchanged when it already holds one, else
// classified under stage.
Error httpConnectFailure(std::string_view stage, const Error& err);
bool validHTTPHeaderName(std::string_view name);

class Http final : public Base {
 public:
  // tlsConfig is the standard configuration made from tls; null when the
  // option's TLS is off.
  Http(const BaseSettings& s, HttpOption option, component::tls::TLSConfig tls,
       std::shared_ptr<platform::tls::Config> tlsConfig);

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  // The tunnel over an established connection to the proxy.
  Result<platform::net::ConnPtr> StreamConnContext(const Context& ctx, platform::net::ConnPtr c,
                                                   const Metadata& m);

 private:
  Result<platform::net::ConnPtr> shakeHandContext(const platform::net::ConnPtr& c, const Metadata& m);
  Result<platform::net::ConnPtr> connectHTTP2(const Context& ctx, const platform::net::ConnPtr& c,
                                              const Metadata& m);
  std::string basicAuth() const;

  std::string user_;
  std::string pass_;
  component::tls::TLSConfig tlsSettings_;
  std::shared_ptr<platform::tls::Config> tlsConfig_;
  HttpOption option_;
};

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option);

}  // namespace zantor::adapter::outbound
