/*
 * Puts each datagram's destination in front of its payload and sends the result to one fixed
 * address, then undoes this on receipt. WriteTo joins address and payload in a pooled buffer;
 * ReadFrom receives into the caller's buffer, parses the address and slides the payload to the
 * front.
 */
#include "protocol/vmess/packetaddr.h"

#include <algorithm>
#include <cstring>

#include "platform/pool/owned.h"
#include "platform/socksaddr/socksaddr.h"
#include "protocol/vmess/xudp.h"

namespace zantor::protocol::vmess::packetaddr {

namespace net = platform::net;
namespace socksaddr = platform::socksaddr;
using runtime::Error;
using runtime::IoResult;

const Error ErrFqdnUnsupported = Error::New("packetaddr: fqdn unsupported");

namespace {

struct spanReader final : runtime::Reader {
  std::span<const uint8_t> b;
  IoResult Read(std::span<uint8_t> p) override {
    if (b.empty()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), b.size());
    std::memcpy(p.data(), b.data(), n);
    b = b.subspan(n);
    return {n, {}};
  }
};

}  // namespace

IoResult PacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  auto d = DestinationOf(addr);
  if (!d) return {0, socksaddr::ErrUnsupportedAddress};
  if (d->IsFqdn())
    return {0, Error::WithCause(std::string(ErrFqdnUnsupported.Text()) + ": " + d->fqdn, ErrFqdnUnsupported)};
  auto h = socksaddr::PacketAddrSerializer.Encode(*d);
  if (!h) return {0, h.error()};
  platform::pool::Owned buf(h->size() + p.size());
  std::copy(h->begin(), h->end(), buf.Span().begin());
  std::copy(p.begin(), p.end(), buf.Span().begin() + h->size());
  if (auto r = inner_->WriteTo(buf.Span(), bindAddr_); r.err) return {0, r.err};
  return {p.size(), {}};
}

// The caller's buffer briefly holds the address as well: 100 payload bytes from an IPv4 source
// need 107 bytes of room (1 family, 4 address, 2 port).
net::PacketResult PacketConn::ReadFrom(std::span<uint8_t> p) {
  auto r = inner_->ReadFrom(p);
  if (r.err) return r;
  spanReader sr;
  sr.b = p.first(r.n);
  auto d = socksaddr::PacketAddrSerializer.Read(sr);
  if (!d) return {0, {}, d.error()};
  size_t n = sr.b.size();
  // Source and target overlap in p, which memmove allows and memcpy does not.
  std::memmove(p.data(), sr.b.data(), n);
  return {n, UDPAddrOf(*d), {}};
}

}  // namespace zantor::protocol::vmess::packetaddr
