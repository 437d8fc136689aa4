/*
 * Builds the one Config that a proxy's connections share, from its text options. NewRestlsConfig
 * derives the secret, checks the version hint, picks the browser preset and parses the record
 * script; a bad hint or script returns an error and no Config.
 */
#include "transport/restls/config.h"

#include <algorithm>

#include "platform/crypto/blake3.h"

namespace zantor::transport::restls {

utls::HelloID RestlsHelloID(std::string_view fp) {
  if (fp == "firefox") return utls::HelloFirefox105();
  if (fp == "safari") return utls::HelloSafari16();
  if (fp == "ios") return utls::HelloIOS14();
  return utls::HelloChrome106();
}

Result<std::shared_ptr<const Config>> NewRestlsConfig(const std::string& serverName, const std::string& password,
                                                      const std::string& versionHintText,
                                                      const std::string& script,
                                                      const std::string& clientFingerprint) {
  auto c = std::make_shared<Config>();
  auto material = std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  // The label is part of the derivation: with another one the same password gives a different
  // secret.
  platform::crypto::Blake3DeriveKey("restls-traffic-key", material, c->RestlsSecret);
  std::string hint = versionHintText;
  // The hint ignores case, so "TLS13" is accepted, unlike the preset names.
  std::transform(hint.begin(), hint.end(), hint.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (hint == "tls12") {
    c->VersionHint = versionHint::tls12;
  } else if (hint == "tls13") {
    c->VersionHint = versionHint::tls13;
  } else {
    return Error::New("invalid version hint: should be either tls12 or tls13");
  }
  // Held by pointer so that the preset can still be replaced through the const Config returned
  // below.
  c->ClientID = std::make_shared<ClientIDRef>(RestlsHelloID(clientFingerprint));
  auto lines = parseRecordScript(script.empty() ? kDefaultScript : std::string_view(script));
  if (!lines) return lines.error();
  c->RestlsScript = std::move(*lines);
  c->ClientSessionCache = utls::NewLRUClientSessionCache(100);
  c->ServerName = serverName;
  // Tickets stay enabled for tls12 only.
  c->SessionTicketsDisabled = c->VersionHint != versionHint::tls12;
  return std::shared_ptr<const Config>(std::move(c));
}

}  // namespace zantor::transport::restls
