// The Shadowsocks adapter: the configured method over a TCP connection to
// the server for streams; for datagrams, the method's packet form over a
// UDP socket, or UDP over TCP through a Shadowsocks stream.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "adapter/outbound/tls.h"
#include "protocol/shadowsocks/method.h"
#include "transport/kcptun/client.h"

namespace zantor::adapter::outbound {

// The "kcptun" plug-in's options (plugin-opts), one key per client setting.
struct KcptunOption {
  // The strings are handed on as written; what they may contain is for the client to decide.
  std::string Key;
  std::string Crypt;
  std::string Mode;
  // Zero stands for a key that was not given. The client accepts a map with no options at all,
  // although it refuses a conn outside 1-65535, so zero must not be used to mean "none".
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
  // Must not be negative: -1 is refused when the client is made, not when the map is decoded.
  int KeepAlive = 0;

  // Ties each key to a member for the decoder. "omitempty" lets a key be absent, in which case the
  // member keeps its initial value. The key is not always the member's name: "nc" sets
  // NoCongestion.
  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<KcptunOption>{
        Field("key,omitempty", &KcptunOption::Key),
        Field("crypt,omitempty", &KcptunOption::Crypt),
        Field("mode,omitempty", &KcptunOption::Mode),
        Field("conn,omitempty", &KcptunOption::Conn),
        Field("autoexpire,omitempty", &KcptunOption::AutoExpire),
        CountField("scavengettl,omitempty", &KcptunOption::ScavengeTTL),
        CountField("mtu,omitempty", &KcptunOption::MTU),
        CountField("ratelimit,omitempty", &KcptunOption::RateLimit),
        CountField("sndwnd,omitempty", &KcptunOption::SndWnd),
        CountField("rcvwnd,omitempty", &KcptunOption::RcvWnd),
        Field("datashard,omitempty", &KcptunOption::DataShard),
        Field("parityshard,omitempty", &KcptunOption::ParityShard),
        Field("dscp,omitempty", &KcptunOption::DSCP),
        Field("nocomp,omitempty", &KcptunOption::NoComp),
        Field("acknodelay,omitempty", &KcptunOption::AckNodelay),
        Field("nodelay,omitempty", &KcptunOption::NoDelay),
        CountField("interval,omitempty", &KcptunOption::Interval),
        Field("resend,omitempty", &KcptunOption::Resend),
        Field("nc,omitempty", &KcptunOption::NoCongestion),
        CountField("sockbuf,omitempty", &KcptunOption::SockBuf),
        Field("smuxver,omitempty", &KcptunOption::SmuxVer),
        Field("smuxbuf,omitempty", &KcptunOption::SmuxBuf),
        Field("framesize,omitempty", &KcptunOption::FrameSize),
        Field("streambuf,omitempty", &KcptunOption::StreamBuf),
        Field("keepalive,omitempty", &KcptunOption::KeepAlive),
    };
  }
  // A plain copy without checks; Client::New does the judging. A new setting needs a member, a
  // line in Fields and a line here. Without the last it would decode correctly and then be
  // ignored, with no error.
  transport::kcptun::Config ToConfig() const {
    transport::kcptun::Config c;
    c.Key = Key;
    c.Crypt = Crypt;
    c.Mode = Mode;
    c.Conn = Conn;
    c.AutoExpire = AutoExpire;
    c.ScavengeTTL = ScavengeTTL;
    c.MTU = MTU;
    c.RateLimit = RateLimit;
    c.SndWnd = SndWnd;
    c.RcvWnd = RcvWnd;
    c.DataShard = DataShard;
    c.ParityShard = ParityShard;
    c.DSCP = DSCP;
    c.NoComp = NoComp;
    c.AckNodelay = AckNodelay;
    c.NoDelay = NoDelay;
    c.Interval = Interval;
    c.Resend = Resend;
    c.NoCongestion = NoCongestion;
    c.SockBuf = SockBuf;
    c.SmuxVer = SmuxVer;
    c.SmuxBuf = SmuxBuf;
    c.FrameSize = FrameSize;
    c.StreamBuf = StreamBuf;
    c.KeepAlive = KeepAlive;
    return c;
  }
};

// The proxy's settings as the map gives them. NewShadowSocks works on a copy, so defaults it fills
// in do not show up in the caller's object.
struct ShadowSocksOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  // Compared by exact case. A name that is not known adds no layer and is not an error.
  std::string Plugin;
  // Left undecoded because its shape depends on Plugin; the builder for the chosen plug-in decodes
  // it into one of the types below.
  std::map<std::string, platform::json::Value> PluginOpts;
  // Sends datagrams through a Shadowsocks stream to the server in place of a UDP socket.
  bool UDPOverTCP = false;
  // 1 or 2; zero, the value for an absent key, is read as 1. Other values stop the adapter from
  // being built, even with UDPOverTCP off.
  int UDPOverTCPVersion = 0;
  // Used by the shadow-tls and restls plug-ins, which take it from here and not from their own
  // options.
  std::string ClientFingerprint;

  // Squash puts the basic options' keys at the same level as these, not in a nested map. Keys
  // without "omitempty", such as "cipher", must be present.
  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<ShadowSocksOption>{
        common::structure::Squash(&ShadowSocksOption::Basic),
        Field("name", &ShadowSocksOption::Name),
        ServerField("server", &ShadowSocksOption::Server),
        PortField("port", &ShadowSocksOption::Port),
        Field("password", &ShadowSocksOption::Password),
        Field("cipher", &ShadowSocksOption::Cipher),
        Field("udp,omitempty", &ShadowSocksOption::UDP),
        Field("plugin,omitempty", &ShadowSocksOption::Plugin),
        Field("plugin-opts,omitempty", &ShadowSocksOption::PluginOpts),
        Field("udp-over-tcp,omitempty", &ShadowSocksOption::UDPOverTCP),
        Field("udp-over-tcp-version,omitempty", &ShadowSocksOption::UDPOverTCPVersion),
        Field("client-fingerprint,omitempty", &ShadowSocksOption::ClientFingerprint),
    };
  }
};

// Mode is "tls" or "http". An empty Host is replaced by kDefaultObfsHost when the layer is built.
struct SimpleObfsOption {
  std::string Mode;
  std::string Host;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<SimpleObfsOption>{
        Field("mode", &SimpleObfsOption::Mode),
        Field("host,omitempty", &SimpleObfsOption::Host),
    };
  }
};

// Only "websocket" is accepted as Mode. The TLS settings count only when TLS is true, and then
// either a host name or SkipCertVerify is needed.
struct V2rayObfsOption {
  std::string Mode;
  std::string Host;
  std::string Path;
  bool TLS = false;
  // Must come to no configuration when TLS is on: a real one is refused, since the plug-in's TLS
  // client cannot use it.
  ECHOptions ECHOpts;
  TLSOption TLSOpts;
  // Besides being sent, a non-empty Host entry replaces Host as the name for the TLS handshake.
  std::map<std::string, std::string> Headers;
  // The plug-in's own client opens a mux session on every websocket by
  // default, and its server expects one.
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;

  // TLSOpts is squashed, so its keys stand directly in plugin-opts, while ECHOpts has a nested map
  // under "ech-opts".
  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<V2rayObfsOption>{
        Field("mode", &V2rayObfsOption::Mode),
        Field("host,omitempty", &V2rayObfsOption::Host),
        Field("path,omitempty", &V2rayObfsOption::Path),
        Field("tls,omitempty", &V2rayObfsOption::TLS),
        Field("ech-opts,omitempty", &V2rayObfsOption::ECHOpts),
        common::structure::Squash(&V2rayObfsOption::TLSOpts),
        Field("headers,omitempty", &V2rayObfsOption::Headers),
        Field("mux,omitempty", &V2rayObfsOption::Mux),
        Field("v2ray-http-upgrade,omitempty", &V2rayObfsOption::V2rayHttpUpgrade),
        Field("v2ray-http-upgrade-fast-open,omitempty", &V2rayObfsOption::V2rayHttpUpgradeFastOpen),
    };
  }
};

// Nearly the v2ray-plugin's options, with "websocket" again the one accepted Mode, but without the
// HTTP upgrade switches.
struct GostObfsOption {
  std::string Mode;
  std::string Host;
  std::string Path;
  bool TLS = false;
  ECHOptions ECHOpts;
  TLSOption TLSOpts;
  std::map<std::string, std::string> Headers;
  // Off unless asked for, the opposite of V2rayObfsOption, so the two types cannot share one
  // default.
  bool Mux = false;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<GostObfsOption>{
        Field("mode", &GostObfsOption::Mode),
        Field("host,omitempty", &GostObfsOption::Host),
        Field("path,omitempty", &GostObfsOption::Path),
        Field("tls,omitempty", &GostObfsOption::TLS),
        Field("ech-opts,omitempty", &GostObfsOption::ECHOpts),
        common::structure::Squash(&GostObfsOption::TLSOpts),
        Field("headers,omitempty", &GostObfsOption::Headers),
        Field("mux,omitempty", &GostObfsOption::Mux),
    };
  }
};

// The version decides which protocol is spoken. The certificate settings are squashed into the
// same level as the password.
struct ShadowTLSPluginOption {
  std::string Password;
  std::string Host;
  TLSOption TLSOpts;
  // Kept when the map gives no version. A version the transport does not know, such as 4, is
  // refused when its configuration is made.
  int Version = 2;
  // Optional so that "not given" differs from "given but empty": the first becomes h2 and
  // http/1.1, the second stays empty.
  std::optional<std::vector<std::string>> ALPN;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<ShadowTLSPluginOption>{
        Field("password,omitempty", &ShadowTLSPluginOption::Password),
        Field("host", &ShadowTLSPluginOption::Host),
        common::structure::Squash(&ShadowTLSPluginOption::TLSOpts),
        Field("version,omitempty", &ShadowTLSPluginOption::Version),
        Field("alpn,omitempty", &ShadowTLSPluginOption::ALPN),
    };
  }
};

// Password is required twice over: the key must be present, and newRestlsPlugin also refuses an
// empty value.
struct RestlsPluginOption {
  std::string Password;
  std::string Host;
  // Names the TLS version, "tls12" or "tls13"; "TLS13" is accepted as well, but "tls1.3" is not.
  std::string VersionHint;
  std::string RestlsScript;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<RestlsPluginOption>{
        Field("password", &RestlsPluginOption::Password),
        Field("host", &RestlsPluginOption::Host),
        Field("version-hint", &RestlsPluginOption::VersionHint),
        Field("restls-script,omitempty", &RestlsPluginOption::RestlsScript),
    };
  }
};

// A plug-in's layer over a dialled server connection, under the
// Shadowsocks stream.
using PluginLayer =
    std::function<Result<platform::net::ConnPtr>(const Context& ctx, platform::net::ConnPtr c)>;

// Holds what NewShadowSocks prepared; the dialling methods read these members and do not replace
// them. A plug-in layer and a kcptun client are independent parts, either of which may be missing.
class ShadowSocks final : public Base {
 public:
  // With the last two arguments left out the adapter speaks plain Shadowsocks over TCP. The
  // constructor checks nothing; NewShadowSocks does that beforehand.
  ShadowSocks(const BaseSettings& s, ShadowSocksOption option, protocol::shadowsocks::MethodPtr method,
              PluginLayer plugin = nullptr, std::shared_ptr<transport::kcptun::Client> kcptun = nullptr);
  ~ShadowSocks() override;

  // The server connection made ready for the destination's bytes.
  Result<platform::net::ConnPtr> StreamConnContext(const Context& ctx, platform::net::ConnPtr c,
                                                   const Metadata& m);
  // The returned connection already has the Shadowsocks request sent, or held back until the first
  // payload when a lower layer still has its own handshake to do.
  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  // Needs the adapter to be owned by a shared_ptr, because the packet connection is handed a
  // shared pointer to it.
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  bool SupportUOT() const override { return option_.UDPOverTCP; }

 private:
  // The UDP over TCP version in here is already 1 or 2, so the dialling code only has to tell 2
  // from the rest.
  ShadowSocksOption option_;
  protocol::shadowsocks::MethodPtr method_;
  // Empty when there is nothing to put between the connection and the method; test it before
  // calling.
  PluginLayer plugin_;
  // Null unless the plug-in is kcptun. When set, streams come from its sessions and no TCP
  // connection is made; the destructor closes it.
  std::shared_ptr<transport::kcptun::Client> kcptun_;
};

// The way to get a checked adapter: it returns an error for a bad cipher, password, plug-in or UDP
// over TCP version.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

}  // namespace zantor::adapter::outbound
