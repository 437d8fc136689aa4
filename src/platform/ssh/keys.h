// Keys of the SSH client: the server host keys a configuration pins, each
// given as one line of the authorized-keys form, and the private key the
// client logs in with. libssh stays behind this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace zantor::platform::ssh {

// A public key as the SSH protocol carries it.
struct PublicKey {
  std::string type;           // the algorithm name, e.g. "ssh-ed25519"
  std::vector<uint8_t> wire;  // the key in the SSH wire encoding
};

// The standard base64 of a key's wire form (what authorized-keys lines hold).
std::string WireBase64(const PublicKey& key);

// Parses one authorized-keys line: optional options, the key type, the
// base64 key and an optional comment (options and comment are ignored). The
// key must be one the client knows and its wire form must name the type
// the line gives.
runtime::Result<PublicKey> ParseAuthorizedKey(std::string_view line);

// A private key ready to sign the login.
class PrivateKey {
 public:
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  // The library's key handle (an ssh_key), for the client.
  void* Handle() const { return key_; }

 private:
  friend runtime::Result<std::shared_ptr<const PrivateKey>> ParsePrivateKey(std::string_view, std::string_view);
  explicit PrivateKey(void* key) : key_(key) {}
  void* key_;
};

// Parses a PEM private key (OpenSSH, PKCS#1, SEC 1 or PKCS#8), decrypting it
// with passphrase when that is not empty. An encrypted key without the
// right passphrase fails; nothing ever prompts for one.
runtime::Result<std::shared_ptr<const PrivateKey>> ParsePrivateKey(std::string_view pem,
                                                                    std::string_view passphrase);

// Makes the library ready once per process (a no-op after the first call).
void Init();

}  // namespace zantor::platform::ssh
