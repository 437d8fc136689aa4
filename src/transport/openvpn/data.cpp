/*
 * Seals outgoing tunnel packets and opens incoming ones, using either an AEAD layout or AES-CBC
 * with an HMAC; the cipher name given to New decides which. New prepares the ciphers, the IV parts
 * or MACs, and the header bytes that Encrypt copies to the front of its output. Encrypt takes the
 * next packet id and seals it with the payload, while Decrypt authenticates first and shows the id
 * to the replay window last. Sending and receiving hold separate locks, so they can run side by
 * side. Neither applies the compression framing; lzo1xDecompressSafe is a separate step.
 */
#include "transport/openvpn/data.h"

#include <lzo/lzo1x.h>
#include <openssl/evp.h>

#include <optional>

#include "platform/crypto/aead.h"
#include "platform/crypto/compare.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/random.h"
#include "runtime/errorf.h"

namespace zantor::transport::openvpn {

namespace crypto = platform::crypto;

// The size test comes first so that equal never reads past the 16 bytes of kPingPayload.
bool IsPingPacket(ByteView payload) {
  return payload.size() == kPingPayload.size() && std::equal(payload.begin(), payload.end(), kPingPayload.begin());
}

// The first byte tells how the rest is packed: 0xFA means copy it as it is, 0x66 means LZO1X data.
// An empty payload or another marker is an error, while a marker with nothing behind it gives an
// empty result.
Result<Bytes> lzo1xDecompressSafe(ByteView payload) {
  if (payload.empty()) return Error::New("lzo decompression failed");
  if (payload[0] == kLZONoCompress) return Bytes(payload.begin() + 1, payload.end());
  if (payload[0] != kLZOCompressed) return Error::New("lzo decompression failed");
  if (payload.size() == 1) return Bytes();
  // The static runs lzo_init once, even if several threads arrive together, and keeps the outcome:
  // after a failed start, later compressed payloads are refused too.
  static const bool initialised = lzo_init() == LZO_E_OK;
  if (!initialised) return Error::New("lzo decompression failed");
  Bytes out(kMaxDecompressed);
  // n goes in as the room in out and comes back as the bytes written. Data that would expand past
  // that room makes the call fail, so a cut-off packet is not returned.
  lzo_uint n = out.size();
  int rc = lzo1x_decompress_safe(payload.data() + 1, payload.size() - 1, out.data(), &n, nullptr);
  if (rc != LZO_E_OK) return Error::New("lzo decompression failed");
  out.resize(n);
  return out;
}

Result<size_t> dataPacketHeaderSize(ByteView packet) {
  if (packet.empty()) return Error::New("empty openvpn data packet");
  // The low three bits hold the key id; shifting them out leaves the opcode, so 0x48 and 0x4B both
  // give 9.
  uint8_t op = packet[0] >> 3;
  if (op == P_DATA_V1) return size_t(1);
  if (op == P_DATA_V2) {
    if (packet.size() <= 3) return Error::New("openvpn P_DATA_V2 packet missing peer id");
    return size_t(4);
  }
  return runtime::Errorf("not an openvpn data packet: {}", OpcodeString(op));
}

bool isDataChannelAEAD(std::string_view c) {
  return c == "AES-128-GCM" || c == "AES-192-GCM" || c == "AES-256-GCM" || c == "CHACHA20-POLY1305";
}

namespace {

// Owns one libcrypto context. ctx is null if allocation failed, which New checks before using it,
// and freeing null does nothing. Impl holds it by unique_ptr, so a context has a single owner.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

Result<crypto::Aead> newDataChannelAEAD(const std::string& cipher, ByteView key) {
  crypto::AeadKind kind;
  if (cipher == "AES-128-GCM") {
    kind = crypto::AeadKind::Aes128Gcm;
  } else if (cipher == "AES-192-GCM") {
    kind = crypto::AeadKind::Aes192Gcm;
  } else if (cipher == "AES-256-GCM") {
    kind = crypto::AeadKind::Aes256Gcm;
  } else if (cipher == "CHACHA20-POLY1305") {
    if (key.size() != 32) return Error::New("chacha20poly1305: bad key length");
    kind = crypto::AeadKind::ChaCha20Poly1305;
  } else {
    return runtime::Errorf("unsupported openvpn cipher {:?}", cipher);
  }
  return crypto::Aead::New(kind, key);
}

// The name only has to belong to the AES-CBC family; the key length picks the AES size, since
// plain "AES-CBC" does not give one.
Result<const EVP_CIPHER*> cbcCipher(const std::string& cipher, size_t keyLen) {
  if (cipher != "AES-CBC" && cipher != "AES-128-CBC" && cipher != "AES-192-CBC" && cipher != "AES-256-CBC")
    return runtime::Errorf("unsupported openvpn cipher {:?}", cipher);
  switch (keyLen) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return runtime::Errorf("crypto/aes: invalid key size {}", keyLen);
  }
}

Result<crypto::Hash> newDataChannelAuth(const std::string& auth) {
  if (auth == "MD5") return crypto::Hash::Md5;
  if (auth == "SHA1") return crypto::Hash::Sha1;
  if (auth == "SHA256") return crypto::Hash::Sha256;
  if (auth == "SHA384") return crypto::Hash::Sha384;
  if (auth == "SHA512") return crypto::Hash::Sha512;
  return runtime::Errorf("unsupported openvpn auth {:?}", auth);
}

}  // namespace

struct DataChannel::Impl {
  // AEAD family.
  std::optional<crypto::Aead> sendAEAD, recvAEAD;
  // Bytes 0 to 3 stay zero to make room for the packet id; New fills bytes 4 to 11 from the HMAC
  // keys.
  std::array<uint8_t, 12> sendImplicitIV{}, recvImplicitIV{};
  // CBC family.
  std::unique_ptr<CipherCtx> sendBlock, recvBlock;
  std::optional<crypto::HmacStream> sendMAC, recvMAC;  // keyed once, copied per packet
  size_t authSize = 0;

  std::mutex sendMu;  // the packet counter and the send cipher
  uint32_t sendPacketID = 0;
  std::mutex recvMu;  // the replay window and the receive cipher
  ReplayWindow window;
  std::mutex randMu;
  Bytes randBuf;
  size_t randOffset = 0;

  // Hands out 16 random bytes from a 32768-byte pool, so the random source is asked once per 2048
  // packets. randOffset moves past what was copied, so no pool byte serves two IVs. The pool
  // starts empty, which counts as used up and triggers the first fill.
  void fillCBCIV(uint8_t* iv) {
    std::lock_guard lk(randMu);
    size_t done = 0;
    while (done < 16) {
      if (randOffset >= randBuf.size()) {
        randBuf.resize(32768);
        crypto::RandomBytes(randBuf);
        randOffset = 0;
      }
      size_t n = std::min<size_t>(16 - done, randBuf.size() - randOffset);
      std::copy_n(randBuf.begin() + randOffset, n, iv + done);
      randOffset += n;
      done += n;
    }
  }

  // XORs the big-endian packet id into the four zero bytes: id 5 gives 00 00 00 05 followed by the
  // eight key bytes. A new id thus means a new nonce, which an AEAD needs under one key.
  std::array<uint8_t, 12> nonce(const std::array<uint8_t, 12>& implicit, const uint8_t* pid) const {
    auto n = implicit;
    for (int i = 0; i < 4; ++i) n[i] ^= pid[i];
    return n;
  }
};

// Defined here because unique_ptr can only delete Impl where the struct is complete.
DataChannel::~DataChannel() = default;

Result<std::unique_ptr<DataChannel>> DataChannel::New(const KeyMaterial* m, const std::string& cipher,
                                                      const std::string& auth, uint32_t peerID) {
  if (!m) return Error::New("nil openvpn key material");
  std::unique_ptr<DataChannel> d(new DataChannel());
  d->impl_ = std::make_unique<Impl>();
  auto& im = *d->impl_;
  // Without a peer id the header is a single byte. Otherwise the low 24 bits of the id follow the
  // opcode, high byte first: 0x010203 becomes 01 02 03.
  if (peerID == kNoPeerID) {
    d->header_ = {opcodeKeyID(P_DATA_V1, 0)};
  } else {
    d->header_ = {opcodeKeyID(P_DATA_V2, 0), uint8_t(peerID >> 16), uint8_t(peerID >> 8), uint8_t(peerID)};
  }
  // The AEAD branch returns before auth is looked at, so an unknown auth name matters only for
  // CBC.
  if (isDataChannelAEAD(cipher)) {
    auto s = newDataChannelAEAD(cipher, m->SendCipherKey);
    if (!s) return runtime::Wrapf(s.error(), "create send cipher");
    auto r = newDataChannelAEAD(cipher, m->RecvCipherKey);
    if (!r) return runtime::Wrapf(r.error(), "create recv cipher");
    im.sendAEAD.emplace(std::move(s).value());
    im.recvAEAD.emplace(std::move(r).value());
    if (m->SendHMACKey.size() < 8 || m->RecvHMACKey.size() < 8)
      return Error::New("openvpn implicit IV keys are too short");
    std::copy_n(m->SendHMACKey.begin(), 8, im.sendImplicitIV.begin() + 4);
    std::copy_n(m->RecvHMACKey.begin(), 8, im.recvImplicitIV.begin() + 4);
    return d;
  }
  auto sc = cbcCipher(cipher, m->SendCipherKey.size());
  if (!sc) return runtime::Wrapf(sc.error(), "create send cipher");
  auto rc = cbcCipher(cipher, m->RecvCipherKey.size());
  if (!rc) return runtime::Wrapf(rc.error(), "create recv cipher");
  im.sendBlock = std::make_unique<CipherCtx>();
  im.recvBlock = std::make_unique<CipherCtx>();
  // The keys are set once here; the per-packet init calls pass a null cipher and key and change
  // only the IV.
  if (!im.sendBlock->ctx || !im.recvBlock->ctx ||
      EVP_EncryptInit_ex(im.sendBlock->ctx, *sc, nullptr, m->SendCipherKey.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(im.recvBlock->ctx, *rc, nullptr, m->RecvCipherKey.data(), nullptr) != 1)
    return Error::New("create cbc cipher: libcrypto refused the key");
  // Encrypt and Decrypt handle the padding themselves. With libcrypto's padding on, DecryptUpdate
  // would hold back the last block and the length check after it would fail.
  EVP_CIPHER_CTX_set_padding(im.sendBlock->ctx, 0);
  EVP_CIPHER_CTX_set_padding(im.recvBlock->ctx, 0);
  auto h = newDataChannelAuth(auth);
  if (!h) return h.error();
  im.authSize = crypto::HashSize(*h);
  if (m->SendHMACKey.size() < im.authSize || m->RecvHMACKey.size() < im.authSize)
    return Error::New("openvpn HMAC keys are too short");
  im.sendMAC.emplace(*h, ByteView(m->SendHMACKey).first(im.authSize));
  im.recvMAC.emplace(*h, ByteView(m->RecvHMACKey).first(im.authSize));
  return d;
}

void DataChannel::SetSendPacketIDForTesting(uint32_t id) {
  std::lock_guard lk(impl_->sendMu);
  impl_->sendPacketID = id;
}

Result<Bytes> DataChannel::Encrypt(ByteView payload) {
  auto& im = *impl_;
  std::lock_guard lk(im.sendMu);
  // Ids run from 1 to 0xFFFFFFFF. The counter moves before sealing, so a failed seal uses up its
  // id and cannot lead to a repeated nonce.
  if (im.sendPacketID == 0xFFFFFFFF) return Error::New("openvpn data channel packet ids exhausted");
  uint32_t pid = ++im.sendPacketID;
  Bytes out(header_);
  size_t h = out.size();
  if (im.sendAEAD) {
    putBE32(out, pid);
    size_t tagAt = out.size();
    out.resize(tagAt + 16 + payload.size() + 16);
    // The header and packet id travel in clear but are authenticated: Decrypt gives Open the same
    // h + 4 bytes, so a change in them makes it fail.
    Bytes ad(out.begin(), out.begin() + tagAt);
    auto n = im.nonce(im.sendImplicitIV, out.data() + h);
    // Sealed as ciphertext || tag behind the tag's slot, then the tag moves
    // in front of the ciphertext.
    std::span<uint8_t> sealed(out.data() + tagAt + 16, payload.size() + 16);
    if (Error e = im.sendAEAD->Seal(sealed, n, payload, ad)) return e;
    std::copy_n(sealed.data() + payload.size(), 16, out.data() + tagAt);
    out.resize(tagAt + 16 + payload.size());
    return out;
  }
  size_t n = im.authSize;
  size_t plainLen = 4 + payload.size();
  // Padding is 1 to 16 bytes, never 0, so the last byte always tells its length. A 100-byte
  // payload makes plainLen 104 and pad 8; a 12-byte one makes 16 and gets a whole extra block.
  size_t pad = 16 - plainLen % 16;
  Bytes plain;
  plain.reserve(plainLen + pad);
  putBE32(plain, pid);
  plain.insert(plain.end(), payload.begin(), payload.end());
  plain.insert(plain.end(), pad, uint8_t(pad));
  // The packet is header, HMAC, IV, ciphertext. The HMAC covers the IV and ciphertext, so it is
  // computed last and written into the gap left for it.
  out.resize(h + n + 16 + plain.size());
  uint8_t* iv = out.data() + h + n;
  im.fillCBCIV(iv);
  uint8_t* ct = iv + 16;
  int outl = 0;
  if (EVP_EncryptInit_ex(im.sendBlock->ctx, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(im.sendBlock->ctx, ct, &outl, plain.data(), int(plain.size())) != 1 ||
      size_t(outl) != plain.size())
    return Error::New("openvpn CBC encryption failed");
  crypto::HmacStream mac(*im.sendMAC);
  mac.Update(ByteView(iv, 16 + plain.size()));
  auto sum = mac.Sum();
  std::copy_n(sum.begin(), n, out.data() + h);
  return out;
}

Result<Bytes> DataChannel::Decrypt(std::span<uint8_t> packet) {
  auto& im = *impl_;
  auto hs = dataPacketHeaderSize(packet);
  if (!hs) return hs.error();
  size_t h = *hs;
  std::lock_guard lk(im.recvMu);
  if (im.recvAEAD) {
    // 21 is the packet id (4), the tag (16) and at least one byte of ciphertext.
    if (packet.size() < h + 21) return Error::New("openvpn data packet too short");
    const uint8_t* pid = packet.data() + h;
    auto n = im.nonce(im.recvImplicitIV, pid);
    size_t ctLen = packet.size() - h - 20;
    // Open takes ciphertext || tag; the wire has tag || ciphertext.
    Bytes in(ctLen + 16);
    std::copy_n(packet.data() + h + 20, ctLen, in.data());
    std::copy_n(packet.data() + h + 4, 16, in.data() + ctLen);
    Bytes out(ctLen);
    if (Error e = im.recvAEAD->Open(out, n, in, packet.first(h + 4))) return e;
    // The id reaches the window only after Open succeeds; otherwise a forged packet could mark ids
    // as seen and block the real ones.
    uint32_t id = be32(pid);
    if (!im.window.Accept(id)) return runtime::Errorf("openvpn replayed data packet id {}", id);
    return out;
  }
  size_t n = im.authSize;
  // Room for the IV and one ciphertext block, which also keeps ct.back() below valid.
  if (packet.size() < h + n + 16 + 16) return Error::New("openvpn CBC data packet too short");
  crypto::HmacStream mac(*im.recvMAC);
  // Must run before decryption, which overwrites the ciphertext that the HMAC covers.
  mac.Update(packet.subspan(h + n));
  auto sum = mac.Sum();
  if (!crypto::ConstantTimeEqual(ByteView(sum).first(n), packet.subspan(h, n)))
    return Error::New("openvpn CBC data packet HMAC authentication failed");
  uint8_t* iv = packet.data() + h + n;
  std::span<uint8_t> ct = packet.subspan(h + n + 16);
  if (ct.size() % 16 != 0) return Error::New("invalid openvpn CBC ciphertext length");
  int outl = 0;
  // Decrypts over the packet's own bytes, so the caller's buffer has changed even if a later check
  // fails.
  if (EVP_DecryptInit_ex(im.recvBlock->ctx, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_DecryptUpdate(im.recvBlock->ctx, ct.data(), &outl, ct.data(), int(ct.size())) != 1 ||
      size_t(outl) != ct.size())
    return Error::New("openvpn CBC decryption failed");
  uint8_t p = ct.back();
  if (p == 0 || p > 16 || p > ct.size()) return Error::New("invalid openvpn CBC padding");
  for (size_t i = ct.size() - p; i < ct.size(); ++i)
    if (ct[i] != p) return Error::New("invalid openvpn CBC padding");
  // Reverses Encrypt's sums: 112 bytes ending in 8 leave 104, of which 4 are the packet id and 100
  // the payload.
  size_t plainLen = ct.size() - p;
  if (plainLen < 4) return Error::New("openvpn CBC plaintext missing packet id");
  uint32_t id = be32(ct.data());
  if (!im.window.Accept(id)) return runtime::Errorf("openvpn replayed data packet id {}", id);
  return Bytes(ct.begin() + 4, ct.begin() + plainLen);
}

}  // namespace zantor::transport::openvpn
