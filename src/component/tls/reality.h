// The Reality client: an ordinary-looking TLS 1.3 handshake with a browser
// fingerprint toward a real site's name, with an authentication token sealed
// into the ClientHello's session id. The server proves it shares the key
// agreement by the signature field of an Ed25519 leaf certificate (an
// HMAC-SHA512 over its public key); a server that does not know our key
// relays to the real site, whose genuine certificate we then meet. In that
// case we give up, but first behave like a browser on that site for a few
// seconds, so the connection does not end in a way a real browser never
// would.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "component/tls/tls.h"
#include "runtime/context.h"

namespace zantor::component::tls {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};  // the server's X25519 public key
  std::array<uint8_t, 8> ShortID{};     // zero-filled on the right
  bool SupportX25519MLKEM768 = false;
};

// The protocol's fixed values.
inline constexpr uint8_t kRealityVersion[3] = {1, 8, 2};
inline constexpr std::string_view kRealityLabel = "REALITY";

// Runs the Reality handshake over conn (already connected to the server).
// On success the fingerprinted connection is returned, handshake done. On
// "REALITY authentication failed" the connection belongs to a background
// task that sends one HTTP/2 request inside the session and closes it
// 5 to 14 seconds later; on every other failure conn is left to the caller.
Result<std::shared_ptr<UConn>> GetRealityConn(const runtime::Context& ctx, platform::net::ConnPtr conn,
                                              const HelloID& id, const std::string& serverName,
                                              const RealityConfig& cfg);

// The key both sides derive: HKDF-SHA256 of the X25519 shared secret, salt
// the first 20 bytes of the ClientHello random, info "REALITY".
Result<std::array<uint8_t, 32>> DeriveRealityKey(std::span<const uint8_t> sharedSecret,
                                                 std::span<const uint8_t> helloRandom);

}  // namespace zantor::component::tls
