// Finding the local process that owns a socket, for connections whose
// metadata should name the program they serve, and the mode names of that
// lookup.
//
// On Linux the kernel's socket tables are /proc/net/{tcp,tcp6,udp,udp6}: a
// row gives the local address, the owner's user id and the socket's inode;
// the process is the one holding a descriptor for that inode
// (/proc/<pid>/fd), and its executable path is the target of
// /proc/<pid>/exe.
//
// Callers: the tunnel's rule matching, whose FindProcess step names the
// program behind a connection's source address and port (run at once, on a
// rule's demand or never, by the process-lookup mode). The engine's own
// connections, the only ones this tool's tunnel sees, never look up a
// process, so nothing the tool builds links this package.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "constant/constant.h"
#include "platform/net/addr.h"
#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::component::process {

using runtime::Error;
using runtime::Result;

enum class FindProcessMode : int32_t { Strict = 0, Always = 1, Off = 2 };
// "strict", "always", "off".
std::string_view String(FindProcessMode m);
// The mode of its lower-case name, or none.
std::optional<FindProcessMode> ParseFindProcessMode(std::string_view name);

extern const Error ErrInvalidNetwork;      // "invalid network"
extern const Error ErrNotFound;            // "process not found"
extern const Error ErrPlatformNotSupport;  // "not support on this platform"

struct ProcessOwner {
  uint32_t uid = 0;
  std::string path;  // the executable
};

// The process bound to the local address ip:port of a "tcp" or "udp"
// socket. An exact address match wins; for UDP a socket bound to the
// unspecified address of the family also answers (the last such one). An
// IPv4-mapped IPv6 socket address counts as its IPv4 address. Other
// networks fail with ErrInvalidNetwork.
Result<ProcessOwner> FindProcessName(std::string_view network, const platform::net::IP& ip, uint16_t port);

// The package-name hook of platforms with application packages; none is
// installed in this program, so FindPackageName fails with
// ErrPlatformNotSupport.
using PackageNameResolver = std::function<Result<std::string>(const constant::Metadata&)>;
void SetPackageNameResolver(PackageNameResolver r);
Result<std::string> FindPackageName(const constant::Metadata& metadata);

}  // namespace zantor::component::process
