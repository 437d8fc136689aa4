/*
 * Keeps a set of multiplexed sessions over KCP and hands out streams on them in rotation. New
 * fills in defaults, checks the settings and derives the cipher; a session is dialled when
 * OpenStream first reaches its slot and replaced once it is dead or expired. With expiry on, a
 * background task gets a copy of every new session that its queue has room for and closes it after
 * a further lifetime, so streams on a replaced session have time to end. connMu_ guards the slots,
 * scavMu_ the task's queue and closed_.
 */
#include "transport/kcptun/client.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/errorf.h"
#include "runtime/task.h"
#include "transport/kcptun/comp_stream.h"

namespace zantor::transport::kcptun {
namespace {

using platform::crypto::CfbCipher;
namespace kcp = protocol::kcp;
namespace smux = protocol::smux;

// The PBKDF2 salt both ends use.
constexpr std::string_view kSalt = "kcp-go";
// The XOR table's salt is the one kcptun servers use: datagrams of their
// own client decrypt with it and pass the CRC.
constexpr std::string_view kXorSalt = "sH3CIVoF#rWLtJo6";
constexpr size_t scavengerQueue = 128;
// Lifetimes are checked on this beat, so a session may outlive its deadline by about this long.
constexpr auto scavengePeriod = std::chrono::seconds(5);

// The result depends on the inputs alone, so both ends reach the same key without exchanging it.
// Password, salt, iteration count and length must therefore all match the server's.
std::vector<uint8_t> pbkdf2(std::span<const uint8_t> pass, std::string_view salt, int iter, size_t len) {
  std::vector<uint8_t> out(len);
  PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(pass.data()), int(pass.size()),
                         reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()), iter,
                         int(len), out.data());
  return out;
}

// The smux session's settings from a filled configuration.
smux::Config smuxConfig(const Config& c) {
  smux::Config sc;
  sc.Version = c.SmuxVer;
  sc.KeepAliveDisabled = false;
  sc.KeepAliveInterval = std::chrono::seconds(c.KeepAlive);
  // Three missed intervals end the session, but not before 30 seconds: an interval of 10 or 20
  // gives 30, one of 30 gives 90. From 30 on, a fixed 30 would no longer be longer than the
  // interval.
  sc.KeepAliveTimeout = c.KeepAlive >= 30 ? 3 * sc.KeepAliveInterval : std::chrono::seconds(30);
  sc.MaxFrameSize = c.FrameSize;
  sc.MaxReceiveBuffer = c.SmuxBuf;
  sc.MaxStreamBuffer = c.StreamBuf;
  sc.AcceptBacklog = 0;  // the client takes no stream the server opens
  return sc;
}

}  // namespace

// Zero or empty means "not set", so a zero cannot be asked for in these fields: a DataShard of 0
// becomes 10. Mode must be filled before the presets are looked up.
void FillDefaults(Config& c) {
  if (c.Key.empty()) {
    log::Warnln("kcptun: no key given, using the default key, which is public");
    c.Key = c.DefaultKey;
  }
  if (c.Crypt.empty()) c.Crypt = "aes";
  if (c.Mode.empty()) c.Mode = "fast";
  if (c.Conn == 0) c.Conn = 1;
  if (c.ScavengeTTL == 0) c.ScavengeTTL = 600;
  if (c.MTU == 0) c.MTU = 1350;
  if (c.SndWnd == 0) c.SndWnd = 128;
  if (c.RcvWnd == 0) c.RcvWnd = 512;
  if (c.DataShard == 0) c.DataShard = 10;
  if (c.ParityShard == 0) c.ParityShard = 3;
  if (c.Interval == 0) c.Interval = 50;
  if (c.SockBuf == 0) c.SockBuf = 4194304;
  if (c.SmuxVer == 0) c.SmuxVer = 1;
  if (c.SmuxBuf == 0) c.SmuxBuf = 4194304;
  if (c.FrameSize == 0) c.FrameSize = 8192;
  if (c.StreamBuf == 0) c.StreamBuf = 2097152;
  if (c.KeepAlive == 0) c.KeepAlive = 10;
  // A mode from this table overwrites the caller's four values, so "fast" turns the Interval
  // default of 50 into 30. With any other name the caller's values stay, which is how they are
  // tuned by hand.
  struct Preset {
    std::string_view name;
    int nodelay, interval, resend, nc;
  } presets[] = {
      {"normal", 0, 40, 2, 1}, {"fast", 0, 30, 2, 1}, {"fast2", 1, 20, 2, 1}, {"fast3", 1, 10, 2, 1}};
  for (auto& p : presets) {
    if (c.Mode == p.name) {
      c.NoDelay = p.nodelay;
      c.Interval = p.interval;
      c.Resend = p.resend;
      c.NoCongestion = p.nc;
    }
  }
  if (c.SmuxVer > 2) {
    log::Warnln("unsupported smux version: {}", c.SmuxVer);
    c.SmuxVer = 2;
  }
  // This only warns and keeps both values. With an expiry of 60 and a TTL of 600 a session lives
  // up to 660 seconds while its slot may be dialled anew every 60, so about eleven can overlap.
  if (c.AutoExpire != 0 && c.ScavengeTTL > c.AutoExpire) {
    log::Warnln(
        "WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

// Takes the configuration by reference because an unknown cipher name is replaced in it. One
// 32-byte key is derived, and ciphers with shorter keys use its first bytes.
std::shared_ptr<kcp::BlockCrypt> NewBlock(Config& c) {
  auto pass = pbkdf2({reinterpret_cast<const uint8_t*>(c.Key.data()), c.Key.size()}, kSalt, 4096, 32);
  auto k = std::span<const uint8_t>(pass);
  auto block = [&](CfbCipher cipher, size_t n) { return *kcp::NewBlockCrypt(cipher, k.first(n)); };
  const std::string& n = c.Crypt;
  // "null" yields no cipher object at all, whereas "none" yields one.
  if (n == "null") return nullptr;
  if (n == "none") return kcp::NewNoneBlockCrypt();
  if (n == "aes-128") return block(CfbCipher::Aes, 16);
  if (n == "aes-192") return block(CfbCipher::Aes, 24);
  if (n == "aes-128-gcm") return *kcp::NewAESGCMCrypt(k.first(16));
  if (n == "tea") return block(CfbCipher::Tea, 16);
  if (n == "xtea") return block(CfbCipher::Xtea, 16);
  if (n == "3des") return block(CfbCipher::TripleDes, 24);
  if (n == "cast5") return block(CfbCipher::Cast5, 16);
  if (n == "blowfish") return block(CfbCipher::Blowfish, 32);
  if (n == "twofish") return block(CfbCipher::Twofish, 32);
  // Not in every client's table, but servers offer it.
  if (n == "sm4") return block(CfbCipher::Sm4, 16);
  if (n == "salsa20") return *kcp::NewSalsa20BlockCrypt(k);
  // Derives a second time, from the derived key and not the password, to get a table of 1500
  // bytes.
  if (n == "xor") return kcp::NewSimpleXORBlockCrypt(pbkdf2(k, kXorSalt, 32, 1500));
  // "aes" has no line of its own above: it arrives here like any unknown name and gets the full
  // 32-byte key.
  c.Crypt = "aes";
  return block(CfbCipher::Aes, 32);
}

runtime::Result<std::shared_ptr<Client>> Client::New(Config c) {
  // The upper limit matters to OpenStream, which divides by Conn cast to 16 bits: 65536 would
  // become 0. A Conn of 0 passes and is set to 1 below.
  if (c.Conn < 0 || c.Conn > 65535) return runtime::Errorf("kcptun: conn {} out of range 1-65535", c.Conn);
  if (c.KeepAlive < 0) return runtime::Errorf("kcptun: keepalive {} must not be negative", c.KeepAlive);
  auto cl = std::make_shared<Client>();
  FillDefaults(c);
  // Settings every session would refuse (a negative frame size or buffer,
  // a stream buffer above the session's) are refused here, before the
  // first dial rather than at it.
  if (Error e = smux::VerifyConfig(smuxConfig(c))) return runtime::Wrapf(e, "kcptun: smux");
  // Must run before the move, as it may rewrite c.Crypt.
  cl->block_ = NewBlock(c);
  cl->config_ = std::move(c);
  return cl;
}

Client::~Client() {
  Close();
}

// Wakes the scavenger so that it returns without waiting for its next tick. It does not touch the
// slots or their sessions.
runtime::Error Client::Close() {
  std::lock_guard lk(scavMu_);
  closed_ = true;
  scavCv_.notify_all();
  return {};
}

// A slot that was never dialled has no session and counts as dead, which is what triggers its
// first dial. The KCP side is asked as well, because it can have failed while the session above is
// not yet closed.
bool Client::dead(const timedSession& s) {
  return !s.session || s.session->IsClosed() || (s.kcp && s.kcp->Failed());
}

runtime::Result<platform::net::ConnPtr> Client::OpenStream(const runtime::Context& ctx,
                                                           const DialFunc& dial) {
  std::shared_ptr<smux::Session> session;
  {
    // The lock is held during the dial too, so two callers cannot dial the same slot, and others
    // wait meanwhile.
    std::lock_guard lk(connMu_);
    if (!inited_) {
      inited_ = true;
      muxes_.resize(size_t(config_.Conn));
      if (config_.AutoExpire > 0) {
        // The weak pointer does not keep the client alive before the task starts. Once running,
        // the task holds the client until Close ends it.
        std::weak_ptr<Client> weak = weak_from_this();
        if (Error e = runtime::Go([weak] {
              if (auto self = weak.lock()) self->scavenger();
            })) {
          // Undone so that the next call tries to start the task again.
          inited_ = false;
          return e;
        }
      }
    }
    size_t idx = rr_ % uint16_t(config_.Conn);
    auto& slot = muxes_[idx];
    // AutoExpire is tested first because with 0 the expiry is just the moment of the dial.
    bool expired = config_.AutoExpire > 0 && runtime::Now() > slot.expiry;
    // An expired session merely loses its slot here; its open streams go on until the scavenger
    // closes it.
    if (dead(slot) || expired) {
      auto made = createConn(ctx, dial);
      if (!made) {
        slot = {};
        return made.error();
      }
      slot = std::move(*made);
      slot.expiry = runtime::Now() + std::chrono::seconds(config_.AutoExpire);
      if (config_.AutoExpire > 0) {
        // Never blocks: after Close nothing drains the queue, and a full
        // queue only means the client is going away.
        std::lock_guard sk(scavMu_);
        if (chScavenger_.size() < scavengerQueue) {
          chScavenger_.push_back(slot);
          scavCv_.notify_all();
        }
      }
    }
    // Advances only when the slot has a session, so after a failed dial the next call tries the
    // same slot again.
    rr_++;
    session = slot.session;
  }
  // Done outside the lock, so a slow open on one session does not hold up callers bound for the
  // others.
  auto st = session->OpenStream();
  if (!st) return st.error();
  return platform::net::ConnPtr(std::move(*st));
}

runtime::Result<Client::timedSession> Client::createConn(const runtime::Context& ctx, const DialFunc& dial) {
  auto d = dial(ctx);
  if (!d) return d.error();
  // The conversation number identifies the KCP connection to the peer. It is random unless a
  // source was set.
  uint32_t conv = 0;
  if (convSource_) {
    conv = convSource_();
  } else {
    RAND_bytes(reinterpret_cast<unsigned char*>(&conv), sizeof conv);
  }
  auto ks = kcp::UDPSession::New(conv, config_.DataShard, config_.ParityShard, d->conn, d->server, block_);
  if (!ks) return ks.error();
  auto& s = *ks;
  // smux needs a plain byte stream, so KCP may merge writes and need not keep their boundaries.
  s->SetStreamMode(true);
  s->SetWriteDelay(false);
  s->SetNoDelay(config_.NoDelay, config_.Interval, config_.Resend, config_.NoCongestion);
  s->SetWindowSize(config_.SndWnd, config_.RcvWnd);
  s->SetMtu(config_.MTU);
  s->SetACKNoDelay(config_.AckNodelay);
  s->SetRateLimit(uint32_t(config_.RateLimit));
  (void)s->SetDSCP(config_.DSCP);
  (void)s->SetReadBuffer(config_.SockBuf);
  (void)s->SetWriteBuffer(config_.SockBuf);

  platform::net::ConnPtr over = s;
  // Compression sits between KCP and smux, so frame headers pass through it as well as data.
  if (!config_.NoComp) over = std::make_shared<CompStream>(s);
  auto mux = smux::Session::Client(over, smuxConfig(config_));
  if (!mux) {
    // The session would otherwise keep its socket and tasks for ever.
    s->Close();
    return mux.error();
  }
  dialled_++;
  // The expiry stays empty here; OpenStream sets it when the slot takes the session.
  return timedSession{*mux, s, {}};
}

// Holds scavMu_ except while it waits. A session dialled at second 0 with AutoExpire 60 and
// ScavengeTTL 600 expires at 60, has its deadline at 660 and is closed on the first tick from then
// on.
void Client::scavenger() {
  struct entry {
    timedSession s;
    runtime::TimePoint deadline;
  };
  std::vector<entry> list;
  auto nextTick = runtime::Now() + scavengePeriod;
  std::unique_lock lk(scavMu_);
  for (;;) {
    runtime::detail::WaitUntil(scavCv_, lk, nextTick, [&] { return closed_ || !chScavenger_.empty(); });
    if (closed_) return;
    // The queue is emptied on every wake-up and not just on ticks, so it does not fill up between
    // them.
    while (!chScavenger_.empty()) {
      auto s = std::move(chScavenger_.front());
      chScavenger_.pop_front();
      auto deadline = s.expiry + std::chrono::seconds(config_.ScavengeTTL);
      list.push_back({std::move(s), deadline});
    }
    // An early wake-up by a new session returns to the same tick, so frequent dials cannot put the
    // check off.
    if (runtime::Now() < nextTick) continue;
    nextTick = runtime::Now() + scavengePeriod;
    std::vector<entry> keep;
    for (auto& e : list) {
      // A dead session is just dropped from the list. Its kcp pointer is set, since queued entries
      // come from a successful createConn.
      if (dead(e.s)) {
        log::Debugln("scavenger: session normally closed: {}", e.s.kcp->LocalAddr().String());
      } else if (runtime::Now() >= e.deadline) {
        // The deadline is final: the session is closed even if streams are still open on it.
        e.s.session->Close();
        log::Debugln("scavenger: session closed due to ttl: {}", e.s.kcp->LocalAddr().String());
      } else {
        keep.push_back(std::move(e));
      }
    }
    list = std::move(keep);
  }
}

}  // namespace zantor::transport::kcptun
