// The ShadowsocksR adapter: each server connection is wrapped, innermost
// first, in an obfuscation, a stream cipher of the engine's cipher stack
// and a protocol, and the destination goes out at once in the SOCKS form.
// Datagrams use the cipher and protocol over UDP, without obfuscation.
#pragma once

#include "adapter/outbound/base.h"
#include "transport/shadowsocks/core/core.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/protocol/protocol.h"

namespace zantor::adapter::outbound {

struct ShadowSocksROption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<ShadowSocksROption>{
        common::structure::Squash(&ShadowSocksROption::Basic),
        Field("name", &ShadowSocksROption::Name),
        ServerField("server", &ShadowSocksROption::Server),
        PortField("port", &ShadowSocksROption::Port),
        Field("password", &ShadowSocksROption::Password),
        Field("cipher", &ShadowSocksROption::Cipher),
        Field("obfs", &ShadowSocksROption::Obfs),
        Field("obfs-param,omitempty", &ShadowSocksROption::ObfsParam),
        Field("protocol", &ShadowSocksROption::Protocol),
        Field("protocol-param,omitempty", &ShadowSocksROption::ProtocolParam),
        Field("udp,omitempty", &ShadowSocksROption::UDP),
    };
  }
};

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(const BaseSettings& s, ShadowSocksROption option, transport::shadowsocks::core::CipherPtr cipher,
               transport::ssr::obfs::ObfsPtr obfs, transport::ssr::protocol::ProtocolPtr protocol);

  Result<platform::net::ConnPtr> StreamConnContext(const Context& ctx, platform::net::ConnPtr c,
                                                   const Metadata& m);
  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;

 private:
  ShadowSocksROption option_;
  transport::shadowsocks::core::CipherPtr cipher_;
  transport::ssr::obfs::ObfsPtr obfs_;
  transport::ssr::protocol::ProtocolPtr protocol_;
};

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option);

}  // namespace zantor::adapter::outbound
