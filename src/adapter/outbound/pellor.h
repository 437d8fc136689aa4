// The Pellor adapter (type "qz"): its server is reached through an outside
// native runtime that the program carries as two images (an executable and
// its library). On the first dial the images are written into a fresh
// private folder, the executable is started with its configuration on
// standard input, and once its local SOCKS5 listener answers every
// destination is dialled through it with the SOCKS5 adapter. The options
// are read from the raw map (several names for most keys) and only two
// identity-verified transport combinations are admitted.
//
// The images are a build input (CMake: ZANTOR_PELLOR_EXECUTABLE and
// ZANTOR_PELLOR_LIBRARY, see zantor_embed_pellor in cmake/zantor.cmake),
// empty by default: such a build refuses the type at construction.
#pragma once

#include <sys/types.h>

#include <array>
#include <mutex>
#include <span>

#include "adapter/outbound/base.h"
#include "platform/json/value.h"
#include "runtime/signal.h"

namespace zantor::adapter::outbound {

class Socks5;

// The carried images and the SHA-256 of each, as the build embedded them.
struct PellorImages {
  std::span<const uint8_t> executable;
  std::span<const uint8_t> library;
  std::array<uint8_t, 32> executableSha256{};
  std::array<uint8_t, 32> librarySha256{};
};

// The images of this build (empty ones unless the build was given them).
const PellorImages& CarriedPellorImages();

// The readers of raw map values.
// The first candidate key whose value is a text that is not blank, trimmed.
std::string qzText(const platform::json::Map& m, std::initializer_list<std::string_view> keys);
// The value's default text form as a decimal integer; 0 when it is not one.
int64_t qzInt(const platform::json::Value* v);
// True when the value's text form, in lower case, is "true" or "1".
bool qzBool(const platform::json::Value* v);

class Pellor final : public Base {
 public:
  Pellor(const BaseSettings& s, platform::json::Map stream, std::string server, int port, std::string token,
         const PellorImages& images);
  ~Pellor() override;

  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  // Stops the runtime; no start after it.
  Error Close() override;

  // The streamSettings object handed to the runtime.
  const platform::json::Map& stream() const { return stream_; }

  // The running runtime, for tests: its process, listener port and folder
  // (pid 0 when none runs).
  struct Running {
    pid_t pid = 0;
    uint16_t port = 0;
    std::string folder;
    bool exited = false;  // the process has ended (and is not started again yet)
  };
  Running running();

  // The configuration text for a listener on port with password (what
  // start writes to the runtime), for tests.
  Result<std::string> configText(uint16_t port, const std::string& password) const;

 private:
  Error start(const Context& ctx);
  void cleanup();

  platform::json::Map stream_;
  std::string server_;
  int port_;
  std::string token_;
  const PellorImages& images_;

  std::mutex mu_;
  pid_t child_ = 0;
  int input_ = -1;
  runtime::SignalPtr done_;
  std::string temp_;
  uint16_t listenPort_ = 0;
  std::shared_ptr<Socks5> socks_;
  bool closed_ = false;
};

// NewPellor with the images given, for tests (NewPellor passes the
// carried ones).
Result<std::shared_ptr<Pellor>> NewPellorWithImages(const platform::json::Map& mapping, const BasicOption& given,
                                                    const PellorImages& images);
Result<std::shared_ptr<Pellor>> NewPellor(const platform::json::Map& mapping, const BasicOption& given);

}  // namespace zantor::adapter::outbound
