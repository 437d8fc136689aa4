// The Lua backend adapter: TCP to one server, optionally in TLS, with the
// carried lightsword script (transport/lua) speaking the wire protocol. No
// UDP.
#pragma once

#include "adapter/outbound/base.h"
#include "transport/lua/conn.h"

namespace zantor::adapter::outbound {

// The raw settings of one entry. UDP, SkipCertVerify and Plugin are decoded although NewLua
// refuses UDP, disabled verification and any plugin but "none"; having them here lets it answer
// with an error that names the problem.
struct LuaOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  // The default lies outside 1..65535, so an entry without a port is refused.
  int Port = 0;
  int LuaVersion = 0;
  std::string Script;
  std::string Username;
  std::string Password;
  std::string Cipher;
  bool TLS = false;
  std::string ServerName;
  bool SkipCertVerify = false;
  bool UDP = false;
  std::string Plugin;

  // Ties each configuration key to its member. A new key must also be added to kLuaKeys in
  // lua.cpp, or ParseLua refuses it before decoding.
  static auto Fields() {
    using common::structure::Field;
    using S = LuaOption;
    return common::structure::FieldList<S>{
        common::structure::Squash(&S::Basic),
        Field("name", &S::Name),
        ServerField("server", &S::Server),
        PortField("port", &S::Port),
        Field("lua-version,omitempty", &S::LuaVersion),
        Field("script,omitempty", &S::Script),
        Field("username,omitempty", &S::Username),
        Field("password,omitempty", &S::Password),
        Field("cipher,omitempty", &S::Cipher),
        Field("tls,omitempty", &S::TLS),
        Field("servername,omitempty", &S::ServerName),
        Field("skip-cert-verify,omitempty", &S::SkipCertVerify),
        Field("udp,omitempty", &S::UDP),
        Field("plugin,omitempty", &S::Plugin),
    };
  }
};

class Lua final : public Base {
 public:
  // Checks nothing itself; NewLua validates the values first.
  Lua(const BaseSettings& s, LuaOption option, transport::lua::Options runtime);

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;

  const transport::lua::Options& runtimeOptions() const { return runtime_; }

 private:
  LuaOption option_;
  transport::lua::Options runtime_;
};

Result<std::shared_ptr<Lua>> NewLua(const LuaOption& option);

}  // namespace zantor::adapter::outbound
