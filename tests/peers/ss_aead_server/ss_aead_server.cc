// A small Shadowsocks AEAD server for the methods no packaged server
// speaks, with its ciphers from independent libraries wherever one has them:
//   aes-128-gcm-siv, aes-256-gcm-siv   BoringSSL (android-libboringssl-dev)
//   lea-128/192/256-gcm                Crypto++ GCM<LEA> (libcrypto++-dev)
//   rabbit128-poly1305                 Crypto++ RabbitWithIV and Poly1305TLS,
//                                      composed as the client's rabbit.cpp
//                                      describes the construction
//   aegis-128l, aegis-256              none has AEGIS with 128-bit tags, so
//                                      this server compiles the client's own
//                                      aegis.cpp (the published vectors and
//                                      libsodium's ciphertexts prove that one)
// The key is the password's MD5 chain and each direction's subkey
// HKDF-SHA1(key, salt, "ss-subkey"), both from Crypto++.
//
// Usage: ss_aead_server <port> <method> <password>
// Listens on 127.0.0.1:<port> (TCP only); each connection is relayed to the
// destination in its first chunk. Prints "ready" on stdout when listening;
// failures go to stderr and close the connection.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <arpa/inet.h>
#include <crypto++/gcm.h>
#include <crypto++/hkdf.h>
#include <crypto++/lea.h>
#include <crypto++/md5.h>
#include <crypto++/osrng.h>
#include <crypto++/poly1305.h>
#include <crypto++/rabbit.h>
#include <crypto++/sha.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/aead.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/aead_core.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zantor::platform::crypto::internal::AeadCore;

// A cipher under one fixed key. The caller sizes the buffers: Seal writes n + 16 bytes, and Open
// needs n of at least 16. The nonce length is not passed, so each subclass reads as many bytes as
// methodOf gives for its method.
struct Aead {
  virtual ~Aead() = default;
  // out = ciphertext || 16-byte tag
  virtual void Seal(const uint8_t* nonce, const uint8_t* pt, size_t n, uint8_t* out) = 0;
  // in = ciphertext || tag; out gets n - 16 bytes
  virtual bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) = 0;
};

// The nonce length comes from BoringSSL and has to agree with nonceSize in methodOf, which sizes
// the caller's nonce. The destructor releases the context, so an object must not be copied.
struct BoringAead : Aead {
  EVP_AEAD_CTX ctx;
  size_t nonceLen;
  BoringAead(const EVP_AEAD* a, const Bytes& key) : nonceLen(EVP_AEAD_nonce_length(a)) {
    EVP_AEAD_CTX_init(&ctx, a, key.data(), key.size(), 16, nullptr);
  }
  ~BoringAead() override { EVP_AEAD_CTX_cleanup(&ctx); }
  void Seal(const uint8_t* nonce, const uint8_t* pt, size_t n, uint8_t* out) override {
    size_t got = 0;
    EVP_AEAD_CTX_seal(&ctx, out, &got, n + 16, nonce, nonceLen, pt, n, nullptr, 0);
  }
  bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) override {
    size_t got = 0;
    return EVP_AEAD_CTX_open(&ctx, out, &got, n - 16, nonce, nonceLen, in, n, nullptr, 0) == 1;
  }
};

// Crypto++ has a separate type for each direction, so both are keyed, and the key's length selects
// the LEA variant.
struct LeaGcm : Aead {
  CryptoPP::GCM<CryptoPP::LEA>::Encryption enc;
  CryptoPP::GCM<CryptoPP::LEA>::Decryption dec;
  explicit LeaGcm(const Bytes& key) {
    const uint8_t iv[12] = {};  // each message sets its own
    enc.SetKeyWithIV(key.data(), key.size(), iv, sizeof iv);
    dec.SetKeyWithIV(key.data(), key.size(), iv, sizeof iv);
  }
  void Seal(const uint8_t* nonce, const uint8_t* pt, size_t n, uint8_t* out) override {
    enc.EncryptAndAuthenticate(out, out + n, 16, nonce, 12, nullptr, 0, pt, n);
  }
  bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) override {
    // The tag is found from the end: for a sealed length, n = 18, the ciphertext is 2 bytes and
    // the tag starts at in + 2.
    return dec.DecryptAndVerify(out, in + n - 16, 16, nonce, 12, nullptr, 0, in, n - 16);
  }
};

// Each message restarts Rabbit from the key and its own 8-byte nonce. Seal and Open must call
// polyKeyOf exactly once before the payload, on the same cipher object, so that the payload begins
// at stream byte 32.
struct RabbitPoly : Aead {
  Bytes key;
  explicit RabbitPoly(Bytes k) : key(std::move(k)) {}
  // The Poly1305 key is the first 32 stream bytes; the payload uses the rest.
  // (Crypto++ 8.7's Rabbit gives zeros when run in place, so the stream is
  // always taken into a separate buffer.)
  static void polyKeyOf(CryptoPP::RabbitWithIV::Encryption& r, uint8_t polyKey[32]) {
    static const uint8_t zeros[32] = {};
    // Encrypting zeros yields the bare key stream and moves r forward by 32 bytes.
    r.ProcessData(polyKey, zeros, 32);
  }
  static void tag(const uint8_t* polyKey, const uint8_t* ct, size_t n, uint8_t* out) {
    CryptoPP::Poly1305TLS mac(polyKey, 32);
    static const uint8_t zeros[16] = {};
    mac.Update(ct, n);
    // The outer % 16 avoids a full block of padding: n = 18 adds 14 zeros, n = 32 adds none.
    mac.Update(zeros, (16 - n % 16) % 16);
    uint8_t lens[16] = {};  // no associated data in Shadowsocks
    // The first 8 bytes stay zero as the length of the associated data. The ciphertext length
    // follows, lowest byte first: n = 300 gives 0x2C, 0x01 and six zeros.
    for (int i = 0; i < 8; i++) lens[8 + i] = uint8_t(uint64_t(n) >> (8 * i));
    mac.Update(lens, 16);
    mac.Final(out);
  }
  void Seal(const uint8_t* nonce, const uint8_t* pt, size_t n, uint8_t* out) override {
    CryptoPP::RabbitWithIV::Encryption r;
    r.SetKeyWithIV(key.data(), 16, nonce, 8);
    uint8_t polyKey[32];
    polyKeyOf(r, polyKey);
    r.ProcessData(out, pt, n);
    // The tag covers the ciphertext, so out must be filled first.
    tag(polyKey, out, n, out + n);
  }
  bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) override {
    CryptoPP::RabbitWithIV::Encryption r;
    r.SetKeyWithIV(key.data(), 16, nonce, 8);
    uint8_t polyKey[32], want[16];
    polyKeyOf(r, polyKey);
    tag(polyKey, in, n - 16, want);
    // The tag is compared before decryption, so out stays untouched on a mismatch.
    if (std::memcmp(want, in + n - 16, 16) != 0) return false;
    r.ProcessData(out, in, n - 16);
    return true;
  }
};

// The key size alone selects the variant, 16 bytes for AEGIS-128L and otherwise AEGIS-256. The
// nonce is as long as the key in both.
struct OurAegis : Aead {
  std::unique_ptr<AeadCore> core;
  size_t nonceLen;
  OurAegis(const Bytes& key)
      : core(key.size() == 16 ? zantor::platform::crypto::internal::NewAegis128L(key)
                              : zantor::platform::crypto::internal::NewAegis256(key)),
        nonceLen(key.size()) {}
  void Seal(const uint8_t* nonce, const uint8_t* pt, size_t n, uint8_t* out) override {
    core->Seal(out, {nonce, nonceLen}, {pt, n}, {});
  }
  bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) override {
    return core->Open(out, {nonce, nonceLen}, {in, n - 16}, in + n - 16, {});
  }
};

// keySize is also the length of the salt that opens each direction. make is a plain function
// pointer, so the lambdas that fill it cannot capture anything.
struct Method {
  size_t keySize, nonceSize;
  std::unique_ptr<Aead> (*make)(const Bytes& key);
};

// An unknown name gives a null make, which main tests before it uses the sizes.
Method methodOf(const std::string& name) {
  if (name == "aes-128-gcm-siv" || name == "aes-256-gcm-siv")
    return {name == "aes-128-gcm-siv" ? 16u : 32u, 12, [](const Bytes& k) -> std::unique_ptr<Aead> {
              return std::make_unique<BoringAead>(
                  k.size() == 16 ? EVP_aead_aes_128_gcm_siv() : EVP_aead_aes_256_gcm_siv(), k);
            }};
  // The key size is read out of the name: in lea-192-gcm the three characters from offset 4 are
  // 192, and 192 / 8 = 24 bytes.
  if (name == "lea-128-gcm" || name == "lea-192-gcm" || name == "lea-256-gcm")
    return {size_t(std::stoi(name.substr(4, 3)) / 8), 12,
            [](const Bytes& k) -> std::unique_ptr<Aead> { return std::make_unique<LeaGcm>(k); }};
  if (name == "rabbit128-poly1305")
    return {16, 8, [](const Bytes& k) -> std::unique_ptr<Aead> { return std::make_unique<RabbitPoly>(k); }};
  if (name == "aegis-128l" || name == "aegis-256")
    return {name == "aegis-256" ? 32u : 16u, name == "aegis-256" ? 32u : 16u,
            [](const Bytes& k) -> std::unique_ptr<Aead> { return std::make_unique<OurAegis>(k); }};
  return {0, 0, nullptr};
}

// main sets gMethod and gKey before it accepts a connection, and the connection threads only read
// them, so they need no lock.
Method gMethod;
Bytes gKey;

// A stream read may return fewer bytes than asked, hence the loop. The end of the stream gives
// false even when part of the n bytes has arrived; n = 0 succeeds at once.
bool readFull(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}
bool writeFull(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// salt must hold keySize bytes. Both directions derive from the same gKey, and their different
// salts give them different subkeys.
std::unique_ptr<Aead> subkeyAead(const uint8_t* salt) {
  Bytes sub(gMethod.keySize);
  CryptoPP::HKDF<CryptoPP::SHA1> hkdf;
  // The 9 passed below leaves out the terminating zero of this array, which must not enter the
  // derivation.
  const char info[] = "ss-subkey";
  hkdf.DeriveKey(sub.data(), sub.size(), gKey.data(), gKey.size(), salt, gMethod.keySize,
                 reinterpret_cast<const uint8_t*>(info), 9);
  return gMethod.make(sub);
}

// Counts the nonce as a little-endian number: a byte that wraps to 0 carries into the next, so FF
// 00 becomes 00 01.
void increment(Bytes& nonce) {
  for (auto& b : nonce)
    if (++b) break;
}

// One direction of the chunk stream.
struct Opener {
  std::unique_ptr<Aead> aead;
  Bytes nonce;
  // Returns false at the end of the stream or on a failed tag.
  bool next(int fd, Bytes& out) {
    // A chunk is a sealed 2-byte length (18 bytes with its tag) followed by the sealed payload.
    // Each part uses up one nonce, so the nonce advances twice per chunk and must stay in step
    // with the sender's.
    uint8_t lenBuf[18], len[2];
    if (!readFull(fd, lenBuf, 18)) return false;
    if (!aead->Open(nonce.data(), lenBuf, 18, len)) {
      std::fprintf(stderr, "bad length chunk\n");
      return false;
    }
    increment(nonce);
    // The length is big-endian and limited to its low 14 bits, so a payload has at most 16383
    // bytes.
    size_t n = (size_t(len[0]) << 8 | len[1]) & 0x3FFF;
    Bytes sealed(n + 16);
    if (!readFull(fd, sealed.data(), sealed.size())) return false;
    out.resize(n);
    if (!aead->Open(nonce.data(), sealed.data(), sealed.size(), out.data())) {
      std::fprintf(stderr, "bad payload chunk\n");
      return false;
    }
    increment(nonce);
    return true;
  }
};

// Parses the address at the start of the first chunk and connects to it. used receives the offset
// of the data behind the address. Returns -1 on a malformed address, a failed lookup or a refused
// connection.
int dialDestination(const Bytes& first, size_t& used) {
  if (first.empty()) return -1;
  std::string host;
  size_t at = 1;
  // Type 1 is an IPv4 address: 1 type byte, 4 address bytes and 2 port bytes make the minimum of
  // 7.
  if (first[0] == 1 && first.size() >= 7) {
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, first.data() + 1, b, sizeof b);
    host = b;
    at = 5;
  } else if (first[0] == 3 && first.size() >= 2 && first.size() >= size_t(2 + first[1] + 2)) {
    // Type 3 is a name with its length in first[1]: an 11-byte name puts the port at offset 13 and
    // used at 15.
    host.assign(reinterpret_cast<const char*>(first.data() + 2), first[1]);
    at = 2 + first[1];
  } else {
    std::fprintf(stderr, "unexpected address type %d\n", first[0]);
    return -1;
  }
  std::string port = std::to_string(first[at] << 8 | first[at + 1]);
  used = at + 2;
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

// Handles one connection and owns its descriptor. The new thread carries client to target, while
// this one carries target to client.
void serve(int client) {
  Bytes salt(gMethod.keySize);
  if (!readFull(client, salt.data(), salt.size())) return (void)close(client);
  Opener in{subkeyAead(salt.data()), Bytes(gMethod.nonceSize)};
  Bytes first;
  size_t used = 0;
  int target = -1;
  if (!in.next(client, first) || (target = dialDestination(first, used)) < 0) {
    std::fprintf(stderr, "request failed\n");
    return (void)close(client);
  }
  // The first chunk may carry request data behind the address; it has to reach the target before
  // the thread below sends later chunks.
  if (first.size() > used) writeFull(target, first.data() + used, first.size() - used);

  std::thread up([&] {
    Bytes chunk;
    while (in.next(client, chunk))
      if (!writeFull(target, chunk.data(), chunk.size())) break;
    // Closing only the sending side tells the target that the request is over, while its answer
    // can still be read.
    shutdown(target, SHUT_WR);
  });
  // The answer direction has its own random salt, sent in clear ahead of the first chunk, and its
  // own nonce starting at zero.
  Bytes mySalt(gMethod.keySize);
  CryptoPP::AutoSeededRandomPool rng;
  rng.GenerateBlock(mySalt.data(), mySalt.size());
  auto out = subkeyAead(mySalt.data());
  Bytes nonce(gMethod.nonceSize);
  bool ok = writeFull(client, mySalt.data(), mySalt.size());
  // One read fills at most one chunk, so its size always fits the 14-bit length.
  uint8_t buf[0x3FFF];
  while (ok) {
    ssize_t n = read(target, buf, sizeof buf);
    if (n <= 0) break;
    // For n = 300 this is 2 + 16 + 300 + 16 = 334 bytes, with the length sealed at offset 0 and
    // the payload at offset 18.
    Bytes sealed(2 + 16 + size_t(n) + 16);
    uint8_t len[2] = {uint8_t(n >> 8), uint8_t(n)};
    out->Seal(nonce.data(), len, 2, sealed.data());
    increment(nonce);
    out->Seal(nonce.data(), buf, size_t(n), sealed.data() + 18);
    increment(nonce);
    ok = writeFull(client, sealed.data(), sealed.size());
  }
  shutdown(client, SHUT_WR);
  // The thread uses in and both descriptors by reference, so it must end before they are closed.
  up.join();
  close(target);
  close(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ss_aead_server <port> <method> <password>\n");
    return 2;
  }
  gMethod = methodOf(argv[2]);
  if (!gMethod.make) {
    std::fprintf(stderr, "unknown method %s\n", argv[2]);
    return 2;
  }
  // The password's key: MD5 chain, MD5(previous || password).
  std::string pw = argv[3];
  // prev is empty in the first round, which therefore hashes the password alone.
  Bytes prev;
  while (gKey.size() < gMethod.keySize) {
    CryptoPP::Weak::MD5 md5;
    Bytes in = prev;
    in.insert(in.end(), pw.begin(), pw.end());
    prev.resize(16);
    md5.CalculateDigest(prev.data(), in.data(), in.size());
    gKey.insert(gKey.end(), prev.begin(), prev.end());
  }
  // Digests come in 16-byte steps, so a 24-byte key takes two rounds and is cut from 32 bytes
  // here.
  gKey.resize(gMethod.keySize);
  signal(SIGPIPE, SIG_IGN);
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::stoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("ready\n");
  // Stdout is usually buffered when it is a pipe, and this process keeps running, so without the
  // flush a waiting parent might not see the line.
  std::fflush(stdout);
  for (;;) {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    // The thread is detached because serve closes c itself and nothing waits for its result.
    std::thread(serve, c).detach();
  }
}
