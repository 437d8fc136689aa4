/*
 * Turns the text settings of an OpenVPN client into canonical form and refuses those outside the
 * supported subset. Prepare rewrites the fields in place, runs the const validation on the result,
 * and only then decodes the tls-crypt key. The validation, the key length lookup and the header's
 * LZO and UDP compare exact canonical strings, so they give meaningful answers only after Prepare
 * has normalized the fields.
 */
#include "transport/openvpn/config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>

#include "runtime/errorf.h"
#include "transport/openvpn/packet.h"

namespace zantor::transport::openvpn {

namespace {

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Unknown values pass through lowercased, so that validation can name them in its error:
// "TCP4-Client" becomes "tcp", while "udp6" stays "udp6" and is refused there.
std::string normalizeProto(const std::string& p) {
  std::string v = lower(trimmed(p));
  if (v.empty() || v == "udp" || v == "udp4") return "udp";
  if (v == "tcp" || v == "tcp4" || v == "tcp-client" || v == "tcp4-client") return "tcp";
  return v;
}

std::string normalizeCipher(const std::string& c) {
  std::string v = upper(trimmed(c));
  if (v.empty()) return "AES-128-GCM";
  if (v == "AES-CBC") return "AES-128-CBC";
  return v;
}

std::string normalizeAuth(const std::string& a) {
  std::string v = upper(trimmed(a));
  if (v.empty()) return "SHA256";
  if (v == "SHA-1") return "SHA1";
  return v;
}

// No validation follows for this setting: whatever does not become "yes" simply leaves LZO()
// false.
std::string normalizeCompLZO(const std::string& c) {
  std::string v = lower(trimmed(c));
  if (v == "yes" || v == "adaptive") return "yes";
  return v;
}

// The validation error prints these entries by index, so a change in their number needs its format
// string and arguments changed too.
constexpr std::array<const char*, 7> kCiphers = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "AES-128-CBC",
                                                 "AES-192-CBC", "AES-256-CBC", "CHACHA20-POLY1305"};
constexpr std::array<const char*, 5> kAuths = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};

}  // namespace

bool HasPEMBlock(std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
  if (!bio) return false;
  bool found = false;
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio skips text ahead of the first BEGIN line and decodes that one block, whatever its
  // type. On success it allocates all three buffers, which the caller must free.
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    found = true;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // A failed read leaves an entry in the thread's OpenSSL error queue, where a later TLS call
  // could mistake it for its own failure.
  ERR_clear_error();
  BIO_free(bio);
  return found;
}

runtime::Error ClientConfig::Prepare() {
  RemoteHost = trimmed(RemoteHost);
  Proto = normalizeProto(Proto);
  if (Dev.empty()) Dev = "tun";
  Dev = lower(trimmed(Dev));
  Cipher = normalizeCipher(Cipher);
  Auth = normalizeAuth(Auth);
  CompLZO = normalizeCompLZO(CompLZO);
  if (Error e = ValidateInstallScriptSubset()) return e;
  // Cleared first, so that a config prepared again without a tls-crypt block does not keep the
  // earlier key.
  TLSCryptKey.clear();
  if (!trimmed(TLSCrypt).empty()) {
    auto key = DecodeStaticKey(TLSCrypt);
    if (!key) return runtime::Wrapf(key.error(), "parse tls-crypt key");
    TLSCryptKey = std::move(key).value();
  }
  return {};
}

runtime::Error ClientConfig::ValidateInstallScriptSubset() const {
  if (RemoteHost.empty() || RemotePort == 0) return Error::New("openvpn config requires remote host and port");
  if (Dev != "tun") return runtime::Errorf("unsupported openvpn dev {:?}: only dev tun is supported", Dev);
  if (Proto != "udp" && Proto != "tcp")
    return runtime::Errorf("unsupported openvpn proto {:?}: only udp and tcp are supported", Proto);
  if (std::find(kCiphers.begin(), kCiphers.end(), Cipher) == kCiphers.end())
    return runtime::Errorf("unsupported openvpn cipher {:?}: only {}, {}, {}, {}, {}, {} and {} are supported", Cipher,
                           kCiphers[0], kCiphers[1], kCiphers[2], kCiphers[3], kCiphers[4], kCiphers[5], kCiphers[6]);
  if (std::find(kAuths.begin(), kAuths.end(), Auth) == kAuths.end())
    return runtime::Errorf("unsupported openvpn auth {:?}: only {}, {}, {}, {} and {} are supported", Auth, kAuths[0],
                           kAuths[1], kAuths[2], kAuths[3], kAuths[4]);
  if (trimmed(CA).empty()) return runtime::Errorf("openvpn config requires inline <{}> block", "ca");
  if (!HasPEMBlock(CA)) return Error::New("inline <ca> block is not PEM");
  // Certificate and key come together or not at all; with neither, a username is required. The
  // password is not checked.
  bool hasCert = !trimmed(Cert).empty(), hasKey = !trimmed(Key).empty();
  if (hasCert || hasKey) {
    if (!hasCert || !hasKey) return Error::New("openvpn cert and key must both be set when using client certificate auth");
    if (!HasPEMBlock(Cert)) return Error::New("inline <cert> block is not PEM");
    if (!HasPEMBlock(Key)) return Error::New("inline <key> block is not PEM");
  } else if (trimmed(Username).empty()) {
    return Error::New("openvpn requires either cert+key or username (auth-user-pass)");
  }
  if (PingInterval < runtime::Duration::zero()) return Error::New("openvpn ping interval must be positive");
  if (PingRestart < runtime::Duration::zero()) return Error::New("openvpn ping restart must be positive");
  return {};
}

std::string ClientConfig::RemoteAddress() const {
  // A colon in the host marks an IPv6 literal, bracketed to keep its colons apart from the port's:
  // "::1" with port 1194 gives "[::1]:1194".
  std::string host = RemoteHost.find(':') != std::string::npos ? "[" + RemoteHost + "]" : RemoteHost;
  return host + ":" + std::to_string(RemotePort);
}

// Length in bytes. The fallback of 16 serves the AES-128 ciphers, so a cipher added to kCiphers
// with a longer key needs a case here.
size_t ClientConfig::DataCipherKeyLength() const {
  if (Cipher == "AES-256-GCM" || Cipher == "AES-256-CBC" || Cipher == "CHACHA20-POLY1305") return 32;
  if (Cipher == "AES-192-GCM" || Cipher == "AES-192-CBC") return 24;
  return 16;
}

}  // namespace zantor::transport::openvpn
