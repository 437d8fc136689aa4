// What the OpenVPN client needs to know about its server and credentials,
// and the subset of OpenVPN it speaks: dev tun over UDP or TCP, the AES-GCM,
// ChaCha20-Poly1305 and AES-CBC data ciphers, tls-crypt or no control
// channel protection, certificates or a user name and password. Every
// certificate and key is given as text; nothing is read from files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/error.h"

namespace zantor::transport::openvpn {

struct ClientConfig {
  std::string RemoteHost;
  uint16_t RemotePort = 0;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::string Auth;
  std::string CompLZO;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSCrypt;
  std::string Username;
  std::string Password;
  runtime::Duration PingInterval{0};
  runtime::Duration PingRestart{0};
  std::vector<uint8_t> TLSCryptKey;  // filled by Prepare

  // Brings every setting into its canonical form, checks the subset and
  // decodes the tls-crypt key, in place.
  runtime::Error Prepare();
  runtime::Error ValidateInstallScriptSubset() const;
  std::string RemoteAddress() const;
  size_t DataCipherKeyLength() const;
  bool LZO() const { return CompLZO == "yes"; }
  bool UDP() const { return Proto == "udp"; }
};

// Whether text holds a complete PEM block anywhere in it.
bool HasPEMBlock(std::string_view text);

}  // namespace zantor::transport::openvpn
