#include "platform/utls/presets.h"

#include "platform/crypto/hkdf.h"
#include "platform/utls/key_share.h"
#include "runtime/errorf.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace zantor::platform::utls {

using runtime::Error;
using runtime::Result;
namespace c = code;

namespace {

// Random bytes for one hello come from a small pool filled in one call:
// each RAND_bytes call costs a process-id check (a system call), and a
// hello needs dozens of small draws. The pool is emptied at the start of
// every hello, so nothing is carried from one connection to the next.
struct RandomPool {
  uint8_t buf[512];
  size_t pos = sizeof buf;
  void Reset() {
    OPENSSL_cleanse(buf, sizeof buf);
    pos = sizeof buf;
  }
  void Take(uint8_t* out, size_t n) {
    if (n > sizeof buf) {
      RAND_bytes(out, int(n));
      return;
    }
    if (pos + n > sizeof buf) {
      RAND_bytes(buf, sizeof buf);
      pos = 0;
    }
    std::memcpy(out, buf + pos, n);
    OPENSSL_cleanse(buf + pos, n);
    pos += n;
  }
};
thread_local RandomPool pool;

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  pool.Take(b.data(), n);
  return b;
}
uint32_t RandomU32() {
  uint32_t v = 0;
  pool.Take(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}
// Uniform in [0, n) without modulo bias.
uint32_t RandomBelow(uint32_t n) {
  uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t v = RandomU32();
    if (v < limit) return v % n;
  }
}

uint16_t GreaseFromSeed(uint16_t s) {
  return uint16_t(((s & 0xf0) | 0x0a) * 0x0101);
}

struct Grease {
  uint16_t cipher, group, ext1, ext2, version;
  Grease() {
    uint16_t s[5];
    pool.Take(reinterpret_cast<uint8_t*>(s), sizeof s);
    cipher = GreaseFromSeed(s[0]);
    group = GreaseFromSeed(s[1]);
    ext1 = GreaseFromSeed(s[2]);
    ext2 = GreaseFromSeed(s[3]);
    version = GreaseFromSeed(s[4]);
    if (ext1 == ext2) ext2 ^= 0x1010;
  }
};

const std::vector<uint16_t> kSaChrome = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<uint16_t> kSaApple = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                        0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
std::vector<uint16_t> CsChrome(uint16_t g) {
  return {g,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
          0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
}

Extension Sni(const PresetOptions& o) {
  Extension e;
  e.type = c::kExtServerName;
  e.serverName = HelloServerName(o.serverName);
  return e;
}
Extension Alpn(std::vector<std::string> p) {
  return Extension::Protocols(c::kExtAlpn, std::move(p));
}
Extension StatusRequest() {
  return Extension::Raw(c::kExtStatusRequest, {1, 0, 0, 0, 0});
}
Extension Reneg() {
  return Extension::Raw(c::kExtRenegotiationInfo, {0});
}
Extension PointFormats() {
  return Extension::Raw(c::kExtEcPointFormats, {1, 0});
}
Extension PskModes() {
  return Extension::Raw(c::kExtPskModes, {1, 1});
}
Extension Shares(std::vector<uint16_t> groups, uint16_t grease) {
  Extension e;
  e.type = c::kExtKeyShare;
  for (uint16_t g : groups) {
    KeyShareEntry k;
    k.group = g;
    if (g == grease) k.data = {0};
    e.shares.push_back(std::move(k));
  }
  return e;
}

// GREASE encrypted_client_hello: outer hello type, HKDF-SHA256, a random
// AEAD of the two, random config id, a fresh-looking X25519 key and a random
// payload of the preset's size.
Extension EchGrease(size_t payload) {
  Builder b;
  b.U8(0);
  b.U16(0x0001);
  b.U16((RandomU32() & 1) ? 0x0001 : 0x0003);
  b.U8(uint8_t(RandomU32()));
  Bytes enc = X25519KeyPair().second;
  b.U16(32);
  b.Append(enc);
  b.U16(uint16_t(payload));
  b.Append(RandomBytes(payload));
  return Extension::Raw(c::kExtEch, std::move(b.Out()));
}
size_t ChromeEchPayload() {
  return 32 * (4 + RandomBelow(4)) + 16;
}

// Chrome-style permutation: the first extension stays first; GREASE #2,
// padding and pre_shared_key stay at the end; everything else is shuffled.
void ChromeShuffle(std::vector<Extension>& exts, uint16_t grease2) {
  size_t end = exts.size();
  while (end > 1 && (exts[end - 1].type == grease2 || exts[end - 1].type == c::kExtPadding ||
                     exts[end - 1].type == c::kExtPreSharedKey))
    end--;
  for (size_t i = end - 1; i > 1; i--) {
    size_t j = 1 + RandomBelow(uint32_t(i));  // in [1, i]
    std::swap(exts[i], exts[j]);
  }
}

struct ChromeOptions {
  std::vector<uint16_t> groups;  // without GREASE
  std::vector<uint16_t> shares;  // without GREASE
  uint16_t alps = 0;
  bool ech = false;
  bool padding = false;
  bool psk = false;
  bool shuffle = false;
  bool oldVersions = false;  // supported_versions down to TLS 1.0 (Edge 85, QQBrowser)
};

ClientHello ChromeFamily(const PresetOptions& o, const ChromeOptions& co) {
  Grease g;
  ClientHello h;
  h.cipherSuites = CsChrome(g.cipher);
  std::vector<uint16_t> groups = {g.group};
  groups.insert(groups.end(), co.groups.begin(), co.groups.end());
  std::vector<uint16_t> shares = {g.group};
  shares.insert(shares.end(), co.shares.begin(), co.shares.end());
  std::vector<uint16_t> versions = {g.version, c::kVersion13, c::kVersion12};
  if (co.oldVersions) {
    versions.push_back(c::kVersion11);
    versions.push_back(c::kVersion10);
  }
  auto& x = h.extensions;
  x.push_back(Extension::Raw(g.ext1));
  x.push_back(Sni(o));
  x.push_back(Extension::Raw(c::kExtExtendedMasterSecret));
  x.push_back(Reneg());
  x.push_back(Extension::List(c::kExtSupportedGroups, groups));
  x.push_back(PointFormats());
  x.push_back(Extension::Raw(c::kExtSessionTicket));
  x.push_back(Alpn({"h2", "http/1.1"}));
  x.push_back(StatusRequest());
  x.push_back(Extension::List(c::kExtSignatureAlgorithms, kSaChrome));
  x.push_back(Extension::Raw(c::kExtSct));
  x.push_back(Shares(shares, g.group));
  x.push_back(PskModes());
  x.push_back(Extension::List(c::kExtSupportedVersions, versions));
  x.push_back(Extension::List(c::kExtCompressCertificate, {c::kCertCompressBrotli}));
  if (co.alps) x.push_back(Extension::Protocols(co.alps, {"h2"}));
  if (co.ech) x.push_back(EchGrease(ChromeEchPayload()));
  x.push_back(Extension::Raw(g.ext2, {0}));
  if (co.padding) x.push_back(Extension::Raw(c::kExtPadding));
  if (co.psk) x.push_back(Extension::Raw(c::kExtPreSharedKey));
  if (co.shuffle) ChromeShuffle(x, g.ext2);
  return h;
}

// Firefox 105: the Firefox 120 layout before Firefox sent a GREASE
// encrypted_client_hello; it ends with padding instead (left out by the
// 512-byte rule for ordinary host names, as in the browser).
ClientHello Firefox105(const PresetOptions& o);

ClientHello Firefox120(const PresetOptions& o) {
  ClientHello h;
  h.cipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                    0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  auto& x = h.extensions;
  x.push_back(Sni(o));
  x.push_back(Extension::Raw(c::kExtExtendedMasterSecret));
  x.push_back(Reneg());
  x.push_back(Extension::List(c::kExtSupportedGroups, {c::kGroupX25519, c::kGroupP256, c::kGroupP384,
                                                       c::kGroupP521, 0x0100, 0x0101}));
  x.push_back(PointFormats());
  x.push_back(Extension::Raw(c::kExtSessionTicket));
  x.push_back(Alpn({"h2", "http/1.1"}));
  x.push_back(StatusRequest());
  x.push_back(Extension::List(c::kExtDelegatedCredentials, {0x0403, 0x0503, 0x0603, 0x0203}));
  x.push_back(Shares({c::kGroupX25519, c::kGroupP256}, 0));
  x.push_back(Extension::List(c::kExtSupportedVersions, {c::kVersion13, c::kVersion12}));
  x.push_back(Extension::List(c::kExtSignatureAlgorithms, {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                                                           0x0401, 0x0501, 0x0601, 0x0203, 0x0201}));
  x.push_back(PskModes());
  x.push_back(Extension::Raw(c::kExtRecordSizeLimit, {0x40, 0x01}));
  x.push_back(EchGrease(239));
  return h;
}

ClientHello Firefox105(const PresetOptions& o) {
  ClientHello h = Firefox120(o);
  std::erase_if(h.extensions, [](const Extension& e) { return e.type == c::kExtEch; });
  h.extensions.push_back(Extension::Raw(c::kExtPadding));
  return h;
}

ClientHello Apple(const PresetOptions& o, bool safari) {
  Grease g;
  ClientHello h;
  if (safari) {
    h.cipherSuites = {g.cipher, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9,
                      0xc030,   0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
                      0x009d,   0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  } else {
    h.cipherSuites = {g.cipher, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f,
                      0xcca8,   0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013,
                      0x009d,   0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  }
  auto& x = h.extensions;
  x.push_back(Extension::Raw(g.ext1));
  x.push_back(Sni(o));
  x.push_back(Extension::Raw(c::kExtExtendedMasterSecret));
  x.push_back(Reneg());
  x.push_back(Extension::List(c::kExtSupportedGroups,
                              {g.group, c::kGroupX25519, c::kGroupP256, c::kGroupP384, c::kGroupP521}));
  x.push_back(PointFormats());
  x.push_back(Alpn({"h2", "http/1.1"}));
  x.push_back(StatusRequest());
  x.push_back(Extension::List(c::kExtSignatureAlgorithms, kSaApple));
  x.push_back(Extension::Raw(c::kExtSct));
  x.push_back(Shares({g.group, c::kGroupX25519}, g.group));
  x.push_back(PskModes());
  x.push_back(Extension::List(c::kExtSupportedVersions,
                              {g.version, c::kVersion13, c::kVersion12, c::kVersion11, c::kVersion10}));
  if (safari) x.push_back(Extension::List(c::kExtCompressCertificate, {c::kCertCompressZlib}));
  x.push_back(Extension::Raw(g.ext2, {0}));
  x.push_back(Extension::Raw(c::kExtPadding));
  return h;
}

ClientHello Android11(const PresetOptions& o) {
  ClientHello h;
  h.cipherSuites = {0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030, 0xcca8,
                    0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  auto& x = h.extensions;
  x.push_back(Sni(o));
  x.push_back(Extension::Raw(c::kExtExtendedMasterSecret));
  x.push_back(Reneg());
  x.push_back(Extension::List(c::kExtSupportedGroups, {c::kGroupX25519, c::kGroupP256, c::kGroupP384}));
  x.push_back(PointFormats());
  x.push_back(StatusRequest());
  x.push_back(Extension::List(c::kExtSignatureAlgorithms,
                              {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}));
  return h;
}

ClientHello Browser360(const PresetOptions& o) {
  ClientHello h;
  h.cipherSuites = {0xc00a, 0xc014, 0x0039, 0x006b, 0x0035, 0x003d, 0xc007, 0xc009, 0xc023, 0xc011,
                    0xc013, 0xc027, 0x0033, 0x0067, 0x0032, 0x0005, 0x0004, 0x002f, 0x003c, 0x000a};
  auto& x = h.extensions;
  x.push_back(Sni(o));
  x.push_back(Reneg());
  x.push_back(Extension::List(c::kExtSupportedGroups, {c::kGroupP256, c::kGroupP384, c::kGroupP521}));
  x.push_back(PointFormats());
  x.push_back(Extension::Raw(c::kExtSessionTicket));
  x.push_back(Extension::Raw(c::kExtNpn));
  x.push_back(Alpn({"spdy/2", "spdy/3", "spdy/3.1", "http/1.1"}));
  x.push_back(Extension::Raw(c::kExtChannelIdOld));
  x.push_back(StatusRequest());
  x.push_back(Extension::List(c::kExtSignatureAlgorithms,
                              {0x0401, 0x0501, 0x0201, 0x0403, 0x0503, 0x0203, 0x0402, 0x0202}));
  return h;
}

// ---- Randomized preset -------------------------------------------------

// The seed's random stream: SHAKE256 output read 8 bytes at a time. OpenSSL
// 3.0 cannot squeeze SHAKE incrementally, so the output is produced in a
// block and produced again, longer, if a layout ever needs more (SHAKE
// output is prefix-stable).
class SeedStream {
 public:
  explicit SeedStream(ByteView seed) : seed_(seed.begin(), seed.end()) { Grow(4096); }
  uint64_t X() {
    if (pos_ + 8 > buf_.size()) Grow(buf_.size() * 2);
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | buf_[pos_ + size_t(i)];
    pos_ += 8;
    return v & 0x7fffffffffffffffull;
  }
  bool Coin(double w) {
    if (w > 1) w = 1;
    return double(X()) / double(0x7fffffffffffffffull) > 1 - w;
  }
  uint32_t Index(uint32_t n) {
    uint32_t y = uint32_t(X() >> 32);
    if ((n & (n - 1)) == 0) return y & (n - 1);
    uint32_t max = uint32_t((1u << 31) - 1 - (1u << 31) % n);
    while (y > max) y = uint32_t(X() >> 32);
    return y % n;
  }
  std::vector<uint32_t> Permutation(uint32_t n) {
    std::vector<uint32_t> m(n);
    for (uint32_t i = 0; i < n; i++) {
      uint32_t j = Index(i + 1);
      m[i] = m[j];
      m[j] = i;
    }
    return m;
  }
  template <class T>
  void Shuffle(std::vector<T>& v) {
    for (size_t i = v.size(); i-- > 1;) {
      uint32_t n = uint32_t(i + 1);
      uint64_t prod = (X() >> 31) * uint64_t(n);
      if (uint32_t(prod) < n) {
        uint32_t t = uint32_t(-n) % n;
        while (uint32_t(prod) < t) prod = (X() >> 31) * uint64_t(n);
      }
      std::swap(v[i], v[size_t(prod >> 32)]);
    }
  }

 private:
  void Grow(size_t n) {
    buf_.resize(n);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
    EVP_DigestUpdate(ctx, seed_.data(), seed_.size());
    EVP_DigestFinalXOF(ctx, buf_.data(), buf_.size());
    EVP_MD_CTX_free(ctx);
  }
  Bytes seed_, buf_;
  size_t pos_ = 0;
};

Bytes AlpsSeed(ByteView seed) {
  // HKDF with SHA3-256, salt "ALPS", empty info, 32 bytes.
  static constexpr uint8_t kSalt[] = {'A', 'L', 'P', 'S'};
  auto out = crypto::Hkdf(crypto::Hash::Sha3_256, kSalt, seed, {}, 32);
  return out ? std::move(*out) : Bytes(32);
}

struct PoolSuite {
  uint16_t id;
  bool modern;
  bool rc4;
};
constexpr PoolSuite kPool[22] = {
    {0xcca8, true, false},  {0xcca9, true, false},  {0xc02f, true, false},  {0xc02b, true, false},
    {0xc030, true, false},  {0xc02c, true, false},  {0xc027, true, false},  {0xc013, false, false},
    {0xc023, true, false},  {0xc009, false, false}, {0xc014, false, false}, {0xc00a, false, false},
    {0x009c, true, false},  {0x009d, true, false},  {0x003c, true, false},  {0x002f, false, false},
    {0x0035, false, false}, {0xc012, false, false}, {0x000a, false, false}, {0x0005, false, true},
    {0xc011, false, true},  {0xc007, false, true},
};

ClientHello Randomized(const HelloID& id, const PresetOptions& o) {
  Bytes seed = id.Seed ? *id.Seed : RandomBytes(32);
  Weights w = id.weights ? *id.weights : DefaultWeights();
  SeedStream s(seed);
  ClientHello h;

  // The siblings with ALPN forced on or off take no draw for it.
  bool alpn = id.Version == "ALPN" ? true : id.Version == "NoALPN" ? false : s.Coin(w.alpn);
  auto tags = s.Permutation(22);
  bool tls13 = s.Coin(w.tls13);
  uint16_t minVersion = c::kVersion10;
  std::vector<uint16_t> suites13 = {0x1301, 0x1302, 0x1303};
  if (tls13) {
    minVersion = s.Index(2) == 0 ? c::kVersion10 : c::kVersion12;
    s.Shuffle(suites13);
  }
  std::vector<std::pair<uint32_t, uint16_t>> modern, legacy;
  for (size_t k = 0; k < 22; k++) {
    if (tls13 && kPool[k].rc4) continue;
    (kPool[k].modern ? modern : legacy).emplace_back(tags[k], kPool[k].id);
  }
  std::sort(modern.begin(), modern.end());
  std::sort(legacy.begin(), legacy.end());
  std::vector<uint16_t> suites;
  if (tls13) suites = suites13;
  for (auto& p : modern) suites.push_back(p.second);
  for (auto& p : legacy) suites.push_back(p.second);
  double n = double(suites.size());
  for (size_t i = 1; i < suites.size();) {
    if (s.Coin(w.cipherRemoval * double(i) / n)) {
      suites.erase(suites.begin() + long(i));
    } else {
      i++;
    }
  }
  h.cipherSuites = suites;

  std::vector<uint16_t> sig = {0x0403, 0x0401, 0x0503, 0x0501, 0x0201, 0x0601};
  if (s.Coin(w.sigEcdsaSha1)) sig.push_back(0x0203);
  if (s.Coin(w.sigEcdsaP521)) sig.push_back(0x0603);
  if (s.Coin(w.sigPssSha256) || tls13) {
    sig.push_back(0x0804);
    if (s.Coin(w.sigPssSha384And512)) {
      sig.push_back(0x0805);
      sig.push_back(0x0806);
    }
  }
  s.Shuffle(sig);

  std::vector<uint16_t> groups;
  if (s.Coin(w.x25519) && tls13) groups.push_back(c::kGroupX25519MLKEM768);
  if (s.Coin(w.x25519) || tls13) groups.push_back(c::kGroupX25519);
  groups.push_back(c::kGroupP256);
  groups.push_back(c::kGroupP384);
  if (s.Coin(w.secp521)) groups.push_back(c::kGroupP521);

  auto& x = h.extensions;
  x.push_back(Sni(o));
  x.push_back(Extension::Raw(c::kExtSessionTicket));
  x.push_back(Extension::List(c::kExtSignatureAlgorithms, sig));
  x.push_back(PointFormats());
  x.push_back(Extension::List(c::kExtSupportedGroups, groups));
  std::vector<std::string> protos = o.alpn.empty() ? std::vector<std::string>{"h2", "http/1.1"} : o.alpn;
  if (alpn) x.push_back(Alpn(protos));
  if (s.Coin(w.padding) || tls13) x.push_back(Extension::Raw(c::kExtPadding));
  if (s.Coin(w.statusRequest)) x.push_back(StatusRequest());
  if (s.Coin(w.sct)) x.push_back(Extension::Raw(c::kExtSct));
  if (s.Coin(w.renegotiation)) x.push_back(Reneg());
  if (s.Coin(w.ems)) x.push_back(Extension::Raw(c::kExtExtendedMasterSecret));
  if (tls13) {
    std::vector<uint16_t> shares = {c::kGroupX25519};
    if (s.Coin(w.p256OnlyShare)) {
      shares = {c::kGroupP256};
    } else {
      if (s.Coin(w.extraShares)) shares.push_back(c::kGroupP256);
      if (s.Coin(w.extraShares)) shares.insert(shares.begin(), c::kGroupX25519MLKEM768);
    }
    x.push_back(Shares(shares, 0));
    x.push_back(PskModes());
    std::vector<uint16_t> versions;
    for (uint16_t v = c::kVersion13; v >= minVersion; v--) versions.push_back(v);
    x.push_back(Extension::List(c::kExtSupportedVersions, versions));
    if (alpn) {
      SeedStream alps(AlpsSeed(seed));
      if (alps.Coin(w.alps)) x.push_back(Extension::Protocols(c::kExtAlpsOld, {"h2"}));
    }
  }
  s.Shuffle(x);
  return h;
}

bool IsIpLiteral(std::string_view host) {
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  uint8_t buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

Weights DefaultWeights() {
  return Weights{};
}

HelloID HelloChrome133() {
  return {"Chrome", "133", {}, {}};
}
HelloID HelloChrome120() {
  return {"Chrome", "120", {}, {}};
}
HelloID HelloChrome100PSK() {
  return {"Chrome", "100_PSK", {}, {}};
}
HelloID HelloChrome106() {
  return {"Chrome", "106", {}, {}};
}
HelloID HelloChrome114PSK() {
  return {"Chrome", "114_PSK", {}, {}};
}
HelloID HelloChrome115PQ() {
  return {"Chrome", "115_PQ", {}, {}};
}
HelloID HelloChrome115PQPSK() {
  return {"Chrome", "115_PQ_PSK", {}, {}};
}
HelloID HelloFirefox105() {
  return {"Firefox", "105", {}, {}};
}
HelloID HelloFirefox120() {
  return {"Firefox", "120", {}, {}};
}
HelloID HelloSafari16() {
  return {"Safari", "16.0", {}, {}};
}
HelloID HelloIOS14() {
  return {"iOS", "14", {}, {}};
}
HelloID HelloAndroid11OkHttp() {
  return {"Android", "11", {}, {}};
}
HelloID HelloEdge85() {
  return {"Edge", "85", {}, {}};
}
HelloID Hello360Browser75() {
  return {"360Browser", "7.5", {}, {}};
}
HelloID HelloQQBrowser111() {
  return {"QQBrowser", "11.1", {}, {}};
}
HelloID HelloRandomized(Bytes seed, std::optional<Weights> w) {
  return {"Randomized", "0", std::move(seed), w};
}
HelloID HelloRandomizedALPN(Bytes seed, std::optional<Weights> w) {
  return {"Randomized", "ALPN", std::move(seed), w};
}
HelloID HelloRandomizedNoALPN(Bytes seed, std::optional<Weights> w) {
  return {"Randomized", "NoALPN", std::move(seed), w};
}

Result<Bytes> NewPresetSeed() {
  Bytes b(32);
  if (RAND_bytes(b.data(), 32) != 1) return Error::New("tls: random source failed");
  return b;
}

std::string HelloServerName(std::string_view host) {
  if (host.empty() || IsIpLiteral(host)) return {};
  std::string h(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

Result<ClientHello> BuildPresetHello(const HelloID& id, const PresetOptions& o) {
  pool.Reset();
  ClientHello h;
  const std::string& cl = id.Client;
  const std::string& v = id.Version;
  using CO = ChromeOptions;
  const std::vector<uint16_t> classic = {c::kGroupX25519, c::kGroupP256, c::kGroupP384};
  if (cl == "Chrome" && v == "133") {
    h = ChromeFamily(o, CO{{c::kGroupX25519MLKEM768, c::kGroupX25519, c::kGroupP256, c::kGroupP384},
                           {c::kGroupX25519MLKEM768, c::kGroupX25519},
                           c::kExtAlpsNew,
                           true,
                           false,
                           false,
                           true,
                           false});
  } else if (cl == "Chrome" && v == "120") {
    h = ChromeFamily(o, CO{classic, {c::kGroupX25519}, c::kExtAlpsOld, true, false, false, true, false});
  } else if (cl == "Chrome" && v == "100_PSK") {
    h = ChromeFamily(o, CO{classic, {c::kGroupX25519}, c::kExtAlpsOld, false, false, true, false, false});
  } else if (cl == "Chrome" && v == "106") {
    h = ChromeFamily(o, CO{classic, {c::kGroupX25519}, c::kExtAlpsOld, false, true, false, true, false});
  } else if (cl == "Chrome" && v == "114_PSK") {
    h = ChromeFamily(o, CO{classic, {c::kGroupX25519}, c::kExtAlpsOld, false, true, true, true, false});
  } else if (cl == "Chrome" && (v == "115_PQ" || v == "115_PQ_PSK")) {
    bool psk = v == "115_PQ_PSK";
    h = ChromeFamily(o, CO{{c::kGroupX25519Kyber768Draft00, c::kGroupX25519, c::kGroupP256, c::kGroupP384},
                           {c::kGroupX25519Kyber768Draft00, c::kGroupX25519},
                           c::kExtAlpsOld,
                           false,
                           !psk,
                           psk,
                           true,
                           false});
  } else if (cl == "Edge" && v == "85") {
    h = ChromeFamily(o, CO{classic, {c::kGroupX25519}, 0, false, true, false, false, true});
  } else if (cl == "QQBrowser" && v == "11.1") {
    h = ChromeFamily(o, CO{classic, {c::kGroupX25519}, c::kExtAlpsOld, false, true, false, false, true});
  } else if (cl == "Firefox" && v == "120") {
    h = Firefox120(o);
  } else if (cl == "Firefox" && v == "105") {
    h = Firefox105(o);
  } else if (cl == "Safari" && v == "16.0") {
    h = Apple(o, true);
  } else if (cl == "iOS" && v == "14") {
    h = Apple(o, false);
  } else if (cl == "Android" && v == "11") {
    h = Android11(o);
  } else if (cl == "360Browser" && v == "7.5") {
    h = Browser360(o);
  } else if (cl == "Randomized") {
    h = Randomized(id, o);
  } else {
    return runtime::Errorf("tls: unknown ClientHello preset {} {}", cl, v);
  }
  h.random = RandomBytes(32);
  if (!o.quic) h.sessionId = RandomBytes(32);
  return h;
}

ClientHello BuildDefaultHello(const PresetOptions& o, uint16_t minVersion, uint16_t maxVersion) {
  pool.Reset();
  if (maxVersion == 0) maxVersion = c::kVersion13;
  if (minVersion == 0) minVersion = c::kVersion12;
  ClientHello h;
  if (maxVersion >= c::kVersion13) h.cipherSuites = {0x1301, 0x1302, 0x1303};
  if (minVersion <= c::kVersion12)
    for (uint16_t s : {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8}) h.cipherSuites.push_back(s);
  auto& x = h.extensions;
  x.push_back(Sni(o));
  x.push_back(StatusRequest());
  x.push_back(Extension::List(c::kExtSupportedGroups, {c::kGroupX25519, c::kGroupP256, c::kGroupP384}));
  x.push_back(PointFormats());
  x.push_back(Extension::List(c::kExtSignatureAlgorithms, {0x0804, 0x0403, 0x0807, 0x0805, 0x0806, 0x0401,
                                                           0x0501, 0x0601, 0x0503, 0x0603}));
  x.push_back(Reneg());
  if (!o.alpn.empty()) x.push_back(Alpn(o.alpn));
  x.push_back(Extension::Raw(c::kExtSct));
  x.push_back(Extension::Raw(c::kExtExtendedMasterSecret));
  x.push_back(Extension::Raw(c::kExtSessionTicket));
  if (maxVersion >= c::kVersion13) {
    std::vector<uint16_t> versions;
    for (uint16_t v = maxVersion; v >= std::max<uint16_t>(minVersion, c::kVersion12); v--)
      versions.push_back(v);
    x.push_back(Extension::List(c::kExtSupportedVersions, versions));
    x.push_back(PskModes());
    x.push_back(Shares({c::kGroupX25519}, 0));
    x.push_back(Extension::Raw(c::kExtPreSharedKey));
  }
  h.random = RandomBytes(32);
  if (!o.quic) h.sessionId = RandomBytes(32);
  return h;
}

}  // namespace zantor::platform::utls
