// The gost plug-in of the Shadowsocks adapter: the server connection becomes
// a websocket (in TLS when asked) and, with Mux, carries an smux session
// with a single stream. Every Shadowsocks connection gets its own websocket
// and session.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "component/ech/ech.h"
#include "platform/net/conn.h"
#include "platform/tls/tls.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::transport::gost {

struct Option {
  std::string Host;  // websocket host; the TLS server name unless a Host header names another
  std::string Port;  // passed to the websocket layer as is (may be empty)
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  component::ech::ConfigPtr ECHConfig;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool Mux = false;
  // The standard TLS settings made from the fields above by
  // WebsocketTLSConfig, when the caller made them once beforehand; none:
  // each call makes its own.
  std::shared_ptr<const platform::tls::Config> TLSConfig;
};

// The TLS settings of the websocket: server name Host (or the Host header's
// value), ALPN http/1.1 only, the pin and the client key pair.
runtime::Result<std::shared_ptr<platform::tls::Config>> WebsocketTLSConfig(const Option& o);

// The plug-in's layer over conn. On an error of the upgrade the caller
// still owns conn and closes it.
runtime::Result<platform::net::ConnPtr> NewGostWebsocket(const runtime::Context& ctx, platform::net::ConnPtr conn,
                                                         const Option& o);

// What every upgrade with o would fail on (its path, Host and headers),
// for the adapter to refuse the options when it is built.
runtime::Error CheckWebsocketOption(const Option& o);

}  // namespace zantor::transport::gost
