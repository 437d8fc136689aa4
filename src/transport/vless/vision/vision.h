// The client side of the "xtls-rprx-vision" flow over a VLESS stream that
// runs inside an outer TLS 1.3 session. The first records of each
// direction travel in padding frames that hide the sizes of the inner TLS
// handshake; a filter watches those records, and when the inner session is
// TLS 1.3 with a suite that allows it, both directions stop using the outer
// session ("direct") and carry the inner records on the raw connection
// beneath it, which saves the second encryption.
//
// Padding frame: [16-byte user id, first frame of each direction only]
// command (1) | content length (2) | padding length (2) | content | padding.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/net/conn.h"
#include "platform/bufio/forward.h"
#include "platform/net/conn.h"
#include "platform/utls/conn.h"
#include "runtime/result.h"

namespace zantor::transport::vless::vision {

using runtime::Error;
using runtime::IoResult;
using runtime::Result;

inline constexpr uint8_t CommandPaddingContinue = 0;
inline constexpr uint8_t CommandPaddingEnd = 1;
inline constexpr uint8_t CommandPaddingDirect = 2;

// Pieces a padded write is cut into keep a whole frame within 8192 bytes.
inline constexpr size_t MaxPiece = 8171;

// What the filter has learned of the inner TLS session. Both directions
// feed it, so it is guarded by its own lock.
class TLSFilter {
 public:
  // Examines one buffer; returns the position of a server handshake record
  // start in it, or -1 (0 once the filter has stopped).
  long Filter(std::span<const uint8_t> b);

  struct State {
    int packetsToFilter = 8;
    bool isTLS = false;
    bool isTLS12orAbove = false;
    bool enableXTLS = false;
    uint16_t cipher = 0;
    uint32_t remainingServerHello = 0;
  };
  State Get() const {
    std::lock_guard lk(mu_);
    return s_;
  }

 private:
  mutable std::mutex mu_;
  State s_;
};

// The pieces a padded write goes out in: a buffer under MaxPiece bytes
// stays whole; longer ones are cut in front of their last application-data
// record start (when it lies from 21 to MaxPiece), else after 4096 bytes.
std::vector<std::span<const uint8_t>> Reshape(std::span<const uint8_t> b);

// One frame: the header (with the user id when uuid is given), the content
// and the padding; long padding brings short content up to 900 bytes plus a
// random amount below 500.
std::vector<uint8_t> ApplyPadding(std::span<const uint8_t> content, uint8_t command,
                                  const std::array<uint8_t, 16>* uuid, bool longPadding);

class Conn final : public platform::net::Conn,
                   public platform::net::HalfCloser,
                   public platform::bufio::WithUpstream,
                   public platform::bufio::ReaderWithUpstream,
                   public platform::bufio::WriterWithUpstream,
                   public common::net::HandshakeNeeder {
 public:
  // What the outer layer still holds at the direct switch, in stream order
  // (decrypted plaintext, then received bytes not yet opened).
  using TakeHeld = std::function<platform::utls::UConn::Held()>;

  Conn(platform::net::ConnPtr vless, std::shared_ptr<platform::utls::UConn> outer,
       const std::array<uint8_t, 16>& uuid);
  // Over any outer layer: netConn is the connection beneath it, takeHeld
  // empties what it holds.
  Conn(platform::net::ConnPtr vless, platform::net::ConnPtr netConn, TakeHeld takeHeld,
       const std::array<uint8_t, 16>& uuid);

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  // Ends one direction on the layer that direction currently uses: inside
  // the outer session (close_notify) or, once direct, the raw connection.
  Error CloseRead() override;
  Error CloseWrite() override;
  platform::net::Addr LocalAddr() const override { return vless_->LocalAddr(); }
  platform::net::Addr RemoteAddr() const override { return vless_->RemoteAddr(); }
  Error SetDeadline(runtime::TimePoint t) override { return vless_->SetDeadline(t); }
  Error SetReadDeadline(runtime::TimePoint t) override { return vless_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return vless_->SetWriteDeadline(t); }

  platform::bufio::Layer Upstream() const override;
  bool ReaderReplaceable() const override { return readDirect_.load(); }
  bool WriterReplaceable() const override { return writeDirect_.load(); }
  bool NeedHandshake() const override { return !uuidSent_.load(); }

  // For the tests: whether each side has switched to the raw connection.
  bool ReadDirect() const { return readDirect_.load(); }
  bool WriteDirect() const { return writeDirect_.load(); }
  TLSFilter::State Filter() const { return filter_.Get(); }

 private:
  IoResult readLocked(std::span<uint8_t> p);
  IoResult takeHold(std::span<uint8_t> p);

  platform::net::ConnPtr vless_;
  TakeHeld takeHeld_;
  platform::net::ConnPtr netConn_;
  std::array<uint8_t, 16> uuid_;
  TLSFilter filter_;

  std::mutex rmu_;
  std::vector<uint8_t> hold_;  // read ahead of a small caller buffer
  size_t holdPos_ = 0;
  size_t remainingContent_ = 0;
  size_t remainingPadding_ = 0;
  bool readProcess_ = true;
  bool readFilterUUID_ = true;
  uint8_t readLastCommand_ = CommandPaddingContinue;
  // After the server's direct frame: what the outer session held is still
  // in hold_; the read side counts as direct once it is handed out.
  bool directPending_ = false;
  std::atomic<bool> readDirect_{false};

  std::mutex wmu_;
  bool writeFilterApplicationData_ = true;
  std::atomic<bool> writeDirect_{false};
  std::atomic<bool> uuidSent_{false};
};

// The Vision stream over the VLESS stream vless. outer is the connection
// beneath it: the search for the outer layer starts there and steps down
// through layers whose reads may be replaced by their upstream's. The outer
// layer is our TLS client, which must have negotiated TLS 1.3, or the VLESS
// encryption layer.
Result<platform::net::ConnPtr> NewConn(platform::net::ConnPtr vless, platform::net::ConnPtr outer,
                                       const std::array<uint8_t, 16>& uuid);

}  // namespace zantor::transport::vless::vision
