// refConn: a connection that keeps another object alive for as long as the
// connection is in use. The adapter core hands it the adapter's
// auto-closing wrapper, which therefore cannot close the adapter while a
// connection made through it lives.
#pragma once

#include <memory>

#include "common/net/conn.h"

namespace zantor::common::net {

class refConn final : public ForwardingConn<ExtendedConn, ExtendedConn>,
                      public ReaderWithUpstream,
                      public WriterWithUpstream {
 public:
  // ref lives as long as this record; callers hold the record for the
  // length of each call, so ref outlives every forwarded call too.
  refConn(ExtendedConnPtr c, std::shared_ptr<void> ref)
      : ForwardingConn(std::move(c)), ref_(std::move(ref)) {}

  Error ReadBuffer(platform::buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  Error WriteBuffer(platform::buf::Buffer& b) override { return inner_->WriteBuffer(b); }

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  const std::shared_ptr<void>& Ref() const { return ref_; }

 private:
  std::shared_ptr<void> ref_;
};

inline std::shared_ptr<refConn> NewRefConn(platform::net::ConnPtr c, std::shared_ptr<void> ref) {
  return std::make_shared<refConn>(NewExtendedConn(std::move(c)), std::move(ref));
}

}  // namespace zantor::common::net
