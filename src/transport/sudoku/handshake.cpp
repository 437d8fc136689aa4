#include "transport/sudoku/handshake.h"

#include <openssl/sha.h>

#include <chrono>
#include <cstring>

#include "platform/crypto/hkdf.h"
#include "platform/crypto/random.h"
#include "platform/crypto/x25519.h"
#include "runtime/errorf.h"
#include "transport/sudoku/connutil/connutil.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/obfs/httpmask/httpmask.h"
#include "transport/sudoku/obfs/sudoku/conn.h"

namespace zantor::transport::sudoku {

using runtime::Error;
namespace pc = platform::crypto;

namespace {

std::vector<uint8_t> sha256(std::string_view s) {
  std::vector<uint8_t> d(32);
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), d.data());
  return d;
}

}  // namespace

// The mode is folded before the comparison, and one that folds to nothing counts as legacy.
bool isLegacyHTTPMaskMode(std::string_view mode) {
  std::string m = connutil::Fold(mode);
  return m.empty() || m == "legacy";
}

// Writes go through the plain table coding in each case, and only the read side varies. One object
// serves both directions when the downlink is pure and has the same table; otherwise a separate
// reader is paired with it.
platform::net::ConnPtr buildClientObfsConn(platform::net::ConnPtr raw, const ProtocolConfig& cfg,
                                           const TablePtr& table) {
  auto up = std::make_shared<obfs::sudoku::Conn>(raw, table, cfg.PaddingMin, cfg.PaddingMax);
  TablePtr down = table->OppositeDirection();
  // A table without an opposite is used in both directions.
  if (!down) down = table;
  platform::net::ConnPtr reader;
  // Tested before the table comparison, because a packed downlink needs its own reader even when
  // both directions share a table.
  if (!cfg.EnablePureDownlink) {
    reader = std::make_shared<obfs::sudoku::PackedConn>(raw, down, cfg.PaddingMin, cfg.PaddingMax);
  } else if (down.get() == table.get()) {
    return up;
  } else {
    reader = std::make_shared<obfs::sudoku::Conn>(raw, down, cfg.PaddingMin, cfg.PaddingMax);
  }
  // Both layers sit on the same raw connection, but one is only read and the other only written,
  // so they do not compete for its bytes.
  return std::make_shared<directionalConn>(raw, reader, up);
}

// The SHA-256 of the seed is used directly as the HKDF pseudorandom key, with no extract step. The
// labels alone separate the directions: index 0 is client to server, index 1 server to client. 32
// bytes is far below the 255 * 32 = 8160 that HKDF-SHA256 can expand to.
std::array<std::vector<uint8_t>, 2> derivePSKDirectionalBases(std::string_view seed) {
  auto prk = sha256(seed);
  return {*pc::HkdfExpand(pc::Hash::Sha256, prk, runtime::AsBytes("sudoku-psk-c2s"), 32),
          *pc::HkdfExpand(pc::Hash::Sha256, prk, runtime::AsBytes("sudoku-psk-s2c"), 32)};
}

// Mixes the hashed seed with the shared secret and the nonce, so the result depends on all three.
// The order of the concatenation, the labels and the result order (client to server first) must
// match the peer's.
runtime::Result<std::array<std::vector<uint8_t>, 2>> deriveSessionDirectionalBases(std::string_view seed,
                                                                                    std::span<const uint8_t> shared,
                                                                                    std::span<const uint8_t> nonce) {
  std::vector<uint8_t> ikm(shared.begin(), shared.end());
  ikm.insert(ikm.end(), nonce.begin(), nonce.end());
  auto prk = pc::HkdfExtract(pc::Hash::Sha256, sha256(seed), ikm);
  auto c2s = pc::HkdfExpand(pc::Hash::Sha256, prk, runtime::AsBytes("sudoku-session-c2s"), 32);
  if (!c2s) return runtime::Wrapf(c2s.error(), "hkdf expand c2s");
  auto s2c = pc::HkdfExpand(pc::Hash::Sha256, prk, runtime::AsBytes("sudoku-session-s2c"), 32);
  if (!s2c) return runtime::Wrapf(s2c.error(), "hkdf expand s2c");
  // Both expansions need prk, so it is wiped only after the second.
  pc::Wipe(prk);
  return std::array<std::vector<uint8_t>, 2>{std::move(c2s).value(), std::move(s2c).value()};
}

KIPClientHello newKIPClientHello(const std::array<uint8_t, 32>& clientPub, uint32_t features, uint32_t tableHint,
                                 bool sendHint, std::array<uint8_t, 8> userHash) {
  KIPClientHello hello;
  hello.Timestamp = uint64_t(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  hello.UserHash = userHash;
  // Drawn anew for each hello. The server must echo it, and it also goes into the session keys, so
  // two sessions do not share their bases.
  pc::RandomBytes(hello.Nonce);
  hello.ClientPub = clientPub;
  hello.Features = features;
  hello.TableHint = tableHint;
  hello.HasTableHint = sendHint;
  return hello;
}

// The whole exchange runs under the keys rc already has, and rc changes keys only at the end. On
// an error it may have sent or received part of the exchange and is not fit for further use.
runtime::Result<uint32_t> kipHandshakeClient(crypto::RecordConn& rc, std::string_view seed, uint32_t features,
                                             uint32_t tableHint, bool sendHint, std::array<uint8_t, 8> userHash) {
  pc::X25519KeyPair kp = pc::NewX25519KeyPair();
  KIPClientHello hello = newKIPClientHello(kp.pub, features, tableHint, sendHint, userHash);
  if (Error e = WriteKIPMessage(&rc, KIPTypeClientHello, hello.EncodePayload())) {
    return runtime::Wrapf(e, "write client hello failed");
  }
  auto msg = ReadKIPMessage(&rc);
  if (!msg) return runtime::Wrapf(msg.error(), "read server hello failed");
  if (msg->Type != KIPTypeServerHello) return runtime::Errorf("unexpected handshake message: {}", msg->Type);
  auto sh = DecodeKIPServerHelloPayload(msg->Payload);
  if (!sh) return runtime::Wrapf(sh.error(), "decode server hello failed");
  // A hello that answers some other exchange is refused before its public key is used.
  if (sh->Nonce != hello.Nonce) return Error::New("handshake nonce mismatch");
  // An all-zero agreement (a low-order peer key) is refused.
  auto shared = pc::X25519(kp.priv, sh->ServerPub);
  if (!shared) return runtime::Wrapf(runtime::Wrapf(shared.error(), "ecdh"), "ecdh failed");
  auto bases = deriveSessionDirectionalBases(seed, *shared, hello.Nonce);
  if (!bases) return runtime::Wrapf(bases.error(), "derive session keys failed");
  // Comes after the server hello has been read, since that message is still sealed under the old
  // keys. The first base is for sending and the second for receiving.
  if (Error e = rc.Rekey((*bases)[0], (*bases)[1])) return runtime::Wrapf(e, "rekey failed");
  return sh->SelectedFeats;
}

runtime::Result<crypto::RecordConnPtr> ClientHandshake(platform::net::ConnPtr raw, const ProtocolConfig& cfg) {
  if (Error e = cfg.Validate()) return runtime::Wrapf(e, "invalid config");
  if (!cfg.DisableHTTPMask && isLegacyHTTPMaskMode(cfg.HTTPMaskMode)) {
    // Goes straight to raw, ahead of the layers built below, so the header appears on the wire as
    // plain HTTP and before any encoded byte.
    if (Error e = obfs::httpmask::WriteRandomRequestHeaderWithPathRoot(*raw, cfg.ServerAddress, cfg.HTTPMaskPathRoot)) {
      return runtime::Wrapf(e, "write http mask failed");
    }
  }
  // Picked once, so that the table which encodes the stream and the hint sent in the hello belong
  // to the same choice.
  auto picked = pickClientTable(cfg);
  if (!picked) return picked.error();
  std::string seed = ClientAEADSeed(cfg.Key);
  auto obfs = buildClientObfsConn(raw, cfg, picked->table);
  auto psk = derivePSKDirectionalBases(seed);
  auto rc = crypto::RecordConn::New(obfs, cfg.AEADMethod, psk[0], psk[1]);
  if (!rc) return runtime::Wrapf(rc.error(), "setup crypto failed");
  auto feats = kipHandshakeClient(**rc, seed, KIPFeatures, picked->hint, picked->sendHint, kipUserHashFromKey(cfg.Key));
  // From here on the record connection exists and a failed exchange closes it. The error returns
  // above do not call Close on raw.
  if (!feats) {
    (*rc)->Close();
    return feats.error();
  }
  return rc;
}

}  // namespace zantor::transport::sudoku
