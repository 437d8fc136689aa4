// The AEAD Shadowsocks methods: a random salt, then the chunk stream sealed
// under the salt's subkey, starting with the destination; each datagram is
// a fresh salt and one seal of address and payload under the zero nonce.
#pragma once

#include <optional>
#include <string_view>

#include "platform/crypto/aead.h"
#include "protocol/shadowsocks/method.h"

namespace zantor::protocol::shadowsocks::shadowaead {

// The rows built so far; nullopt for any other name.
std::optional<platform::crypto::AeadKind> KindOf(std::string_view name);
extern const std::string_view kMethods[10];

class Method final : public shadowsocks::Method, public std::enable_shared_from_this<Method> {
 public:
  Method(platform::crypto::AeadKind kind, Bytes key) : kind_(kind), key_(std::move(key)) {}

  Result<platform::net::ConnPtr> DialConn(platform::net::ConnPtr conn, const Destination& dest) override;
  platform::net::ConnPtr DialEarlyConn(platform::net::ConnPtr conn, const Destination& dest) override;
  platform::net::PacketConnPtr DialPacketConn(platform::net::PacketConnPtr pc,
                                              platform::net::Addr server) override;

  size_t SaltSize() const { return key_.size(); }
  // The AEAD of the subkey for salt.
  Result<platform::crypto::Aead> AeadFor(ByteView salt) const;

 private:
  platform::crypto::AeadKind kind_;
  Bytes key_;
};

Result<MethodPtr> NewMethod(std::string_view name, const MethodOptions& o);

}  // namespace zantor::protocol::shadowsocks::shadowaead
