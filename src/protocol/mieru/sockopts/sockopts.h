// Socket options of the Mieru multiplexer's own default sockets. The fetch
// always hands the client the engine's dialers, so these run only when a
// multiplexer is built without them (its server side, tests).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace zantor::protocol::mieru::sockopts {

// An operation on a raw socket.
using RawFunc = std::function<void(int fd)>;
// A control applied to a socket before use: its network, its address text
// and the raw socket.
using Control = std::function<runtime::Error(std::string_view network, std::string_view address, int fd)>;

// SO_REUSEADDR, then SO_REUSEPORT only when that worked; failures ignored.
RawFunc ReuseAddrPortRaw();
// Marks a socket with the protect service at path. This platform has no
// such service: the function does nothing and never fails.
RawFunc ProtectPathRaw(std::string path);

// The built-in stream and UDP dialers' control: address and port reuse,
// then the protect step when MIERU_PROTECT_PATH is set (read per socket;
// an empty value counts as set).
runtime::Error DefaultDialerControl(std::string_view network, std::string_view address, int fd);
// The built-in listeners' control: address and port reuse only.
runtime::Error DefaultListenerControl(std::string_view network, std::string_view address, int fd);

}  // namespace zantor::protocol::mieru::sockopts
