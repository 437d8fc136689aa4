// The client instance of the VLESS encryption: the configuration string,
// the handshake padding and the two handshake forms.
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "platform/crypto/blake3.h"
#include "platform/crypto/mlkem768.h"
#include "platform/encoding/base64.h"
#include "runtime/errorf.h"
#include "transport/vless/encryption/encryption.h"

namespace zantor::transport::vless::encryption {

namespace crypto = platform::crypto;
using crypto::MlKem768;

namespace {

// An empty input gives one empty field, and two separators in a row give an empty field between
// them. The views point into s, whose storage must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

Result<int> atoi(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return runtime::Errorf("parsing \"{}\": value out of range", s);
  if (ec != std::errc() || p != s.data() + s.size()) return runtime::Errorf("parsing \"{}\": invalid syntax", s);
  return v;
}

void randomBytes(std::span<uint8_t> b) {
  static const int init = sodium_init();
  (void)init;
  randombytes_buf(b.data(), b.size());
}

// The size of pub is tested before the curve code sees it; priv is not tested and must hold 32
// bytes.
Result<Bytes> x25519(ByteView priv, ByteView pub) {
  Bytes out(32);
  // An all-zero result means a low-order point: no secret was agreed.
  if (pub.size() != 32 || crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) != 0) {
    return Error::New("vless encryption: bad X25519 public key");
  }
  return out;
}

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace

// The setting is a dot-separated list of triples a-b-c, where a sets how often the entry counts
// and b and c are its bounds. Even positions are lengths, odd ones pauses in milliseconds:
// "100-111-1111.75-0-111.50-0-3333" gives two lengths with one pause between them. An empty
// setting gives two empty lists, for which CreatPadding uses its own tables.
Result<std::pair<std::vector<PaddingEntry>, std::vector<PaddingEntry>>> ParsePadding(std::string_view setting) {
  std::vector<PaddingEntry> lens, gaps;
  if (setting.empty()) return std::pair{lens, gaps};
  long maxLen = 0;
  auto items = split(setting, '.');
  for (size_t i = 0; i < items.size(); ++i) {
    auto parts = split(items[i], '-');
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
      return Error::New("invalid padding lenth/gap parameter: " + std::string(items[i]));
    }
    PaddingEntry e;
    // No value can come out negative: split cuts at each '-', so a minus sign leaves an empty
    // part, which is refused above.
    for (auto [part, dst] : {std::pair{parts[0], &e.a}, std::pair{parts[1], &e.b}, std::pair{parts[2], &e.c}}) {
      auto v = atoi(part);
      if (!v) return v.error();
      *dst = *v;
    }
    if (i == 0 && (e.a < 100 || e.b < 35 || e.c < 35)) {
      return Error::New("first padding length must not be smaller than 35");
    }
    if (i % 2 == 0) {
      lens.push_back(e);
      maxLen += std::max(e.b, e.c);
    } else {
      gaps.push_back(e);
    }
  }
  // Handshake takes 18 bytes off the total and sends the rest as a two-byte length: 65553 - 18 =
  // 65535, the largest value that fits.
  if (maxLen > 65553) return Error::New("total padding length must not be larger than 65553");
  return std::pair{lens, gaps};
}

Padding CreatPadding(const std::vector<PaddingEntry>& lens, const std::vector<PaddingEntry>& gaps) {
  static const std::vector<PaddingEntry> kLens = {{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<PaddingEntry> kGaps = {{75, 0, 111}};
  const auto& L = lens.empty() ? kLens : lens;
  // This goes by lens, not gaps: a setting with one length and no pause keeps its empty gaps, and
  // the hello then goes out without pauses.
  const auto& G = lens.empty() ? kGaps : gaps;
  // Sizes and timing only need to vary, not to be unpredictable.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // An entry with a of 100 or more is never skipped, as the draw ends at 99. The bounds may come
  // in either order and the upper one is not reached: 100-111-1111 gives 111 to 1110. Equal bounds
  // return early, since the modulus would be zero.
  auto draw = [&](const PaddingEntry& e) -> int64_t {
    if (int(rng() % 100) > e.a) return 0;
    int lo = std::min(e.b, e.c), hi = std::max(e.b, e.c);
    if (lo == hi) return lo;
    return lo + int64_t(rng() % uint64_t(hi - lo));
  };
  Padding p;
  for (const auto& e : L) {
    size_t n = size_t(draw(e));
    p.lens.push_back(n);
    p.total += n;
  }
  for (const auto& e : G) p.gaps.push_back(draw(e));
  return p;
}

// A key of 32 bytes is taken as X25519 and one of another size as ML-KEM. Handshake needs a
// successful call first, and a second call after that is refused.
Error ClientInstance::Init(std::vector<Bytes> keys, uint32_t xorMode, uint32_t seconds, std::string_view padding) {
  if (!nfsPKeys_.empty()) return Error::New("already initialized");
  if (keys.empty()) return Error::New("empty nfsPKeysBytes");
  size_t length = 0;
  for (auto& k : keys) {
    ServerKey sk;
    sk.mlkem = k.size() != 32;
    if (sk.mlkem) {
      // A trial encapsulation checks the key as the platform would: the
      // right size, every coefficient reduced.
      std::array<uint8_t, 32> m{};
      MlKem768::SharedSecret ss;
      MlKem768::Ciphertext ct;
      if (Error e = MlKem768::EncapsInternal(k, m, ss, ct)) return e;
      length += 1088 + 32;
    } else {
      length += 32 + 32;
    }
    std::array<uint8_t, 32> h;
    auto digest = crypto::Blake3Hash(k, 32);
    std::copy(digest.begin(), digest.end(), h.begin());
    hash32s_.push_back(h);
    sk.bytes = std::move(k);
    nfsPKeys_.push_back(std::move(sk));
  }
  auto pads = ParsePadding(padding);
  if (!pads) {
    nfsPKeys_.clear();
    hash32s_.clear();
    return pads.error();
  }
  // Each key was counted with a 32-byte hash behind its M, but the last one has no next key to
  // name. One X25519 key gives 64 - 32 = 32 bytes; an ML-KEM key followed by an X25519 key gives
  // 1120 + 64 - 32 = 1152.
  relaysLength_ = length - 32;
  xorMode_ = xorMode;
  seconds_ = seconds;
  paddingLens_ = std::move(pads->first);
  paddingGaps_ = std::move(pads->second);
  return {};
}

bool ClientInstance::HasTicket() const {
  std::shared_lock lk(mu_);
  return std::chrono::system_clock::now() < expire_;
}

// The relay section: per server key its M (an ephemeral X25519 key or an
// ML-KEM ciphertext), then the next key's hash sealed with this entry's
// stream, whose next 32 bytes also mask the head of the next M, so each
// relay learns the next hop only with its own secret.
Result<Bytes> ClientInstance::relays(ByteView iv, Bytes& relayKey) {
  Bytes out;
  out.reserve(relaysLength_);
  crypto::KeystreamPtr prev;
  for (size_t j = 0; j < nfsPKeys_.size(); ++j) {
    const ServerKey& k = nfsPKeys_[j];
    Bytes m, secret;
    if (k.mlkem) {
      MlKem768::SharedSecret ss;
      MlKem768::Ciphertext ct;
      if (Error e = MlKem768::Encaps(k.bytes, ss, ct)) return e;
      m.assign(ct.begin(), ct.end());
      secret.assign(ss.begin(), ss.end());
    } else {
      std::array<uint8_t, 32> priv;
      randomBytes(priv);
      m.resize(32);
      crypto_scalarmult_curve25519_base(m.data(), priv.data());
      auto s = x25519(priv, k.bytes);
      sodium_memzero(priv.data(), priv.size());
      if (!s) return s.error();
      secret = std::move(s).value();
    }
    // This mask depends only on the server's public key and the iv, so the server can take it off
    // before it has the secret that M carries.
    if (xorMode_ > 0) NewCTR(k.bytes, iv)->XorInPlace(m);
    if (prev) prev->XorInPlace(std::span(m).first(32));
    append(out, m);
    if (j + 1 < nfsPKeys_.size()) {
      // prev lives on into the next round: its first 32 stream bytes cover the hash here and the
      // following 32 the head of the next M, so this order must stay. The hash is masked in a copy
      // because hash32s_ serves later handshakes too.
      prev = NewCTR(secret, iv);
      std::array<uint8_t, 32> h = hash32s_[j + 1];
      prev->XorInPlace(h);
      append(out, h);
    }
    relayKey = std::move(secret);
  }
  return out;
}

// With a live ticket nothing is sent or read here: the hello waits in the returned connection for
// its first write. Otherwise the full exchange runs on conn, and only the server's padding is left
// unread.
Result<std::shared_ptr<CommonConn>> ClientInstance::Handshake(const runtime::Context& ctx,
                                                              platform::net::ConnPtr conn) {
  if (nfsPKeys_.empty()) return Error::New("uninitialized");
  bool useAES = forceAES.value_or(HasAESGCM());
  auto cc = std::make_shared<CommonConn>(conn, useAES);
  Padding pad = CreatPadding(paddingLens_, paddingGaps_);
  const size_t E = relaysLength_;
  // Parsing guarantees a first length of at least 35, but the hello needs
  // at least a sealed empty padding whatever the entries say.
  pad.total = std::max<size_t>(pad.total, 34);

  Bytes hello;
  hello.reserve(1266 + E + pad.total);
  hello.resize(16);
  randomBytes(hello);
  const Bytes iv = hello;
  Bytes relayKey;
  auto relay = relays(iv, relayKey);
  if (!relay) return relay.error();
  append(hello, *relay);
  AEAD helloAead = NewAEAD(iv, relayKey, useAES);
  auto seal = [&](ByteView plain) -> Error {
    auto s = helloAead.Seal(plain);
    if (!s) return s.error();
    append(hello, *s);
    return {};
  };

  if (seconds_ != 0) {
    // The ticket, its key and its expiry belong together and another handshake may replace them,
    // so they are read under one lock.
    std::shared_lock lk(mu_);
    if (std::chrono::system_clock::now() < expire_) {
      cc->SetClient(shared_from_this());
      Bytes united = pfsKey_;
      append(united, relayKey);
      const uint8_t len32[2] = {0x00, 0x20};
      if (Error e = seal(len32)) return e;
      if (Error e = seal(ticket_)) return e;
      lk.unlock();
      // The sealed ticket is the last 32 bytes of the hello and serves as context for the sending
      // key. The view points into hello, so the key is derived before hello is moved into cc.
      ByteView sealedTicket(hello.data() + hello.size() - 32, 32);
      cc->SetAEAD(NewAEAD(sealedTicket, united, useAES));
      if (xorMode_ == 2) {
        // The hello passes through the XorConn with the first write and must stay unmasked, so its
        // whole size is skipped. Inbound, the server's 16 random bytes are skipped, and the mask
        // stays null until CommonConn has read them.
        cc->SetConn(std::make_shared<XorConn>(conn, NewCTR(united, iv), nullptr, hello.size(), 16));
      }
      cc->SetUnitedKey(std::move(united));
      cc->SetPreWrite(std::move(hello));
      return cc;
    }
  }

  // 0x04D0 is 1232: the 1184-byte ML-KEM key, the 32-byte X25519 key and a 16-byte tag.
  const uint8_t len1232[2] = {0x04, 0xD0};
  if (Error e = seal(len1232)) return e;
  MlKem768::EncapsulationKey ek;
  auto dk = std::make_unique<MlKem768::DecapsulationKey>();
  if (Error e = MlKem768::KeyGen(ek, *dk)) return e;
  std::array<uint8_t, 32> xpriv;
  randomBytes(xpriv);
  Bytes clientPub(ek.begin(), ek.end());
  clientPub.resize(1184 + 32);
  crypto_scalarmult_curve25519_base(clientPub.data() + 1184, xpriv.data());
  if (Error e = seal(clientPub)) return e;
  // The sealed length takes 18 of the bytes (2 + 16) and the sealed padding the rest. A total of
  // 34 leaves 16, a tag over no bytes.
  const size_t padSealed = pad.total - 18;
  const uint8_t lenPad[2] = {uint8_t(padSealed >> 8), uint8_t(padSealed)};
  if (Error e = seal(lenPad)) return e;
  if (Error e = seal(Bytes(padSealed - TagSize))) return e;

  // The hello goes out in pieces with pauses, so the first flight's sizes
  // and timing vary from one connection to the next.
  size_t off = 0;
  for (size_t i = 0; i < pad.lens.size() || off < hello.size(); ++i) {
    size_t n = i < pad.lens.size() ? pad.lens[i] : hello.size() - off;
    // The first piece also carries all that precedes the padding: 16 for the iv, E, 18 and 1232,
    // which is 1266 + E. With E = 32 and a first draw of 500 it has 1798 bytes.
    if (i == 0) n += 1266 + E;
    n = std::min(n, hello.size() - off);
    if (n > 0) {
      if (auto w = conn->Write(ByteView(hello.data() + off, n)); w.err) return w.err;
      off += n;
    }
    if (i < pad.gaps.size() && pad.gaps[i] > 0) {
      if (ctx.Done()->Wait(runtime::Now() + std::chrono::milliseconds(pad.gaps[i]))) return ctx.Err();
    }
  }

  std::array<uint8_t, ServerReplySize> reply;
  if (auto r = runtime::ReadFull(*conn, reply); r.err) return r.err;
  // The explicit nonce leaves helloAead's counter alone. The reply opens only if the server has
  // recovered the same relayKey.
  auto opened = helloAead.Open(reply, &MaxNonce);
  if (!opened) return opened.error();
  MlKem768::SharedSecret k1;
  if (Error e = MlKem768::Decaps(*dk, ByteView(opened->data(), 1088), k1)) return e;
  auto k2 = x25519(xpriv, ByteView(opened->data() + 1088, 32));
  sodium_memzero(xpriv.data(), xpriv.size());
  if (!k2) return k2.error();
  Bytes pfs(k1.begin(), k1.end());
  append(pfs, *k2);
  Bytes united = pfs;
  append(united, relayKey);
  // Both directions share the united key but differ in context, our public keys for sending and
  // the opened reply for receiving, so each gets its own key.
  cc->SetAEAD(NewAEAD(clientPub, united, useAES));
  AEAD peer = NewAEAD(*opened, united, useAES);

  std::array<uint8_t, 32> sealedTicket;
  if (auto r = runtime::ReadFull(*conn, sealedTicket); r.err) return r.err;
  auto ticket = peer.Open(sealedTicket);
  if (!ticket) return ticket.error();
  // The first two bytes are the lifetime in seconds, high byte first: 0x02 0x58 is 600. With zero
  // the ticket is not stored.
  uint16_t lifetime = uint16_t((*ticket)[0] << 8 | (*ticket)[1]);
  if (seconds_ != 0 && lifetime != 0) {
    std::unique_lock lk(mu_);
    expire_ = std::chrono::system_clock::now() + std::chrono::seconds(lifetime);
    // Only this part of the united key is kept, because relayKey is made anew in each handshake.
    pfsKey_ = pfs;
    ticket_ = *ticket;
  }

  std::array<uint8_t, 18> sealedLen;
  if (auto r = runtime::ReadFull(*conn, sealedLen); r.err) return r.err;
  auto lenPlain = peer.Open(sealedLen);
  if (!lenPlain) return lenPlain.error();
  size_t serverPad = size_t((*lenPlain)[0]) << 8 | (*lenPlain)[1];
  cc->SetPeerPadding(serverPad);
  // This must be the same object that opened the ticket and the length: its counter has moved past
  // both, and the padding is opened with the next nonce.
  cc->SetPeerAEAD(std::move(peer));
  if (xorMode_ == 2) {
    // The hello has already gone out on conn itself, so nothing is skipped outbound. Inbound, the
    // padding carries no record header and passes unmasked.
    cc->SetConn(std::make_shared<XorConn>(conn, NewCTR(united, iv), NewCTR(united, *ticket), 0, serverPad));
  }
  cc->SetUnitedKey(std::move(united));
  return cc;
}

// An empty value or "none" succeeds with a null pointer, which the caller must tell apart from a
// client.
Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view config) {
  if (config.empty() || config == "none") return std::shared_ptr<ClientInstance>();
  auto bad = [&] { return runtime::Errorf("invaild vless encryption value: {}", config); };
  auto fields = split(config, '.');
  if (fields.size() < 4 || fields[0] != "mlkem768x25519plus") return bad();
  uint32_t xorMode;
  if (fields[1] == "native") {
    xorMode = 0;
  } else if (fields[1] == "xorpub") {
    xorMode = 1;
  } else if (fields[1] == "random") {
    xorMode = 2;
  } else {
    return bad();
  }
  uint32_t seconds;
  if (fields[2] == "0rtt") {
    seconds = 1;
  } else if (fields[2] == "1rtt") {
    seconds = 0;
  } else {
    return bad();
  }
  std::vector<Bytes> keys;
  std::string padding;
  bool anyPadding = false;
  for (size_t i = 3; i < fields.size(); ++i) {
    // Length tells keys from padding: in raw base64 a 32-byte key has 43 characters and an
    // 1184-byte one 1579, while a padding entry such as 100-111-1111 has 12. Keys keep their
    // order, which is the order of the relays.
    if (fields[i].size() > 19) {
      auto k = platform::encoding::RawURLBase64.Decode(fields[i]);
      if (!k || (k->size() != 32 && k->size() != 1184)) return bad();
      keys.push_back(std::move(k).value());
    } else {
      // A flag is used because padding may still be empty after a field: an empty field followed
      // by another must give a leading dot, which ParsePadding refuses.
      if (anyPadding) padding += '.';
      padding += fields[i];
      anyPadding = true;
    }
  }
  auto c = std::make_shared<ClientInstance>();
  if (Error e = c->Init(std::move(keys), xorMode, seconds, padding)) return Error::Wrap(e, "failed to use encryption");
  return c;
}

}  // namespace zantor::transport::vless::encryption
