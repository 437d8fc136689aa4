// The errors of the configuration text: a negative code and a cause, read
// as "IPC error <code>: <cause>".
#pragma once

#include <string_view>

#include "runtime/error.h"

namespace zantor::platform::wireguard {

inline constexpr int kIpcErrorInvalid = -22;   // a value that does not parse or does not fit
inline constexpr int kIpcErrorIO = -5;         // the text could not be read
inline constexpr int kIpcErrorProtocol = -100; // a line without "="
inline constexpr int kIpcErrorPortInUse = -48; // the bind refused a port or mark

class IpcErrorDetail final : public runtime::ErrorDetail {
 public:
  explicit IpcErrorDetail(int code) : code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

runtime::Error IpcError(int code, const runtime::Error& cause);
runtime::Error IpcError(int code, std::string_view text);
// The code of an IPC error anywhere in err's chain, or 0.
int IpcErrorCode(const runtime::Error& err);

}  // namespace zantor::platform::wireguard
