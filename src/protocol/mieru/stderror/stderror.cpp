/*
 * Creates one lasting error object for each shared value and lets an error carry a class without
 * changing its text. Typed stores the class as a detail next to the cause, TypeOf reads it back,
 * and TypedError::AsError goes through Typed. IsClosed and IsTimeout sort errors for callers; both
 * answer false for an empty error.
 */
#include "protocol/mieru/stderror/stderror.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

namespace zantor::protocol::mieru::stderror {

namespace {

// Never destroyed: tasks are not joined and may still compare against them
// while the process exits.
const Error& stdErr(const char* text) {
  return *new Error(Error::New(text));
}

struct typeDetail : runtime::ErrorDetail {
  explicit typeDetail(ErrorType t) : type(t) {}
  ErrorType type;
};

}  // namespace

// These references are bound by run-time initialisation, so a static initialiser in another source
// file must not rely on them.
const Error& AlreadyExist = stdErr("ALREADY EXIST");
const Error& AlreadyStarted = stdErr("ALREADY STARTED");
const Error& Disconnected = stdErr("DISCONNECTED");
const Error& Empty = stdErr("EMPTY");
const Error& FileNotExist = stdErr("FILE NOT EXIST");
const Error& Full = stdErr("FULL");
const Error& IDNotMatch = stdErr("ID NOT MATCH");
const Error& Internal = stdErr("INTERNAL");
const Error& InvalidArgument = stdErr("INVALID ARGUMENT");
const Error& InvalidOperation = stdErr("INVALID OPERATION");
const Error& NoEnoughData = stdErr("NO ENOUGH DATA");
const Error& NotFound = stdErr("NOT FOUND");
const Error& NotReady = stdErr("NOT READY");
const Error& NotRunning = stdErr("NOT RUNNING");
const Error& NullPointer = stdErr("NULL POINTER");
const Error& OutOfRange = stdErr("OUT OF RANGE");
const Error& Timeout = stdErr("TIMEOUT");
const Error& UnknownCommand = stdErr("UNKNOWN COMMAND");
const Error& Unsupported = stdErr("UNSUPPORTED");

Error TypedError::AsError() const {
  return Typed(err_, errType_);
}

Error Typed(Error err, ErrorType type) {
  // The detail's own text repeats the cause's, so the typed error reads like
  // the error it carries.
  std::string text = err ? err.Text() : std::string();
  // Passing err as the cause keeps runtime::Is working on it. An empty err gives an empty text,
  // but the class is still attached.
  return Error::WithDetail(std::move(text), std::make_shared<typeDetail>(type), err);
}

ErrorType TypeOf(const Error& err) {
  const auto* d = runtime::As<typeDetail>(err);
  return d ? d->type : ErrorType::NO_ERROR;
}

bool IsClosed(const Error& err) {
  if (!err) return false;
  if (err.HasKind(runtime::ErrorKind::Closed)) return true;
  std::string lower = err.Text();
  // tolower needs a value that fits unsigned char; a negative plain char would be undefined
  // behaviour.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("use of closed network connection") != std::string::npos;
}

bool IsTimeout(const Error& err) {
  if (!err) return false;
  return err.IsTimeout() || runtime::Is(err, Timeout);
}

}  // namespace zantor::protocol::mieru::stderror
