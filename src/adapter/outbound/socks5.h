// The SOCKS5 adapter: CONNECT for streams and UDP ASSOCIATE for datagrams
// through a SOCKS version 5 server, optionally over TLS.
#pragma once

#include "adapter/outbound/base.h"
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
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<Socks5Option>{
        common::structure::Squash(&Socks5Option::Basic),
        Field("name", &Socks5Option::Name),
        Field("server", &Socks5Option::Server),
        Field("port", &Socks5Option::Port),
        Field("username,omitempty", &Socks5Option::UserName),
        Field("password,omitempty", &Socks5Option::Password),
        Field("tls,omitempty", &Socks5Option::TLS),
        Field("udp,omitempty", &Socks5Option::UDP),
        Field("skip-cert-verify,omitempty", &Socks5Option::SkipCertVerify),
        Field("fingerprint,omitempty", &Socks5Option::Fingerprint),
        Field("certificate,omitempty", &Socks5Option::Certificate),
        Field("private-key,omitempty", &Socks5Option::PrivateKey),
    };
  }
};

class Socks5 final : public Base {
 public:
  Socks5(const BaseSettings& s, Socks5Option option, std::shared_ptr<platform::tls::Config> tlsConfig);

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
  std::shared_ptr<platform::tls::Config> tlsConfig_;
};

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option);

}  // namespace zantor::adapter::outbound
