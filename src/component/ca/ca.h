// The engine's trust anchors and client TLS settings: the process-wide trust
// pool, certificate pinning by SHA-256 fingerprint, client key pairs (inline
// PEM or watched files under the safe folders) and self-signed key pairs.
// Every client TLS configuration of the engine passes through GetTLSConfig.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tls/tls.h"
#include "platform/tls/x509.h"
#include "runtime/result.h"

namespace zantor::component::ca {

using platform::tls::Certificate;
using platform::tls::CertPool;
using platform::tls::KeyPair;
using platform::tls::WallClock;
using runtime::Error;
using runtime::Result;

// The clock of every engine TLS configuration: the engine clock (wall time
// plus the process-wide offset).
WallClock EngineClock();

// The start-up switches DISABLE_EMBED_CA and DISABLE_SYSTEM_CA.
bool DisableEmbedCa();
bool DisableSystemCa();
// The environment's boolean form: "1", "t", "T", "TRUE", "true", "True" and
// "0", "f", "F", "FALSE", "false", "False"; anything else is false.
bool ParseEnvBool(const char* value);

// The trust pool, built on first use and kept for the process.
std::shared_ptr<CertPool> GetCertPool();

// SHA-256 of der as 64 lower-case hexadecimal digits.
std::string CalculateFingerprint(std::span<const uint8_t> der);

// Checks a pin against the certificates the peer presented (leaf first) and
// the connection's server name.
using FingerprintVerifier =
    std::function<Error(const std::vector<Certificate>& chain, const std::string& serverName)>;
Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, WallClock clock = {});

// Yields the current client certificate.
using KeyPairLoader = std::function<Result<std::shared_ptr<const KeyPair>>()>;
Result<KeyPairLoader> NewTLSKeyPairLoader(const std::string& certificate, const std::string& privateKey);
// Reloads of watched key pairs that failed so far in this process (each
// kept its pair in use, which leaves nothing else to wait for).
uint64_t FailedKeyPairReloads();

struct RandomKeyPair {
  std::string certPem;
  std::string keyPem;
  std::string fingerprint;
};
// keyType: "rsa" (also any other text), "p256", "p384", "ed25519".
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType);

struct Option {
  std::shared_ptr<platform::tls::Config> TLSConfig;  // edited in place; a new one when null
  std::string Fingerprint;
  bool ZeroTrust = false;
  std::string Certificate;
  std::string PrivateKey;
};

Result<std::shared_ptr<platform::tls::Config>> GetTLSConfig(const Option& opt);

}  // namespace zantor::component::ca
