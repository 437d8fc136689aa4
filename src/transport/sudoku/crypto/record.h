// The Sudoku record layer: the byte stream cut into AEAD records whose key
// changes per epoch. Epoch and sequence number travel in clear in each
// record, as the nonce and as the additional data, so the receiver can
// refuse replayed, reordered or far-jumping records. Both sides start under
// keys derived from the shared seed and switch to session keys (Rekey) at
// the same point of their streams.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "platform/crypto/aead.h"

namespace zantor::transport::sudoku::crypto {

// The plaintext bytes sent per epoch before the epoch moves on (32 MiB).
int64_t rekeyLimit();
// Tests only: a smaller limit, to see the epoch move without 32 MiB.
void setRekeyLimitForTest(int64_t limit);

class RecordConn final : public common::net::ForwardingConn<common::net::ExtendedConn, platform::net::Conn> {
 public:
  static runtime::Result<std::shared_ptr<RecordConn>> New(platform::net::ConnPtr c, std::string method,
                                                          std::span<const uint8_t> sendKey,
                                                          std::span<const uint8_t> recvKey);

  runtime::IoResult Read(std::span<uint8_t> p) override;
  runtime::IoResult Write(std::span<const uint8_t> p) override;
  // New base keys in both directions, fresh counters, no receive position.
  runtime::Error Rekey(std::span<const uint8_t> sendKey, std::span<const uint8_t> recvKey);

  const std::string& Method() const { return method_; }
  // The epoch and sequence number the next record will carry.
  std::pair<uint32_t, uint64_t> sendPositionForTest();

  RecordConn(platform::net::ConnPtr c, std::string method);

 private:
  runtime::Error resetTrafficState();
  runtime::Result<platform::crypto::Aead> newAEADFor(const std::vector<uint8_t>& base, uint32_t epoch);
  runtime::Error validateRecvPosition(uint32_t e, uint64_t s) const;

  std::string method_;
  std::mutex writeMu_;
  std::mutex readMu_;
  std::vector<uint8_t> baseSend_, baseRecv_;

  std::optional<platform::crypto::Aead> sendAEAD_;
  uint32_t sendAEADEpoch_ = 0;
  std::optional<platform::crypto::Aead> recvAEAD_;
  uint32_t recvAEADEpoch_ = 0;

  uint32_t sendEpoch_ = 0;
  uint64_t sendSeq_ = 0;
  int64_t sendBytes_ = 0;
  uint32_t sendEpochUpdates_ = 0;

  uint32_t recvEpoch_ = 0;
  uint64_t recvSeq_ = 0;
  bool recvInitialized_ = false;

  std::vector<uint8_t> readBuf_;  // the current record; plaintext from readOff_ to readEnd_
  size_t readOff_ = 0, readEnd_ = 0;
  std::vector<uint8_t> writeFrame_;
};
using RecordConnPtr = std::shared_ptr<RecordConn>;

// Ends the writing side of c when some layer of it can; otherwise closes it.
runtime::Error TryCloseWrite(const platform::net::ConnPtr& c);

}  // namespace zantor::transport::sudoku::crypto
