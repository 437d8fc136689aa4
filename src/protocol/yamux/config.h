// yamux settings, the per-stream memory accounting interface, the error
// types and the shared error values of sessions and streams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::protocol::yamux {

using runtime::Error;

struct Config {
  int AcceptBacklog = 256;
  int PingBacklog = 32;
  bool EnableKeepAlive = true;
  runtime::Duration KeepAliveInterval = std::chrono::seconds(30);
  runtime::Duration MeasureRTTInterval = std::chrono::seconds(30);
  runtime::Duration ConnectionWriteTimeout = std::chrono::seconds(10);
  // Streams the peer may have open at once; beyond that each is reset. 0:
  // every stream the peer opens is reset at once (a side that never
  // accepts).
  uint32_t MaxIncomingStreams = 1000;
  uint32_t InitialStreamWindowSize = 262144;
  uint32_t MaxStreamWindowSize = 16777216;
  // Where log lines go; the default writes to standard error, and a null
  // writer drops them.
  std::shared_ptr<runtime::Writer> LogOutput;
  int ReadBufSize = 4096;
  runtime::Duration WriteCoalesceDelay = std::chrono::microseconds(100);
  uint32_t MaxMessageSize = 65536;
};

// A Config with the default values, logging to standard error.
std::shared_ptr<Config> DefaultConfig();
Error VerifyConfig(const Config& c);

// Per-stream memory accounting.
class MemoryManager {
 public:
  virtual ~MemoryManager() = default;
  virtual void Done() = 0;
  virtual void ReleaseMemory(int size) = 0;
  virtual Error ReserveMemory(int size, uint8_t prio) = 0;
};

class nullMemoryManagerImpl final : public MemoryManager {
 public:
  void Done() override {}
  void ReleaseMemory(int) override {}
  Error ReserveMemory(int, uint8_t) override { return {}; }
};

using MemoryManagerFactory = std::function<runtime::Result<std::shared_ptr<MemoryManager>>()>;

// The typed details behind go-away and stream-reset errors.
struct GoAwayError : runtime::ErrorDetail {
  GoAwayError(uint32_t code, bool remote) : ErrorCode(code), Remote(remote) {}
  uint32_t ErrorCode;
  bool Remote;
};
struct StreamError : runtime::ErrorDetail {
  StreamError(uint32_t code, bool remote) : ErrorCode(code), Remote(remote) {}
  uint32_t ErrorCode;
  bool Remote;
};

Error NewGoAwayError(uint32_t code, bool remote);
Error NewStreamError(uint32_t code, bool remote);

extern const Error ErrInvalidVersion;    // "invalid protocol version"
extern const Error ErrInvalidMsgType;    // "invalid msg type"
extern const Error ErrStreamsExhausted;  // "streams exhausted"
extern const Error ErrDuplicateStream;   // "duplicate stream initiated"
extern const Error ErrTimeout;           // "i/o deadline reached" (timeout, temporary)
extern const Error ErrStreamClosed;      // "stream closed"
extern const Error ErrStreamReset;       // "stream reset"
extern const Error ErrConnectionWriteTimeout;  // "connection write timeout" (timeout)
extern const Error ErrKeepAliveTimeout;        // "keepalive timeout" (timeout)
extern const Error ErrSessionShutdown;   // GoAwayError{0, local}: "sent go away, code: 0"
extern const Error ErrRemoteGoAway;      // GoAwayError{0, remote}: "remote sent go away, code: 0"
extern const Error ErrSendLoopDone;      // "send loop done"

// Error inspection with the go-away and reset matching rules: identity
// through the cause chain, plus
//  - a go-away error matches the remote go-away error when remote, the
//    session-shutdown error when not, the stream-reset error always, and any
//    go-away error of the same code and side;
//  - a stream error matches the stream-reset error always, and any stream
//    error of the same code and side.
bool Is(const Error& err, const Error& target);

}  // namespace zantor::protocol::yamux
