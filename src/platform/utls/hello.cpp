#include "platform/utls/hello.h"

namespace zantor::platform::utls {

Extension* ClientHello::Find(uint16_t type) {
  for (auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}
const Extension* ClientHello::Find(uint16_t type) const {
  for (const auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}

uint16_t ClientHello::MaxVersion() const {
  const Extension* sv = Find(code::kExtSupportedVersions);
  if (!sv) return legacyVersion;
  uint16_t m = 0;
  for (uint16_t v : sv->values)
    if (!IsGrease(v) && v > m) m = v;
  return m;
}

uint16_t ClientHello::MinVersion() const {
  const Extension* sv = Find(code::kExtSupportedVersions);
  if (!sv) return code::kVersion10;
  uint16_t m = 0xffff;
  for (uint16_t v : sv->values)
    if (!IsGrease(v) && v < m) m = v;
  return m;
}

void MarshalExtensionBody(const Extension& e, Builder& b) {
  switch (e.type) {
    case code::kExtServerName: {
      auto list = b.Open(2);
      b.U8(0);
      auto name = b.Open(2);
      b.Append(std::string_view(e.serverName));
      b.Close(name);
      b.Close(list);
      return;
    }
    case code::kExtAlpn:
    case code::kExtAlpsOld:
    case code::kExtAlpsNew: {
      auto list = b.Open(2);
      for (const auto& p : e.protocols) {
        b.U8(uint8_t(p.size()));
        b.Append(std::string_view(p));
      }
      b.Close(list);
      return;
    }
    case code::kExtSupportedGroups:
    case code::kExtSignatureAlgorithms:
    case code::kExtDelegatedCredentials: {
      auto list = b.Open(2);
      for (uint16_t v : e.values) b.U16(v);
      b.Close(list);
      return;
    }
    case code::kExtSupportedVersions:
    case code::kExtCompressCertificate: {
      auto list = b.Open(1);
      for (uint16_t v : e.values) b.U16(v);
      b.Close(list);
      return;
    }
    case code::kExtKeyShare: {
      auto list = b.Open(2);
      for (const auto& s : e.shares) {
        b.U16(s.group);
        auto d = b.Open(2);
        b.Append(s.data);
        b.Close(d);
      }
      b.Close(list);
      return;
    }
    default:
      b.Append(e.data);
  }
}

void ClientHello::Marshal(const std::optional<PskOffer>& psk) {
  auto build = [&](size_t paddingBody, bool withPadding) {
    Builder b;
    b.U8(1);
    auto msg = b.Open(3);
    b.U16(legacyVersion);
    b.Append(random);
    b.U8(uint8_t(sessionId.size()));
    b.Append(sessionId);
    auto cs = b.Open(2);
    for (uint16_t c : cipherSuites) b.U16(c);
    b.Close(cs);
    b.U8(uint8_t(compressionMethods.size()));
    b.Append(compressionMethods);
    auto exts = b.Open(2);
    bindersLen_ = 0;
    for (const auto& e : extensions) {
      if (e.type == code::kExtServerName && e.serverName.empty()) continue;
      if (e.type == code::kExtPadding) {
        if (!withPadding) continue;
        b.U16(e.type);
        b.U16(uint16_t(paddingBody));
        b.Out().insert(b.Out().end(), paddingBody, 0);
        continue;
      }
      if (e.type == code::kExtPreSharedKey) {
        if (!psk) continue;
        b.U16(e.type);
        auto body = b.Open(2);
        auto ids = b.Open(2);
        auto id = b.Open(2);
        b.Append(psk->identity);
        b.Close(id);
        b.U32(psk->obfuscatedAge);
        b.Close(ids);
        auto binders = b.Open(2);
        auto binder = b.Open(1);
        b.Out().insert(b.Out().end(), psk->binderSize, 0);
        b.Close(binder);
        b.Close(binders);
        b.Close(body);
        bindersLen_ = 2 + 1 + psk->binderSize;
        continue;
      }
      b.U16(e.type);
      auto body = b.Open(2);
      MarshalExtensionBody(e, b);
      b.Close(body);
    }
    b.Close(exts);
    b.Close(msg);
    return std::move(b.Out());
  };
  raw = build(0, false);
  if (Find(code::kExtPadding)) {
    size_t u = raw.size();
    if (u >= 256 && u <= 511) {
      size_t d = 512 - u;
      raw = build(d >= 5 ? d - 4 : 1, true);
    }
  }
}

void ClientHello::PatchBinder(ByteView binder) {
  if (bindersLen_ == 0 || binder.size() + 3 != bindersLen_) return;
  std::copy(binder.begin(), binder.end(), raw.end() - long(binder.size()));
}

bool ParseClientHello(ByteView msg, ParsedHello& out) {
  ByteReader r(msg);
  uint8_t type;
  ByteReader body;
  if (!r.U8(type) || type != 1 || !r.Block(3, body) || !r.Empty()) return false;
  ByteView rnd, sid;
  uint8_t sidLen;
  ByteReader cs, comp, exts;
  if (!body.U16(out.legacyVersion) || !body.Take(32, rnd) || !body.U8(sidLen) || !body.Take(sidLen, sid) ||
      !body.Block(2, cs) || !body.Block(1, comp))
    return false;
  out.random.assign(rnd.begin(), rnd.end());
  out.sessionId.assign(sid.begin(), sid.end());
  while (!cs.Empty()) {
    uint16_t c;
    if (!cs.U16(c)) return false;
    out.cipherSuites.push_back(c);
  }
  if (body.Empty()) return true;
  if (!body.Block(2, exts) || !body.Empty()) return false;
  while (!exts.Empty()) {
    uint16_t t;
    ByteReader d;
    if (!exts.U16(t) || !exts.Block(2, d)) return false;
    out.extensions.emplace_back(t, Bytes(d.Rest().begin(), d.Rest().end()));
  }
  return true;
}

}  // namespace zantor::platform::utls
