#include "transport/sudoku/early.h"


#include "platform/crypto/x25519.h"
#include "runtime/errorf.h"
#include "transport/sudoku/crypto/record.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/kip.h"

namespace zantor::transport::sudoku {

namespace net = platform::net;
namespace pc = platform::crypto;
using runtime::Error;
using runtime::Result;

namespace {

// A connection kept in memory: reads give the bytes it was made with and
// then end of file, writes are collected. It lets the obfuscation and
// record layers render and parse the early messages exactly as they would
// on a wire.
class earlyMemoryConn final : public net::Conn {
 public:
  // Copies the input, so the caller's span need not outlive the constructor.
  explicit earlyMemoryConn(std::span<const uint8_t> in = {}) : in_(in.begin(), in.end()) {}
  runtime::IoResult Read(std::span<uint8_t> p) override {
    // An answer that is cut short ends in end of file here, so reading the message fails instead
    // of waiting for more.
    if (off_ >= in_.size()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), in_.size() - off_);
    std::copy_n(in_.begin() + off_, n, p.begin());
    off_ += n;
    return {n, {}};
  }
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    out_.insert(out_.end(), p.begin(), p.end());
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return net::Addr::Named("local", "local"); }
  net::Addr RemoteAddr() const override { return net::Addr::Named("remote", "remote"); }
  Error SetDeadline(runtime::TimePoint) override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
  const std::vector<uint8_t>& written() const { return out_; }

 private:
  std::vector<uint8_t> in_;
  size_t off_ = 0;
  std::vector<uint8_t> out_;
};

// Fills just the three fields that buildClientObfsConn reads; the others keep their defaults. If
// that function comes to use another setting, it has to be copied here as well, or the early
// messages will be coded differently from those of ClientHandshake.
ProtocolConfig obfsSettings(const EarlyCodecConfig& c) {
  ProtocolConfig p;
  p.PaddingMin = c.PaddingMin;
  p.PaddingMax = c.PaddingMax;
  p.EnablePureDownlink = c.EnablePureDownlink;
  return p;
}

// The obfuscation layers and, over them, a record layer with the given
// bases.
Result<crypto::RecordConnPtr> recordOver(net::ConnPtr raw, const EarlyCodecConfig& c, const TablePtr& table,
                                         std::span<const uint8_t> send, std::span<const uint8_t> recv) {
  // The record layer sits on top, so data is sealed first and then encoded for the wire, and reads
  // undo this in the reverse order.
  auto obfs = buildClientObfsConn(std::move(raw), obfsSettings(c), table);
  return crypto::RecordConn::New(obfs, c.AEAD, send, recv);
}

}  // namespace

Result<std::shared_ptr<EarlyClientState>> EarlyClientState::New(EarlyCodecConfig cfg, TablePtr table,
                                                                 uint32_t tableHint, bool sendHint,
                                                                 uint32_t features,
                                                                 std::array<uint8_t, 8> userHash) {
  // Checked first because buildClientObfsConn calls through the table pointer.
  if (!table) return Error::New("nil table");
  auto st = std::make_shared<EarlyClientState>();
  pc::X25519KeyPair kp = pc::NewX25519KeyPair();
  KIPClientHello hello = newKIPClientHello(kp.pub, features, tableHint, sendHint, userHash);

  // Kept in its own pointer, since the rendered bytes are fetched from it after the layers above
  // have written.
  auto mem = std::make_shared<earlyMemoryConn>();
  auto psk = derivePSKDirectionalBases(cfg.PSK);
  // The client sends under the first base, c2s, and receives under the second, s2c.
  auto rc = recordOver(mem, cfg, table, psk[0], psk[1]);
  if (!rc) return runtime::Wrapf(rc.error(), "client early crypto setup failed");
  if (Error e = WriteKIPMessage(rc->get(), KIPTypeClientHello, hello.EncodePayload())) {
    return runtime::Wrapf(e, "write early client hello failed");
  }
  st->request_ = mem->written();
  // The configuration and the table are moved only now, after the layers above have used them. The
  // nonce and the private key must be kept, because the answer can be checked and the shared
  // secret computed only with the values behind this very hello.
  st->cfg_ = std::move(cfg);
  st->table_ = std::move(table);
  st->nonce_ = hello.Nonce;
  st->ephemeral_ = kp.priv;
  return st;
}

Error EarlyClientState::ProcessResponse(std::span<const uint8_t> answer) {
  // Parses with a new record layer under the seed's bases, not the one that sealed the hello. This
  // works because a receiver accepts any first position.
  auto mem = std::make_shared<earlyMemoryConn>(answer);
  auto psk = derivePSKDirectionalBases(cfg_.PSK);
  auto rc = recordOver(mem, cfg_, table_, psk[0], psk[1]);
  if (!rc) return runtime::Wrapf(rc.error(), "client early crypto setup failed");
  auto msg = ReadKIPMessage(rc->get());
  if (!msg) return runtime::Wrapf(msg.error(), "read early server hello failed");
  if (msg->Type != KIPTypeServerHello) return runtime::Errorf("unexpected early handshake message: {}", msg->Type);
  auto sh = DecodeKIPServerHelloPayload(msg->Payload);
  if (!sh) return runtime::Wrapf(sh.error(), "decode early server hello failed");
  // Ties the answer to this hello, and is checked before any key is derived from the answer.
  if (sh->Nonce != nonce_) return Error::New("early handshake nonce mismatch");
  auto shared = pc::X25519(ephemeral_, sh->ServerPub);
  if (!shared) return runtime::Wrapf(shared.error(), "ecdh failed");
  auto bases = deriveSessionDirectionalBases(cfg_.PSK, *shared, nonce_);
  if (!bases) return runtime::Wrapf(bases.error(), "derive session keys failed");
  sessionC2S_ = std::move((*bases)[0]);
  sessionS2C_ = std::move((*bases)[1]);
  // Set last, so a failure at any step above leaves Ready false and WrapConn refusing.
  responseSet_ = true;
  return {};
}

Result<net::ConnPtr> EarlyClientState::WrapConn(net::ConnPtr raw) const {
  if (!responseSet_) return Error::New("early handshake not completed");
  // Starts directly under the session bases, where kipHandshakeClient would switch an existing
  // record layer to them with Rekey.
  auto rc = recordOver(std::move(raw), cfg_, table_, sessionC2S_, sessionS2C_);
  if (!rc) return runtime::Wrapf(rc.error(), "setup client session crypto failed");
  return net::ConnPtr(*rc);
}

Result<std::shared_ptr<obfs::httpmask::ClientEarlyHandshake>> NewHTTPMaskClientEarlyHandshake(
    EarlyCodecConfig cfg, TablePtr table, uint32_t tableHint, bool sendHint, uint32_t features,
    std::array<uint8_t, 8> userHash) {
  auto st = EarlyClientState::New(std::move(cfg), std::move(table), tableHint, sendHint, features, userHash);
  if (!st) return st.error();
  auto s = *st;
  auto eh = std::make_shared<obfs::httpmask::ClientEarlyHandshake>();
  eh->RequestPayload = s->RequestPayload();
  // Each closure holds its own reference to the state, so the tunnel may call them after this
  // function has returned.
  eh->HandleResponse = [s](std::span<const uint8_t> b) { return s->ProcessResponse(b); };
  eh->Ready = [s] { return s->Ready(); };
  eh->WrapConn = [s](net::ConnPtr c) { return s->WrapConn(std::move(c)); };
  return eh;
}

Result<std::shared_ptr<obfs::httpmask::ClientEarlyHandshake>> newClientHTTPMaskEarlyHandshake(
    const ProtocolConfig& cfg) {
  auto picked = pickClientTable(cfg);
  if (!picked) return picked.error();
  EarlyCodecConfig c;
  // The seed text, not the key as configured, feeds the key derivation. ClientHandshake uses the
  // same seed, so both ways of connecting start from the same bases.
  c.PSK = ClientAEADSeed(cfg.Key);
  c.AEAD = cfg.AEADMethod;
  c.EnablePureDownlink = cfg.EnablePureDownlink;
  c.PaddingMin = cfg.PaddingMin;
  c.PaddingMax = cfg.PaddingMax;
  // Table, hint and the flag for sending it come from one pick and must stay together, since the
  // hint in the hello goes with the table that encodes it.
  return NewHTTPMaskClientEarlyHandshake(std::move(c), picked->table, picked->hint, picked->sendHint, KIPFeatures,
                                         kipUserHashFromKey(cfg.Key));
}

}  // namespace zantor::transport::sudoku
