// What the authenticating protocols share: the per-adapter connection
// counter, the user parameter, the two authentication blocks, and the
// family constructors.
#pragma once
#include <array>
#include <mutex>

#include "transport/ssr/protocol/protocol.h"
#include "transport/ssr/tools/tools.h"

namespace zantor::transport::ssr::protocol {

struct AuthData {
  std::array<uint8_t, 4> clientID{};
  uint32_t connectionID = 0;
};

// One per adapter: each connection takes the next id; past 0xff000000 (and
// at the start) a fresh client id and a random 24-bit start are drawn.
class AuthDataSource {
 public:
  AuthData Next();

 private:
  std::mutex mu_;
  AuthData d_;
};

struct UserData {
  Bytes userKey;
  std::array<uint8_t, 4> userID{};
};

enum class UserKeyForm { MD5, SHA1, Raw };

// "<id>:<key>" in the parameter; anything else (or an empty key) falls back
// to the cipher key and a random id.
UserData InitUserData(const Base& base, UserKeyForm form);

uint32_t UnixNow();
void PutLE16(Bytes& b, uint16_t v);
void PutLE32(Bytes& b, uint32_t v);
void PutBE16(Bytes& b, uint16_t v);
uint16_t LE16(const uint8_t* p);
uint32_t LE32(const uint8_t* p);
uint16_t BE16(const uint8_t* p);

// Time, client id and connection id: 12 bytes.
void PutAuthData(Bytes& b, const AuthData& d);
// The same with two 16-bit values, as one AES-128 block keyed from the user
// key and the salt.
Error PutEncryptedData(Bytes& b, const AuthData& d, ByteView userKey, std::string_view salt, uint16_t v1,
                       uint16_t v2);

// The pack key: user key followed by a 32-bit little-endian counter.
Bytes PackKey(ByteView userKey, uint32_t id);

ProtocolPtr NewAuthSHA1V4(const Base& b);
ProtocolPtr NewAuthAES128MD5(const Base& b);
ProtocolPtr NewAuthAES128SHA1(const Base& b);
ProtocolPtr NewAuthChainA(const Base& b);
ProtocolPtr NewAuthChainB(const Base& b);

// Adapter objects only frame through the connections they make.
class AdapterProtocol : public Protocol {
 public:
  Error Decode(Bytes&, Bytes&) override { return Error::New("ssr: adapter protocol does not frame"); }
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t>) override {
    return Error::New("ssr: adapter protocol does not frame");
  }
  Error Encode(Bytes&, ByteView) override { return Error::New("ssr: adapter protocol does not frame"); }
  Error EncodePacket(Bytes&, ByteView) override { return Error::New("ssr: adapter protocol does not frame"); }
};

// Per-connection objects are not adapters.
class ConnProtocol : public Protocol {
 public:
  platform::net::PacketConnPtr PacketConn(platform::net::PacketConnPtr pc) override { return pc; }
  platform::net::ConnPtr StreamConn(platform::net::ConnPtr c, ByteView) override { return c; }
};

}  // namespace zantor::transport::ssr::protocol
