#include "component/ech/ech.h"

namespace zantor::component::ech {

namespace {

constexpr uint16_t kVersion13 = 0x0304;

// The shared steps over either kind of configuration.
template <class TlsConfig>
Error Handle(const Config& c, const Context& ctx, TlsConfig& tlsConfig) {
  // A setting without a list source has nothing to give.
  if (!c.GetEncryptedClientHelloConfigList) return {};
  auto list = c.GetEncryptedClientHelloConfigList(ctx, tlsConfig.serverName);
  if (!list) return Error::Wrap(list.error(), "resolve ECH config error");
  tlsConfig.encryptedClientHelloConfigList = std::move(*list);
  // Zero stands for the library's default and is left alone.
  if (tlsConfig.minVersion != 0 && tlsConfig.minVersion < kVersion13) tlsConfig.minVersion = kVersion13;
  if (tlsConfig.maxVersion != 0 && tlsConfig.maxVersion < kVersion13) tlsConfig.maxVersion = kVersion13;
  return {};
}

}  // namespace

Error Config::ClientHandle(const Context& ctx, platform::tls::Config& tlsConfig) const {
  return Handle(*this, ctx, tlsConfig);
}

Error Config::ClientHandleUTLS(const Context& ctx, platform::utls::Config& tlsConfig) const {
  return Handle(*this, ctx, tlsConfig);
}

Error ClientHandle(const ConfigPtr& cfg, const Context& ctx, platform::tls::Config& tlsConfig) {
  return cfg ? cfg->ClientHandle(ctx, tlsConfig) : Error();
}

Error ClientHandleUTLS(const ConfigPtr& cfg, const Context& ctx, platform::utls::Config& tlsConfig) {
  return cfg ? cfg->ClientHandleUTLS(ctx, tlsConfig) : Error();
}

}  // namespace zantor::component::ech
