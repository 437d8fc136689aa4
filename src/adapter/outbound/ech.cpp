/*
 * Turns a proxy's ECH options into a config object whose callback supplies the ECH config list. A
 * fixed list is decoded once during parsing, so bad Base64 fails there, while a lookup runs inside
 * the callback and its errors surface only then. Each callback owns a copy of the string or bytes
 * it needs, so it may outlive the options.
 */
#include "adapter/outbound/ech.h"

#include "component/resolver/resolver.h"
#include "platform/encoding/base64.h"
#include "platform/net/addr.h"
#include "runtime/errorf.h"

namespace zantor::adapter::outbound {

using runtime::Error;
using runtime::Result;

Result<std::vector<uint8_t>> DecodeStdBase64(std::string_view in) {
  return platform::encoding::StdBase64.Decode(in);
}

Result<component::ech::ConfigPtr> ECHOptions::Parse() const {
  // Tested first, so a malformed Config raises no error while ECH is off.
  if (!Enable) return component::ech::ConfigPtr();
  auto cfg = std::make_shared<component::ech::Config>();
  if (!Config.empty()) {
    auto list = DecodeStdBase64(Config);
    if (!list) return runtime::Wrapf(list.error(), "base64 decode ech config string failed");
    cfg->GetEncryptedClientHelloConfigList =
        [list = std::move(*list)](const runtime::Context&,
                                  const std::string&) -> Result<std::vector<uint8_t>> { return list; };
  } else {
    cfg->GetEncryptedClientHelloConfigList =
        [query = QueryServerName](const runtime::Context& ctx,
                                  const std::string& serverName) -> Result<std::vector<uint8_t>> {
      namespace resolver = component::resolver;
      const std::string& host = query.empty() ? serverName : query;
      // An address has no HTTPS record: asking DNS for one under the
      // address's text only waits for a name server's "no such name".
      if (platform::net::IP::Parse(host)) {
        return runtime::Errorf("no ECH configuration can be looked up for the address {}", host);
      }
      return resolver::ResolveECHWithResolver(ctx, host, resolver::ProxyServerHostResolver());
    };
  }
  return component::ech::ConfigPtr(std::move(cfg));
}

}  // namespace zantor::adapter::outbound
