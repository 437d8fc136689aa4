// The engine's cipher picker: a cipher name (any letter case) and a key or
// password become a Cipher that wraps stream and packet connections in
// Shadowsocks encryption without adding a destination. Used by the
// protocols that put their own header inside (ShadowsocksR, Trojan's
// Shadowsocks layer), apart from the adapter's method registry.
#pragma once

#include <memory>
#include <string>

#include "platform/net/conn.h"
#include "runtime/result.h"
#include "transport/shadowsocks/shadowaead/shadowaead.h"
#include "transport/shadowsocks/shadowstream/shadowstream.h"

namespace zantor::transport::shadowsocks::core {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using runtime::Error;
using runtime::Result;

extern const Error ErrCipherNotSupported;  // "cipher not supported"

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual platform::net::PacketConnPtr PacketConn(platform::net::PacketConnPtr pc) const = 0;
  virtual platform::net::ConnPtr StreamConn(platform::net::ConnPtr c) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

class AeadCipher final : public Cipher {
 public:
  AeadCipher(shadowaead::CipherPtr c, Bytes key) : Inner(std::move(c)), Key(std::move(key)) {}
  platform::net::PacketConnPtr PacketConn(platform::net::PacketConnPtr pc) const override;
  platform::net::ConnPtr StreamConn(platform::net::ConnPtr c) const override;
  shadowaead::CipherPtr Inner;
  Bytes Key;
};

class StreamCipher final : public Cipher {
 public:
  StreamCipher(shadowstream::CipherPtr c, Bytes key) : Inner(std::move(c)), Key(std::move(key)) {}
  platform::net::PacketConnPtr PacketConn(platform::net::PacketConnPtr pc) const override;
  platform::net::ConnPtr StreamConn(platform::net::ConnPtr c) const override;
  size_t IVSize() const { return Inner->IVSize(); }
  shadowstream::CipherPtr Inner;
  Bytes Key;
};

// No encryption: both wraps return their argument.
class DummyCipher final : public Cipher {
 public:
  platform::net::PacketConnPtr PacketConn(platform::net::PacketConnPtr pc) const override { return pc; }
  platform::net::ConnPtr StreamConn(platform::net::ConnPtr c) const override { return c; }
};

// An empty key takes Kdf(password, key size); a key of another length
// fails with "key size error: need <n> bytes".
Result<CipherPtr> PickCipher(std::string_view name, ByteView key, std::string_view password);

// The legacy password key: MD5(p) || MD5(MD5(p) || p) || ..., cut to n.
Bytes Kdf(std::string_view password, size_t keyLen);

}  // namespace zantor::transport::shadowsocks::core
