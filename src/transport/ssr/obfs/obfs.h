// ShadowsocksR obfuscations: wrappers laid directly on the server
// connection that disguise the start of the exchange. One object per
// adapter, shared by its connections; StreamConn makes each connection's.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "runtime/result.h"

namespace zantor::transport::ssr::obfs {

struct Base {
  std::string Host;
  int Port = 0;
  std::vector<uint8_t> Key;
  int IVSize = 0;
  std::string Param;
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  virtual platform::net::ConnPtr StreamConn(platform::net::ConnPtr c) const = 0;
};
using ObfsPtr = std::shared_ptr<const Obfs>;

struct Picked {
  ObfsPtr Obfs;
  int Overhead = 0;  // bytes the obfuscation adds; the protocol adds its own
};

// Names match exactly, letter case included. An unknown name fails with
// "Obfs <name> not supported".
runtime::Result<Picked> PickObfs(std::string_view name, const Base& base);

ObfsPtr NewHTTPSimple(const Base& b);
ObfsPtr NewHTTPPost(const Base& b);
ObfsPtr NewRandomHead(const Base& b);
ObfsPtr NewTLS12Ticket(const Base& b);

// The longest response head or server flight accumulated before the
// obfuscation gives up on a peer that never completes it.
inline constexpr size_t kMaxHandshake = 32768;

}  // namespace zantor::transport::ssr::obfs
