// refConn: a connection that keeps another object alive for as long as the
// connection is in use. The adapter core hands it the adapter's
// auto-closing wrapper, which therefore cannot close the adapter while a
// connection made through it lives.
#pragma once

#include <memory>

#include "common/net/conn.h"

namespace zantor::common::net {

class refConn final : public ExtendedConn,
                      public WithUpstream,
                      public ReaderWithUpstream,
                      public WriterWithUpstream {
 public:
  // ref lives as long as this record; callers hold the record for the
  // length of each call, so ref outlives every forwarded call too.
  refConn(ExtendedConnPtr c, std::shared_ptr<void> ref) : conn_(std::move(c)), ref_(std::move(ref)) {}

  IoResult Read(std::span<uint8_t> p) override { return conn_->Read(p); }
  IoResult Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
  Error ReadBuffer(platform::buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  Error WriteBuffer(platform::buf::Buffer& b) override { return conn_->WriteBuffer(b); }
  Error Close() override { return conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  Layer Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  const std::shared_ptr<void>& Ref() const { return ref_; }

 private:
  ExtendedConnPtr conn_;
  std::shared_ptr<void> ref_;
};

inline std::shared_ptr<refConn> NewRefConn(platform::net::ConnPtr c, std::shared_ptr<void> ref) {
  return std::make_shared<refConn>(NewExtendedConn(std::move(c)), std::move(ref));
}

}  // namespace zantor::common::net
