// The Kestrav adapter (type `kestrav`): the option record, the choice of
// wire version and the checks of each, and the adapter records whose dial
// entries hand each flow to the wire code of transport/kestrav (versions
// 1 and 2 there in kestrav.h, version 3 in v3.h).
//
// The labels of the key schedule are protocol constants supplied at build
// time (cmake/kestrav.cmake); a build without them refuses the type.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/outbound/base.h"
#include "transport/kestrav/kestrav.h"

namespace zantor::adapter::outbound {

struct KestravOption {
  int Version = 0;
  std::string Transport;
  bool Morph = false;
  std::string MorphKey;
  int MorphVersion = 0;
  std::string MorphPrelude;
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Key;
  std::string Up;
  std::string Down;
  bool Mux = false;
  bool TLS = false;
  std::string SNI;
  std::vector<std::string> ALPN;
  std::string Pin;
  bool SkipCertVerify = false;
  int ConnectTimeout = 0;

  static auto Fields() {
    using common::structure::Field;
    using S = KestravOption;
    return common::structure::FieldList<S>{
        Field("version,omitempty", &S::Version),
        Field("transport,omitempty", &S::Transport),
        Field("morph,omitempty", &S::Morph),
        Field("morph-key,omitempty", &S::MorphKey),
        Field("morph-version,omitempty", &S::MorphVersion),
        Field("morph-prelude,omitempty", &S::MorphPrelude),
        common::structure::Squash(&S::Basic),
        Field("name,omitempty", &S::Name),
        ServerField("server,omitempty", &S::Server, ServerEmpty::Unset),
        PortField("port,omitempty", &S::Port),
        Field("password,omitempty", &S::Password),
        Field("key,omitempty", &S::Key),
        Field("up,omitempty", &S::Up),
        Field("down,omitempty", &S::Down),
        Field("mux,omitempty", &S::Mux),
        Field("tls,omitempty", &S::TLS),
        Field("sni,omitempty", &S::SNI),
        Field("alpn,omitempty", &S::ALPN),
        Field("pin,omitempty", &S::Pin),
        Field("skip-cert-verify,omitempty", &S::SkipCertVerify),
        Field("connect-timeout,omitempty", &S::ConnectTimeout),
    };
  }
};

class KestravV2;
class KestravV3;

class Kestrav final : public Base {
 public:
  // Version 1: the adapter itself runs the flows.
  Kestrav(const BaseSettings& s, KestravOption option, transport::kestrav::KestravCore core);
  // Versions 2 and 3: the dial operations go to the inner adapter.
  Kestrav(const BaseSettings& s, std::shared_ptr<KestravV2> v2);
  Kestrav(const BaseSettings& s, std::shared_ptr<KestravV3> v3);

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  bool SupportUOT() const override;
  constant::ProxyInfo ProxyInfo() const override;

  // The option record after defaults (the inner adapter's for versions 2
  // and 3).
  const KestravOption& option() const;
  // The lanes' settings of versions 1 and 2.
  const transport::kestrav::KestravCore& core() const;
  const std::shared_ptr<KestravV2>& v2() const { return v2_; }
  const std::shared_ptr<KestravV3>& v3() const { return v3_; }

 private:
  KestravOption option_;
  transport::kestrav::KestravCore core_;
  std::shared_ptr<KestravV2> v2_;
  std::shared_ptr<KestravV3> v3_;
};

class KestravV2 final : public Base {
 public:
  KestravV2(const BaseSettings& s, KestravOption option, transport::kestrav::KestravCore core);

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  bool SupportUOT() const override;
  constant::ProxyInfo ProxyInfo() const override;

  const KestravOption& option() const { return option_; }
  const transport::kestrav::KestravCore& core() const { return core_; }

 private:
  KestravOption option_;
  transport::kestrav::KestravCore core_;
};

// Builds the adapter of the version the option selects, with the build's
// constants (or the given ones: the tests' values).
Result<std::shared_ptr<Kestrav>> NewKestrav(const KestravOption& option);
Result<std::shared_ptr<Kestrav>> NewKestrav(const KestravOption& option,
                                            const transport::kestrav::KestravConstants* constants);
Result<std::shared_ptr<KestravV2>> NewKestravV2(const KestravOption& option,
                                                const transport::kestrav::KestravConstants* constants);

Error validateKestravOption(const transport::kestrav::KestravProfile& p, std::string_view sharedKey,
                            const KestravOption& o);
Result<transport::kestrav::KestravCarrier> parseKestravCarrier(const transport::kestrav::KestravProfile& p,
                                                               std::string_view text);

}  // namespace zantor::adapter::outbound
