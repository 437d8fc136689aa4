// Snappy framing over a stream connection: each Write leaves as complete
// chunks at once (stream identifier first, then compressed or literal
// chunks of at most 65536 input bytes with their masked CRC-32C); Read
// returns the decompressed bytes and rejects corrupt chunks.
#pragma once

#include <mutex>
#include <vector>

#include "platform/net/conn.h"

namespace zantor::transport::kcptun {

using platform::net::Addr;
using platform::net::ConnPtr;
using runtime::Error;
using runtime::IoResult;
using runtime::TimePoint;

class CompStream final : public platform::net::Conn {
 public:
  explicit CompStream(ConnPtr conn) : conn_(std::move(conn)) {}

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override { return conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  const ConnPtr& Inner() const { return conn_; }

 private:
  ConnPtr conn_;
  std::mutex wmu_, rmu_;
  bool wroteHeader_ = false;
  std::vector<uint8_t> wbuf_;
  bool readHeader_ = false;
  std::vector<uint8_t> rbuf_;  // decoded bytes not yet returned
  size_t roff_ = 0;
  Error rerr_;
};

uint32_t Crc32c(std::span<const uint8_t> b);

}  // namespace zantor::transport::kcptun
