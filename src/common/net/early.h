// earlyConn: a connection whose handshake answer is read lazily, on the first
// read, so data can be sent before the peer has answered.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "common/net/conn.h"

namespace zantor::common::net {

class earlyConn final : public ExtendedConn,
                        public WithUpstream,
                        public ReaderWithUpstream,
                        public WriterWithUpstream,
                        public PossiblyReplaceableReader {
 public:
  earlyConn(ExtendedConnPtr c, std::function<Error()> resFunc)
      : conn_(std::move(c)), resFunc_(std::move(resFunc)) {}

  // Runs the response function exactly once; concurrent callers wait for it
  // and every call returns its result.
  Error Response();

  IoResult Read(std::span<uint8_t> p) override;
  Error ReadBuffer(platform::buf::Buffer& b) override;
  // Writes do not wait for the answer.
  IoResult Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
  Error WriteBuffer(platform::buf::Buffer& b) override { return conn_->WriteBuffer(b); }
  Error Close() override { return conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  Layer Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return answered_.load() && !failed_.load(); }
  bool ReaderPossiblyReplaceable() const override { return !ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }

 private:
  ExtendedConnPtr conn_;
  std::function<Error()> resFunc_;
  std::mutex resMu_;
  std::atomic<bool> answered_{false};
  std::atomic<bool> failed_{false};
  Error resErr_;
};

std::shared_ptr<earlyConn> NewEarlyConn(platform::net::ConnPtr c, std::function<Error()> resFunc);

}  // namespace zantor::common::net
