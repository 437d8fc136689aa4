/*
 * Closes a wrapped connection after running its callback. Both wrappers hand their own once flag
 * and function to one helper and then forward the close, so a repeated Close skips the callback
 * but still returns the inner connection's answer.
 */
#include "common/callback/callback.h"

namespace zantor::common::callback {

namespace {

// A callback that throws still counts as run, and the close goes on.
void runOnce(std::once_flag& once, const std::function<void()>& fn) {
  std::call_once(once, [&] {
    if (!fn) return;
    // The catch has to sit inside the lambda: an exception leaving call_once would keep the flag
    // unset, and the next Close would run the callback again.
    try {
      fn();
    } catch (...) {
    }
  });
}

}  // namespace

Error closeCallbackConn::Close() {
  runOnce(closeOnce_, closeFunc_);
  return inner_->Close();
}

Error closeCallbackPacketConn::Close() {
  runOnce(closeOnce_, closeFunc_);
  return inner_->Close();
}

std::shared_ptr<closeCallbackConn> NewCloseCallbackConn(constant::ConnPtr c,
                                                        std::function<void()> closeFunc) {
  return std::make_shared<closeCallbackConn>(std::move(c), std::move(closeFunc));
}

std::shared_ptr<closeCallbackPacketConn> NewCloseCallbackPacketConn(constant::PacketConnPtr c,
                                                                    std::function<void()> closeFunc) {
  return std::make_shared<closeCallbackPacketConn>(std::move(c), std::move(closeFunc));
}

}  // namespace zantor::common::callback
