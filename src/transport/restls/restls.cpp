#include "transport/restls/restls.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <random>

#include "platform/crypto/blake3.h"
#include "runtime/errorf.h"
#include "transport/restls/record.h"

namespace zantor::transport::restls {

namespace net = platform::net;
namespace c = utls::code;
using platform::crypto::Blake3;
using utls::Bytes;
using utls::ByteView;

namespace {

constexpr uint16_t kEagerCurves[3] = {c::kGroupX25519, c::kGroupP256, c::kGroupP384};

int eagerIndex(uint16_t group) {
  for (int i = 0; i < 3; i++)
    if (kEagerCurves[i] == group) return i;
  return -1;
}

bool isGcm12(uint16_t suite) {
  return suite == 0xc02f || suite == 0xc02b || suite == 0xc030 || suite == 0xc02c;
}

uint16_t be16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}

// Extension bodies of a marshalled ClientHello, in order.
const Bytes* findExt(const utls::ParsedHello& h, uint16_t type) {
  for (const auto& [t, body] : h.extensions)
    if (t == type) return &body;
  return nullptr;
}

}  // namespace

// The restls side of one client connection: the hooks it puts into the TLS
// client. Handshake fields are written on the handshake task; afterwards
// the read-side fields belong to the read lock and the write-side fields to
// the write lock of the TLS client (hooks.h); writePending_ is shared.
class restlsState final : public utls::Hooks {
 public:
  explicit restlsState(std::shared_ptr<const Config> cfg)
      : cfg_(std::move(cfg)), rl_(cfg_->RestlsSecret, cfg_->RestlsScript) {}

  bool Authed() const { return authed_; }

  void Attach(Link* link) override { link_ = link; }

  Error OnClientHello(utls::ClientHello& hello) override {
    Bytes& raw = hello.raw;
    utls::ParsedHello ph;
    if (!utls::ParseClientHello(raw, ph)) return Error::New("restls: malformed ClientHello");
    if (ph.sessionId.size() != 32) return Error::New("restls: ClientHello has no 32-byte session id");
    bool offers13 = false;
    uint16_t firstVersion = ph.legacyVersion;
    if (const Bytes* sv = findExt(ph, c::kExtSupportedVersions); sv && !sv->empty()) {
      for (size_t i = 1; i + 1 < sv->size(); i += 2) {
        uint16_t v = be16(sv->data() + i);
        if (i == 1) firstVersion = v;
        offers13 |= v == c::kVersion13;
      }
    }
    uint8_t* sid = raw.data() + utls::ClientHello::kSessionIdOffset;
    if (cfg_->VersionHint == versionHint::tls13 && offers13) {
      Blake3 h = keyed();
      if (const Bytes* ks = findExt(ph, c::kExtKeyShare)) {
        utls::ByteReader r(*ks), list;
        if (!r.Block(2, list)) return Error::New("restls: malformed key share");
        while (!list.Empty()) {
          uint16_t group;
          utls::ByteReader data;
          if (!list.U16(group) || !list.Block(2, data)) return Error::New("restls: malformed key share");
          uint8_t g[2] = {uint8_t(group >> 8), uint8_t(group)};
          h.Update(g);
          h.Update(data.Rest());
        }
      }
      if (const Bytes* psk = findExt(ph, c::kExtPreSharedKey)) {
        utls::ByteReader r(*psk), ids;
        if (r.Block(2, ids)) {
          while (!ids.Empty()) {
            utls::ByteReader id;
            uint32_t age;
            if (!ids.Block(2, id) || !ids.U32(age)) break;
            h.Update(id.Rest());
          }
        }
      }
      uint8_t out[32];
      h.Finalize(out);
      std::memcpy(sid, out, 16);
      return {};
    }
    if (cfg_->VersionHint == versionHint::tls13 && firstVersion != c::kVersion12)
      return Error::New("session id should only be generated from pub key and session ticket for TLS 1.2");
    std::vector<Bytes> parts;
    eager_.clear();
    for (uint16_t group : kEagerCurves) {
      auto k = utls::KeyShareKey::Generate(group);
      if (!k) return runtime::Wrapf(k.error(), "restls: CurvePreferences includes unsupported curve");
      parts.push_back((*k)->Public());
      eager_.push_back(std::move(*k));
    }
    if (const Bytes* ticket = findExt(ph, c::kExtSessionTicket); ticket && !ticket->empty())
      parts.push_back(*ticket);
    static constexpr size_t kNoTicket[] = {0, 11, 22, 32}, kTicket[] = {0, 8, 16, 24, 32};
    const size_t* bounds = parts.size() == 3 ? kNoTicket : kTicket;
    for (size_t i = 0; i < parts.size(); i++) {
      Blake3 h = keyed();
      h.Update(parts[i]);
      uint8_t out[32];
      h.Finalize(out);
      std::memcpy(sid + bounds[i], out, bounds[i + 1] - bounds[i]);
    }
    return {};
  }

  Result<std::unique_ptr<utls::KeyShareKey>> EcdheKey(uint16_t group) override {
    if (group == c::kGroupP521) {
      // The session id cannot commit to a P-521 key; later connections of
      // this configuration present a preset without that curve.
      cfg_->ClientID->Store(utls::HelloChrome106());
      return std::unique_ptr<utls::KeyShareKey>();
    }
    int i = eagerIndex(group);
    if (i < 0 || eager_.size() != 3) return std::unique_ptr<utls::KeyShareKey>();
    return std::move(eager_[size_t(i)]);
  }

  void OnServerHello(ByteView random, uint16_t version, uint16_t suite) override {
    rl_.serverRandom.assign(random.begin(), random.end());
    rl_.gcm12 = version == c::kVersion12 && isGcm12(suite);
  }

  void OnClientFinished(ByteView record) override { rl_.clientFinished.assign(record.begin(), record.end()); }

  Error OnHandshakeComplete() override {
    eager_.clear();
    complete_ = true;
    return {};
  }

  Result<bool> OnRecord(std::span<uint8_t> rec, utls::RecordCipher& cipher, uint8_t& type,
                        std::span<uint8_t>& data) override {
    if (!complete_) {
      if (checked_ || rec[0] == utls::kChangeCipherSpec) return false;
      checked_ = true;
      return serverCheck(rec, cipher, type, data);
    }
    if (!authed_) return false;
    return readAuthed(rec, cipher, type, data);
  }

  bool OwnsWrites() override { return complete_ && authed_; }

  Error DrainHeld() {
    if (!OwnsWrites() || !link_) return {};
    return link_->Write([&](const RawWriter& w) { return rl_.drainHeld(w); });
  }

  net::IoResult WriteApplication(std::span<const uint8_t> p, const RawWriter& w) override {
    return rl_.writeRestlsApplicationRecord(p, false, w);
  }

 private:
  Blake3 keyed() const { return Blake3::Keyed(std::span<const uint8_t, 32>(cfg_->RestlsSecret)); }

  // The server's proof: the first encrypted record it sends is masked with
  // the keyed hash of its random. Unmasked, it must open with our cipher.
  Result<bool> serverCheck(std::span<uint8_t> rec, utls::RecordCipher& cipher, uint8_t& type,
                           std::span<uint8_t>& data) {
    Blake3 h = keyed();
    h.Update(rl_.serverRandom);
    uint8_t mask[32];
    h.Finalize(mask);
    scratch_.assign(rec.begin(), rec.end());
    size_t off = utls::kRecordHeader;
    bool zeroNonce = scratch_.size() >= 13;
    for (size_t i = 5; i < 13 && zeroNonce; i++) zeroNonce = scratch_[i] == 0;
    if (rl_.gcm12 && zeroNonce) {
      off = 13;
    } else {
      rl_.serverDisableCtr = true;
    }
    for (size_t i = 0; i < 16 && off + i < scratch_.size(); i++) scratch_[off + i] ^= mask[i];
    std::span<uint8_t> body(scratch_.data() + utls::kRecordHeader, scratch_.size() - utls::kRecordHeader);
    if (cipher.Open(ByteView(scratch_.data(), utls::kRecordHeader), body, type, data)) {
      authed_ = true;
      return true;
    }
    // Not masked: the answer of a server without the secret. The cipher is
    // untouched by the failed open; the client opens the record as usual.
    return false;
  }

  Result<bool> readAuthed(std::span<uint8_t> rec, utls::RecordCipher& cipher, uint8_t& type,
                          std::span<uint8_t>& data) {
    if (rec[0] == utls::kAlert) {
      rl_.toClientCounter++;
      // Alerts of the real site are not opened: to the client they all mean
      // the session is over.
      type = utls::kAlert;
      data = std::span<uint8_t>(badRecordMacAlert_, 2);
      return true;
    }
    RestlsCommand cmd;
    auto app = rl_.extractRestlsAppData(rec, cmd);
    if (!app) {
      // A record of the real site, relayed. In the counter form the server
      // replaced its explicit nonce; the real one counts the site's records.
      if (rl_.serverCounterForm() && rec.size() >= 13) {
        uint64_t n = ++rl_.toClientRealRecordCounter;
        for (int i = 0; i < 8; i++) rec[5 + size_t(i)] = uint8_t(n >> (56 - 8 * i));
      }
      std::span<uint8_t> body = rec.subspan(utls::kRecordHeader);
      if (!cipher.Open(ByteView(rec.data(), utls::kRecordHeader), body, type, data))
        return utls::RecordLayer::ErrBadRecordMac();
      rl_.toClientCounter++;
      if (type == utls::kApplicationData) data = {};
      return countIgnored(type, data);
    }
    if (rl_.writePending.exchange(false)) {
      Error e = link_->Write(
          [&](const RawWriter& w) { return rl_.writeRestlsApplicationRecord({}, false, w).err; });
      if (e) return runtime::Wrapf(e, "restls: flush");
    }
    rl_.toClientCounter++;
    if (cmd.kind == RestlsCommand::Kind::ActResponse) {
      // A failed forced write stays on the write side; the read goes on.
      for (int i = 0; i < cmd.count; i++)
        if (link_->Write([&](const RawWriter& w) { return rl_.writeRestlsApplicationRecord({}, true, w).err; }))
          break;
    }
    type = utls::kApplicationData;
    data = *app;
    return countIgnored(type, data);
  }

  // Records that give the application nothing (padding, relayed data, a
  // relayed ticket) may come 32 in a row; a server that sends only those
  // would keep a reader busy for ever.
  Result<bool> countIgnored(uint8_t type, std::span<uint8_t> data) {
    if (type == utls::kApplicationData && !data.empty()) {
      ignored_ = 0;
    } else if (++ignored_ > 32) {
      return Error::New("tls: too many ignored records");
    }
    return true;
  }

  std::shared_ptr<const Config> cfg_;
  Link* link_ = nullptr;
  std::vector<std::unique_ptr<utls::KeyShareKey>> eager_;
  Bytes scratch_;
  bool checked_ = false;
  std::atomic<bool> complete_{false}, authed_{false};
  size_t ignored_ = 0;
  uint8_t badRecordMacAlert_[2] = {2, 20};
  recordLayer rl_;
};

Restls::Restls(std::shared_ptr<utls::UConn> c, std::shared_ptr<restlsState> s)
    : UConn(std::move(c)), state_(std::move(s)) {}

net::IoResult Restls::Write(std::span<const uint8_t> p) {
  // Writes may be held in memory for the server's answer; after Close
  // nothing could ever send them.
  if (closed_) return {0, runtime::ErrClosed};
  return UConn->Write(p);
}

Error Restls::Close() {
  closed_ = true;
  return UConn->Close();
}

Error Restls::CloseWrite() {
  if (Error e = state_->DrainHeld()) return e;
  return UConn->CloseWrite();
}

std::shared_ptr<utls::Hooks> NewRestlsHooks(std::shared_ptr<const Config> config) {
  return std::make_shared<restlsState>(std::move(config));
}

bool RestlsAuthed(const utls::Hooks& hooks) {
  auto* s = dynamic_cast<const restlsState*>(&hooks);
  return s && s->Authed();
}

Result<std::shared_ptr<Restls>> NewRestls(const Context& ctx, net::ConnPtr conn, std::shared_ptr<const Config> config) {
  utls::HelloID id = utls::HelloChrome106();
  if (config && config->ClientID) id = config->ClientID->Load();
  if (!config) return Error::New("restls: no configuration");
  auto state = std::make_shared<restlsState>(config);
  utls::Config tc;
  tc.serverName = config->ServerName;
  tc.clientSessionCache = config->ClientSessionCache;
  tc.sessionTicketsDisabled = config->SessionTicketsDisabled;
  tc.hooks = state;
  auto uc = utls::UConn::UClient(std::move(conn), std::move(tc), std::move(id));
  auto r = std::make_shared<Restls>(uc, state);
  if (Error e = r->HandshakeContext(ctx)) return e;
  if (!state->Authed()) {
    r->Close();
    return Error::New("restls: the server did not prove itself");
  }
  return r;
}

}  // namespace zantor::transport::restls
