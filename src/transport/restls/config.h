// restls client configuration: the shared secret, which session-id
// construction the client uses, the record script, the browser preset and
// the TLS settings its connections start from. One configuration serves
// every connection of a proxy; only the preset may change afterwards (a
// TLS 1.2 server that picks P-521 moves later connections to Chrome 106).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/utls/conn.h"
#include "platform/utls/presets.h"
#include "transport/restls/script.h"

namespace zantor::transport::restls {

namespace utls = platform::utls;

enum class versionHint : int { tls12 = 12, tls13 = 13 };

// The browser preset for new connections, replaceable while they run.
class ClientIDRef {
 public:
  explicit ClientIDRef(utls::HelloID id) : id_(std::move(id)) {}
  utls::HelloID Load() const {
    std::lock_guard lk(mu_);
    return id_;
  }
  void Store(utls::HelloID id) {
    std::lock_guard lk(mu_);
    id_ = std::move(id);
  }

 private:
  mutable std::mutex mu_;
  utls::HelloID id_;
};

struct Config {
  std::array<uint8_t, 32> RestlsSecret{};
  versionHint VersionHint = versionHint::tls13;
  std::vector<Line> RestlsScript;
  std::shared_ptr<ClientIDRef> ClientID;
  // The TLS client's own settings that restls sets.
  std::string ServerName;
  std::shared_ptr<utls::ClientSessionCache> ClientSessionCache;
  bool SessionTicketsDisabled = true;
};

inline constexpr std::string_view kDefaultScript = "250?100<1,350~100<1,600~100,300~200,300~100";

// The restls preset table: "chrome", "firefox", "safari" and "ios" (exact,
// case-sensitive); anything else gives Chrome 106.
utls::HelloID RestlsHelloID(std::string_view clientFingerprint);

Result<std::shared_ptr<const Config>> NewRestlsConfig(const std::string& serverName, const std::string& password,
                                                      const std::string& versionHintText,
                                                      const std::string& script,
                                                      const std::string& clientFingerprint);

}  // namespace zantor::transport::restls
