// The client's answers to ECH servers that break the rules, against a
// scripted server on a socket pair: it opens the client's inner hello with
// the configuration's key and then sends what a correct server never would.
#include <gtest/gtest.h>

#include <thread>

#include "platform/utls/conn.h"
#include "platform/utls/ech.h"
#include "platform/utls/key_share.h"
#include "platform/utls/presets.h"
#include "platform/utls/test_support.h"

namespace zantor::platform::utls {
namespace {

namespace hpke = crypto::hpke;

constexpr uint8_t kHrrRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                    0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                    0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// One X25519 key pair with the configuration that advertises it. config is a single entry and
// becomes part of the HPKE info, so the client and ScriptedServer must use the same bytes; list
// wraps it in the two-byte length the client's parser expects.
struct Key {
  Bytes sk, pk, config, list;
  Key() {
    std::tie(sk, pk) = hpke::GenerateKeyPairX25519();
    Builder b;
    b.U16(kEchVersion);
    auto len = b.Open(2);
    b.U8(3);
    b.U16(hpke::kKemX25519HkdfSha256);
    auto k = b.Open(2);
    b.Append(pk);
    b.Close(k);
    b.U16(4);
    b.U16(1);
    b.U16(1);
    // With a maximum name length of 32 the client pads its 14-byte secret.example by 18 bytes
    // before rounding up.
    b.U8(32);
    b.U8(14);
    b.Append(std::string_view("public.example"));
    b.U16(0);
    b.Close(len);
    config = std::move(b.Out());
    Builder l;
    auto m = l.Open(2);
    l.Append(config);
    l.Close(m);
    list = std::move(l.Out());
  }
};

Bytes Msg(uint8_t type, ByteView body) {
  Builder b;
  b.U8(type);
  b.U24(uint32_t(body.size()));
  b.Append(body);
  return std::move(b.Out());
}

Bytes Confirm(ByteView innerRandom, std::string_view label, ByteView transcriptHash) {
  Bytes prk = HkdfExtract(Hash::Sha256, Bytes(32, 0), innerRandom);
  return HkdfExpandLabel(Hash::Sha256, prk, label, transcriptHash, 8);
}

// ServerHello (or retry request) body: TLS 1.3, TLS_AES_128_GCM_SHA256.
Bytes ServerHello(ByteView random, ByteView sid, const std::vector<std::pair<uint16_t, Bytes>>& exts) {
  Builder b;
  b.U16(0x0303);
  b.Append(random);
  b.U8(uint8_t(sid.size()));
  b.Append(sid);
  b.U16(0x1301);
  b.U8(0);
  auto e = b.Open(2);
  b.U16(code::kExtSupportedVersions);
  b.U16(2);
  b.U16(code::kVersion13);
  // Written in the given order behind supported_versions, so the last entry's data ends the
  // message. The retry case below depends on it when it patches the final 8 bytes.
  for (auto& [t, d] : exts) {
    b.U16(t);
    auto x = b.Open(2);
    b.Append(d);
    b.Close(x);
  }
  b.Close(e);
  return Msg(2, b.Out());
}

struct Hello {
  Bytes msg;  // the whole message
  ParsedHello parsed;
};

// The server's side: reads a ClientHello and opens its ECH payload.
class ScriptedServer {
 public:
  ScriptedServer(int fd, const Key& key)
      : conn_(std::make_shared<testing::FdConn>(fd)), key_(key) {
    // A client may send a dummy change_cipher_spec record before its second hello, and ReadHello
    // gives up on a record that is not a handshake one.
    rl_.SetSkipChangeCipherSpec(true);
  }

  bool ReadHello(Hello& h) {
    Bytes buf;
    for (;;) {
      // Bytes 1 to 3 hold the body length: 0, 2, 0 means 512, so the loop collects records until
      // 516 bytes are there.
      if (buf.size() >= 4 && buf.size() >= 4 + (size_t(buf[1]) << 16 | size_t(buf[2]) << 8 | buf[3])) break;
      auto r = ReadRecord();
      if (!r || r->type != kHandshake) return false;
      buf.insert(buf.end(), r->data.begin(), r->data.end());
    }
    h.msg = buf;
    return ParseClientHello(buf, h.parsed);
  }

  // Opens the outer hello's payload (first hello: sets up the context) and
  // returns the inner ClientHello message.
  bool OpenInner(const Hello& outer, Hello& inner) {
    const Bytes* e = nullptr;
    for (auto& [t, d] : outer.parsed.extensions)
      if (t == code::kExtEch) e = &d;
    if (!e) return false;
    ByteReader r(*e);
    uint8_t type, id;
    uint16_t kdf, aead;
    ByteReader enc, payload;
    if (!r.U8(type) || !r.U16(kdf) || !r.U16(aead) || !r.U8(id) || !r.Block(2, enc) || !r.Block(2, payload))
      return false;
    // Only the first hello carries enc. The context is kept for the second, whose payload is
    // sealed under the next sequence number.
    if (!ctx_) {
      Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
      info.insert(info.end(), key_.config.begin(), key_.config.end());
      auto c =
          hpke::Setup::BaseR(hpke::Suite{hpke::kKemX25519HkdfSha256, kdf, aead}, enc.Rest(), key_.sk, info);
      if (!c) return false;
      ctx_.emplace(std::move(*c));
    }
    auto at = std::search(outer.msg.begin(), outer.msg.end(), e->begin(), e->end());
    Bytes aad(outer.msg.begin() + 4, outer.msg.end());
    // The payload is the extension's last field, and aad lacks the 4-byte header. An extension of
    // 250 bytes found at 300 with a payload of 208 puts it at 342 in the message and 338 in aad.
    // It is zeroed since the client sealed over a zeroed payload.
    size_t off = size_t(at - outer.msg.begin()) + e->size() - payload.Left() - 4;
    std::fill(aad.begin() + long(off), aad.begin() + long(off + payload.Left()), 0);
    auto pt = ctx_->Open(aad, payload.Rest());
    if (!pt) return false;
    // The encoded hello without its padding, with the outer session id.
    ByteReader er(*pt);
    ByteView head, rest;
    ByteReader sid, cs, comp, exts;
    if (!er.Take(34, head) || !er.Block(1, sid) || !er.Block(2, cs) || !er.Block(1, comp) ||
        !er.Block(2, exts))
      return false;
    // What er has left is padding. With 224 bytes of plaintext and 24 left, used is 200; the copy
    // then skips version, random and the zero session id length (35 bytes) and takes 165.
    size_t used = pt->size() - er.Left();
    Builder b;
    b.Append(head);
    // The client's inner transcript covers the hello with its session id, so the id must be put
    // back or the confirmation would not match.
    b.U8(uint8_t(outer.parsed.sessionId.size()));
    b.Append(outer.parsed.sessionId);
    b.Append(ByteView(*pt).subspan(35, used - 35));
    inner.msg = Msg(1, b.Out());
    return ParseClientHello(inner.msg, inner.parsed);
  }

  void Send(uint8_t type, ByteView data) {
    if (auto sealed = rl_.Seal(type, data)) conn_->Write(*sealed);
  }
  RecordLayer& Records() { return rl_; }

  // The next record, read from the connection as needed.
  Result<RecordLayer::Record> ReadRecord() {
    for (;;) {
      RecordLayer::Record rec;
      auto got = rl_.Next(rec);
      if (!got) return got.error();
      if (*got) return rec;
      auto n = conn_->Read(rl_.ReadSpace(rl_.Missing()));
      if (n.err) return n.err;
      rl_.Commit(n.n);
    }
  }

  // The alert the client sent last (plaintext or under cipher), -1 if none.
  int ReadAlert() {
    // Records of other kinds are skipped. The loop ends with -1 once reading fails, as it does
    // after the client closes its end.
    for (;;) {
      auto r = ReadRecord();
      if (!r) return -1;
      if (r->type == kAlert && r->data.size() == 2) return r->data[1];
    }
  }

 private:
  std::shared_ptr<testing::FdConn> conn_;
  RecordLayer rl_;
  const Key& key_;
  std::optional<hpke::Context> ctx_;
};

// Passes over other groups in the client's list and gives an empty result when there is no X25519
// share.
Bytes ClientShare(const Hello& h) {
  for (auto& [t, d] : h.parsed.extensions) {
    if (t != code::kExtKeyShare) continue;
    ByteReader r(d), list;
    r.Block(2, list);
    while (!list.Empty()) {
      uint16_t g;
      ByteReader k;
      if (!list.U16(g) || !list.Block(2, k)) break;
      if (g == code::kGroupX25519) return Bytes(k.Rest().begin(), k.Rest().end());
    }
  }
  return {};
}

// Accepts (or rejects) the inner hello in its ServerHello and sends
// EncryptedExtensions with the given ech extension body.
void AnswerWithExtensions(ScriptedServer& s, const Hello& outer, const Hello& inner, bool accept,
                          const Bytes& echBody) {
  // The transcript and the key share have to come from the same hello, the one the server claims
  // to use.
  const Hello& used = accept ? inner : outer;
  Transcript t;
  t.SetHash(Hash::Sha256);
  t.Add(used.msg);
  auto [priv, pub] = X25519KeyPair();
  Builder ks;
  ks.U16(code::kGroupX25519);
  auto k = ks.Open(2);
  ks.Append(pub);
  ks.Close(k);
  Bytes random(32, 0x55);
  if (accept) std::fill(random.begin() + 24, random.end(), 0);  // the confirmation is computed over zeros
  Bytes sh = ServerHello(random, outer.parsed.sessionId, {{code::kExtKeyShare, ks.Out()}});
  if (accept) {
    Bytes conf = Confirm(inner.parsed.random, "ech accept confirmation", t.SumWith(Hash::Sha256, sh));
    // 24 bytes into the random is 30 bytes into the message, behind the header and version. The
    // real transcript takes sh only after this patch, because the client hashes the bytes it
    // received.
    std::copy(conf.begin(), conf.end(), sh.begin() + 30);
  }
  s.Send(kHandshake, sh);
  t.Add(sh);
  auto shared = X25519Agree(priv, ClientShare(used));
  ASSERT_TRUE(shared);
  KeySchedule13 sched(Hash::Sha256);
  sched.SetSharedSecret(*shared);
  sched.DeriveHandshakeSecrets(t.Sum());
  auto keys = DeriveTrafficKeys(Hash::Sha256, Aead::Aes128Gcm, sched.ServerHandshakeSecret());
  // Installed between the two messages: ServerHello goes out in plaintext and EncryptedExtensions
  // under the handshake key.
  s.Records().SetWriteCipher(RecordCipher::New13(Aead::Aes128Gcm, keys.key, keys.iv));
  Builder ee;
  auto list = ee.Open(2);
  ee.U16(code::kExtEch);
  auto body = ee.Open(2);
  ee.Append(echBody);
  ee.Close(body);
  ee.Close(list);
  s.Send(kHandshake, Msg(8, ee.Out()));
}

// Each case runs the scripted server on a thread and the client here, then compares the handshake
// error and the alert the server saw.
TEST(EchServerFaults, ClientAborts) {
  Key key;
  enum class Fault { RetryConfigsAfterAccept, MalformedRetryConfigs, RetryRequestAcceptsServerHelloNot };
  struct Case {
    const char* name;
    Fault fault;
    std::string wantErr;
    int wantAlert;
  } cases[] = {
      {"retry configurations after accepting", Fault::RetryConfigsAfterAccept,
       "tls: server sent ECH retry configurations after accepting ECH", 110},
      {"malformed retry configurations", Fault::MalformedRetryConfigs,
       "tls: server sent malformed ECH retry configurations", 50},
      {"retry request accepts, server hello does not", Fault::RetryRequestAcceptsServerHelloNot,
       "tls: server accepted ECH in its HelloRetryRequest but not in its ServerHello", 47},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [conn, peer] = testing::SocketPair();
    // -2 means that the thread never got to ReadAlert, unlike its -1 for no alert. It is read only
    // after the join.
    int alert = -2;
    std::thread server([&, peer = peer] {
      ScriptedServer s(peer, key);
      Hello outer, inner;
      if (!s.ReadHello(outer) || !s.OpenInner(outer, inner)) {
        ADD_FAILURE() << "server could not open the inner hello";
        return;
      }
      switch (c.fault) {
        case Fault::RetryConfigsAfterAccept:
          AnswerWithExtensions(s, outer, inner, true, key.list);
          break;
        case Fault::MalformedRetryConfigs:
          // The length prefix announces 5 bytes and one follows.
          AnswerWithExtensions(s, outer, inner, false, Bytes{0, 5, 1});
          break;
        case Fault::RetryRequestAcceptsServerHelloNot: {
          Transcript t;
          t.SetHash(Hash::Sha256);
          t.Add(inner.msg);
          t.ReplaceWithMessageHash();
          // The cookie gives the client something to change, as a retry request that alters
          // nothing is itself an error in TLS 1.3. The ech value starts as zeros, since the signal
          // is computed over them.
          Bytes hrr = ServerHello(ByteView(kHrrRandom, 32), outer.parsed.sessionId,
                                  {{code::kExtCookie, Bytes{0, 1, 'c'}}, {code::kExtEch, Bytes(8, 0)}});
          Bytes conf =
              Confirm(inner.parsed.random, "hrr ech accept confirmation", t.SumWith(Hash::Sha256, hrr));
          std::copy(conf.begin(), conf.end(), hrr.end() - 8);
          s.Send(kHandshake, hrr);
          Hello outer2, inner2;
          if (!s.ReadHello(outer2) || !s.OpenInner(outer2, inner2)) {
            ADD_FAILURE() << "server could not open the second inner hello";
            return;
          }
          // The random ends in 0x66 bytes rather than the expected signal, taking back the
          // acceptance.
          s.Send(kHandshake, ServerHello(Bytes(32, 0x66), outer2.parsed.sessionId, {}));
          break;
        }
      }
      alert = s.ReadAlert();
    });
    Config cfg;
    cfg.serverName = "secret.example";
    cfg.insecureSkipVerify = true;
    cfg.encryptedClientHelloConfigList = key.list;
    auto u = UConn::UClient(conn, cfg, HelloChrome133());
    Error err = u->Handshake(runtime::Background());
    // Closing before the join ends a read the server may still be blocked in.
    u->Close();
    server.join();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_EQ(alert, c.wantAlert);
  }
}

}  // namespace
}  // namespace zantor::platform::utls
