// The ShadowTLS client: a genuine TLS handshake with a well-known server,
// relayed by the ShadowTLS server, disguises the proxy connection; the
// proxy's data then follows raw (version 1), in application-data records
// after an HMAC of the relayed handshake (version 2), or in records that
// carry a chained HMAC tag after a handshake in which both sides prove
// themselves (version 3).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bufio/forward.h"
#include "protocol/shadowtls/hmac.h"
#include "runtime/context.h"

namespace zantor::protocol::shadowtls {

using runtime::Context;
using runtime::Error;
using runtime::IoResult;
using runtime::Result;
using ByteView = std::span<const uint8_t>;

// Fills the ClientHello's session id (hello: the whole message).
using TLSSessionIDGeneratorFunc = std::function<Error(ByteView hello, std::span<uint8_t> sessionId)>;
// Runs a complete TLS client handshake over conn, letting generator (when
// set) fill the ClientHello's session id.
using TLSHandshakeFunc =
    std::function<Error(const Context& ctx, platform::net::ConnPtr conn, TLSSessionIDGeneratorFunc generator)>;

inline constexpr size_t kMaxRecordPayload = 16384;
inline constexpr size_t kHmacSize = 4;       // version 3 tag
inline constexpr size_t kV2HmacSize = 8;     // version 2 handshake proof
inline constexpr size_t kTLSHeaderSize = 5;  // type, version, length

class Client {
 public:
  Client(int version, std::string password, TLSHandshakeFunc handshake, bool strictMode);
  // The handshake of the client's version over conn, then the connection to
  // use for data.
  Result<platform::net::ConnPtr> DialContextConn(const Context& ctx, platform::net::ConnPtr conn);

 private:
  int version_;
  std::string password_;
  TLSHandshakeFunc handshake_;
  bool strictMode_;
};

// "unknown protocol version: N" for a version other than 1 to 3.
Result<std::shared_ptr<Client>> NewClient(int version, std::string password, TLSHandshakeFunc handshake,
                                          bool strictMode);

// Version 2 data framing: writes become application-data records of at most
// 16384 bytes; reads take their payloads.
class ShadowConn : public platform::bufio::ForwardingConn<> {
 public:
  using ForwardingConn::ForwardingConn;
  IoResult Read(std::span<uint8_t> b) override;
  IoResult Write(std::span<const uint8_t> p) override;

 protected:
  // One record of the given parts, in one write.
  IoResult writeRecord(ByteView a, ByteView b);

 private:
  size_t readRemaining_ = 0;
};

// Version 2 client connection: the first write leads with 8 bytes of the
// HMAC of everything the server sent during the handshake.
class V2ClientConn final : public ShadowConn {
 public:
  V2ClientConn(platform::net::ConnPtr conn, std::array<uint8_t, kV2HmacSize> proof);
  IoResult Write(std::span<const uint8_t> p) override;

 private:
  std::optional<std::array<uint8_t, kV2HmacSize>> proof_;
};

// The version 3 session id: 28 random bytes and the tag over the hello with
// the tag bytes zero. Hellos of 70 bytes or less have no room for it.
Error GenerateSessionID(const std::string& password, ByteView hello, std::span<uint8_t> sessionId);

// Version 3 handshake reader: checks and unmasks the records the ShadowTLS
// server relays, so the TLS client reads them as the disguise server sent
// them, and records whether the last one proved the server genuine.
class StreamWrapper final : public platform::bufio::ForwardingConn<> {
 public:
  StreamWrapper(platform::net::ConnPtr conn, std::string password);
  IoResult Read(std::span<uint8_t> b) override;

  bool SawServerHello() const { return serverRandom_.has_value(); }
  bool IsTLS13() const { return isTLS13_; }
  bool Authorized() const { return authorized_; }
  const std::array<uint8_t, 32>& ServerRandom() const { return *serverRandom_; }
  const Hmac& ReadHmac() const { return *readHmac_; }

 private:
  std::string password_;
  std::vector<uint8_t> buffer_;
  size_t offset_ = 0;
  std::optional<std::array<uint8_t, 32>> serverRandom_;
  std::optional<Hmac> readHmac_;
  std::array<uint8_t, 32> readHmacKey_{};
  bool isTLS13_ = false;
  bool authorized_ = false;
};

// Whether a ServerHello record selects TLS 1.3 (supported_versions 0x0304).
bool IsServerHelloSupportTLS13(ByteView record);

// Version 3 data connection: records carry a 4-byte tag of a chained HMAC
// per direction. server flips the directions (for a server side in tests).
class VerifiedConn final : public platform::bufio::ForwardingConn<> {
 public:
  VerifiedConn(platform::net::ConnPtr conn, const std::string& password, const std::array<uint8_t, 32>& serverRandom,
               std::optional<Hmac> hmacIgnore, bool server = false);
  IoResult Read(std::span<uint8_t> b) override;
  IoResult Write(std::span<const uint8_t> p) override;

 private:
  IoResult writeRecord(ByteView p);
  void sendAlert();

  std::mutex access_;  // hmacAdd_ and the write of its record, so tags leave in chain order
  Hmac hmacAdd_;
  Hmac hmacVerify_;
  std::optional<Hmac> hmacIgnore_;
  std::vector<uint8_t> buffer_;  // the current received record's payload
  size_t offset_ = 0;
};

}  // namespace zantor::protocol::shadowtls
