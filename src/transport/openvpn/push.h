// The server's push reply: the client's tunnel addresses, the peer id of
// the data channel, and a few settings that are only logged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/net/addr.h"
#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::transport::openvpn {

struct IPPrefix {
  platform::net::IP addr;
  int bits = 0;
  std::string String() const { return addr.String() + "/" + std::to_string(bits); }
};

inline constexpr uint32_t kNoPeerID = 0xFFFFFF;

struct PushReply {
  std::string Raw;
  std::vector<IPPrefix> Prefixes;
  std::vector<IPPrefix> Routes;
  std::vector<platform::net::IP> DNS;
  uint32_t PeerID = kNoPeerID;
  bool Redirect = false;
  bool BlockIPv6 = false;
};

runtime::Result<PushReply> ParsePushReply(std::string_view text);
std::vector<std::string> splitPushOptions(std::string_view text);
runtime::Result<IPPrefix> parseIPv4Ifconfig(std::string_view address, std::string_view mask);
runtime::Result<IPPrefix> parseIPv4Route(std::string_view network, std::string_view mask);
// The number of leading one bits, and whether the mask is contiguous.
std::pair<int, bool> ipv4MaskSize(const platform::net::IP& mask);

}  // namespace zantor::transport::openvpn
