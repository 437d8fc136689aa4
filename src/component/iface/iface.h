// The interface table: a short-lived cache of the machine's network
// interfaces and their address prefixes. It finds an interface by name,
// tells whether an address belongs to the machine, and picks the address a
// socket bound to an interface should use. The table is built at most once
// per 20 seconds; concurrent callers share one build, and a failed build is
// reported again until the period is over.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/singledo/singledo.h"
#include "platform/net/addr.h"
#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::component::iface {

using platform::net::IP;

extern const runtime::Error ErrIfaceNotFound;  // "interface not found"
extern const runtime::Error ErrAddrNotFound;   // "addr not found"

// An address with its prefix length.
struct Prefix {
  IP Addr;
  int Bits = 0;

  // Same family and the first Bits bits equal (an IPv4 prefix does not hold
  // IPv4-mapped IPv6 addresses).
  bool Contains(const IP& ip) const;
  std::string String() const;
  friend bool operator==(const Prefix& a, const Prefix& b) { return a.Addr == b.Addr && a.Bits == b.Bits; }
};

inline constexpr uint32_t kFlagUp = 1;  // bit 0 of Flags

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
  std::vector<Prefix> Addresses;

  // One of the interface's IPv4 / IPv6 prefixes: the first that contains
  // dst, else the first one that is not link-local, else ErrAddrNotFound.
  runtime::Result<Prefix> PickIPv4Addr(std::optional<IP> dst) const;
  runtime::Result<Prefix> PickIPv6Addr(std::optional<IP> dst) const;
};
using InterfacePtr = std::shared_ptr<const Interface>;

// What the platform reports for one interface. Addrs is empty (nullopt)
// when the interface's addresses could not be read.
struct RawAddr {
  std::vector<uint8_t> ip;
  std::optional<std::vector<uint8_t>> mask;
};
struct RawInterface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
  std::optional<std::vector<RawAddr>> Addrs;
};
using Lister = std::function<runtime::Result<std::vector<RawInterface>>()>;

// The machine's interfaces, in index order.
runtime::Result<std::vector<RawInterface>> ListSystemInterfaces();

inline constexpr runtime::Duration kTableReuse = std::chrono::seconds(20);

class Table {
 public:
  explicit Table(Lister lister, runtime::Duration reuse = kTableReuse)
      : lister_(std::move(lister)), single_(reuse) {}

  runtime::Result<InterfacePtr> ResolveInterface(std::string_view name);
  runtime::Result<bool> IsLocalIp(const IP& ip);

  struct Cache {
    std::map<std::string, InterfacePtr, std::less<>> byName;
    std::map<IP, InterfacePtr> byAddr;  // addresses of interfaces that are up
  };
  runtime::Result<std::shared_ptr<const Cache>> Get();

 private:
  Lister lister_;
  common::singledo::Single<std::shared_ptr<const Cache>> single_;
};

// Builds a table from a listing (exposed for the table's tests).
runtime::Result<std::shared_ptr<const Table::Cache>> BuildCache(const Lister& lister);

// The package-wide table over the system's interfaces.
runtime::Result<InterfacePtr> ResolveInterface(std::string_view name);
runtime::Result<bool> IsLocalIp(const IP& ip);

}  // namespace zantor::component::iface
