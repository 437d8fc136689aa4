// The kcptun client: carries streams over smux sessions that run on KCP
// sessions (optionally with Snappy compression between the two), spread
// round-robin over `Conn` KCP sessions. Sessions may be given a maximum age,
// after which new streams go to a fresh session and a scavenger closes the
// old one later.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "protocol/kcp/crypt.h"
#include "protocol/kcp/session.h"
#include "protocol/smux/session.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::transport::kcptun {

struct Config {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;
  // Used for an empty Key. Peers ship the same default, so a link that
  // leaves the key empty on both ends keeps working; it is public, though.
  std::string DefaultKey = "no one guesses";
};

void FillDefaults(Config& c);
// The packet cipher named by c.Crypt (rewritten to "aes" when unknown),
// keyed from c.Key; none for "null".
std::shared_ptr<protocol::kcp::BlockCrypt> NewBlock(Config& c);

struct DialResult {
  std::shared_ptr<platform::net::PacketConn> conn;
  platform::net::Addr server;
};
using DialFunc = std::function<runtime::Result<DialResult>(const runtime::Context&)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails on a conn count outside 1-65535 or a negative keepalive.
  static runtime::Result<std::shared_ptr<Client>> New(Config c);
  ~Client();

  runtime::Result<platform::net::ConnPtr> OpenStream(const runtime::Context& ctx, const DialFunc& dial);
  // Stops the scavenger; open sessions and streams stay.
  runtime::Error Close();

  const Config& config() const { return config_; }
  // Tests: conversation ids from fn instead of random ones.
  void SetConvSourceForTesting(std::function<uint32_t()> fn) { convSource_ = std::move(fn); }
  size_t SessionsDialled() const { return dialled_; }

 private:
  struct timedSession {
    std::shared_ptr<protocol::smux::Session> session;
    std::shared_ptr<protocol::kcp::UDPSession> kcp;
    runtime::TimePoint expiry;
  };
  runtime::Result<timedSession> createConn(const runtime::Context& ctx, const DialFunc& dial);
  static bool dead(const timedSession& s);
  void scavenger();

  Config config_;
  std::shared_ptr<protocol::kcp::BlockCrypt> block_;
  std::function<uint32_t()> convSource_;
  std::mutex connMu_;
  bool inited_ = false;
  std::vector<timedSession> muxes_;
  uint16_t rr_ = 0;
  size_t dialled_ = 0;

  std::mutex scavMu_;
  std::condition_variable scavCv_;
  std::deque<timedSession> chScavenger_;
  bool closed_ = false;
};

}  // namespace zantor::transport::kcptun
