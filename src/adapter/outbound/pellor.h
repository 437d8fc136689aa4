// The Pellor adapter (type "qz"): its server is reached through an outside
// native runtime that the program carries as two images (transport/pellor
// starts it and waits for its local SOCKS5 listener); every destination is
// dialled through that listener with the SOCKS5 adapter, the runtime being
// started on the first dial and again after it has ended. The options are
// read from the raw map (several names for most keys) and only two
// identity-verified transport combinations are admitted. A build without
// the images refuses the type at construction.
#pragma once

#include <mutex>

#include "adapter/outbound/base.h"
#include "platform/json/value.h"
#include "transport/pellor/runtime.h"

namespace zantor::adapter::outbound {

class Socks5;

// The readers of raw map values.
// The first candidate key whose value is a text that is not blank, trimmed.
std::string qzText(const platform::json::Map& m, std::initializer_list<std::string_view> keys);
// The value's default text form as a decimal integer; 0 when it is not one.
int64_t qzInt(const platform::json::Value* v);
// True when the value's text form, in lower case, is "true" or "1".
bool qzBool(const platform::json::Value* v);

class Pellor final : public Base {
 public:
  Pellor(const BaseSettings& s, transport::pellor::Endpoint endpoint, const transport::pellor::Images& images);
  ~Pellor() override;

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  // Stops the runtime; no start after it.
  Error Close() override;

  // The streamSettings object handed to the runtime.
  const platform::json::Map& stream() const { return runtime_.endpoint().stream; }

  // The running runtime, for tests (pid 0 when none runs).
  transport::pellor::Runtime::State running();

 private:
  Error start(const Context& ctx);

  std::mutex mu_;
  transport::pellor::Runtime runtime_;
  std::shared_ptr<Socks5> socks_;  // to the running runtime's listener
  bool closed_ = false;
};

// NewPellor with the images given, for tests (NewPellor passes the
// carried ones).
Result<std::shared_ptr<Pellor>> NewPellorWithImages(const platform::json::Map& mapping, const BasicOption& given,
                                                    const transport::pellor::Images& images);
Result<std::shared_ptr<Pellor>> NewPellor(const platform::json::Map& mapping, const BasicOption& given);

}  // namespace zantor::adapter::outbound
