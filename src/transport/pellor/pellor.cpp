/*
 * Builds the JSON configuration that the native program reads on its standard input. A caller
 * first turns the settings of its transport into a stream object with one of the StreamSettings
 * overloads and stores it in an Endpoint; ConfigText then sets that object, unchanged, into the
 * outbound next to a local SOCKS listener. Values are copied in as given, without checks, so they
 * must be valid before they get here.
 */
#include "transport/pellor/pellor.h"

#include "platform/json/writer.h"

namespace zantor::transport::pellor {

namespace json = platform::json;

// A build without images links this; a build given them links a strong
// definition made by zantor_embed_pellor, which wins.
__attribute__((weak)) const Images& CarriedImages() {
  // A static, because callers keep the reference: Runtime stores it as a member and reads the
  // images at each start.
  static const Images none;
  return none;
}

json::Map StreamSettings(const RdpTls& s) {
  json::Map stream;
  stream["network"] = json::Value("pellorrdp");
  stream["security"] = json::Value("tls");
  json::Map tls;
  tls["serverName"] = json::Value(s.serverName);
  // RdpTls has no field for this or for useTLSCertificate below, so a caller cannot change either.
  tls["allowInsecure"] = json::Value(false);
  tls["fingerprint"] = json::Value(s.fingerprint);
  tls["alpn"] = json::Value(json::List{json::Value("h2")});
  stream["tlsSettings"] = json::Value(std::move(tls));
  json::Map settings;
  settings["username"] = json::Value(s.username);
  settings["certificateFingerprint"] = json::Value(s.certificateFingerprint);
  settings["fakeTitle"] = json::Value(s.fakeTitle);
  settings["fakeMessage"] = json::Value(s.fakeMessage);
  settings["acceptProxyProtocol"] = json::Value(s.acceptProxyProtocol);
  settings["useTLSCertificate"] = json::Value(true);
  stream["pellorrdpSettings"] = json::Value(std::move(settings));
  return stream;
}

json::Map StreamSettings(const XhttpReality& s) {
  json::Map stream;
  stream["network"] = json::Value("xhttp");
  stream["security"] = json::Value("reality");
  json::Map xs;
  xs["path"] = json::Value(s.path);
  xs["host"] = json::Value(s.host);
  xs["mode"] = json::Value(s.mode);
  // The two optional values are copied as whole JSON values. When unset, their keys are left out,
  // not written as null.
  if (s.extra) xs["extra"] = *s.extra;
  if (s.split) xs["split"] = *s.split;
  stream["xhttpSettings"] = json::Value(std::move(xs));
  json::Map rs;
  rs["serverName"] = json::Value(s.serverName);
  rs["publicKey"] = json::Value(s.publicKey);
  rs["shortId"] = json::Value(s.shortId);
  rs["fingerprint"] = json::Value(s.fingerprint);
  rs["spiderX"] = json::Value(s.spiderX);
  stream["realitySettings"] = json::Value(std::move(rs));
  return stream;
}

// Each map is moved into its parent, so it must be complete before that line; a key added
// afterwards would not reach the text. The port and password must be the ones the caller later
// dials with, as the listener accepts only this one account.
runtime::Result<std::string> ConfigText(const Endpoint& e, uint16_t port, const std::string& password) {
  json::Map account;
  account["user"] = json::Value(kListenerUser);
  account["pass"] = json::Value(password);
  json::Map inSettings;
  inSettings["auth"] = json::Value("password");
  inSettings["accounts"] = json::Value(json::List{json::Value(std::move(account))});
  inSettings["udp"] = json::Value(false);
  json::Map inbound;
  inbound["tag"] = json::Value("socks-in");
  // Loopback only, so other hosts cannot reach the listener. Runtime probes this same address to
  // learn when the program is ready.
  inbound["listen"] = json::Value("127.0.0.1");
  inbound["port"] = json::Value(port);
  inbound["protocol"] = json::Value("socks");
  inbound["settings"] = json::Value(std::move(inSettings));
  json::Map user;
  user["id"] = json::Value(e.token);
  user["level"] = json::Value(0);
  json::Map vnext;
  vnext["address"] = json::Value(e.server);
  vnext["port"] = json::Value(e.port);
  vnext["users"] = json::Value(json::List{json::Value(std::move(user))});
  json::Map outSettings;
  outSettings["vnext"] = json::Value(json::List{json::Value(std::move(vnext))});
  json::Map outbound;
  outbound["tag"] = json::Value("pellor-out");
  outbound["protocol"] = json::Value("qz");
  outbound["settings"] = json::Value(std::move(outSettings));
  outbound["streamSettings"] = json::Value(e.stream);
  json::Map log;
  log["loglevel"] = json::Value("none");
  json::Map config;
  config["log"] = json::Value(std::move(log));
  config["inbounds"] = json::Value(json::List{json::Value(std::move(inbound))});
  config["outbounds"] = json::Value(json::List{json::Value(std::move(outbound))});
  // The text must stay on one line, because Runtime ends it with a newline when it writes it to
  // the pipe. Keys need not come out in the order they were set: "inbounds" precedes "log".
  return json::Write(json::Value(std::move(config)));
}

}  // namespace zantor::transport::pellor
