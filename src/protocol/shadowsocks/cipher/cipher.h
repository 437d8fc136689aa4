// The Shadowsocks method registry: every method name, looked up exactly
// (case included), and the none method.
#pragma once

#include <string_view>
#include <vector>

#include "protocol/shadowsocks/method.h"

namespace zantor::protocol::shadowsocks::cipher {

// "unknown method: <name>" for a name that is not registered; names that
// are registered but not built here fail with "method not supported: ".
Result<MethodPtr> CreateMethod(std::string_view name, const MethodOptions& o);

// Every registered name, built or not.
std::vector<std::string_view> MethodNames();

// The none method: the destination's address form, then the bytes as they
// are; datagrams are the address form and the payload.
MethodPtr NoneMethod();

}  // namespace zantor::protocol::shadowsocks::cipher
