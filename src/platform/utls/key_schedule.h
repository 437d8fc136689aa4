// HKDF, the TLS 1.3 key schedule (RFC 8446 section 7.1), the TLS 1.2 PRF and
// a running transcript hash. Kept apart from the handshake so that a QUIC
// transport can drive the same schedule and take its secrets per level.
#pragma once

#include <openssl/types.h>

#include <string_view>

#include "platform/utls/suites.h"
#include "platform/utls/wire.h"

namespace zantor::platform::utls {

Bytes Hmac(Hash h, ByteView key, ByteView data);
Bytes HkdfExtract(Hash h, ByteView salt, ByteView ikm);
Bytes HkdfExpand(Hash h, ByteView prk, ByteView info, size_t len);
// HKDF-Expand-Label with the "tls13 " prefix.
Bytes HkdfExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context, size_t len);
// TLS 1.2 PRF (P_hash of the suite's hash).
Bytes Prf12(Hash h, ByteView secret, std::string_view label, ByteView seed, size_t len);

// Zeroes a secret when it goes away.
void Wipe(Bytes& b);

// Running hash of the handshake messages. Messages seen before the hash is
// known are buffered and fed once SetHash is called.
class Transcript {
 public:
  Transcript() = default;
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  void SetHash(Hash h);
  bool HasHash() const { return ctx_ != nullptr; }
  Hash GetHash() const { return hash_; }
  void Add(ByteView msg);
  // Hash of everything added so far (the running state is kept).
  Bytes Sum() const;
  // Hash of everything added so far followed by extra, with hash h (the
  // running state is kept). Used for PSK binders over a truncated hello.
  Bytes SumWith(Hash h, ByteView extra) const;
  // Replace everything with the synthetic message_hash of a HelloRetryRequest.
  void ReplaceWithMessageHash();
  // Exchanges the whole state with o (ECH: the inner transcript takes over
  // once the server has accepted the inner hello).
  void Swap(Transcript& o) noexcept;
  // Every message added so far, kept until DropMessages: a TLS 1.2 client
  // CertificateVerify signs them with a hash of its own choice.
  const Bytes& Messages() const { return kept_; }
  void DropMessages() {
    keep_ = false;
    kept_.clear();
    kept_.shrink_to_fit();
  }

 private:
  Hash hash_ = Hash::Sha256;
  EVP_MD_CTX* ctx_ = nullptr;
  Bytes pending_;
  bool keep_ = true;
  Bytes kept_;
};

// Encryption levels, named as QUIC names them.
enum class Level { Initial, EarlyData, Handshake, Application };

// The TLS 1.3 key schedule for one connection.
class KeySchedule13 {
 public:
  explicit KeySchedule13(Hash h) : hash_(h) {}
  ~KeySchedule13();

  Hash GetHash() const { return hash_; }
  // early_secret = Extract(0, psk or zeros).
  void SetPsk(ByteView psk);
  Bytes BinderKey(bool resumption) const;
  // client_early_traffic_secret over the hash of ClientHello.
  Bytes ClientEarlyTrafficSecret(ByteView helloHash) const { return DeriveSecret(early_, "c e traffic", helloHash); }
  // handshake_secret = Extract(Derive(early, "derived"), shared secret).
  void SetSharedSecret(ByteView ecdhe);
  // Handshake traffic secrets over the hash of ClientHello..ServerHello.
  void DeriveHandshakeSecrets(ByteView transcriptHash);
  // master secret and application traffic secrets over ClientHello..server Finished.
  void DeriveApplicationSecrets(ByteView transcriptHash);
  // resumption_master_secret over ClientHello..client Finished.
  void DeriveResumptionSecret(ByteView transcriptHash);

  const Bytes& ClientHandshakeSecret() const { return cHs_; }
  const Bytes& ServerHandshakeSecret() const { return sHs_; }
  const Bytes& ClientApplicationSecret() const { return cAp_; }
  const Bytes& ServerApplicationSecret() const { return sAp_; }
  const Bytes& ExporterSecret() const { return exp_; }
  const Bytes& ResumptionSecret() const { return res_; }

  Bytes FinishedKey(ByteView baseSecret) const;
  Bytes FinishedMac(ByteView baseSecret, ByteView transcriptHash) const;
  // Next-generation traffic secret (KeyUpdate).
  Bytes NextTrafficSecret(ByteView secret) const;
  // PSK from a ticket nonce.
  Bytes TicketPsk(ByteView ticketNonce) const;
  // RFC 8446 section 7.5.
  Bytes Export(std::string_view label, ByteView context, size_t len) const;

 private:
  Bytes DeriveSecret(ByteView secret, std::string_view label, ByteView hash) const;
  Bytes EmptyHash() const;
  Hash hash_;
  Bytes early_, hs_, master_;
  Bytes cHs_, sHs_, cAp_, sAp_, exp_, res_;
};

// Traffic key and IV of a secret (TLS 1.3 and QUIC "quic key" style
// labels are the caller's choice of prefix-free label).
struct TrafficKeys {
  Bytes key, iv;
};
TrafficKeys DeriveTrafficKeys(Hash h, Aead a, ByteView secret);

}  // namespace zantor::platform::utls
