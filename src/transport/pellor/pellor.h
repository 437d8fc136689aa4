// The Pellor runtime: an outside native program that the tool carries as
// two images (an executable and its library) and that reaches a Pellor
// server for us. Started with its configuration on standard input, it
// opens a local SOCKS5 listener; everything sent through that listener
// goes to the server. Here are the configuration it reads (the stream
// settings of the two admitted transports and the whole text) and one run
// of the program (runtime.h).
//
// The adapter (adapter/outbound/pellor.h) reads the options, fills the
// settings records and dials through the listener with the SOCKS5 adapter.
//
// The images are a build input (CMake: ZANTOR_PELLOR_EXECUTABLE and
// ZANTOR_PELLOR_LIBRARY, see zantor_embed_pellor in cmake/pellor.cmake),
// empty by default.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/json/value.h"
#include "runtime/result.h"

namespace zantor::transport::pellor {

// The carried images and the SHA-256 of each, as the build embedded them.
struct Images {
  std::span<const uint8_t> executable;
  std::span<const uint8_t> library;
  std::array<uint8_t, 32> executableSha256{};
  std::array<uint8_t, 32> librarySha256{};
};

// The images of this build (empty ones unless the build was given them).
const Images& CarriedImages();

// PellorRDP over TLS, verified by the server certificate's SHA-256.
struct RdpTls {
  std::string serverName;
  std::string fingerprint;  // the ClientHello the runtime imitates
  std::string username;
  std::string certificateFingerprint;  // 64 hex digits, lower case
  std::string fakeTitle;
  std::string fakeMessage;
  bool acceptProxyProtocol = false;
};

// XHTTP under Reality.
struct XhttpReality {
  std::string path;
  std::string host;
  std::string mode;
  std::optional<platform::json::Value> extra;
  std::optional<platform::json::Value> split;
  std::string serverName;
  std::string publicKey;
  std::string shortId;
  std::string fingerprint;
  std::string spiderX;
};

// The streamSettings object of the runtime's outbound for each transport.
platform::json::Map StreamSettings(const RdpTls& s);
platform::json::Map StreamSettings(const XhttpReality& s);

// The server the runtime dials and how.
struct Endpoint {
  std::string server;
  int port = 0;
  std::string token;  // the user's identity
  platform::json::Map stream;
};

// The user name of the runtime's local listener.
inline constexpr const char* kListenerUser = "quaylets";

// The configuration text for a runtime whose local listener takes port
// with password, as one JSON object.
runtime::Result<std::string> ConfigText(const Endpoint& e, uint16_t port, const std::string& password);

}  // namespace zantor::transport::pellor
