// Cryptokey routing: which peer a packet to an address goes to, and
// whether a packet from an address may come from a peer. The longest
// matching prefix wins; a prefix belongs to one peer at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "platform/net/addr.h"

namespace zantor::platform::wireguard {

class Peer;

struct AllowedPrefix {
  net::IP addr;  // masked to bits
  int bits = 0;
};

// The prefix with its host bits cleared; nullopt when bits is out of range.
std::optional<AllowedPrefix> MakePrefix(const net::IP& ip, int bits);
// "10.0.0.0/8", "fd00::/64" (a plain address is a host prefix).
std::optional<AllowedPrefix> ParsePrefix(std::string_view text);

class AllowedIPs {
 public:
  // Gives the prefix to peer (taking it from any other peer).
  void Insert(const AllowedPrefix& p, Peer* peer);
  void RemoveByPeer(const Peer* peer);
  std::vector<AllowedPrefix> EntriesForPeer(const Peer* peer) const;
  // The peer owning the longest prefix that holds ip, or null.
  Peer* Lookup(std::span<const uint8_t> ip) const;

 private:
  struct Entry {
    AllowedPrefix prefix;
    Peer* peer;
  };
  mutable std::shared_mutex mu_;
  std::vector<Entry> v4_, v6_;  // longest prefix first
};

}  // namespace zantor::platform::wireguard
