// The ClientHello as an editable record: cipher suites, session id and an
// ordered extension list whose common bodies (ALPN, groups, key shares,
// versions...) are typed fields, and the marshalling that turns it into the
// exact bytes sent. Presets fill it (presets.h); callers may edit it and
// marshal again before anything goes on the wire.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/utls/suites.h"
#include "platform/utls/wire.h"

namespace zantor::platform::utls {

struct KeyShareEntry {
  uint16_t group = 0;
  Bytes data;  // key_exchange; filled from the generated key when empty
};

struct Extension {
  uint16_t type = 0;
  std::string serverName;              // server_name
  std::vector<std::string> protocols;  // ALPN and application_settings
  std::vector<uint16_t> values;        // groups, signature schemes, versions, algorithms
  std::vector<KeyShareEntry> shares;   // key_share
  Bytes data;                          // any other body, as sent

  static Extension Raw(uint16_t type, Bytes body = {}) {
    Extension e;
    e.type = type;
    e.data = std::move(body);
    return e;
  }
  static Extension List(uint16_t type, std::vector<uint16_t> v) {
    Extension e;
    e.type = type;
    e.values = std::move(v);
    return e;
  }
  static Extension Protocols(uint16_t type, std::vector<std::string> p) {
    Extension e;
    e.type = type;
    e.protocols = std::move(p);
    return e;
  }
};

// What the pre_shared_key extension carries (one identity, one binder).
struct PskOffer {
  Bytes identity;
  uint32_t obfuscatedAge = 0;
  size_t binderSize = 32;
};

struct ClientHello {
  uint16_t legacyVersion = code::kVersion12;
  Bytes random;     // 32 bytes
  Bytes sessionId;  // 0 or 32 bytes
  std::vector<uint16_t> cipherSuites;
  Bytes compressionMethods{0};
  std::vector<Extension> extensions;

  // The marshalled handshake message (4-byte header included). Filled by
  // Marshal; a caller may patch it (the session id sits at bytes 39..70)
  // before it is sent, and the sent bytes are these.
  Bytes raw;

  Extension* Find(uint16_t type);
  const Extension* Find(uint16_t type) const;
  // The highest version offered (supported_versions, else legacyVersion).
  uint16_t MaxVersion() const;
  uint16_t MinVersion() const;
  bool Offers13() const { return MaxVersion() >= code::kVersion13; }

  // Builds raw. When psk is set, the pre_shared_key extension carries it with
  // a zero binder of binderSize bytes; the binder is patched later with
  // PatchBinder. Padding (type 21) is sized by the 512-byte rule and left
  // out when the rule does not apply.
  void Marshal(const std::optional<PskOffer>& psk = std::nullopt);
  // Length of raw without the binders list, the part the binder covers.
  size_t BinderPrefixLength() const { return raw.size() - bindersLen_; }
  void PatchBinder(ByteView binder);

  static constexpr size_t kSessionIdOffset = 39;

 private:
  size_t bindersLen_ = 0;
};

// Marshals one extension body (not for padding and pre_shared_key).
void MarshalExtensionBody(const Extension& e, Builder& b);

// Parsed view of a ClientHello message, used by tests and hooks that need to
// look at what was sent.
struct ParsedHello {
  uint16_t legacyVersion = 0;
  Bytes random, sessionId;
  std::vector<uint16_t> cipherSuites;
  std::vector<std::pair<uint16_t, Bytes>> extensions;
};
bool ParseClientHello(ByteView msg, ParsedHello& out);

}  // namespace zantor::platform::utls
