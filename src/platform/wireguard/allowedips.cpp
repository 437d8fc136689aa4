/*
 * Keeps the table that maps address prefixes to peers, with IPv4 and IPv6 in separate lists.
 * MakePrefix and ParsePrefix produce masked prefixes, Insert files them longest first, and Lookup
 * relies on that order to stop at the first match. Changes take the lock exclusively, while
 * lookups share it. The table holds bare Peer pointers, so a peer's entries must be removed before
 * it is destroyed.
 */
#include "platform/wireguard/allowedips.h"

#include <algorithm>
#include <charconv>

namespace zantor::platform::wireguard {

namespace {

bool prefixHolds(const AllowedPrefix& p, std::span<const uint8_t> ip) {
  auto a = p.addr.Bytes();
  if (a.size() != ip.size()) return false;
  int full = p.bits / 8, rest = p.bits % 8;
  if (std::memcmp(a.data(), ip.data(), size_t(full)) != 0) return false;
  // Without this return a /32 would go on to read a[4], past the end of the address.
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xff << (8 - rest));
  return (a[size_t(full)] & mask) == (ip[size_t(full)] & mask);
}

}  // namespace

std::optional<AllowedPrefix> MakePrefix(const net::IP& ip, int bits) {
  if (!ip.IsValid()) return std::nullopt;
  int max = ip.Is4() ? 32 : 128;
  if (bits < 0 || bits > max) return std::nullopt;
  std::array<uint8_t, 16> b{};
  auto src = ip.Bytes();
  std::copy(src.begin(), src.end(), b.begin());
  for (int i = 0; i < max; ++i) {
    if (i >= bits) b[size_t(i / 8)] &= uint8_t(~(0x80 >> (i % 8)));
  }
  return AllowedPrefix{net::IP::FromBytes(std::span(b.data(), src.size())), bits};
}

std::optional<AllowedPrefix> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  auto ip = net::IP::Parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  int bits = ip->Is4() ? 32 : 128;
  if (slash != std::string_view::npos) {
    std::string_view b = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    // Rejects an empty length and trailing text such as 8x; a parsed -1 is left to MakePrefix's
    // range check.
    if (b.empty() || ec != std::errc() || end != b.data() + b.size()) return std::nullopt;
  }
  return MakePrefix(*ip, bits);
}

void AllowedIPs::Insert(const AllowedPrefix& p, Peer* peer) {
  std::unique_lock lk(mu_);
  auto& v = p.addr.Is4() ? v4_ : v6_;
  for (auto& e : v) {
    if (e.prefix.bits == p.bits && e.prefix.addr == p.addr) {
      e.peer = peer;
      return;
    }
  }
  // With lengths 24, 16 and 8, a new /16 goes in just before the 8. Order among equal lengths is
  // free, since two different prefixes of one length can't hold the same address.
  auto at = std::find_if(v.begin(), v.end(), [&](const Entry& e) { return e.prefix.bits < p.bits; });
  v.insert(at, Entry{p, peer});
}

void AllowedIPs::RemoveByPeer(const Peer* peer) {
  std::unique_lock lk(mu_);
  for (auto* v : {&v4_, &v6_}) {
    v->erase(std::remove_if(v->begin(), v->end(), [&](const Entry& e) { return e.peer == peer; }), v->end());
  }
}

std::vector<AllowedPrefix> AllowedIPs::EntriesForPeer(const Peer* peer) const {
  std::shared_lock lk(mu_);
  std::vector<AllowedPrefix> out;
  for (const auto* v : {&v4_, &v6_})
    for (const auto& e : *v)
      if (e.peer == peer) out.push_back(e.prefix);
  return out;
}

Peer* AllowedIPs::Lookup(std::span<const uint8_t> ip) const {
  std::shared_lock lk(mu_);
  const auto& v = ip.size() == 4 ? v4_ : v6_;
  for (const auto& e : v)
    if (prefixHolds(e.prefix, ip)) return e.peer;
  return nullptr;
}

}  // namespace zantor::platform::wireguard
