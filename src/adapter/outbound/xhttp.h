// The "xhttp" network of the VMess and VLESS adapters: the option records
// of "xhttp-opts" and the XHTTP client an adapter builds from them, whose
// HTTP transports dial through the adapter's dialer and TLS layer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "adapter/outbound/reality.h"
#include "adapter/outbound/tls.h"
#include "common/structure/structure.h"
#include "constant/constant.h"
#include "component/tls/stream.h"
#include "transport/xhttp/client.h"

namespace zantor::adapter::outbound {

// Connection reuse settings, used for the main side and, if the download side brings no block of
// its own, for that side too. The text limits are not parsed by the adapter.
struct XHTTPReuseSettings {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
  // In seconds; it sets the transport's keep-alive and not a reuse limit.
  int HKeepAlivePeriod = 0;

  // Ties each configuration key to its member. A member without a row here would keep its default
  // whatever the map says.
  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<XHTTPReuseSettings>{
        Field("max-concurrency,omitempty", &XHTTPReuseSettings::MaxConcurrency),
        Field("max-connections,omitempty", &XHTTPReuseSettings::MaxConnections),
        Field("c-max-reuse-times,omitempty", &XHTTPReuseSettings::CMaxReuseTimes),
        Field("h-max-request-times,omitempty", &XHTTPReuseSettings::HMaxRequestTimes),
        Field("h-max-reusable-secs,omitempty", &XHTTPReuseSettings::HMaxReusableSecs),
        Field("h-keep-alive-period,omitempty", &XHTTPReuseSettings::HKeepAlivePeriod),
    };
  }
};

// What the download side changes against the main side. Each member is optional, so that a given
// false or empty value can be told from a key left out, which keeps the main value.
struct XHTTPDownloadSettings {
  std::optional<std::string> Path;
  std::optional<std::string> Host;
  std::optional<std::map<std::string, std::string>> Headers;
  // Replaces the main block as a whole; single limits are not merged.
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<std::string> Server;
  // A port of 0 is refused when the map is parsed, while null counts as left out and keeps the
  // main port.
  std::optional<int> Port;
  std::optional<bool> TLS;
  std::optional<std::vector<std::string>> ALPN;
  std::optional<ECHOptions> ECHOpts;
  // Replaces the main side's Reality settings. With an ALPN list of exactly "h3" any Reality on
  // this side, inherited or its own, is refused.
  std::optional<RealityOptions> RealityOpts;
  // An explicit false counts: it turns certificate checks on again where the main side skips them.
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Fingerprint;
  std::optional<std::string> Certificate;
  std::optional<std::string> PrivateKey;
  // When left out, the main servername stays, even if Server names another host. If that is empty
  // too, the download server's name is used.
  std::optional<std::string> ServerName;
  std::optional<std::string> ClientFingerprint;

  // The rows for server and port use their own helpers, which is where a bad host or port in the
  // nested map is refused.
  static auto Fields() {
    using common::structure::Field;
    using S = XHTTPDownloadSettings;
    return common::structure::FieldList<S>{
        Field("path,omitempty", &S::Path),
        Field("host,omitempty", &S::Host),
        Field("headers,omitempty", &S::Headers),
        Field("reuse-settings,omitempty", &S::ReuseSettings),
        ServerField("server,omitempty", &S::Server, ServerEmpty::Unset),
        PortField("port,omitempty", &S::Port),
        Field("tls,omitempty", &S::TLS),
        Field("alpn,omitempty", &S::ALPN),
        Field("ech-opts,omitempty", &S::ECHOpts),
        Field("reality-opts,omitempty", &S::RealityOpts),
        Field("skip-cert-verify,omitempty", &S::SkipCertVerify),
        Field("fingerprint,omitempty", &S::Fingerprint),
        Field("certificate,omitempty", &S::Certificate),
        Field("private-key,omitempty", &S::PrivateKey),
        Field("servername,omitempty", &S::ServerName),
        Field("client-fingerprint,omitempty", &S::ClientFingerprint),
    };
  }
};

// The "xhttp-opts" record as written in the configuration. XHTTPMainConfig copies it into the
// transport's config, and the two nested records are handled apart from the plain values.
struct XHTTPOptions {
  std::string Path;
  // May be empty; XHTTPMainConfig then picks another name, and the download side makes its own
  // choice.
  std::string Host;
  // The adapter compares this with "stream-one" only, and only when download-settings are present;
  // otherwise it passes through.
  std::string Mode;
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  std::string ScMaxEachPostBytes;
  std::string ScMinPostsIntervalMs;
  // Absent and present but empty differ: absent leaves the transport config without a ReuseConfig.
  std::optional<XHTTPReuseSettings> ReuseSettings;
  // For VLESS only, and not with mode "stream-one"; NewXHTTPClient returns an error for either.
  std::optional<XHTTPDownloadSettings> DownloadSettings;

  // A new option needs a row here and a line in XHTTPMainConfig, or its value never reaches the
  // transport.
  static auto Fields() {
    using common::structure::Field;
    using S = XHTTPOptions;
    return common::structure::FieldList<S>{
        Field("path,omitempty", &S::Path),
        Field("host,omitempty", &S::Host),
        Field("mode,omitempty", &S::Mode),
        Field("headers,omitempty", &S::Headers),
        Field("no-grpc-header,omitempty", &S::NoGRPCHeader),
        Field("x-padding-bytes,omitempty", &S::XPaddingBytes),
        Field("x-padding-obfs-mode,omitempty", &S::XPaddingObfsMode),
        Field("x-padding-key,omitempty", &S::XPaddingKey),
        Field("x-padding-header,omitempty", &S::XPaddingHeader),
        Field("x-padding-placement,omitempty", &S::XPaddingPlacement),
        Field("x-padding-method,omitempty", &S::XPaddingMethod),
        Field("uplink-http-method,omitempty", &S::UplinkHTTPMethod),
        Field("session-placement,omitempty", &S::SessionPlacement),
        Field("session-key,omitempty", &S::SessionKey),
        Field("seq-placement,omitempty", &S::SeqPlacement),
        Field("seq-key,omitempty", &S::SeqKey),
        Field("uplink-data-placement,omitempty", &S::UplinkDataPlacement),
        Field("uplink-data-key,omitempty", &S::UplinkDataKey),
        Field("uplink-chunk-size,omitempty", &S::UplinkChunkSize),
        Field("sc-max-each-post-bytes,omitempty", &S::ScMaxEachPostBytes),
        Field("sc-min-posts-interval-ms,omitempty", &S::ScMinPostsIntervalMs),
        Field("reuse-settings,omitempty", &S::ReuseSettings),
        Field("download-settings,omitempty", &S::DownloadSettings),
    };
  }
};

// What an adapter hands over to build its XHTTP client.
struct XHTTPAdapterSide {
  // Dialled as Server:Port, and the last choice for both the TLS name and the HTTP Host.
  std::string Server;
  int Port = 0;
  bool TLS = false;
  // A list of exactly one entry, "h3", prepares the side for HTTP/3 over QUIC.
  std::vector<std::string> ALPN;
  TLSOption TLSOpts;
  // May be empty; makeSide then uses Server as the TLS name.
  std::string ServerName;
  std::string ClientFingerprint;
  component::ech::ConfigPtr ECH;
  // Null means that the side does not use Reality.
  std::shared_ptr<const component::tls::RealityConfig> Reality;
};

// Input of one NewXHTTPClient call. opts is borrowed and must be set; it has to live until that
// call returns, as the values needed later are copied.
struct XHTTPBuild {
  const XHTTPOptions* opts = nullptr;
  // Also the source of every value the download side does not override.
  XHTTPAdapterSide main;
  constant::DialerPtr dialer;
  std::vector<component::dialer::Option> dialOptions;  // for QUIC dials
  bool vless = false;  // VMess neither splits the sides nor checks tls for HTTP/3
};

// The main Config the options give (Host: host, else servername, else
// server), for the tests.
transport::xhttp::Config XHTTPMainConfig(const XHTTPOptions& o, const XHTTPAdapterSide& s);

// Returns the client, or the first error met in the settings of either side. b.opts must not be
// null, and b.dialer is kept for later dials.
Result<std::shared_ptr<transport::xhttp::Client>> NewXHTTPClient(const XHTTPBuild& b);

// The XHTTP client of a VMess or VLESS adapter (o: its options), with the
// ECH and Reality settings its TLS settings already carry.
template <class Option>
Result<std::shared_ptr<transport::xhttp::Client>> NewAdapterXHTTPClient(
    const Option& o, const component::tls::TLSConfig& tls, constant::DialerPtr dialer,
    std::vector<component::dialer::Option> dialOptions, bool vless) {
  XHTTPBuild b;
  // Points into the caller's o. That is enough, because NewXHTTPClient copies what it needs before
  // this function returns.
  b.opts = &o.XHTTPOpts;
  b.main.Server = o.Server;
  b.main.Port = o.Port;
  b.main.TLS = o.TLS;
  b.main.ALPN = o.ALPN;
  b.main.TLSOpts = o.TLSOpts;
  b.main.ServerName = o.ServerName;
  b.main.ClientFingerprint = o.ClientFingerprint;
  // Taken over already parsed, so a bad ECH or Reality block of the main side has to be caught
  // before this call.
  b.main.ECH = tls.ECH;
  b.main.Reality = tls.Reality;
  b.dialer = std::move(dialer);
  b.dialOptions = std::move(dialOptions);
  b.vless = vless;
  return NewXHTTPClient(b);
}

// One stream of the client, as a plain connection.
Result<platform::net::ConnPtr> DialXHTTP(transport::xhttp::Client& c, const Context& ctx);

}  // namespace zantor::adapter::outbound
