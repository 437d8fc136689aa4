// The Mieru adapter: one Mieru client per adapter, started by the first
// dial with the engine's dialer; each stream dial is one Mieru session
// carrying a CONNECT-style request.
#pragma once

#include <mutex>

#include "adapter/outbound/base.h"
#include "protocol/mieru/apis/client/client.h"

namespace zantor::adapter::outbound {

struct MieruOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  // Zero means unset. Exactly one of this and PortRange must be given: 8964 together with "1-2" is
  // refused, and so is neither.
  int Port = 0;
  // Two ports as begin-end, each from 1 to 65535 and begin not above end: "2000-2000" passes, "1
  // -2" and a bare "2000" do not. The adapter's address takes the begin port, so ::1 with
  // "3000-3005" gives [::1]:3000.
  std::string PortRange;
  // Matched with case: "TCP" or "UDP", while "tcp" is refused.
  std::string Transport;
  bool UDP = false;
  std::string UserName;
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
  // Base64 of an encoded pattern, which is decoded and then checked for sense: "IgQYCCAE" decodes
  // but is refused, its minLen 8 being above its maxLen 4.
  std::string TrafficPattern;
  // Zero leaves the profile's MTU unset; any other value must lie in 1280 to 1500, both ends
  // included.
  int MTU = 0;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<MieruOption>{
        common::structure::Squash(&MieruOption::Basic),
        Field("name", &MieruOption::Name),
        ServerField("server", &MieruOption::Server),
        PortField("port,omitempty", &MieruOption::Port, PortZero::Unset),
        Field("port-range,omitempty", &MieruOption::PortRange),
        Field("transport", &MieruOption::Transport),
        Field("udp,omitempty", &MieruOption::UDP),
        Field("username", &MieruOption::UserName),
        Field("password", &MieruOption::Password),
        Field("multiplexing,omitempty", &MieruOption::Multiplexing),
        Field("handshake-mode,omitempty", &MieruOption::HandshakeMode),
        Field("traffic-pattern,omitempty", &MieruOption::TrafficPattern),
        Field("mtu,omitempty", &MieruOption::MTU),
    };
  }
};

class Mieru final : public Base {
 public:
  Mieru(const BaseSettings& s, MieruOption option, std::shared_ptr<protocol::mieru::apis::client::Client> client);

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Without an error when no dial ever started the client. Connections still open are ended too,
  // so their next read fails.
  Error Close() override;

 private:
  Error ensureClientIsRunning();

  MieruOption option_;
  std::shared_ptr<protocol::mieru::apis::client::Client> client_;
  std::mutex mu_;
};

// The option check, in its fixed order.
Error validateMieruOption(const MieruOption& o);
// "begin-end" into two signed integers.
Result<std::pair<int64_t, int64_t>> beginAndEndPortFromPortRange(std::string_view r);
// An IP literal in Server fills the server's ipAddress, a name its domainName.
Result<std::shared_ptr<protocol::mieru::apis::client::ClientConfig>> buildMieruClientConfig(const MieruOption& o);
Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option);

}  // namespace zantor::adapter::outbound
