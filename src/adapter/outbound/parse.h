// One parse function per adapter type: it decodes the type's proxy map into
// its option record and builds the adapter. Each lives in its adapter's own
// translation unit, so the option decoder's code for a record is compiled
// there, in parallel with the others, and not in the proxy parser, which
// only names them in its table. Kept light: the proxy parser includes this
// and none of the adapter headers.
#pragma once

#include <memory>

#include "platform/json/value.h"
#include "runtime/result.h"

namespace zantor::adapter::outbound {

struct BasicOption;
class ProxyAdapter;

// mapping is the proxy map; given holds the keys the program gives
// (DialerForAPI, TunnelForAPI, ProviderName), over which the map's keys are
// decoded.
using ParseFunc = runtime::Result<std::shared_ptr<ProxyAdapter>> (*)(const platform::json::Map& mapping,
                                                                     const BasicOption& given);

runtime::Result<std::shared_ptr<ProxyAdapter>> ParseDirect(const platform::json::Map& mapping,
                                                           const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseReject(const platform::json::Map& mapping,
                                                           const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseDns(const platform::json::Map& mapping,
                                                        const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseHttp(const platform::json::Map& mapping,
                                                         const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseSocks5(const platform::json::Map& mapping,
                                                           const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseShadowSocks(const platform::json::Map& mapping,
                                                                const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseShadowSocksR(const platform::json::Map& mapping,
                                                                 const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseAnyTLS(const platform::json::Map& mapping,
                                                               const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseKestrav(const platform::json::Map& mapping,
                                                            const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseSudoku(const platform::json::Map& mapping,
                                                           const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseTrojan(const platform::json::Map& mapping,
                                                           const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseVmess(const platform::json::Map& mapping,
                                                          const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseVless(const platform::json::Map& mapping,
                                                          const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseGostRelay(const platform::json::Map& mapping, const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseWireGuard(const platform::json::Map& mapping,
                                                             const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseOpenVPN(const platform::json::Map& mapping,
                                                           const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseSsh(const platform::json::Map& mapping, const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseSnell(const platform::json::Map& mapping,
                                                          const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseMieru(const platform::json::Map& mapping, const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseTuic(const platform::json::Map& mapping, const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseMasque(const platform::json::Map& mapping, const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseTrustTunnel(const platform::json::Map& mapping,
                                                                const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseHysteria(const platform::json::Map& mapping,
                                                             const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseLua(const platform::json::Map& mapping, const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParsePellor(const platform::json::Map& mapping, const BasicOption& given);
runtime::Result<std::shared_ptr<ProxyAdapter>> ParseHysteria2(const platform::json::Map& mapping,
                                                              const BasicOption& given);

}  // namespace zantor::adapter::outbound
