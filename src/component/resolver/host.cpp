/*
 * Turns text values into host entries and answers look-ups against the pattern table. The builders
 * decide whether an entry holds addresses or a domain to follow. Search then walks from entry to
 * entry through the trie and, when an address query matches nothing there, may fall back to the
 * system hosts file, whose addresses go through NewHostValue as well.
 */
#include "component/resolver/host.h"

#include <random>

#include "component/resolver/hosts/hosts.h"
#include "component/resolver/resolver.h"
#include "runtime/errorf.h"

namespace zantor::component::resolver {

using platform::net::IP;
using runtime::Error;
using runtime::Result;

const Error ErrValueEmpty = Error::New("value is empty");
const Error ErrInvalidDomain = Error::New("invalid domain");
const Error ErrValueTypeError = Error::New("value type is error");

size_t randomIndex(size_t n);

Result<IP> HostValue::RandIP() const {
  if (IsDomain) return ErrValueTypeError;
  // randomIndex needs at least one element, so an empty list has to be turned away first.
  if (IPs.empty()) return ErrValueEmpty;
  return IPs[randomIndex(IPs.size())];
}

Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  size_t b = domain.find_first_not_of('.');
  if (b == std::string_view::npos) return ErrInvalidDomain;
  size_t e = domain.find_last_not_of('.');
  // Dots are trimmed at both ends only: ".a.b." has b = 1 and e = 3, which leaves "a.b". A name
  // left without an inner dot, such as "localhost", is refused.
  std::string_view d = domain.substr(b, e - b + 1);
  if (d.find('.') == std::string_view::npos) return ErrInvalidDomain;
  HostValue v;
  v.IsDomain = true;
  v.Domain = std::string(d);
  return v;
}

Result<HostValue> NewHostValue(const std::vector<std::string>& values) {
  if (values.empty()) return ErrValueEmpty;
  HostValue v;
  // Only a lone value may be a domain; in a longer list one unparsable item fails the whole list.
  if (values.size() == 1) {
    if (auto ip = IP::Parse(values[0])) {
      v.IPs.push_back(ip->Unmap());
      return v;
    }
    return NewHostValueByDomain(values[0]);
  }
  for (const std::string& s : values) {
    auto ip = IP::Parse(s);
    if (!ip) return runtime::Errorf("ParseAddr(\"{}\"): unable to parse IP", s);
    v.IPs.push_back(ip->Unmap());
  }
  return v;
}

std::pair<HostValue, bool> Hosts::Search(std::string_view domain, bool isDomain) const {
  if (const auto* node = trie_->Search(domain)) {
    HostValue value = node->Data();
    for (int hops = 0; !(isDomain && value.IsDomain);) {
      const auto* next = trie_->Search(value.Domain);
      if (!next) break;
      // Eight hops are followed; a ninth match gives up with an empty value.
      if (++hops > kMaxHostHops) return {HostValue{}, false};
      value = next->Data();
    }
    bool found = isDomain == value.IsDomain;
    return {std::move(value), found};
  }
  if (!isDomain && !DisableSystemHosts() && UseSystemHosts()) {
    auto [addrs, canonical] = hosts::LookupStaticHost(domain);
    (void)canonical;
    if (!addrs.empty()) {
      if (auto v = NewHostValue(addrs)) return {std::move(*v), true};
    }
  }
  return {HostValue{}, false};
}

}  // namespace zantor::component::resolver
