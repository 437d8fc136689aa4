/*
 * Both read paths go through Response() first, which runs the stored function once, under a mutex,
 * and keeps its error; the inner connection is read only if that error is empty.
 */
#include "common/net/early.h"

namespace zantor::common::net {

Error earlyConn::Response() {
  if (answered_.load()) return resErr_;  // written once, before answered_
  std::lock_guard lk(resMu_);
  // A caller that waited for the mutex finds the answer already stored.
  if (!answered_.load()) {
    try {
      resErr_ = resFunc_ ? resFunc_() : Error{};
    } catch (...) {
      resErr_ = Error::New("early connection response failed");
    }
    // Stored before answered_, or ReaderReplaceable() could briefly report true after a failure.
    failed_.store(static_cast<bool>(resErr_));
    answered_.store(true);
  }
  return resErr_;
}

IoResult earlyConn::Read(std::span<uint8_t> p) {
  if (Error e = Response()) return {0, e};
  return inner_->Read(p);
}

Error earlyConn::ReadBuffer(platform::buf::Buffer& b) {
  if (Error e = Response()) return e;
  return inner_->ReadBuffer(b);
}

std::shared_ptr<earlyConn> NewEarlyConn(platform::net::ConnPtr c, std::function<Error()> resFunc) {
  return std::make_shared<earlyConn>(NewExtendedConn(std::move(c)), std::move(resFunc));
}

}  // namespace zantor::common::net
