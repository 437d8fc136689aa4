/*
 * Reads the machine's interfaces from the system and answers lookups by name and by address.
 * ListSystemInterfaces gathers raw bytes, BuildCache converts them to prefixes with toPrefix and
 * indexes them, and Table::Get runs that build through single_ so that lookups share its outcome.
 * The free functions at the end use one process-wide Table. A finished cache is handed out as
 * const, and an Interface found in it is held by shared pointer, so it stays valid after the cache
 * is replaced.
 */
#include "component/iface/iface.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace zantor::component::iface {

using runtime::Error;
using runtime::Result;

const Error ErrIfaceNotFound = Error::New("interface not found");
const Error ErrAddrNotFound = Error::New("addr not found");

bool Prefix::Contains(const IP& ip) const {
  auto a = Addr.Bytes();
  auto b = ip.Bytes();
  // The byte lengths stand for the family: 4 against 16 never matches, and an unset address with
  // no bytes matches nothing.
  if (a.size() != b.size() || a.empty()) return false;
  int full = Bits / 8;
  if (std::memcmp(a.data(), b.data(), full) != 0) return false;
  int rest = Bits % 8;
  // A full-length prefix must leave here: with /32, full is 4 and a[4] would lie past the end.
  if (rest == 0) return true;
  // For /20, full is 2 and rest is 4, so two bytes are compared whole and the mask 0xF0 checks the
  // upper half of the third.
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

std::string Prefix::String() const {
  return Addr.String() + "/" + std::to_string(Bits);
}

namespace {

bool isLinkLocalUnicast(const IP& ip) {
  auto b = ip.Bytes();
  if (ip.Is4()) return b[0] == 169 && b[1] == 254;
  // fe80::/10 covers ten bits: the whole first byte and the top two bits of the second.
  if (ip.Is6()) return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return false;
}

// Works in one pass: the first prefix that contains dst returns at once, link-local or not, while
// the first prefix that is not link-local is remembered in case none does.
Result<Prefix> pick(const std::vector<Prefix>& prefixes, bool v4, const std::optional<IP>& dst) {
  const Prefix* fallback = nullptr;
  for (const Prefix& p : prefixes) {
    if (v4 ? !p.Addr.Is4() : !p.Addr.Is6()) continue;
    if (!fallback && !isLinkLocalUnicast(p.Addr)) {
      fallback = &p;
      // With no destination nothing later can beat the fallback, so the scan ends.
      if (!dst) break;
    }
    if (dst && p.Contains(*dst)) return p;
  }
  if (fallback) return *fallback;
  return ErrAddrNotFound;
}

// The number of leading one bits of a contiguous mask, or -1.
int maskOnes(const std::vector<uint8_t>& mask) {
  int ones = 0;
  bool zero = false;
  for (uint8_t b : mask) {
    for (int i = 7; i >= 0; --i) {
      bool bit = (b >> i) & 1;
      if (bit && zero) return -1;
      if (bit) {
        ++ones;
      } else {
        zero = true;
      }
    }
  }
  return ones;
}

// An address without a mask becomes a single-host prefix, /32 or /128 after unmapping. A mask with
// a gap gives length 0, which contains every address of the family. Addresses that are not 4 or 16
// bytes long are dropped.
std::optional<Prefix> toPrefix(const RawAddr& a) {
  if (a.ip.size() != 4 && a.ip.size() != 16) return std::nullopt;
  IP ip = IP::FromBytes(a.ip);
  if (!a.mask) {
    ip = ip.Unmap();
    return Prefix{ip, ip.Is4() ? 32 : 128};
  }
  int ones = maskOnes(*a.mask);
  int bits = ones < 0 ? 0 : ones;
  if (ones >= 0 && a.mask->size() == 4) ip = ip.Unmap();
  // Catches a mask longer than the address, such as 64 ones from a 16-byte mask on an IPv4
  // address. Contains relies on this limit.
  if (bits > (ip.Is4() ? 32 : 128)) return std::nullopt;
  return Prefix{ip, bits};
}

}  // namespace

Result<Prefix> Interface::PickIPv4Addr(std::optional<IP> dst) const {
  return pick(Addresses, true, dst);
}

Result<Prefix> Interface::PickIPv6Addr(std::optional<IP> dst) const {
  return pick(Addresses, false, dst);
}

Result<std::shared_ptr<const Table::Cache>> BuildCache(const Lister& lister) {
  auto listed = lister();
  if (!listed) return listed.error();
  auto cache = std::make_shared<Table::Cache>();
  for (const RawInterface& raw : *listed) {
    if (!raw.Addrs) continue;  // addresses unreadable: left out entirely
    auto ifc = std::make_shared<Interface>();
    ifc->Index = raw.Index;
    ifc->MTU = raw.MTU;
    ifc->Name = raw.Name;
    ifc->HardwareAddr = raw.HardwareAddr;
    ifc->Flags = raw.Flags;
    for (const RawAddr& a : *raw.Addrs) {
      if (auto p = toPrefix(a)) ifc->Addresses.push_back(*p);
    }
    // If a name is listed twice, the later interface replaces the earlier one.
    cache->byName[ifc->Name] = ifc;
    if (ifc->Flags & kFlagUp) {
      // The key is the bare address without its length; when two running interfaces share an
      // address, the last one listed holds it.
      for (const Prefix& p : ifc->Addresses) cache->byAddr[p.Addr] = ifc;
    }
  }
  return std::shared_ptr<const Table::Cache>(std::move(cache));
}

Result<std::shared_ptr<const Table::Cache>> Table::Get() {
  auto [cache, err, shared] = single_.Do([this] { return BuildCache(lister_); });
  (void)shared;
  if (err) return err;
  return cache;
}

Result<InterfacePtr> Table::ResolveInterface(std::string_view name) {
  auto cache = Get();
  if (!cache) return cache.error();
  // The map's transparent comparator lets a string_view be looked up without building a
  // std::string.
  auto it = (*cache)->byName.find(name);
  if (it == (*cache)->byName.end()) return ErrIfaceNotFound;
  return it->second;
}

// The lookup is exact: an IPv4-mapped address does not match its IPv4 form, so callers unmap
// first.
Result<bool> Table::IsLocalIp(const IP& ip) {
  auto cache = Get();
  if (!cache) return cache.error();
  return (*cache)->byAddr.count(ip) > 0;
}

Result<std::vector<RawInterface>> ListSystemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) < 0) return runtime::ErrnoError("route ip+net: getifaddrs", errno);
  // getifaddrs reports one entry per address, so entries are merged by index; the ordered map also
  // gives the result its index order.
  std::map<int, RawInterface> byIndex;
  // Needed only for the MTU query. If it can't be opened, the listing goes on and MTU stays 0.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // Secondary IPv4 addresses come under their label ("lo:1"); they belong
    // to the interface before the colon.
    std::string name(a->ifa_name);
    name = name.substr(0, name.find(':'));
    int index = static_cast<int>(if_nametoindex(name.c_str()));
    if (index == 0) continue;  // gone meanwhile
    RawInterface& r = byIndex[index];
    if (r.Name.empty()) {
      r.Index = index;
      r.Name = name;
      r.Flags = a->ifa_flags;
      // Set even when no address follows: an empty list keeps the interface in the table, whereas
      // nullopt would make BuildCache leave it out.
      r.Addrs.emplace();
      ifreq req{};
      // The zeroed request and the limit of IFNAMSIZ - 1 keep the name terminated.
      std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
      if (sock >= 0 && ioctl(sock, SIOCGIFMTU, &req) == 0) r.MTU = req.ifr_mtu;
    }
    // Tested after the record is made, so an interface without addresses is still listed.
    if (!a->ifa_addr) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      if (ll->sll_halen > 0) r.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    } else if (fam == AF_INET || fam == AF_INET6) {
      RawAddr ra;
      // Copies the address bytes in network order; what isn't AF_INET is read as IPv6, so only
      // these two families may be passed.
      auto take = [](const sockaddr* sa) {
        if (sa->sa_family == AF_INET) {
          auto* in = reinterpret_cast<const sockaddr_in*>(sa);
          auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
          return std::vector<uint8_t>(p, p + 4);
        }
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        auto* p = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
        return std::vector<uint8_t>(p, p + 16);
      };
      ra.ip = take(a->ifa_addr);
      // A missing mask, or one of another family, leaves mask unset, and toPrefix then assumes a
      // full-length prefix.
      if (a->ifa_netmask && a->ifa_netmask->sa_family == fam) ra.mask = take(a->ifa_netmask);
      r.Addrs->push_back(std::move(ra));
    }
  }
  if (sock >= 0) ::close(sock);
  freeifaddrs(list);
  std::vector<RawInterface> out;
  out.reserve(byIndex.size());
  for (auto& [_, r] : byIndex) out.push_back(std::move(r));
  return out;
}

namespace {

// Allocated once and never deleted, so lookups still work while other static objects are being
// destroyed at exit.
Table& systemTable() {
  static Table* t = new Table(ListSystemInterfaces);
  return *t;
}

}  // namespace

Result<InterfacePtr> ResolveInterface(std::string_view name) {
  return systemTable().ResolveInterface(name);
}

Result<bool> IsLocalIp(const IP& ip) {
  return systemTable().IsLocalIp(ip);
}

}  // namespace zantor::component::iface
