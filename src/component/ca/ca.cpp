#include "component/ca/ca.h"

#include <openssl/sha.h>

#include <cstdlib>
#include <mutex>

#include "ntp/time.h"
#include "platform/encoding/hex.h"

namespace zantor::component::ca {

namespace tls = platform::tls;

namespace {

// The built-in bundle. Empty in this build: certificates are checked
// against the system trust store alone.
constexpr std::string_view kEmbeddedBundle = "";

struct Switches {
  bool disableEmbedCa;
  bool disableSystemCa;
};

const Switches& switches() {
  static const Switches s{ParseEnvBool(std::getenv("DISABLE_EMBED_CA")),
                          ParseEnvBool(std::getenv("DISABLE_SYSTEM_CA"))};
  return s;
}

std::shared_ptr<CertPool> zeroTrustPool() {
  static const std::shared_ptr<CertPool> pool = []() -> std::shared_ptr<CertPool> {
    if (kEmbeddedBundle.empty()) return nullptr;
    auto p = CertPool::New();
    if (!p->AppendCertsFromPEM(kEmbeddedBundle)) return nullptr;
    return p;
  }();
  return pool;
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

WallClock EngineClock() {
  return [] { return ntp::EngineTime(); };
}

bool ParseEnvBool(const char* v) {
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

bool DisableEmbedCa() {
  return switches().disableEmbedCa;
}
bool DisableSystemCa() {
  return switches().disableSystemCa;
}

std::shared_ptr<CertPool> GetCertPool() {
  static std::mutex mu;
  static std::shared_ptr<CertPool> pool;
  std::lock_guard lk(mu);
  if (pool) return pool;
  std::shared_ptr<CertPool> p;
  if (!DisableSystemCa()) {
    auto sys = CertPool::System();
    if (sys) p = *sys;
  }
  if (!p) p = CertPool::New();
  if (!DisableEmbedCa()) p->AppendCertsFromPEM(kEmbeddedBundle);
  pool = p;
  return pool;
}

std::string CalculateFingerprint(std::span<const uint8_t> der) {
  uint8_t sum[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), sum);
  return platform::encoding::HexEncode(sum);
}

Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, WallClock clock) {
  static constexpr std::string_view kBrowserNames[] = {"chrome", "firefox", "safari", "ios",    "android",
                                                       "edge",   "360",     "qq",     "random", "randomized"};
  for (auto name : kBrowserNames) {
    if (fingerprint == name) {
      return Error::New(
          "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
          "fingerprint, "
          "use `client-fingerprint`");
    }
  }
  std::string text;
  for (char c : fingerprint) {
    if (c != ':') text += c;
  }
  auto pin = platform::encoding::HexDecode(trimSpace(text));
  if (!pin) return Error::Wrap(pin.error(), "fingerprint string decode error");
  if (pin->size() != 32) return Error::New("fingerprint string length error,need sha256 fingerprint");

  return FingerprintVerifier([pin = std::move(*pin), clock](const std::vector<Certificate>& chain,
                                                            const std::string& serverName) -> Error {
    size_t match = chain.size();
    for (size_t i = 0; i < chain.size(); ++i) {
      uint8_t sum[SHA256_DIGEST_LENGTH];
      const auto& der = chain[i].Der();
      SHA256(der.data(), der.size(), sum);
      if (std::equal(pin.begin(), pin.end(), sum)) {
        match = i;
        break;
      }
    }
    if (match == chain.size()) {
      return tls::NewCertificateError(tls::CertReason::PinMismatch, "certificate fingerprints do not match");
    }
    // A pinned leaf stands on its own; a pinned issuer must still carry a
    // valid chain to the leaf for this server.
    if (match == 0) return {};
    auto roots = CertPool::New();
    roots->AddCert(chain[match]);
    tls::VerifyOptions opts;
    opts.roots = roots;
    opts.intermediates.assign(chain.begin() + 1, chain.begin() + static_cast<long>(match) + 1);
    opts.dnsName = serverName;
    opts.currentTime = clock;
    return tls::Verify(chain[0], opts);
  });
}

Result<std::shared_ptr<tls::Config>> GetTLSConfig(const Option& opt) {
  auto cfg = opt.TLSConfig ? opt.TLSConfig : std::make_shared<tls::Config>();
  WallClock clock = EngineClock();
  cfg->time = clock;
  cfg->rootCAs = opt.ZeroTrust ? zeroTrustPool() : GetCertPool();
  if (!opt.Fingerprint.empty()) {
    auto verifier = NewFingerprintVerifier(opt.Fingerprint, clock);
    if (!verifier) return verifier.error();
    cfg->verifyConnection = [v = std::move(*verifier)](const tls::ConnectionState& st) {
      return v(st.peerCertificates, st.serverName);
    };
    // The pin takes the place of the chain and host-name check.
    cfg->insecureSkipVerify = true;
  }
  if (!opt.Certificate.empty() || !opt.PrivateKey.empty()) {
    auto loader = NewTLSKeyPairLoader(opt.Certificate, opt.PrivateKey);
    if (!loader) return loader.error();
    cfg->getClientCertificate = std::move(*loader);
  }
  return cfg;
}

}  // namespace zantor::component::ca
