/*
 * Builds customAddr values and flattens one into a platform Addr, whose addrPort keeps its default
 * when there is no raw address.
 */
#include "common/net/addr.h"

namespace zantor::common::net {

platform::net::Addr customAddr::ToAddr() const {
  platform::net::Addr a;
  a.network = networkStr_;
  a.name = addrStr_;
  if (rawAddr_) a.addrPort = rawAddr_->addrPort;
  return a;
}

customAddr NewCustomAddr(std::string network, std::string addr, std::optional<platform::net::Addr> raw) {
  return customAddr(std::move(network), std::move(addr), std::move(raw));
}

}  // namespace zantor::common::net
