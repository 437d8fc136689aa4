// The early handshake: the client hello travels inside the HTTP tunnel's
// opening request and the server hello comes back in its answer, so the
// tunnel connection is wrapped in the session's record layer at once, with
// no handshake messages on the tunnel itself.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "runtime/result.h"
#include "transport/sudoku/config.h"
#include "transport/sudoku/obfs/httpmask/tunnel.h"

namespace zantor::transport::sudoku {

struct EarlyCodecConfig {
  std::string PSK;  // the seed text
  std::string AEAD;
  bool EnablePureDownlink = true;
  int PaddingMin = 0;
  int PaddingMax = 0;
};

// One dial's state: prepared before the dial, answered at most once,
// wrapped at most once; used by that dial alone, in sequence.
class EarlyClientState {
 public:
  static runtime::Result<std::shared_ptr<EarlyClientState>> New(EarlyCodecConfig cfg, TablePtr table,
                                                                uint32_t tableHint, bool sendHint,
                                                                uint32_t features,
                                                                std::array<uint8_t, 8> userHash);
  // The client hello as the full handshake would put it on the wire.
  const std::vector<uint8_t>& RequestPayload() const { return request_; }
  // Takes the server's early answer; bytes after its server hello are
  // ignored.
  runtime::Error ProcessResponse(std::span<const uint8_t> answer);
  bool Ready() const { return responseSet_; }
  // The record layer under the session keys over the tunnel connection.
  runtime::Result<platform::net::ConnPtr> WrapConn(platform::net::ConnPtr raw) const;

 private:
  EarlyCodecConfig cfg_;
  TablePtr table_;
  std::vector<uint8_t> request_;
  std::array<uint8_t, 16> nonce_{};
  std::array<uint8_t, 32> ephemeral_{};
  std::vector<uint8_t> sessionC2S_, sessionS2C_;
  bool responseSet_ = false;
};

// The tunnel's view of a fresh state: its payload and its three operations.
runtime::Result<std::shared_ptr<obfs::httpmask::ClientEarlyHandshake>> NewHTTPMaskClientEarlyHandshake(
    EarlyCodecConfig cfg, TablePtr table, uint32_t tableHint, bool sendHint, uint32_t features,
    std::array<uint8_t, 8> userHash);

// The same for a client configuration: its table choice, seed and settings.
runtime::Result<std::shared_ptr<obfs::httpmask::ClientEarlyHandshake>> newClientHTTPMaskEarlyHandshake(
    const ProtocolConfig& cfg);

}  // namespace zantor::transport::sudoku
