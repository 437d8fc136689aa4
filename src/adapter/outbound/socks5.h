// The SOCKS5 adapter: CONNECT for streams and UDP ASSOCIATE for datagrams
// through a SOCKS version 5 server, optionally over TLS.
#pragma once

#include "adapter/outbound/base.h"
#include "adapter/outbound/tls.h"
#include "platform/tls/tls.h"
#include "transport/socks5/socks5.h"

namespace zantor::adapter::outbound {

struct Socks5Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  TLSOption TLSOpts;

  static auto Fields() {
    using common::structure::Field;
    // Squashed records are decoded after the record's own keys, in the
    // order listed here: the TLS keys before the common ones, where they
    // stood when this record listed them itself, so the joined errors of a
    // map keep their order.
    return common::structure::FieldList<Socks5Option>{
        common::structure::Squash(&Socks5Option::TLSOpts),
        common::structure::Squash(&Socks5Option::Basic),
        Field("name", &Socks5Option::Name),
        ServerField("server", &Socks5Option::Server),
        PortField("port", &Socks5Option::Port),
        Field("username,omitempty", &Socks5Option::UserName),
        Field("password,omitempty", &Socks5Option::Password),
        Field("tls,omitempty", &Socks5Option::TLS),
        Field("udp,omitempty", &Socks5Option::UDP),
    };
  }
};

class Socks5 final : public Base {
 public:
  // tlsConfig is the standard configuration made from tls; null when the
  // option's TLS is off.
  Socks5(const BaseSettings& s, Socks5Option option, component::tls::TLSConfig tls,
         std::shared_ptr<platform::tls::Config> tlsConfig);

  // The server connection made ready for the destination's bytes.
  Result<platform::net::ConnPtr> StreamConnContext(const Context& ctx, platform::net::ConnPtr c,
                                                   const Metadata& m);
  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;

 private:
  Result<transport::socks5::Addr> clientHandshakeContext(const Context& ctx, const platform::net::ConnPtr& c,
                                                         const transport::socks5::Addr& addr, uint8_t command,
                                                         const transport::socks5::SocksCredentials* user);
  Result<platform::net::ConnPtr> wrapTLS(const Context& ctx, platform::net::ConnPtr c);

  Socks5Option option_;
  std::string user_;
  std::string pass_;
  bool tls_;
  bool skipCertVerify_;
  component::tls::TLSConfig tlsSettings_;
  std::shared_ptr<platform::tls::Config> tlsConfig_;
};

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option);

}  // namespace zantor::adapter::outbound
