// The engine's static hosts table: domain patterns mapped to addresses or to
// another domain to follow.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/trie/domain.h"
#include "platform/net/addr.h"
#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::component::resolver {

extern const runtime::Error ErrValueEmpty;      // "value is empty"
extern const runtime::Error ErrInvalidDomain;   // "invalid domain"
extern const runtime::Error ErrValueTypeError;  // "value type is error"

// One entry: addresses, or a domain to follow (never both).
struct HostValue {
  bool IsDomain = false;
  std::vector<platform::net::IP> IPs;  // IPv4-mapped addresses stored as IPv4
  std::string Domain;

  runtime::Result<platform::net::IP> RandIP() const;
};

runtime::Result<HostValue> NewHostValue(const std::vector<std::string>& values);
runtime::Result<HostValue> NewHostValueByDomain(std::string_view domain);

// Entries that name other domains are followed at most this many times, so
// a cycle (a -> b -> a) ends as "not found" instead of looping forever.
inline constexpr int kMaxHostHops = 8;

class Hosts {
 public:
  Hosts() : trie_(std::make_shared<trie::DomainTrie<HostValue>>()) {}
  explicit Hosts(std::shared_ptr<trie::DomainTrie<HostValue>> t) : trie_(std::move(t)) {}

  // With isDomain false, domain entries are followed until an address entry
  // is reached; with isDomain true, a domain entry is returned as it is and
  // an address entry counts as not found.
  std::pair<HostValue, bool> Search(std::string_view domain, bool isDomain) const;

 private:
  std::shared_ptr<trie::DomainTrie<HostValue>> trie_;
};

}  // namespace zantor::component::resolver
