// The Ssh adapter: one logged-in SSH connection per adapter, shared by every
// dial, with a direct TCP channel for each; no UDP.
#pragma once

#include <mutex>

#include "adapter/outbound/base.h"
#include "platform/ssh/client.h"

namespace zantor::adapter::outbound {

struct SshOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  // PEM text (it contains "PRIVATE KEY"), or else the path of a file that
  // holds one, under the home folder or a safe path.
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  // Accepted server host keys, one authorized-keys line each.
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<SshOption>{
        common::structure::Squash(&SshOption::Basic),
        Field("name", &SshOption::Name),
        ServerField("server", &SshOption::Server),
        PortField("port", &SshOption::Port),
        Field("username", &SshOption::UserName),
        Field("password,omitempty", &SshOption::Password),
        Field("private-key,omitempty", &SshOption::PrivateKey),
        Field("private-key-passphrase,omitempty", &SshOption::PrivateKeyPassphrase),
        Field("host-key,omitempty", &SshOption::HostKey),
        Field("host-key-algorithms,omitempty", &SshOption::HostKeyAlgorithms),
    };
  }
};

class Ssh final : public Base {
 public:
  Ssh(const BaseSettings& s, SshOption option, platform::ssh::ClientConfig config);

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

 private:
  // The logged-in connection: the current one, or a new one (concurrent
  // first dials wait for one handshake and share it).
  Result<platform::ssh::ClientPtr> connect(const Context& ctx);

  SshOption option_;
  platform::ssh::ClientConfig config_;
  std::mutex cMutex_;
  platform::ssh::ClientPtr client_;
};

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option);

}  // namespace zantor::adapter::outbound
