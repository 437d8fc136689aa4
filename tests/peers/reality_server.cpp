/*
 * Runs a loopback TCP server that sorts connections by what their ClientHello proves. One thread
 * accepts and gives each connection its own thread, which peeks at the hello without consuming it
 * and tries to open its session id. A client that passes has the record read off the socket and
 * gets a TLS 1.3 handshake built here from HKDF, AES-GCM and record helpers; others go to OpenSSL
 * with the bytes still unread. What each path observes is stored under one mutex and signalled
 * through a condition variable, which the waiting and copying accessors use. Destruction shuts the
 * sockets down first, then joins the threads.
 */
#include "reality_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <thread>

namespace peers {

namespace {

using Bytes = std::vector<uint8_t>;

// ---- small crypto helpers (libcrypto, written apart from the client) ----

Bytes hmacSha256(const Bytes& key, const Bytes& data) {
  Bytes out(32);
  unsigned n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

Bytes sha256(const Bytes& data) {
  Bytes out(32);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// An empty salt becomes 32 zero bytes, the HKDF default for SHA-256; the early secret below relies
// on it.
Bytes hkdfExtract(const Bytes& salt, const Bytes& ikm) {
  return hmacSha256(salt.empty() ? Bytes(32, 0) : salt, ikm);
}

// Each block is HMAC(prk, previous block + info + counter), with the counter starting at 1, and
// the joined blocks are cut to len. Asking for 12 bytes makes one 32-byte block and keeps its
// first 12. The one-byte counter limits len to 255 blocks; callers here ask for at most 32 bytes.
Bytes hkdfExpand(const Bytes& prk, const Bytes& info, size_t len) {
  Bytes out, t;
  for (uint8_t i = 1; out.size() < len; ++i) {
    Bytes in = t;
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(i);
    t = hmacSha256(prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

// Builds the TLS 1.3 HkdfLabel: two length bytes, then the prefixed label and the context, each
// behind a one-byte length. For label "key", no context and len 16 the info is 00 10, 09, "tls13
// key", 00.
Bytes expandLabel(const Bytes& secret, const std::string& label, const Bytes& context, size_t len) {
  std::string full = "tls13 " + label;
  Bytes info{uint8_t(len >> 8), uint8_t(len), uint8_t(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(uint8_t(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return hkdfExpand(secret, info, len);
}

// Returns false if either key cannot be loaded or the exchange fails; out may be used only on
// true. The free calls accept null, so a failure halfway needs no separate cleanup.
bool x25519(const uint8_t priv[32], const uint8_t pub[32], uint8_t out[32]) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub, 32);
  EVP_PKEY_CTX* c = a ? EVP_PKEY_CTX_new(a, nullptr) : nullptr;
  size_t n = 32;
  bool ok = a && b && c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, b) == 1 &&
            EVP_PKEY_derive(c, out, &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  return ok;
}

void x25519Pair(uint8_t priv[32], uint8_t pub[32]) {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY_keygen_init(c);
  EVP_PKEY_keygen(c, &k);
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(k, priv, &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(k, pub, &n);
  EVP_PKEY_free(k);
  EVP_PKEY_CTX_free(c);
}

// AES-GCM with a 12-byte nonce and a 16-byte tag at the end.
bool gcm(bool seal, const Bytes& key, const uint8_t nonce[12], const Bytes& ad, const Bytes& in, Bytes& out) {
  // The key length picks the cipher: the 32-byte session id key takes AES-256, the 16-byte record
  // keys AES-128.
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = false;
  if (seal) {
    out.assign(in.size() + 16, 0);
    ok = EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), nonce) == 1 &&
         EVP_EncryptUpdate(c, nullptr, &n, ad.data(), int(ad.size())) == 1 &&
         EVP_EncryptUpdate(c, out.data(), &n, in.data(), int(in.size())) == 1 &&
         EVP_EncryptFinal_ex(c, out.data() + n, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size()) == 1;
  } else if (in.size() >= 16) {
    // Input shorter than a tag fails before any decryption. The tag has to be set before the final
    // call, because that call is the one that checks it; until it succeeds, out holds unverified
    // bytes, so callers must test the result.
    size_t len = in.size() - 16;
    out.assign(len, 0);
    ok = EVP_DecryptInit_ex(c, cipher, nullptr, key.data(), nonce) == 1 &&
         EVP_DecryptUpdate(c, nullptr, &n, ad.data(), int(ad.size())) == 1 &&
         EVP_DecryptUpdate(c, out.data(), &n, in.data(), int(len)) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(in.data() + len)) == 1 &&
         EVP_DecryptFinal_ex(c, out.data() + n, &n) == 1;
  }
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// ---- socket helpers ----

bool readFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// A send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that would end the whole test process.
bool writeAll(int fd, const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t r = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

// The first TLS record, left in the socket: its handshake message when it
// holds exactly one whole ClientHello.
bool peekClientHello(int fd, Bytes& hello) {
  Bytes buf(5 + 16384 + 256);
  size_t want = 5;
  for (int tries = 0; tries < 1000; ++tries) {
    // MSG_PEEK leaves the bytes queued, so each pass sees the record from its start again: first
    // the 5 header bytes, then, with want raised, the whole record.
    ssize_t r = ::recv(fd, buf.data(), want, MSG_PEEK | MSG_WAITALL);
    if (r <= 0) return false;
    if (size_t(r) < want) continue;
    if (want == 5) {
      if (buf[0] != 22) return false;
      // Header plus the big-endian length: length bytes 02 00 give 5 + 512 = 517.
      want = 5 + (size_t(buf[3]) << 8 | buf[4]);
      if (want > buf.size()) return false;
      continue;
    }
    if (want < 9 || buf[5] != 1) return false;
    size_t msgLen = size_t(buf[6]) << 16 | size_t(buf[7]) << 8 | buf[8];
    // The message must fill the record exactly. A hello split over several records, or followed by
    // another message, returns false, and serve then leaves the connection to OpenSSL.
    if (msgLen + 4 != want - 5) return false;
    hello.assign(buf.begin() + 5, buf.begin() + long(want));
    return true;
  }
  return false;
}

// sessionIdOffset counts from the start of the handshake message, 4-byte header included, so it
// can index the raw hello directly. It is 4 + 2 + 32 + 1 = 39.
struct ParsedHello {
  Bytes random, sessionId;
  std::vector<uint16_t> suites;
  std::vector<std::pair<uint16_t, Bytes>> exts;
  size_t sessionIdOffset = 0;
};

// A bounds-checked big-endian cursor. Reading past the end clears ok, which is never set again,
// and yields 0 or an empty result, so a caller can make several reads and check ok once. It keeps
// only a reference, so the buffer must outlive it.
struct Reader {
  const Bytes& b;
  size_t pos;
  bool ok = true;
  size_t n(size_t width) {
    if (pos + width > b.size()) {
      ok = false;
      return 0;
    }
    size_t v = 0;
    for (size_t i = 0; i < width; ++i) v = v << 8 | b[pos++];
    return v;
  }
  Bytes take(size_t len) {
    if (pos + len > b.size()) {
      ok = false;
      return {};
    }
    Bytes out(b.begin() + long(pos), b.begin() + long(pos + len));
    pos += len;
    return out;
  }
};

// Starts at 4, past the message type and its 3-byte length. The version and the compression
// methods are read only to move the cursor on. A hello that ends before its extensions length
// counts as malformed.
bool parseHello(const Bytes& msg, ParsedHello& h) {
  Reader r{msg, 4};
  r.n(2);
  h.random = r.take(32);
  size_t sidLen = r.n(1);
  h.sessionIdOffset = r.pos;
  h.sessionId = r.take(sidLen);
  size_t suitesLen = r.n(2);
  for (size_t i = 0; i + 1 < suitesLen && r.ok; i += 2) h.suites.push_back(uint16_t(r.n(2)));
  r.take(r.n(1));
  size_t extEnd = r.n(2) + r.pos;
  while (r.ok && r.pos < extEnd) {
    uint16_t t = uint16_t(r.n(2));
    h.exts.emplace_back(t, r.take(r.n(2)));
  }
  return r.ok;
}

// The pointer refers into h and lives as long as h.exts is unchanged. Null means the extension is
// absent; an extension with an empty body still gives a pointer.
const Bytes* findExt(const ParsedHello& h, uint16_t type) {
  for (const auto& [t, body] : h.exts)
    if (t == type) return &body;
  return nullptr;
}

// ---- the hand-run TLS 1.3 server of the authenticated path ----

struct Direction {
  Bytes key, iv;
  uint64_t seq = 0;
  // Derives the 16-byte key and 12-byte nonce base for AES-128-GCM from a traffic secret. The
  // sequence number restarts at 0, as TLS 1.3 requires with every change of keys.
  void Set(const Bytes& secret) {
    key = expandLabel(secret, "key", {}, 16);
    iv = expandLabel(secret, "iv", {}, 12);
    seq = 0;
  }
  // XORs the big-endian sequence number into the last 8 bytes of the iv, then advances it;
  // sequence 1 flips only the lowest bit of out[11]. It must run exactly once per protected
  // record, or both ends fall out of step and every later record fails to open.
  void Nonce(uint8_t out[12]) {
    std::copy(iv.begin(), iv.end(), out);
    for (int i = 0; i < 8; ++i) out[4 + i] ^= uint8_t(seq >> (56 - 8 * i));
    ++seq;
  }
};

bool writeRecord(int fd, uint8_t type, const Bytes& payload) {
  Bytes rec{type, 3, 3, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  rec.insert(rec.end(), payload.begin(), payload.end());
  return writeAll(fd, rec);
}

// The real content type goes inside the encryption, behind the data, while the outer header says
// 23. That header is the additional data, so its length must already count the type byte and the
// tag: 5 bytes of data give 5 + 1 + 16 = 22.
bool writeSealed(int fd, Direction& d, uint8_t type, const Bytes& data) {
  Bytes inner = data;
  inner.push_back(type);
  size_t len = inner.size() + 16;
  Bytes ad{23, 3, 3, uint8_t(len >> 8), uint8_t(len)};
  uint8_t nonce[12];
  d.Nonce(nonce);
  Bytes out;
  if (!gcm(true, d.key, nonce, ad, inner, out)) return false;
  return writeRecord(fd, 23, out);
}

// Reads the next protected record (ChangeCipherSpec records are skipped).
bool readSealed(int fd, Direction& d, uint8_t& type, Bytes& data) {
  for (;;) {
    uint8_t h[5];
    if (!readFull(fd, h, 5)) return false;
    Bytes payload(size_t(h[3]) << 8 | h[4]);
    if (!readFull(fd, payload.data(), payload.size())) return false;
    // Skipped before Nonce is called, since an unprotected record must not use up a sequence
    // number.
    if (h[0] == 20) continue;
    if (h[0] != 23) return false;
    Bytes ad(h, h + 5);
    uint8_t nonce[12];
    d.Nonce(nonce);
    if (!gcm(false, d.key, nonce, ad, payload, data)) return false;
    while (!data.empty() && data.back() == 0) data.pop_back();
    // Zero padding follows the type byte, so once it is stripped the last byte is the true content
    // type. A record of nothing but zeros has no type and is refused.
    if (data.empty()) return false;
    type = data.back();
    data.pop_back();
    return true;
  }
}

// The authenticated stream to and from the relay port: records the client
// sends are opened and written on; what the backend answers is sealed and
// sent back. Either side's end ends both.
bool relayStream(int fd, Direction& in, Direction& out, uint16_t port) {
  int back = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(back, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(back);
    return false;
  }
  // From here only this thread uses out and only the caller uses in, so neither sequence number
  // needs a lock.
  std::thread down([fd, back, &out] {
    // 16000 bytes plus the type byte stay below the 16384-byte limit of a TLS plaintext record.
    uint8_t buf[16000];
    for (;;) {
      ssize_t n = read(back, buf, sizeof buf);
      if (n <= 0 || !writeSealed(fd, out, 23, Bytes(buf, buf + n))) break;
    }
    writeSealed(fd, out, 21, {1, 0});  // close_notify
    shutdown(fd, SHUT_WR);
  });
  uint8_t type = 0;
  Bytes data;
  while (readSealed(fd, in, type, data)) {
    if (type == 21) break;
    if (type == 23 && !writeAll(back, data)) break;
  }
  // Tells the backend that no more input comes; once it closes in turn, the read in the thread
  // ends. The join has to come before the close, because the thread still uses back and the
  // caller's out.
  shutdown(back, SHUT_WR);
  down.join();
  close(back);
  return true;
}

Bytes handshakeMessage(uint8_t type, const Bytes& body) {
  Bytes m{type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A self-signed, expired Ed25519 certificate for name whose signature field
// is HMAC-SHA512(key, public key).
Bytes proofCertificate(EVP_PKEY* ed, const std::string& name, const std::array<uint8_t, 32>& key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, n);
  // Valid from three days ago until two days ago, so it is expired whenever it is made.
  X509_gmtime_adj(X509_getm_notBefore(x), -3 * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(x), -2 * 86400L);
  X509_set_pubkey(x, ed);
  // A genuine signature is made first so that the encoding has a 64-byte signature field, which
  // the HMAC then overwrites.
  X509_sign(x, ed, nullptr);
  // The first call only measures. The second writes the encoding and moves p past it, which is why
  // p is a separate pointer.
  int len = i2d_X509(x, nullptr);
  Bytes der(size_t(len > 0 ? len : 0));
  uint8_t* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  uint8_t pub[32];
  size_t pubLen = 32;
  EVP_PKEY_get_raw_public_key(ed, pub, &pubLen);
  // HMAC-SHA512 gives 64 bytes, the same as an Ed25519 signature, so the swap leaves all DER
  // lengths correct.
  uint8_t mac[64];
  unsigned macLen = 0;
  HMAC(EVP_sha512(), key.data(), 32, pub, 32, mac, &macLen);
  // The Ed25519 signature is the last 64 bytes of the encoding.
  std::copy(mac, mac + 64, der.end() - 64);
  return der;
}

Bytes ed25519Sign(EVP_PKEY* ed, const Bytes& data) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  Bytes sig(64);
  size_t n = 64;
  // Ed25519 does its own hashing, so no digest is named and the data is signed in one call.
  EVP_DigestSignInit(c, nullptr, nullptr, nullptr, ed);
  EVP_DigestSign(c, sig.data(), &n, data.data(), data.size());
  EVP_MD_CTX_free(c);
  return sig;
}

// ---- HTTP/2 frames of the fallback path ----

struct SslReader {
  SSL* ssl;
  bool Read(uint8_t* p, size_t n) {
    while (n > 0) {
      int r = SSL_read(ssl, p, int(n));
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
};

void sslWrite(SSL* ssl, const Bytes& b) {
  if (!b.empty()) SSL_write(ssl, b.data(), int(b.size()));
}

// Puts the 9-byte HTTP/2 header before the payload: 24-bit length, type, flags, 32-bit stream id.
// frame(1, 5, 1, {0x88}) gives 00 00 01 01 05 00 00 00 01 88.
Bytes frame(uint8_t type, uint8_t flags, uint32_t stream, const Bytes& payload) {
  Bytes f{uint8_t(payload.size() >> 16),
          uint8_t(payload.size() >> 8),
          uint8_t(payload.size()),
          type,
          flags,
          uint8_t(stream >> 24),
          uint8_t(stream >> 16),
          uint8_t(stream >> 8),
          uint8_t(stream)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Decodes one whole header block, returning the fields found so far if the block turns out to be
// invalid. The inflater keeps the HPACK table between blocks, so a connection must use a single
// one.
std::vector<std::pair<std::string, std::string>> inflate(nghttp2_hd_inflater* inf, Bytes block) {
  std::vector<std::pair<std::string, std::string>> out;
  uint8_t* in = block.data();
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    // One call yields at most one header, so the loop goes on from the r bytes consumed. The last
    // argument says that no more input follows this block.
    ssize_t r = nghttp2_hd_inflate_hd2(inf, &nv, &flags, in, left, 1);
    if (r < 0) break;
    in += r;
    left -= size_t(r);
    if (flags & NGHTTP2_HD_INFLATE_EMIT)
      out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                       std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inf);
      break;
    }
    if (r == 0 && left == 0) break;
  }
  return out;
}

}  // namespace

// Gives the first match, compared case-sensitively. An absent header and one with an empty value
// both give an empty string.
std::string RealityServer::FallbackRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return "";
}

RealityServer::RealityServer(Options opts) : opts_(std::move(opts)) {
  x25519Pair(privateKey_.data(), publicKey_.data());
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, 64);
  // The address was bound with port 0, so the kernel chose a free port, which is read back here.
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, when the socket is listening and port_ is set, since the thread uses the object
  // at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RealityServer::~RealityServer() {
  {
    // Setting the flag and walking conns_ under one lock leaves no gap: a connection accepted
    // around this moment is either in the list and shut down here, or sees stopping_ and is closed
    // by acceptLoop.
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  // The shutdown above wakes the blocked accept. The descriptor is closed only after the join, so
  // its number cannot be reused while accept still holds it.
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(mu_);
    // The threads are moved out and joined without the lock, because each one takes mu_ before it
    // ends; joining under the lock would deadlock. With the acceptor gone, no new ones appear.
    ts.swap(threads_);
  }
  for (auto& t : ts) t.join();
}

std::string RealityServer::PublicKeyText() const {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : publicKey_) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(abc[(acc >> bits) & 63]);
    }
  }
  // 32 bytes are 256 bits: 42 full groups of 6 and 4 bits over, which are padded with two zero
  // bits into the 43rd character.
  if (bits > 0) out.push_back(abc[(acc << (6 - bits)) & 63]);
  return out;
}

void RealityServer::acceptLoop() {
  for (;;) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] {
      serve(fd);
      // Removing and closing under one lock keeps the destructor from shutting down a number that
      // is already closed and perhaps reused. The thread object itself stays in threads_ until the
      // destructor joins it.
      std::lock_guard lk2(mu_);
      std::erase(conns_, fd);
      ::close(fd);
    });
  }
}

void RealityServer::serve(int fd) {
  Bytes raw;
  if (!peekClientHello(fd, raw)) {
    serveFallback(fd);
    return;
  }
  ParsedHello h;
  Hello seen;
  seen.raw = raw;
  bool parsed = parseHello(raw, h);
  Bytes clientShare;
  if (parsed) {
    if (const Bytes* g = findExt(h, 10); g && g->size() >= 2) {
      for (size_t i = 2; i + 1 < g->size(); i += 2)
        seen.groups.push_back(uint16_t((*g)[i] << 8 | (*g)[i + 1]));
    }
    if (const Bytes* ks = findExt(h, 51)) {
      // Skips the 2-byte list length; each entry is then a group, a length and the key bytes.
      Reader r{*ks, 2};
      Bytes hybridTail;
      while (r.ok && r.pos < ks->size()) {
        uint16_t group = uint16_t(r.n(2));
        Bytes data = r.take(r.n(2));
        if (!r.ok) break;
        seen.shareGroups.push_back(group);
        if (group == 0x001d && data.size() == 32) clientShare = data;
        // 0x11ec is X25519MLKEM768, whose client share ends with the 32-byte X25519 key: 1184 + 32
        // = 1216 bytes. This tail is used only when no plain X25519 share was sent.
        if (group == 0x11ec && data.size() >= 32) hybridTail.assign(data.end() - 32, data.end());
      }
      if (clientShare.empty()) clientShare = hybridTail;
    }
  }
  // The session id must be 32 bytes: 16 of ciphertext and a 16-byte GCM tag.
  if (parsed && clientShare.size() == 32 && h.sessionId.size() == 32 && h.random.size() == 32) {
    uint8_t shared[32];
    if (x25519(privateKey_.data(), clientShare.data(), shared)) {
      Bytes salt(h.random.begin(), h.random.begin() + 20);
      Bytes info{'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
      Bytes key = hkdfExpand(hkdfExtract(salt, Bytes(shared, shared + 32)), info, 32);
      std::copy(key.begin(), key.end(), seen.key.begin());
      // The client sealed its id over a hello whose id field was still zero, so the same bytes
      // must be zeroed here or the tag cannot match.
      Bytes ad = raw;
      std::fill(ad.begin() + long(h.sessionIdOffset), ad.begin() + long(h.sessionIdOffset + 32), 0);
      Bytes plain;
      if (gcm(false, key, h.random.data() + 20, ad, h.sessionId, plain) && plain.size() == 16) {
        seen.opened = true;
        std::copy(plain.begin(), plain.end(), seen.plain.begin());
        uint64_t t = 0;
        // Bytes 3 to 7 are a big-endian time in seconds: 00 65 00 00 00 reads as 0x65000000 =
        // 1694498816.
        for (int i = 3; i < 8; ++i) t = t << 8 | plain[size_t(i)];
        int64_t diff = int64_t(t) - int64_t(::time(nullptr));
        std::array<uint8_t, 8> sid;
        std::copy(plain.begin() + 8, plain.end(), sid.begin());
        bool known = std::find(opts_.shortIds.begin(), opts_.shortIds.end(), sid) != opts_.shortIds.end();
        // The clock may be off in either direction: with the default of 60, a difference of 60
        // seconds passes and 61 fails. Suite 0x1301 must be offered because the handshake run here
        // has no other.
        seen.authenticated = known && std::llabs(diff) <= opts_.maxTimeDiff.count() &&
                             std::find(h.suites.begin(), h.suites.end(), 0x1301) != h.suites.end();
      }
    }
  }
  {
    // Recorded before anything is sent, so a client that has had an answer is already in the list.
    std::lock_guard lk(mu_);
    hellos_.push_back(seen);
  }
  cv_.notify_all();
  if (seen.authenticated) {
    // Take the peeked record off the socket; the handshake is ours now.
    Bytes rec(5 + raw.size());
    if (!readFull(fd, rec.data(), rec.size())) return;
    serveAuthenticated(fd, raw, seen.key);
    return;
  }
  // The hello was only peeked at, so OpenSSL still reads the connection from its first byte.
  serveFallback(fd);
}

bool RealityServer::serveAuthenticated(int fd, const Bytes& ch, const std::array<uint8_t, 32>& key) {
  ParsedHello h;
  parseHello(ch, h);
  // The server answers in plain X25519 only; a client that sent no such
  // share would need a HelloRetryRequest, which this server does not do.
  Bytes clientShare;
  if (const Bytes* ks = findExt(h, 51)) {
    Reader r{*ks, 2};
    while (r.ok && r.pos < ks->size()) {
      uint16_t group = uint16_t(r.n(2));
      Bytes data = r.take(r.n(2));
      if (r.ok && group == 0x001d && data.size() == 32) clientShare = data;
    }
  }
  if (clientShare.size() != 32) return false;
  uint8_t priv[32], pub[32], shared[32];
  // A fresh pair for each connection; the static key serves only to open the session id.
  x25519Pair(priv, pub);
  if (!x25519(priv, clientShare.data(), shared)) return false;

  Bytes sh;
  sh.insert(sh.end(), {3, 3});
  Bytes random(32);
  RAND_bytes(random.data(), 32);
  sh.insert(sh.end(), random.begin(), random.end());
  sh.push_back(uint8_t(h.sessionId.size()));
  // A TLS 1.3 client aborts unless its session id comes back unchanged.
  sh.insert(sh.end(), h.sessionId.begin(), h.sessionId.end());
  sh.insert(sh.end(), {0x13, 0x01, 0});
  // Two extensions: supported_versions (0x2b) choosing 0x0304, and key_share (0x33) with 36 bytes,
  // which are group, key length and the 32-byte key appended next.
  Bytes exts{0, 0x2b, 0, 2, 3, 4, 0, 0x33, 0, 36, 0, 0x1d, 0, 32};
  exts.insert(exts.end(), pub, pub + 32);
  sh.push_back(uint8_t(exts.size() >> 8));
  sh.push_back(uint8_t(exts.size()));
  sh.insert(sh.end(), exts.begin(), exts.end());
  Bytes shMsg = handshakeMessage(2, sh);
  // The transcript holds handshake messages without their record headers. Each secret below hashes
  // it as it stands at that point, so moving a derivation across a send changes the result.
  Bytes transcript = ch;
  transcript.insert(transcript.end(), shMsg.begin(), shMsg.end());

  // No pre-shared key is in use, so the early secret comes from zeros.
  Bytes early = hkdfExtract({}, Bytes(32, 0));
  Bytes hsSecret = hkdfExtract(expandLabel(early, "derived", sha256({}), 32), Bytes(shared, shared + 32));
  Bytes cHs = expandLabel(hsSecret, "c hs traffic", sha256(transcript), 32);
  Bytes sHs = expandLabel(hsSecret, "s hs traffic", sha256(transcript), 32);
  Direction out, in;
  out.Set(sHs);
  in.Set(cHs);
  // The ServerHello goes out in the clear, since the client needs it to derive keys. The
  // ChangeCipherSpec record only serves middlebox compatibility.
  if (!writeRecord(fd, 22, shMsg) || !writeRecord(fd, 20, {1})) return false;

  auto send = [&](const Bytes& msg) {
    transcript.insert(transcript.end(), msg.begin(), msg.end());
    return writeSealed(fd, out, 22, msg);
  };
  if (!send(handshakeMessage(8, {0, 0}))) return false;

  EVP_PKEY* ed = nullptr;
  EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(kc);
  EVP_PKEY_keygen(kc, &ed);
  EVP_PKEY_CTX_free(kc);
  Bytes der = proofCertificate(ed, opts_.serverName, key);
  Bytes certBody{0};
  // The list holds one entry: a 3-byte length, the certificate, and 2 bytes for its empty
  // extensions. A 300-byte certificate gives 305.
  size_t listLen = 3 + der.size() + 2;
  certBody.insert(certBody.end(), {uint8_t(listLen >> 16), uint8_t(listLen >> 8), uint8_t(listLen)});
  certBody.insert(certBody.end(), {uint8_t(der.size() >> 16), uint8_t(der.size() >> 8), uint8_t(der.size())});
  certBody.insert(certBody.end(), der.begin(), der.end());
  certBody.insert(certBody.end(), {0, 0});
  bool ok = send(handshakeMessage(11, certBody));
  if (ok) {
    // The signed content is 64 spaces, the context string, a zero byte and the hash of the
    // transcript up to the Certificate message. Unlike the certificate's own signature field, this
    // is a real signature by the throwaway key.
    Bytes signed_(64, 0x20);
    std::string ctx = "TLS 1.3, server CertificateVerify";
    signed_.insert(signed_.end(), ctx.begin(), ctx.end());
    signed_.push_back(0);
    Bytes th = sha256(transcript);
    signed_.insert(signed_.end(), th.begin(), th.end());
    Bytes sig = ed25519Sign(ed, signed_);
    Bytes cv{0x08, 0x07, 0, 64};
    cv.insert(cv.end(), sig.begin(), sig.end());
    ok = send(handshakeMessage(15, cv));
  }
  EVP_PKEY_free(ed);
  if (!ok) return false;
  Bytes fin = hmacSha256(expandLabel(sHs, "finished", {}, 32), sha256(transcript));
  if (!send(handshakeMessage(20, fin))) return false;

  Bytes master = hkdfExtract(expandLabel(hsSecret, "derived", sha256({}), 32), Bytes(32, 0));
  Bytes cAp = expandLabel(master, "c ap traffic", sha256(transcript), 32);
  Bytes sAp = expandLabel(master, "s ap traffic", sha256(transcript), 32);
  // Covers the transcript through the server's Finished, the same point as the application
  // secrets, because the client sends no handshake message in between.
  Bytes wantFin = hmacSha256(expandLabel(cHs, "finished", {}, 32), sha256(transcript));

  uint8_t type = 0;
  Bytes data;
  // The client's Finished still arrives under the handshake keys, so the switch to application
  // keys must wait until it has been read and matched.
  if (!readSealed(fd, in, type, data) || type != 22 || data != handshakeMessage(20, wantFin)) return false;
  out.Set(sAp);
  in.Set(cAp);

  if (opts_.relayPort) return relayStream(fd, in, out, opts_.relayPort);

  std::string request;
  // The request may be spread over several records, so they are gathered until the blank line.
  // Records that are not application data are ignored.
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (!readSealed(fd, in, type, data)) return false;
    if (type == 23) request.append(data.begin(), data.end());
  }
  {
    std::lock_guard lk(mu_);
    authRequests_.push_back(request.substr(0, request.find("\r\n")));
  }
  cv_.notify_all();
  std::string body = "reality ok";
  std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body;
  writeSealed(fd, out, 23, Bytes(resp.begin(), resp.end()));
  writeSealed(fd, out, 21, {1, 0});  // close_notify
  return true;
}

void RealityServer::serveFallback(int fd) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // If the certificate or key cannot be loaded, no session is made and the connection counts as a
  // TLS failure, like a refused handshake.
  bool ok = SSL_CTX_use_certificate_chain_file(ctx, opts_.fallbackCert.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx, opts_.fallbackKey.c_str(), SSL_FILETYPE_PEM) == 1;
  SSL* ssl = ok ? SSL_new(ctx) : nullptr;
  if (ssl) SSL_set_fd(ssl, fd);
  if (!ssl || SSL_accept(ssl) != 1) {
    {
      std::lock_guard lk(mu_);
      ++tlsFailures_;
    }
    cv_.notify_all();
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return;
  }
  SslReader r{ssl};
  FallbackRequest req;
  static const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  Bytes first(preface.size());
  if (r.Read(first.data(), first.size()) && std::equal(first.begin(), first.end(), preface.begin())) {
    req.http2Preface = true;
    sslWrite(ssl, frame(4, 0, 0, {}));  // the server's preface: its SETTINGS
    nghttp2_hd_inflater* inf = nullptr;
    nghttp2_hd_inflate_new(&inf);
    for (;;) {
      uint8_t h[9];
      if (!r.Read(h, 9)) break;
      size_t len = size_t(h[0]) << 16 | size_t(h[1]) << 8 | h[2];
      uint8_t type = h[3], flags = h[4];
      uint32_t stream =
          (uint32_t(h[5]) << 24 | uint32_t(h[6]) << 16 | uint32_t(h[7]) << 8 | h[8]) & 0x7fffffff;
      Bytes payload(len);
      if (len > 1 << 20 || !r.Read(payload.data(), len)) break;
      // Only the client's own SETTINGS are acknowledged; answering an ACK would be a protocol
      // error.
      if (type == 4 && !(flags & 1)) sslWrite(ssl, frame(4, 1, 0, {}));
      // Only the first HEADERS frame is recorded and answered. Later frames are read and dropped
      // until the client ends the session or sends a frame above 1 MiB.
      if (type == 1 && !req.headersFrame) {
        size_t start = 0, end = payload.size();
        if (flags & 0x8 && !payload.empty()) {  // PADDED
          // The first byte gives the padding at the end. With 20 bytes, padding 4 and PRIORITY
          // also set, end is 16 and start 1 + 5 = 6, leaving a 10-byte header block. Limiting both
          // values turns bad lengths into an empty block.
          end -= std::min<size_t>(payload[0], end);
          start = 1;
        }
        if (flags & 0x20) start += 5;  // PRIORITY
        req.headersFrame = true;
        req.headers =
            inflate(inf, Bytes(payload.begin() + long(std::min(start, end)), payload.begin() + long(end)));
        {
          std::lock_guard lk(mu_);
          fallback_.push_back(req);
        }
        cv_.notify_all();
        sslWrite(ssl, frame(1, 0x5, stream, {0x88}));  // END_STREAM | END_HEADERS, ":status: 200"
      }
    }
    nghttp2_hd_inflate_del(inf);
    // Sessions that ended before sending a request are not counted.
    if (req.headersFrame) {
      std::lock_guard lk(mu_);
      ++fallbackClosed_;
    }
  } else {
    std::lock_guard lk(mu_);
    // Without the HTTP/2 preface, an entry with both flags false is stored and the connection ends
    // unanswered.
    fallback_.push_back(req);
  }
  cv_.notify_all();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

// The predicate runs with mu_ held, so it can read the shared fields directly but must not lock
// again. The result is the predicate's value, checked once more at the timeout.
template <class Pred>
bool RealityServer::waitFor(Pred pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, pred);
}

std::vector<RealityServer::Hello> RealityServer::Hellos() const {
  std::lock_guard lk(mu_);
  return hellos_;
}

std::vector<RealityServer::FallbackRequest> RealityServer::FallbackRequests() const {
  std::lock_guard lk(mu_);
  return fallback_;
}

std::vector<std::string> RealityServer::AuthRequests() const {
  std::lock_guard lk(mu_);
  return authRequests_;
}

// The count runs from the server's start, so a test waiting for one more request must add those
// already seen.
bool RealityServer::WaitFallbackRequests(size_t n, std::chrono::milliseconds timeout) const {
  return waitFor([&] { return fallback_.size() >= n; }, timeout);
}

bool RealityServer::WaitFallbackClosed(size_t n, std::chrono::milliseconds timeout) const {
  return waitFor([&] { return fallbackClosed_ >= n; }, timeout);
}

bool RealityServer::WaitTlsFailures(size_t n, std::chrono::milliseconds timeout) const {
  return waitFor([&] { return tlsFailures_ >= n; }, timeout);
}

size_t RealityServer::TlsFailures() const {
  std::lock_guard lk(mu_);
  return tlsFailures_;
}

}  // namespace peers
