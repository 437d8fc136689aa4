// The stream-cipher Shadowsocks methods: each direction is one keystream
// from a random IV sent in clear ahead of it; the client's starts with the
// destination. Each datagram has an IV and keystream of its own. No
// integrity protection: these exist for servers that speak nothing else.
#pragma once

#include <optional>
#include <string_view>

#include "platform/crypto/keystream.h"
#include "protocol/shadowsocks/method.h"

namespace zantor::protocol::shadowsocks::shadowstream {

std::optional<platform::crypto::StreamKind> KindOf(std::string_view name);
extern const std::string_view kMethods[10];

class Method final : public shadowsocks::Method, public std::enable_shared_from_this<Method> {
 public:
  Method(platform::crypto::StreamKind kind, Bytes key) : kind_(kind), key_(std::move(key)) {}

  Result<platform::net::ConnPtr> DialConn(platform::net::ConnPtr conn, const Destination& dest) override;
  platform::net::ConnPtr DialEarlyConn(platform::net::ConnPtr conn, const Destination& dest) override;
  platform::net::PacketConnPtr DialPacketConn(platform::net::PacketConnPtr pc,
                                              platform::net::Addr server) override;

  size_t IVSize() const { return platform::crypto::Info(kind_).ivSize; }
  Result<platform::crypto::KeystreamPtr> Stream(ByteView iv, platform::crypto::Direction dir) const {
    return platform::crypto::NewKeystream(kind_, key_, iv, dir);
  }

 private:
  platform::crypto::StreamKind kind_;
  Bytes key_;
};

Result<MethodPtr> NewMethod(std::string_view name, const MethodOptions& o);

}  // namespace zantor::protocol::shadowsocks::shadowstream
