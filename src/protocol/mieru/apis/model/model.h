// The request and response in SOCKS5 form that open every Mieru session:
// the destination address records and their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/addr.h"
#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::protocol::mieru::apis::model {

namespace net = platform::net;

inline constexpr uint8_t kConnectCommand = 1;
inline constexpr uint8_t kUDPAssociateCommand = 3;

struct AddrSpec {
  std::string FQDN;
  std::optional<net::IP> IP;
  int Port = 0;

  std::string String() const;
  // "host:port"; a literal IP becomes IP, anything else FQDN.
  runtime::Error From(std::string_view hostPort);
  runtime::Error ReadFromSocks5(runtime::Reader& r);
  // The wire form alone (type, address, port); "unrecognized address type"
  // when there is neither IP nor name, and for a name over 255 bytes
  // "FQDN ... exceeds 255 bytes" (its length would not fit its byte).
  runtime::Result<std::vector<uint8_t>> Socks5Bytes() const;
  runtime::Error WriteToSocks5(runtime::Writer& w) const;
};

struct NetAddrSpec {
  AddrSpec Addr;
  std::string Net;
  const std::string& Network() const { return Net; }
  std::string String() const { return Addr.String(); }
};

struct Request {
  uint8_t Command = 0;
  AddrSpec DstAddr;
  std::vector<uint8_t> Raw;
  // Version, command, reserved byte and address, recorded in Raw.
  runtime::Result<std::vector<uint8_t>> Bytes();
  runtime::Error WriteToSocks5(runtime::Writer& w);
  std::string String() const;
};

struct Response {
  uint8_t Reply = 0;
  AddrSpec BindAddr;
  std::vector<uint8_t> Raw;
  runtime::Error ReadFromSocks5(runtime::Reader& r);
  std::string String() const;
};

}  // namespace zantor::protocol::mieru::apis::model
