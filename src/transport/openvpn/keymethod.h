// Key method 2: the records that client and server exchange inside the TLS
// session once it is up (random key material, an options string, the user
// name and password, peer information), and the derivation of the data
// channel's keys from them with the TLS 1.0 pseudo-random function.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "transport/openvpn/config.h"
#include "transport/openvpn/packet.h"

namespace zantor::transport::openvpn {

struct KeySource {
  std::array<uint8_t, 48> PreMaster{};
  std::array<uint8_t, 32> Random1{};
  std::array<uint8_t, 32> Random2{};
};

struct KeySource2 {
  KeySource Client;
  KeySource Server;
};

struct KeyMethod2Record {
  KeySource2 Sources;
  std::string Options;
  std::string Username;
  std::string Password;
  std::string PeerInfo;
};

struct KeyMaterial {
  Bytes SendCipherKey, SendHMACKey, RecvCipherKey, RecvHMACKey;
};

// "openvpn string truncated"
extern const Error& ErrStringTruncated;

void appendOpenVPNString(Bytes& out, std::string_view s);
// Reads the string at pos and moves pos behind it.
Result<std::string> readOpenVPNString(ByteView b, size_t& pos);

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string username,
                                                   std::string password);
Result<Bytes> MarshalClient(const KeyMethod2Record* r);
Result<KeyMethod2Record> ParseServerKeyMethod2Record(ByteView b);

std::string InstallScriptOptionsString(const std::string& proto, const std::string& cipher, const std::string& auth,
                                       const std::string& compLZO);
std::string InstallScriptPeerInfo(const std::string& cipher, const std::string& compLZO);

Result<KeyMaterial> DeriveClientKeyMaterial(size_t keyLength, const KeySource2& sources, const SessionID& client,
                                            const SessionID& server);

// The TLS 1.0 PRF (RFC 2246 section 5) with the label at the start of the
// seed and the session ids, when given, at its end.
Error openvpnPRF(ByteView secret, std::string_view label, ByteView clientSeed, ByteView serverSeed,
                 const SessionID* clientSID, const SessionID* serverSID, std::span<uint8_t> out);

}  // namespace zantor::transport::openvpn
