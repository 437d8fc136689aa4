// earlyConn: a connection whose handshake answer is read lazily, on the first
// read, so data can be sent before the peer has answered.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "common/net/conn.h"

namespace zantor::common::net {

class earlyConn final : public ForwardingConn<ExtendedConn, ExtendedConn>,
                        public ReaderWithUpstream,
                        public WriterWithUpstream,
                        public PossiblyReplaceableReader {
 public:
  earlyConn(ExtendedConnPtr c, std::function<Error()> resFunc)
      : ForwardingConn(std::move(c)), resFunc_(std::move(resFunc)) {}

  // Runs the response function exactly once; concurrent callers wait for it
  // and every call returns its result.
  Error Response();

  IoResult Read(std::span<uint8_t> p) override;
  Error ReadBuffer(platform::buf::Buffer& b) override;
  // Writes do not wait for the answer.
  Error WriteBuffer(platform::buf::Buffer& b) override { return inner_->WriteBuffer(b); }

  bool ReaderReplaceable() const override { return answered_.load() && !failed_.load(); }
  bool ReaderPossiblyReplaceable() const override { return !ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }

 private:
  std::function<Error()> resFunc_;
  std::mutex resMu_;
  std::atomic<bool> answered_{false};
  std::atomic<bool> failed_{false};
  Error resErr_;
};

std::shared_ptr<earlyConn> NewEarlyConn(platform::net::ConnPtr c, std::function<Error()> resFunc);

}  // namespace zantor::common::net
