// Browser presets: each turns into a ClientHello with that browser's cipher
// suites, extension order, GREASE, groups, key shares, signature schemes,
// ALPN, padding and (where the browser does it) a per-connection
// permutation of the extensions.
#pragma once

#include <optional>
#include <string>

#include "platform/utls/hello.h"
#include "runtime/result.h"

namespace zantor::platform::utls {

// Weights of the randomized preset's knobs (probabilities; see presets.cpp).
struct Weights {
  double alpn = 0.70;
  double tls13 = 0.40;
  double cipherRemoval = 0.40;
  double sigEcdsaSha1 = 0.63;
  double sigEcdsaP521 = 0.59;
  double sigPssSha256 = 0.51;
  double sigPssSha384And512 = 0.90;
  double x25519 = 0.71;
  double secp521 = 0.46;
  double padding = 0.62;
  double statusRequest = 0.74;
  double sct = 0.46;
  double renegotiation = 0.75;
  double ems = 0.77;
  double p256OnlyShare = 0.00;
  double extraShares = 0.50;
  double alps = 0.33;
};
Weights DefaultWeights();

struct HelloID {
  std::string Client;
  std::string Version;
  std::optional<Bytes> Seed;  // 32 bytes, randomized presets only
  std::optional<Weights> weights;

  bool Empty() const { return Client.empty() && Version.empty(); }
  bool IsRandomized() const { return Client == "Randomized"; }
};

// The presets by name (Client, Version).
HelloID HelloChrome133();
HelloID HelloChrome120();
HelloID HelloChrome100PSK();
HelloID HelloChrome106();
HelloID HelloChrome114PSK();
HelloID HelloChrome115PQ();
HelloID HelloChrome115PQPSK();
HelloID HelloFirefox105();
HelloID HelloFirefox120();
HelloID HelloSafari16();
HelloID HelloIOS14();
HelloID HelloAndroid11OkHttp();
HelloID HelloEdge85();
HelloID Hello360Browser75();
HelloID HelloQQBrowser111();
// Randomized preset with a seed and the weights (default weights when absent).
HelloID HelloRandomized(Bytes seed, std::optional<Weights> w = std::nullopt);
// Its siblings with ALPN always or never offered.
HelloID HelloRandomizedALPN(Bytes seed, std::optional<Weights> w = std::nullopt);
HelloID HelloRandomizedNoALPN(Bytes seed, std::optional<Weights> w = std::nullopt);
// 32 fresh random bytes for a randomized preset.
runtime::Result<Bytes> NewPresetSeed();

// Options a preset takes from the connection's configuration.
struct PresetOptions {
  std::string serverName;         // empty or an IP literal: no server_name
  std::vector<std::string> alpn;  // for the randomized preset's ALPN list
  bool quic = false;              // empty session id
};

// A fresh ClientHello for the preset: random, session id, GREASE values,
// permutation and GREASE ECH payload drawn now. Key-share data stay empty
// (the connection generates the keys). Fails for an unknown preset.
runtime::Result<ClientHello> BuildPresetHello(const HelloID& id, const PresetOptions& opt);

// The hello of the plain client (no preset), limited to [minVersion, maxVersion].
ClientHello BuildDefaultHello(const PresetOptions& opt, uint16_t minVersion, uint16_t maxVersion);

// The server name as server_name carries it: trailing dot removed, empty for
// IP literals.
std::string HelloServerName(std::string_view host);

}  // namespace zantor::platform::utls
