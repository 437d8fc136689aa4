/*
 * Builds the pair of ClientHellos for an ECH handshake and computes the signals that tell whether
 * the server used the inner one. EchClient::New picks a configuration, opens an HPKE context to
 * its key and draws the inner random. Build then derives both hellos from one base, pads and seals
 * the inner and places the result in the outer. One object must serve the whole handshake: a Build
 * after a HelloRetryRequest continues the HPKE sequence, and both confirmations are keyed by the
 * same inner random.
 */
#include "platform/utls/ech.h"

#include <openssl/rand.h>

#include <algorithm>

#include "platform/utls/presets.h"

namespace zantor::platform::utls {

using runtime::Error;
using runtime::Result;
namespace c = code;
namespace hpke = crypto::hpke;

namespace {

constexpr uint8_t kEchOuter = 0, kEchInner = 1;

// Keeps TLS 1.3 and GREASE in supported_versions: a hello that carries ECH
// must not let a server settle on an older version, where the inner hello
// would be silently ignored.
void OnlyTls13(ClientHello& h) {
  if (Extension* sv = h.Find(c::kExtSupportedVersions)) {
    std::erase_if(sv->values, [](uint16_t v) { return !IsGrease(v) && v < c::kVersion13; });
  }
}

void SetServerName(ClientHello& h, const std::string& name) {
  if (Extension* sn = h.Find(c::kExtServerName)) {
    sn->serverName = name;
    return;
  }
  Extension e;
  e.type = c::kExtServerName;
  e.serverName = name;
  h.extensions.insert(h.extensions.begin(), std::move(e));
}

// Puts the ech extension where the preset keeps its GREASE one, else before
// the extensions that must stay last.
void SetEch(ClientHello& h, Bytes body) {
  if (Extension* e = h.Find(c::kExtEch)) {
    e->data = std::move(body);
    return;
  }
  auto pos = h.extensions.end();
  for (auto it = h.extensions.begin(); it != h.extensions.end(); ++it)
    if (it->type == c::kExtPadding || it->type == c::kExtPreSharedKey) {
      pos = it;
      break;
    }
  h.extensions.insert(pos, Extension::Raw(c::kExtEch, std::move(body)));
}

Bytes OuterBody(const EchClient& ec, ByteView enc, ByteView payload) {
  Builder b;
  b.U8(kEchOuter);
  b.U16(ec.Suite().kdf);
  b.U16(ec.Suite().aead);
  b.U8(ec.ConfigId());
  auto e = b.Open(2);
  b.Append(enc);
  b.Close(e);
  auto p = b.Open(2);
  b.Append(payload);
  b.Close(p);
  return std::move(b.Out());
}

// Derives the 8 signal bytes: the inner random is the secret for HKDF-Extract under a zero salt,
// and the transcript hash is the context of the expansion. Only a party that read the inner hello
// knows that random.
Bytes Confirmation(Hash h, ByteView innerRandom, std::string_view label, ByteView transcriptHash) {
  Bytes zeros(HashSize(h), 0);
  Bytes prk = HkdfExtract(h, zeros, innerRandom);
  Bytes out = HkdfExpandLabel(h, prk, label, transcriptHash, 8);
  Wipe(prk);
  return out;
}

}  // namespace

Error NewECHRejectionError(Bytes retryConfigList) {
  auto d = std::make_shared<ECHRejectionError>();
  d->RetryConfigList = std::move(retryConfigList);
  return Error::WithDetail("tls: server rejected ECH", d);
}

// Copies version and random (bytes 4 to 37), writes a zero session id length and resumes behind
// the original id. A 32-byte id makes it resume at byte 71. Returns empty when raw ends before its
// session id does, which Build turns into an error.
Bytes EncodeInnerHello(const ClientHello& inner) {
  const Bytes& raw = inner.raw;
  // header(4) version(2) random(32) session id length(1)
  if (raw.size() < 39 || raw.size() < 39 + size_t(raw[38])) return {};
  Bytes out(raw.begin() + 4, raw.begin() + 38);
  out.push_back(0);
  out.insert(out.end(), raw.begin() + 39 + raw[38], raw.end());
  return out;
}

size_t InnerPaddingLength(size_t encodedLength, size_t serverNameLength, bool hasServerName,
                          uint8_t maxNameLength) {
  size_t pad = 0;
  if (hasServerName) {
    if (serverNameLength < maxNameLength) pad = maxNameLength - serverNameLength;
  } else {
    pad = size_t(maxNameLength) + 9;
  }
  // For an encoded length of 200, a 14-byte name and a maximum of 32, pad is 18 and l is 218; 6
  // more bytes reach 224, so the result is 24. When l is already a multiple of 32 nothing is
  // added.
  size_t l = encodedLength + pad;
  return pad + 31 - ((l - 1) % 32);
}

Result<std::unique_ptr<EchClient>> EchClient::New(ByteView configList, std::string serverName) {
  namespace ep = platform::echparser;
  auto list = ep::ParseECHConfigList(configList);
  if (!list) return Error::Wrap(list.error(), "tls: invalid ECH configuration list");
  std::string inner = HelloServerName(serverName);
  if (inner.empty()) return Error::New("tls: ECH requires a server name that is not an IP address");
  for (auto& cfg : *list) {
    if (cfg.KemID != hpke::kKemX25519HkdfSha256 || cfg.PublicKey.size() != 32 || cfg.PublicName.empty() ||
        cfg.PublicName.size() > 255)
      continue;
    // An extension with the high bit set is mandatory: a client that does
    // not know it must not use the configuration.
    if (std::any_of(cfg.Extensions.begin(), cfg.Extensions.end(),
                    [](const ep::ECHExtension& x) { return (x.Type & 0x8000) != 0; }))
      continue;
    auto cs = std::find_if(
        cfg.SymmetricCipherSuite.begin(), cfg.SymmetricCipherSuite.end(),
        [](const ep::ECHCipher& s) { return hpke::KdfSupported(s.KDFID) && hpke::AeadSupported(s.AEADID); });
    if (cs == cfg.SymmetricCipherSuite.end()) continue;

    std::unique_ptr<EchClient> ec(new EchClient());
    ec->suite_ = hpke::Suite{cfg.KemID, cs->KDFID, cs->AEADID};
    ec->serverName_ = inner;
    ec->publicName_.assign(cfg.PublicName.begin(), cfg.PublicName.end());
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), cfg.raw.begin(), cfg.raw.end());
    // info must match the server's copy byte for byte, hence the raw configuration. A setup
    // failure ends the search; later entries are not tried.
    auto s = hpke::Setup::BaseS(ec->suite_, cfg.PublicKey, info);
    if (!s) return Error::Wrap(s.error(), "tls: ECH setup");
    ec->enc_ = std::move(s->enc);
    ec->context_ = std::make_unique<hpke::Context>(std::move(s->context));
    // Drawn once per client, so that the hello after a HelloRetryRequest repeats the random of the
    // first.
    ec->innerRandom_.resize(32);
    RAND_bytes(ec->innerRandom_.data(), 32);
    ec->config_ = std::move(cfg);
    return ec;
  }
  return Error::New("tls: no supported ECH configuration in the list");
}

Error EchClient::Build(const ClientHello& base, bool second, ClientHello& inner, ClientHello& outer) {
  inner = base;
  inner.random = innerRandom_;
  SetServerName(inner, serverName_);
  std::erase_if(inner.extensions, [](const Extension& e) {
    return e.type == c::kExtPadding || e.type == c::kExtPreSharedKey || e.type == c::kExtEarlyData;
  });
  OnlyTls13(inner);
  SetEch(inner, Bytes{kEchInner});
  inner.Marshal();

  encodedInner_ = EncodeInnerHello(inner);
  if (encodedInner_.empty()) return Error::New("tls: malformed inner ClientHello");
  encodedInner_.resize(encodedInner_.size() + InnerPaddingLength(encodedInner_.size(), serverName_.size(),
                                                                 true, config_.MaxNameLength));
  size_t payloadLen = encodedInner_.size() + hpke::kTagSize;
  // The payload shares a two-byte extension length with 42 bytes of other fields when enc is 32
  // bytes long; the 64 held back cover them.
  if (payloadLen > 0xffff - 64) return Error::New("tls: inner ClientHello too large for ECH");

  outer = base;
  SetServerName(outer, publicName_);
  std::erase_if(outer.extensions, [](const Extension& e) {
    return e.type == c::kExtPreSharedKey || e.type == c::kExtEarlyData;
  });
  OnlyTls13(outer);
  // The server keeps the HPKE context of the first hello, so the second carries no enc.
  ByteView enc = second ? ByteView() : ByteView(enc_);
  SetEch(outer, OuterBody(*this, enc, Bytes(payloadLen, 0)));
  outer.Marshal();
  // The payload is sealed over the outer hello with a zeroed payload, so
  // the server can check that nothing in the outer hello was changed.
  ByteView aad = ByteView(outer.raw).subspan(4);
  // aad views outer.raw, so the seal has to finish before the next Marshal rewrites that buffer.
  auto payload = context_->Seal(aad, encodedInner_);
  if (!payload) return Error::Wrap(payload.error(), "tls: ECH seal");
  size_t before = outer.raw.size();
  SetEch(outer, OuterBody(*this, enc, *payload));
  outer.Marshal();
  // The associated data holds the length fields too; a different size would mean that the server's
  // reconstruction no longer matches what was sealed.
  if (outer.raw.size() != before) return Error::New("tls: outer ClientHello changed size");
  return {};
}

Bytes EchClient::AcceptConfirmation(Hash h, const Transcript& inner, ByteView serverHello) const {
  Bytes sh(serverHello.begin(), serverHello.end());
  // The random starts after 4 header and 2 version bytes, so its last 8 bytes are at 30 to 37.
  // They are hashed as zeros because the server computes the signal before it writes it there.
  if (sh.size() >= 38) std::fill(sh.begin() + 30, sh.begin() + 38, 0);
  return Confirmation(h, innerRandom_, "ech accept confirmation", inner.SumWith(h, sh));
}

Bytes EchClient::HrrAcceptConfirmation(Hash h, const Transcript& inner, ByteView hrr,
                                       size_t confirmationOffset) const {
  Bytes m(hrr.begin(), hrr.end());
  if (confirmationOffset + 8 <= m.size())
    std::fill(m.begin() + long(confirmationOffset), m.begin() + long(confirmationOffset) + 8, 0);
  return Confirmation(h, innerRandom_, "hrr ech accept confirmation", inner.SumWith(h, m));
}

}  // namespace zantor::platform::utls
