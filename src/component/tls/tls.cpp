/*
 * Maps preset names to ClientHello identities and translates between the standard TLS types and
 * those of the fingerprinted client. Configurations go one way through UConfig, and connection
 * states come back the other way, also inside the verification callbacks, so checks written for
 * the standard client serve both. The name table and the random pick are made on first use and
 * then kept for the whole process. Two helpers edit the hello of a connection and must run before
 * its handshake.
 */
#include "component/tls/tls.h"

#include <algorithm>
#include <map>
#include <random>

#include <fmt/format.h>

#include "log/log.h"

namespace zantor::component::tls {

namespace utls = platform::utls;
namespace stdtls = platform::tls;
namespace code = platform::utls::code;

namespace {

using Table = std::map<std::string, HelloID, std::less<>>;

// Some names share one hello, such as "firefox" and "firefox120". The name "random" has no entry
// because GetFingerprint handles it before the lookup.
Table buildTable() {
  Table t{
      {"chrome", utls::HelloChrome133()},
      {"firefox", utls::HelloFirefox120()},
      {"safari", utls::HelloSafari16()},
      {"ios", utls::HelloIOS14()},
      {"android", utls::HelloAndroid11OkHttp()},
      {"edge", utls::HelloEdge85()},
      {"360", utls::Hello360Browser75()},
      {"qq", utls::HelloQQBrowser111()},
      {"chrome120", utls::HelloChrome120()},
      {"firefox120", utls::HelloFirefox120()},
      {"safari16", utls::HelloSafari16()},
      {"chrome_psk", utls::HelloChrome100PSK()},
      {"chrome_psk_shuffle", utls::HelloChrome106()},
      {"chrome_padding_psk_shuffle", utls::HelloChrome114PSK()},
      {"chrome_pq", utls::HelloChrome115PQ()},
      {"chrome_pq_psk", utls::HelloChrome115PQPSK()},
  };
  // One seed per process, so every randomized hello of this run has the
  // same shape; always TLS 1.3 and never a lone P-256 first share, which
  // would stand out among browsers.
  utls::Weights w = utls::DefaultWeights();
  w.tls13 = 1;
  w.p256OnlyShare = 0;
  HelloID randomized{"Randomized", "0", std::nullopt, w};
  // If no seed can be made, Seed stays unset and the entry is added all the same.
  if (auto seed = utls::NewPresetSeed()) randomized.Seed = *seed;
  t["randomized"] = randomized;
  return t;
}

// The local static is built once, even when several threads make the first call, and is constant
// afterwards, so lookups need no lock.
const Table& table() {
  static const Table t = buildTable();
  return t;
}

// Picks a browser by weight, walking the list and subtracting each weight that r is not below.
// With r = 7, chrome (6) is passed, r becomes 1, and 1 < 3 picks safari. So 0 to 5 give chrome, 6
// to 8 safari, 9 and 10 ios, and 11 firefox.
HelloID drawRandom() {
  static const std::pair<const char*, int> choices[] = {
      {"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
  std::random_device rd;
  // The upper bound is the sum of the weights less one (6 + 3 + 2 + 1 = 12). Change it together
  // with the weights, or the shares shift.
  std::uniform_int_distribution<int> dist(0, 11);
  int r = dist(rd);
  const char* name = choices[0].first;
  for (const auto& [n, weight] : choices) {
    if (r < weight) {
      name = n;
      break;
    }
    r -= weight;
  }
  log::Debugln("initial random HelloID:{}", name);
  auto it = table().find(name);
  // Every name in choices must also be a key of the table. The empty id returned otherwise is what
  // GetFingerprint tests for.
  if (it == table().end()) {
    log::Warnln("error in initial random HelloID:{}", name);
    return {};
  }
  return it->second;
}

// The draw happens once, so "random" stands for the same browser on every connection until the
// process ends.
const HelloID& randomChoice() {
  static const HelloID id = drawRandom();
  return id;
}

// Gives TLS 1.2 suites their OpenSSL names and TLS 1.3 suites their standard ones. Zero, meaning
// no suite, becomes an empty string, and an unlisted id is written in hex: 0xc013 gives "0xC013".
std::string suiteName(uint16_t id) {
  switch (id) {
    case 0x1301:
      return "TLS_AES_128_GCM_SHA256";
    case 0x1302:
      return "TLS_AES_256_GCM_SHA384";
    case 0x1303:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case 0xc02b:
      return "ECDHE-ECDSA-AES128-GCM-SHA256";
    case 0xc02f:
      return "ECDHE-RSA-AES128-GCM-SHA256";
    case 0xc02c:
      return "ECDHE-ECDSA-AES256-GCM-SHA384";
    case 0xc030:
      return "ECDHE-RSA-AES256-GCM-SHA384";
    case 0xcca9:
      return "ECDHE-ECDSA-CHACHA20-POLY1305";
    case 0xcca8:
      return "ECDHE-RSA-CHACHA20-POLY1305";
    case 0:
      return "";
    default:
      return fmt::format("0x{:04X}", id);
  }
}

}  // namespace

// The flag tells whether to use a preset at all; the id counts only when it is true. Names are
// matched exactly, including case, and an unknown one is logged as a warning, not returned as an
// error.
std::pair<HelloID, bool> GetFingerprint(std::string_view name) {
  if (name.empty() || name == "none") return {HelloID{}, false};
  if (name == "random") {
    const HelloID& id = randomChoice();
    log::Debugln("use initial random HelloID:{}", id.Client);
    return {id, !id.Empty()};
  }
  auto it = table().find(name);
  if (it != table().end()) {
    log::Debugln("use specified fingerprint:{}", it->second.Client);
    return {it->second, true};
  }
  log::Warnln("wrong clientFingerprint:{}", name);
  return {HelloID{}, false};
}

// Also runs inside the verification callbacks, so handshakeComplete is copied as it stands and not
// assumed to be true.
stdtls::ConnectionState ConvertConnectionState(const utls::ConnectionState& s) {
  stdtls::ConnectionState out;
  out.version = s.version;
  out.negotiatedProtocol = s.negotiatedProtocol;
  out.serverName = s.serverName;
  out.cipherSuite = suiteName(s.cipherSuite);
  out.handshakeComplete = s.handshakeComplete;
  out.echAccepted = s.echAccepted;
  for (const auto& der : s.peerCertificates) {
    // A certificate the client already accepted parses again; one that does
    // not is left out rather than handed on half-formed.
    if (auto c = stdtls::Certificate::ParseDER(der)) out.peerCertificates.push_back(*c);
  }
  return out;
}

// Both clients use the same KeyPair type, so the pointer passes through and ownership is shared.
std::shared_ptr<const stdtls::KeyPair> UCertificate(std::shared_ptr<const stdtls::KeyPair> c) {
  return c;
}

// Copies field by field, so a setting newly added to the standard configuration has no effect on
// fingerprinted connections until it is carried over here. The callbacks are captured by value and
// do not refer back to cfg.
UConfigPtr UConfig(const stdtls::Config& cfg) {
  auto u = std::make_shared<utls::Config>();
  u->time = cfg.time;
  if (cfg.rootCAs) u->verifier = std::make_shared<utls::CertPoolVerifier>(cfg.rootCAs);
  u->nextProtos = cfg.nextProtos;
  u->serverName = cfg.serverName;
  u->insecureSkipVerify = cfg.insecureSkipVerify;
  u->minVersion = cfg.minVersion;
  u->maxVersion = cfg.maxVersion;
  u->encryptedClientHelloConfigList = cfg.encryptedClientHelloConfigList;
  if (cfg.getClientCertificate) {
    // The standard callback reads nothing of the request; it is asked anew
    // on every handshake so a reloaded key pair is picked up.
    u->getClientCertificate =
        [get = cfg.getClientCertificate](
            const utls::CertificateRequestInfo&) -> Result<std::shared_ptr<const stdtls::KeyPair>> {
      auto c = get();
      if (!c) return c.error();
      return UCertificate(*c);
    };
  }
  // An unset callback is not wrapped, because the lambda would make the field look set with
  // nothing behind it to call.
  if (cfg.verifyConnection) {
    u->verifyConnection = [verify = cfg.verifyConnection](const utls::ConnectionState& s) -> Error {
      return verify(ConvertConnectionState(s));
    };
  }
  if (cfg.encryptedClientHelloRejectionVerify) {
    u->encryptedClientHelloRejectionVerify =
        [verify = cfg.encryptedClientHelloRejectionVerify](const utls::ConnectionState& s) -> Error {
      return verify(ConvertConnectionState(s));
    };
  }
  return u;
}

// A null cfg means a default configuration.
std::shared_ptr<UConn> UClient(platform::net::ConnPtr conn, const UConfigPtr& cfg, const HelloID& id) {
  return UConn::UClient(std::move(conn), cfg ? *cfg : utls::Config{}, id);
}

std::shared_ptr<UConn> Client(platform::net::ConnPtr conn, const UConfigPtr& cfg) {
  return UConn::Client(std::move(conn), cfg ? *cfg : utls::Config{});
}

Error BuildWebsocketHandshakeState(UConn& conn) {
  if (Error e = conn.BuildHandshakeState()) return e;
  auto& exts = conn.Hello().extensions;
  auto it = std::find_if(exts.begin(), exts.end(), [](const auto& x) { return x.type == code::kExtAlpn; });
  if (it != exts.end()) {
    // Edited in place, so the extension keeps its position in the hello; one is appended only if
    // the preset has none.
    it->protocols = {"http/1.1"};
  } else {
    exts.push_back(utls::Extension::Protocols(code::kExtAlpn, {"http/1.1"}));
  }
  return conn.BuildHandshakeState();
}

// The group has to leave both lists, as TLS 1.3 allows a key share only for a group that is also
// listed in supported_groups. On a hello without the hybrid group nothing is erased, and the state
// is simply built again.
Error BuildRemovedX25519MLKEM768HandshakeState(UConn& conn) {
  if (Error e = conn.BuildHandshakeState()) return e;
  for (auto& x : conn.Hello().extensions) {
    if (x.type == code::kExtSupportedGroups) {
      std::erase(x.values, code::kGroupX25519MLKEM768);
    } else if (x.type == code::kExtKeyShare) {
      std::erase_if(x.shares, [](const auto& s) { return s.group == code::kGroupX25519MLKEM768; });
    }
  }
  return conn.BuildHandshakeState();
}

// Looks only at the object it is given, so a connection wrapped in another type yields an empty
// state, as does a null pointer.
stdtls::ConnectionState GetTLSConnectionState(const platform::net::ConnPtr& conn) {
  if (auto c = std::dynamic_pointer_cast<stdtls::Conn>(conn)) return c->State();
  if (auto u = std::dynamic_pointer_cast<UConn>(conn)) return ConvertConnectionState(u->State());
  return {};
}

}  // namespace zantor::component::tls
