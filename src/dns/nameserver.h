// Name servers written as text, as the layer-3 adapters (WireGuard,
// MASQUE, OpenVPN) take them in their "dns" lists: a plain address
// ("1.1.1.1", "10.0.0.1:5353", "[fd00::1]:53") is DNS over UDP, and a URL
// names the transport: udp://, tcp://, tls:// (port 853 unless given),
// https:// (the whole URL; "/dns-query" when it has no path) and quic://
// (port 853 unless given).
#pragma once

#include <string_view>
#include <vector>

#include "dns/resolver.h"

namespace zantor::dns {

Result<NameServer> ParseNameServer(std::string_view text);
// Every text in order; the first that does not parse fails the list.
Result<std::vector<NameServer>> ParseNameServers(const std::vector<std::string>& texts);

}  // namespace zantor::dns
