// The transport networks the stream adapters share beyond TLS and the
// websocket: the gRPC tunnel client an adapter builds for `grpc`, and the
// option records of `http` and `h2`.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/trojan.h"
#include "constant/constant.h"
#include "transport/gun/gun.h"
#include "transport/vmess/h2.h"
#include "component/tls/stream.h"

namespace zantor::adapter::outbound {

// The host an `h2` network sends when `h2-opts` names none.
inline constexpr const char* DefaultHTTP2Host = "www.example.com";

// The gRPC tunnel's settings from opts, with host as the calls' authority.
transport::gun::Config GunConfig(const GrpcOptions& opts, std::string host);

// The calls' authority of a VMess or VLESS adapter: serverName, else the
// whole server address.
std::string StreamGunHost(const std::string& serverName, const std::string& addr);

// The adapter's gRPC tunnel client: its calls reach addr through dialer
// (whatever the tunnel names), under tls when given (with stdTLS made from
// it), with host as their authority. All three pool limits at 0 mean one
// connection.
std::shared_ptr<transport::gun::Client> NewGunClient(constant::DialerPtr dialer, std::string addr,
                                                     const GrpcOptions& opts, std::string host,
                                                     std::shared_ptr<const component::tls::TLSConfig> tls,
                                                     std::shared_ptr<const platform::tls::Config> stdTLS);

// The gRPC tunnel client of a VMess or VLESS adapter with `network: grpc`:
// the calls' authority is serverName, else the whole server address; TLS
// with tls when useTLS, else cleartext HTTP/2.
std::shared_ptr<transport::gun::Client> NewStreamGunClient(constant::DialerPtr dialer, const std::string& addr,
                                                           const GrpcOptions& opts, const std::string& serverName,
                                                           bool useTLS, const component::tls::TLSConfig& tls,
                                                           std::shared_ptr<const platform::tls::Config> stdTLS);

}  // namespace zantor::adapter::outbound
