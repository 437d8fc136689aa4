#include "platform/ssh/keys.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <mutex>

#include "platform/encoding/base64.h"
#include "runtime/errorf.h"

namespace zantor::platform::ssh {

namespace {

// libssh writes its log to standard error unless given a callback, and the
// process must write nothing there: its messages are dropped (the errors
// that matter come back through ssh_get_error).
void dropLog(int, const char*, const char*, void*) {}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The next field up to a blank, and the rest after the blanks that follow.
std::string_view nextField(std::string_view& s) {
  size_t end = 0;
  while (end < s.size() && !isBlank(s[end])) ++end;
  std::string_view field = s.substr(0, end);
  s.remove_prefix(end);
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return field;
}

// The options field: up to the first blank outside double quotes, where a
// backslash escapes the next character. False when a quote stays open.
bool skipOptions(std::string_view& s) {
  bool quoted = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (!quoted && isBlank(c)) break;
    if (c == '\\' && quoted && i + 1 < s.size()) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    }
  }
  if (quoted) return false;
  s.remove_prefix(i);
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return true;
}

// The first string of a wire-form key: its algorithm name.
bool wireType(const std::vector<uint8_t>& wire, std::string_view& type) {
  if (wire.size() < 4) return false;
  uint32_t n = (uint32_t(wire[0]) << 24) | (uint32_t(wire[1]) << 16) | (uint32_t(wire[2]) << 8) | wire[3];
  if (n > wire.size() - 4) return false;
  type = std::string_view(reinterpret_cast<const char*>(wire.data() + 4), n);
  return true;
}

// "type base64 [comment]" at the start of s.
runtime::Result<PublicKey> parseKeyFields(std::string_view s) {
  std::string_view type = nextField(s);
  std::string_view b64 = nextField(s);
  if (type.empty() || b64.empty()) return runtime::Error::New("ssh: no key found");
  enum ssh_keytypes_e kind = ssh_key_type_from_name(std::string(type).c_str());
  if (kind == SSH_KEYTYPE_UNKNOWN) return runtime::Errorf("ssh: unknown key type {:?}", type);
  auto wire = encoding::StdBase64.Decode(b64);
  if (!wire) return runtime::Error::Wrap(wire.error(), "ssh: key");
  std::string_view named;
  if (!wireType(*wire, named) || named != type)
    return runtime::Errorf("ssh: the key's data is not a {} key", type);
  // The library checks the rest of the encoding.
  ssh_key key = nullptr;
  int rc = ssh_pki_import_pubkey_base64(std::string(b64).c_str(), kind, &key);
  ssh_key_free(key);
  if (rc != SSH_OK) return runtime::Errorf("ssh: malformed {} key", type);
  return PublicKey{std::string(type), std::move(*wire)};
}

// Refuses every passphrase prompt: without one given, an encrypted key must
// fail, never ask the terminal.
int noPassphrase(const char*, char*, size_t, int, int, void*) {
  return -1;
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_set_log_callback(dropLog);
    ssh_init();
    ssh_set_log_level(SSH_LOG_NOLOG);
  });
}

std::string WireBase64(const PublicKey& key) {
  return encoding::StdBase64.Encode(key.wire);
}

runtime::Result<PublicKey> ParseAuthorizedKey(std::string_view line) {
  Init();
  std::string_view s = trimBlanks(line);
  if (s.empty() || s.front() == '#') return runtime::Error::New("ssh: no key found");
  auto direct = parseKeyFields(s);
  if (direct) return direct;
  // The line may start with options ("no-pty,from=\"...\" ssh-ed25519 ...").
  std::string_view rest = s;
  if (!skipOptions(rest) || rest.empty()) return direct.error();
  auto afterOptions = parseKeyFields(rest);
  if (afterOptions) return afterOptions;
  return direct.error();
}

PrivateKey::~PrivateKey() {
  ssh_key_free(static_cast<ssh_key>(key_));
}

runtime::Result<std::shared_ptr<const PrivateKey>> ParsePrivateKey(std::string_view pem,
                                                                    std::string_view passphrase) {
  Init();
  // The library reads NUL-terminated texts; the copies are wiped after use.
  std::string text(pem), pass(passphrase);
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), pass.empty() ? nullptr : pass.c_str(), noPassphrase,
                                         nullptr, &key);
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(pass.data(), pass.size());
  if (rc != SSH_OK || !key) {
    ssh_key_free(key);
    return runtime::Error::New(
        passphrase.empty() ? "ssh: cannot parse the private key (not a key, or encrypted and no passphrase given)"
                           : "ssh: cannot parse the private key (not a key, or a wrong passphrase)");
  }
  if (!ssh_key_is_private(key)) {
    ssh_key_free(key);
    return runtime::Error::New("ssh: the private key holds no private part");
  }
  return std::shared_ptr<const PrivateKey>(new PrivateKey(key));
}

}  // namespace zantor::platform::ssh
