/*
 * Builds and reads the key method 2 messages and turns their random values into the data channel
 * keys. NewClientKeyMethod2Record fills the client half of the sources and MarshalClient writes it
 * out, while ParseServerKeyMethod2Record fills only the server half. DeriveClientKeyMaterial needs
 * both halves in one KeySource2, plus the two session ids, and runs openvpnPRF twice: once for a
 * master secret, once for the key block. The options and peer info strings are plain text to be
 * carried in the record.
 */
#include "transport/openvpn/keymethod.h"

#include "platform/crypto/hkdf.h"
#include "platform/crypto/random.h"
#include "runtime/errorf.h"

namespace zantor::transport::openvpn {

namespace crypto = platform::crypto;

// Allocated and never freed, so the reference stays valid while other statics are being destroyed.
const Error& ErrStringTruncated = *new Error(Error::New("openvpn string truncated"));

// The two-byte length counts the closing NUL: "AES" becomes 00 04 41 45 53 00. An empty string is
// just 00 00, with no NUL. Cutting at 65534 keeps the length within 65535.
void appendOpenVPNString(Bytes& out, std::string_view s) {
  if (s.empty()) {
    out.push_back(0);
    out.push_back(0);
    return;
  }
  if (s.size() > 65534) s = s.substr(0, 65534);
  size_t l = s.size() + 1;
  out.push_back(uint8_t(l >> 8));
  out.push_back(uint8_t(l));
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

// pos moves past the string only on success. Testing pos against the size first keeps the
// subtraction from wrapping. One closing NUL is dropped if present, so a string sent without it is
// read too.
Result<std::string> readOpenVPNString(ByteView b, size_t& pos) {
  if (pos > b.size() || b.size() - pos < 2) return ErrStringTruncated;
  size_t l = size_t(b[pos]) << 8 | b[pos + 1];
  if (b.size() - pos - 2 < l) return ErrStringTruncated;
  const uint8_t* p = b.data() + pos + 2;
  pos += 2 + l;
  if (l == 0) return std::string();
  size_t n = p[l - 1] == 0 ? l - 1 : l;
  return std::string(reinterpret_cast<const char*>(p), n);
}

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string username,
                                                   std::string password) {
  KeyMethod2Record r;
  crypto::RandomBytes(r.Sources.Client.PreMaster);
  crypto::RandomBytes(r.Sources.Client.Random1);
  crypto::RandomBytes(r.Sources.Client.Random2);
  r.Options = std::move(options);
  r.PeerInfo = std::move(peerInfo);
  r.Username = std::move(username);
  r.Password = std::move(password);
  return r;
}

// The strings have no tags, only their order, so an empty one still has to write its zero length.
Result<Bytes> MarshalClient(const KeyMethod2Record* r) {
  if (!r) return Error::New("nil key method 2 record");
  Bytes out = {0, 0, 0, 0, 2};
  const auto& c = r->Sources.Client;
  out.insert(out.end(), c.PreMaster.begin(), c.PreMaster.end());
  out.insert(out.end(), c.Random1.begin(), c.Random1.end());
  out.insert(out.end(), c.Random2.begin(), c.Random2.end());
  appendOpenVPNString(out, r->Options);
  appendOpenVPNString(out, r->Username);
  appendOpenVPNString(out, r->Password);
  appendOpenVPNString(out, r->PeerInfo);
  return out;
}

Result<KeyMethod2Record> ParseServerKeyMethod2Record(ByteView b) {
  // 69 is the prefix (4), the method byte (1) and two 32-byte randoms; the server sends no
  // pre-master. The options string starts right behind them.
  if (b.size() < 69) return Error::New("key method 2 packet too short");
  if (b[0] || b[1] || b[2] || b[3]) return Error::New("invalid key method 2 prefix");
  if ((b[4] & 0x0f) != 2) return runtime::Errorf("unsupported key method {}", b[4]);
  KeyMethod2Record r;
  std::copy_n(&b[5], 32, r.Sources.Server.Random1.begin());
  std::copy_n(&b[37], 32, r.Sources.Server.Random2.begin());
  size_t pos = 69;
  auto opts = readOpenVPNString(b, pos);
  if (!opts) return runtime::Wrapf(opts.error(), "read options");
  r.Options = std::move(opts).value();
  // The server's user name, password and peer information are optional and
  // unused.
  for (std::string* s : {&r.Username, &r.Password, &r.PeerInfo}) {
    auto v = readOpenVPNString(b, pos);
    // Stops at the first string that is absent or cut short, leaving it and those after it empty
    // without failing the parse.
    if (!v) break;
    *s = std::move(v).value();
  }
  return r;
}

// Only the exact values "yes" and "tcp" switch on compression and TCP; other text falls back to no
// compression and UDPv4.
std::string InstallScriptOptionsString(const std::string& proto, const std::string& cipher, const std::string& auth,
                                       const std::string& compLZO) {
  bool lzo = compLZO == "yes";
  const char* keysize =
      (cipher == "AES-256-GCM" || cipher == "AES-256-CBC" || cipher == "CHACHA20-POLY1305") ? "256" : "128";
  return fmt::format(
      "V4,dev-type tun,link-mtu {},tun-mtu 1500,proto {},{}cipher {},auth {},keysize {},key-method 2,tls-client",
      lzo ? "1544" : "1550", proto == "tcp" ? "TCPv4_CLIENT" : "UDPv4", lzo ? "comp-lzo," : "", cipher, auth,
      keysize);
}

std::string InstallScriptPeerInfo(const std::string& cipher, const std::string& compLZO) {
  std::string s = "IV_VER=zantor-openvpn\nIV_PROTO=6\n";
  if (compLZO == "yes") s += "IV_LZO=1\n";
  s += "IV_CIPHERS=" + cipher + "\n";
  return s;
}

namespace {

// The P_hash expansion of TLS: a is a chain of HMACs, and each output block is the HMAC of a
// followed by the seed. The last block is cut to fit, so 48 bytes from SHA1 take 20, 20 and 8.
void pHash(crypto::Hash h, ByteView secret, ByteView seed, std::span<uint8_t> out) {
  Bytes a = crypto::Hmac(h, secret, seed);
  size_t done = 0;
  Bytes buf;
  while (done < out.size()) {
    buf.assign(a.begin(), a.end());
    buf.insert(buf.end(), seed.begin(), seed.end());
    Bytes block = crypto::Hmac(h, secret, buf);
    size_t n = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), n, out.begin() + done);
    done += n;
    a = crypto::Hmac(h, secret, a);
  }
}

}  // namespace

Error openvpnPRF(ByteView secret, std::string_view label, ByteView clientSeed, ByteView serverSeed,
                 const SessionID* clientSID, const SessionID* serverSID, std::span<uint8_t> out) {
  Bytes seed(label.begin(), label.end());
  seed.insert(seed.end(), clientSeed.begin(), clientSeed.end());
  seed.insert(seed.end(), serverSeed.begin(), serverSeed.end());
  if (clientSID) seed.insert(seed.end(), clientSID->begin(), clientSID->end());
  if (serverSID) seed.insert(seed.end(), serverSID->begin(), serverSID->end());
  // Rounds up, so with an odd length the halves share the middle byte: 5 bytes give 3 and 3. The
  // 48-byte master splits into 24 and 24.
  size_t h = (secret.size() + 1) / 2;
  ByteView s1 = secret.first(h), s2 = secret.last(h);
  Bytes md5(out.size()), sha1(out.size());
  pHash(crypto::Hash::Md5, s1, seed, md5);
  pHash(crypto::Hash::Sha1, s2, seed, sha1);
  for (size_t i = 0; i < out.size(); ++i) out[i] = md5[i] ^ sha1[i];
  return {};
}

// The 256-byte block has four 64-byte slots: send cipher, send HMAC, receive cipher, receive HMAC.
// Only the first k bytes of a cipher slot are used. The client sends with the first half, so
// swapping the halves, or the order of seeds and session ids, would give keys the server does not
// share.
Result<KeyMaterial> DeriveClientKeyMaterial(size_t k, const KeySource2& src, const SessionID& client,
                                            const SessionID& server) {
  if (k != 16 && k != 24 && k != 32) return runtime::Errorf("unsupported data cipher key length {}", k);
  std::array<uint8_t, 48> master;
  if (Error e = openvpnPRF(src.Client.PreMaster, "OpenVPN master secret", src.Client.Random1, src.Server.Random1,
                           nullptr, nullptr, master))
    return e;
  std::array<uint8_t, 256> block;
  if (Error e = openvpnPRF(master, "OpenVPN key expansion", src.Client.Random2, src.Server.Random2, &client, &server,
                           block))
    return e;
  KeyMaterial m;
  m.SendCipherKey.assign(block.begin(), block.begin() + k);
  m.SendHMACKey.assign(block.begin() + 64, block.begin() + 128);
  m.RecvCipherKey.assign(block.begin() + 128, block.begin() + 128 + k);
  m.RecvHMACKey.assign(block.begin() + 192, block.end());
  return m;
}

}  // namespace zantor::transport::openvpn
