// The Snell adapter. Versions 1 to 3 run over the engine's own Snell
// transport (transport/snell): a TCP connection to the server, optionally
// simple-obfs, the AEAD stream with the Snell cipher, then the connect or
// UDP header; version 2 keeps its connections in a pool between requests,
// and version 3 carries UDP. Version 4 (and 5) runs over the Snell
// library's client (protocol/snell/snellv4), built once per adapter
// (snell_v6.cpp).
#pragma once

#include <map>
#include <memory>

#include "adapter/outbound/base.h"
#include "platform/socksaddr/socksaddr.h"
#include "transport/snell/pool.h"

namespace zantor::adapter::outbound {

struct SnellOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Psk;
  bool UDP = false;
  int Version = 0;
  std::string Mode;
  bool Reuse = false;
  std::map<std::string, platform::json::Value> ObfsOpts;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<SnellOption>{
        common::structure::Squash(&SnellOption::Basic),
        Field("name", &SnellOption::Name),
        ServerField("server", &SnellOption::Server),
        PortField("port", &SnellOption::Port),
        Field("psk", &SnellOption::Psk),
        Field("udp,omitempty", &SnellOption::UDP),
        Field("version,omitempty", &SnellOption::Version),
        Field("mode,omitempty", &SnellOption::Mode),
        Field("reuse,omitempty", &SnellOption::Reuse),
        Field("obfs-opts,omitempty", &SnellOption::ObfsOpts),
    };
  }
};

// obfs-opts, decoded with the key tag "obfs" and weak typing.
struct simpleObfsOption {
  std::string Mode;  // "", "http" or "tls"
  std::string Host;  // preset to the default obfuscation host

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<simpleObfsOption>{
        Field("mode,omitempty", &simpleObfsOption::Mode),
        Field("host,omitempty", &simpleObfsOption::Host),
    };
  }
};

// The library client of versions 4 and 6, as the adapter drives it.
class modernSnellClient {
 public:
  virtual ~modernSnellClient() = default;
  virtual Error Close() = 0;
  // The protocol over a server connection the caller opened.
  virtual Result<platform::net::ConnPtr> DialConn(platform::net::ConnPtr c,
                                                  const platform::socksaddr::Destination& d) = 0;
  // Its own server connection (or a reused session).
  virtual Result<platform::net::ConnPtr> DialContext(const Context& ctx, const platform::socksaddr::Destination& d) = 0;
  // A UDP association over a server connection the caller opened.
  virtual Result<platform::net::PacketConnPtr> DialPacketConn(platform::net::ConnPtr c) = 0;
};

class Snell final : public Base {
 public:
  Snell(const BaseSettings& s, SnellOption option, simpleObfsOption obfs, int version, bool reuse);

  // Puts the Snell layers over a server connection the caller opened and
  // writes the request's header (the UDP header for UDP metadata).
  Result<platform::net::ConnPtr> StreamConnContext(const Context& ctx, platform::net::ConnPtr c,
                                                   const Metadata& m);
  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  bool SupportUOT() const override { return true; }
  // Closes the library client (versions 4 and 6); nothing else.
  Error Close() override;

  int Version() const { return version_; }

 private:
  Error writeHeaderContext(const Context& ctx, const platform::net::ConnPtr& c, const Metadata& m) const;
  // The library half (snell_v6.cpp).
  Error initModern();
  Error initV6();
  Result<platform::net::ConnPtr> modernStream(const Context& ctx, platform::net::ConnPtr c, const Metadata& m);
  Result<constant::ConnPtr> modernDial(const Context& ctx, Metadata& m);
  Result<constant::PacketConnPtr> modernPacket(const Context& ctx, Metadata& m);

  Result<std::shared_ptr<transport::snell::Snell>> snellConn(const Context& ctx, platform::net::ConnPtr c,
                                                             const Metadata& m) const;

  SnellOption option_;
  std::vector<uint8_t> psk_;
  simpleObfsOption obfsOption_;
  int version_;
  bool reuse_;
  std::shared_ptr<transport::snell::Pool> pool_;  // version 2
  std::shared_ptr<modernSnellClient> modernClient_;  // versions 4 and 6

  friend Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);
};

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);

// The destination of a library request: an IP when text is an IP literal,
// else a domain name.
platform::socksaddr::Destination snellDestination(std::string_view text, uint16_t port);

}  // namespace zantor::adapter::outbound
