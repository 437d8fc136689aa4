// The shared error values of the Mieru code and its typed error. Code
// compares against the values by identity (runtime::Is), never by text.
#pragma once

#include <cstdint>

#include "runtime/error.h"

namespace zantor::protocol::mieru::stderror {

using runtime::Error;

extern const Error& AlreadyExist;       // "ALREADY EXIST"
extern const Error& AlreadyStarted;     // "ALREADY STARTED"
extern const Error& Disconnected;       // "DISCONNECTED"
extern const Error& Empty;              // "EMPTY"
extern const Error& FileNotExist;       // "FILE NOT EXIST"
extern const Error& Full;               // "FULL"
extern const Error& IDNotMatch;         // "ID NOT MATCH"
extern const Error& Internal;           // "INTERNAL"
extern const Error& InvalidArgument;    // "INVALID ARGUMENT"
extern const Error& InvalidOperation;   // "INVALID OPERATION"
extern const Error& NoEnoughData;       // "NO ENOUGH DATA"
extern const Error& NotFound;           // "NOT FOUND"
extern const Error& NotReady;           // "NOT READY"
extern const Error& NotRunning;         // "NOT RUNNING"
extern const Error& NullPointer;        // "NULL POINTER"
extern const Error& OutOfRange;         // "OUT OF RANGE"
extern const Error& Timeout;            // "TIMEOUT"
extern const Error& UnknownCommand;     // "UNKNOWN COMMAND"
extern const Error& Unsupported;        // "UNSUPPORTED"

// The class of a failure, which decides what an underlay does with it.
enum class ErrorType : uint8_t {
  NO_ERROR = 0,
  UNKNOWN_ERROR = 1,
  PROTOCOL_ERROR = 2,
  NETWORK_ERROR = 3,
  CRYPTO_ERROR = 4,
  REPLAY_ERROR = 5,
};

// An error with its class. The text is the underlying error's (empty when
// there is none) and the underlying error stays testable through it.
class TypedError {
 public:
  TypedError() = default;
  TypedError(Error err, ErrorType type) : err_(std::move(err)), errType_(type) {}

  // The error as a runtime error: its text and cause are the underlying
  // error's, and the class travels as a detail (see TypeOf).
  Error AsError() const;
  const Error& Unwrap() const { return err_; }
  ErrorType Type() const { return errType_; }

 private:
  Error err_;
  ErrorType errType_ = ErrorType::NO_ERROR;
};

// Makes a typed error in one step: the runtime error that carries type.
Error Typed(Error err, ErrorType type);
// The class that err (or its chain) carries; NO_ERROR for none.
ErrorType TypeOf(const Error& err);

// True when the chain holds a closed pipe or connection, or the text says
// "use of closed network connection" in any case.
bool IsClosed(const Error& err);
// True when err is a network timeout or its chain holds Timeout.
bool IsTimeout(const Error& err);

}  // namespace zantor::protocol::mieru::stderror
