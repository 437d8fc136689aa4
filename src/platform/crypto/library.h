// How the process sets up libcrypto.
#pragma once

namespace zantor::platform::crypto {

// Initialises libcrypto (and libssl through it) without reading OpenSSL's
// configuration file (openssl.cnf, or whatever OPENSSL_CONF names): the
// engine sets every cipher, provider and verification rule it uses in code,
// and reading and parsing the file is a good part of a short run's start.
// Takes effect only before any other use of OpenSSL in the process.
void InitWithoutConfigFile();

}  // namespace zantor::platform::crypto
