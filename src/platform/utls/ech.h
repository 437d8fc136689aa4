// Encrypted Client Hello on the client side (protocol version 0xfe0d): the
// choice of a configuration from the server's ECHConfigList, the inner and
// outer ClientHellos, the HPKE seal of the inner one and the acceptance
// signals the server hides in its ServerHello random and in a
// HelloRetryRequest.
//
// The inner hello is sent whole (no outer-extension compression): the
// compression only saves bytes, and without it the server has nothing to
// reassemble from the outer hello but the session id.
#pragma once

#include <memory>
#include <string>

#include "platform/echparser/echparser.h"
#include "platform/crypto/hpke.h"
#include "platform/utls/hello.h"
#include "platform/utls/key_schedule.h"
#include "runtime/result.h"

namespace zantor::platform::utls {

inline constexpr uint16_t kEchVersion = 0xfe0d;
// Alert the client sends after a verified handshake in which the server
// did not take the inner hello.
inline constexpr uint8_t kAlertEchRequired = 121;

// The error of a handshake whose server rejected ECH; RetryConfigList is
// the list the server sent for the next attempt (authenticated for the
// public name; empty when it sent none or verification was skipped).
struct ECHRejectionError : runtime::ErrorDetail {
  Bytes RetryConfigList;
};
runtime::Error NewECHRejectionError(Bytes retryConfigList);

class EchClient {
 public:
  // Picks the first configuration with a KEM and a cipher suite we have and
  // no mandatory extension we do not know, and sets up HPKE to its key.
  // serverName is the name the inner hello carries.
  static runtime::Result<std::unique_ptr<EchClient>> New(ByteView configList, std::string serverName);

  // Builds the inner and outer hellos from base (the preset's hello with its
  // key shares, cipher suites and extensions): the inner carries the real
  // server name and the inner marker, the outer the public name and the
  // sealed inner. second: the hellos after a HelloRetryRequest (empty enc,
  // next HPKE sequence). inner.raw is the message for the inner transcript,
  // outer.raw the message that is sent.
  runtime::Error Build(const ClientHello& base, bool second, ClientHello& inner, ClientHello& outer);

  const std::string& PublicName() const { return publicName_; }
  const Bytes& InnerRandom() const { return innerRandom_; }
  uint8_t ConfigId() const { return config_.ConfigID; }
  const crypto::hpke::Suite& Suite() const { return suite_; }

  // The 8 bytes a server that took the inner hello puts at the end of its
  // ServerHello random: inner is the inner transcript up to the ClientHello
  // (after a HelloRetryRequest: its message_hash form and the retry
  // request), serverHello the ServerHello message.
  Bytes AcceptConfirmation(Hash h, const Transcript& inner, ByteView serverHello) const;
  // The 8 bytes of a HelloRetryRequest's ech extension: inner is the
  // transcript in message_hash form, hrr the retry request whose
  // extension value is at confirmationOffset.
  Bytes HrrAcceptConfirmation(Hash h, const Transcript& inner, ByteView hrr, size_t confirmationOffset) const;

  // The encoded inner hello of the last Build (with its padding), for tests.
  const Bytes& EncodedInner() const { return encodedInner_; }

 private:
  EchClient() = default;
  platform::echparser::ECHConfig config_;
  crypto::hpke::Suite suite_;
  std::string serverName_, publicName_;
  Bytes enc_;
  std::unique_ptr<crypto::hpke::Context> context_;
  Bytes innerRandom_;
  Bytes encodedInner_;
};

// The ClientHello body with an empty session id: the form the inner hello
// is encrypted in.
Bytes EncodeInnerHello(const ClientHello& inner);
// Number of zero bytes that follow the encoded inner hello: the room a
// longer server name would take (or the configured maximum when the hello
// names no server), then up to the next multiple of 32.
size_t InnerPaddingLength(size_t encodedLength, size_t serverNameLength, bool hasServerName,
                          uint8_t maxNameLength);

}  // namespace zantor::platform::utls
