// The engine's layer over the fingerprinting TLS client (platform/utls): the
// client-fingerprint table behind `client-fingerprint`, the conversion of a
// standard client configuration (as GetTLSConfig returns it) into the
// fingerprinting client's configuration, constructors, two edits of a built
// ClientHello, and reading a connection's state in the standard form.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/net/conn.h"
#include "platform/tls/tls.h"
#include "platform/utls/conn.h"
#include "platform/utls/presets.h"

namespace zantor::component::tls {

using platform::utls::HelloID;
using platform::utls::UConn;
using runtime::Error;
using runtime::Result;
using UConfigPtr = std::shared_ptr<platform::utls::Config>;

// The preset for a configured fingerprint name. Empty or "none" gives the
// empty HelloID and false silently; an unknown name logs a warning and
// gives the same. Callers use the standard TLS client when the flag is
// false.
std::pair<HelloID, bool> GetFingerprint(std::string_view clientFingerprint);

// A new fingerprinting configuration carrying the settings of cfg (which is
// not modified); callbacks are wrapped so they see the standard forms.
UConfigPtr UConfig(const platform::tls::Config& cfg);

// A client certificate in the fingerprinting client's form. Both clients
// share the same key-pair record, so this is a shared copy.
std::shared_ptr<const platform::tls::KeyPair> UCertificate(std::shared_ptr<const platform::tls::KeyPair> c);

// The fingerprinted client for the preset (no I/O until the handshake).
std::shared_ptr<UConn> UClient(platform::net::ConnPtr conn, const UConfigPtr& cfg, const HelloID& id);
// The plain client with the facility's default hello.
std::shared_ptr<UConn> Client(platform::net::ConnPtr conn, const UConfigPtr& cfg);

// Builds the ClientHello and forces its ALPN list to exactly "http/1.1"
// (websocket servers cannot upgrade an HTTP/2 stream).
Error BuildWebsocketHandshakeState(UConn& conn);
// Builds the ClientHello without the hybrid group X25519MLKEM768, in the
// groups list and the key shares alike.
Error BuildRemovedX25519MLKEM768HandshakeState(UConn& conn);

// The connection's state in the standard form: its own for a standard TLS
// connection, converted for a fingerprinted one, empty otherwise.
platform::tls::ConnectionState GetTLSConnectionState(const platform::net::ConnPtr& conn);
// The conversion itself (peer certificates are parsed from their DER).
platform::tls::ConnectionState ConvertConnectionState(const platform::utls::ConnectionState& s);

}  // namespace zantor::component::tls
