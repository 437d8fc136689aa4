#include "platform/crypto/library.h"

#include <openssl/crypto.h>

namespace zantor::platform::crypto {

void InitWithoutConfigFile() {
  // The configuration step runs once per process: done here without the
  // file, the later default initialisation (libssl's included) skips it.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace zantor::platform::crypto
