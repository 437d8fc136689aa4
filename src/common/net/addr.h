// customAddr: an address whose network name and text the caller chooses,
// with the real address kept beside them.
#pragma once

#include <optional>
#include <string>

#include "platform/net/addr.h"

namespace zantor::common::net {

class customAddr {
 public:
  customAddr(std::string network, std::string addr, std::optional<platform::net::Addr> raw)
      : networkStr_(std::move(network)), addrStr_(std::move(addr)), rawAddr_(std::move(raw)) {}

  const std::string& Network() const { return networkStr_; }
  const std::string& String() const { return addrStr_; }
  const std::optional<platform::net::Addr>& RawAddr() const { return rawAddr_; }

  // The form connections report: the chosen network and text, and the raw
  // address's IP endpoint (when it has one) in addrPort.
  platform::net::Addr ToAddr() const;

 private:
  std::string networkStr_;
  std::string addrStr_;
  std::optional<platform::net::Addr> rawAddr_;
};

customAddr NewCustomAddr(std::string network, std::string addr, std::optional<platform::net::Addr> raw);

}  // namespace zantor::common::net
