/*
 * Turns the text of a name server into the transport and address of a NameServer. ParseNameServer
 * splits off the scheme and chooses the default port, and nameServerHostPort checks host and port
 * and joins them again.
 */
#include "dns/nameserver.h"

#include <charconv>

#include "runtime/errorf.h"

namespace zantor::dns {

namespace {

bool nameServerHasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// host[:port] with a default port; the host is an IP literal or a name.
Result<std::string> nameServerHostPort(std::string_view text, std::string_view defaultPort) {
  std::string host, port(defaultPort);
  // SplitHostPort fails on text without a port. Then brackets are stripped, text with colons must
  // be a bare IPv6 literal, and the rest is taken as a plain host. "fd00::1" becomes
  // "[fd00::1]:53", as JoinHostPort adds the brackets.
  if (auto split = platform::net::SplitHostPort(text)) {
    host = split->first;
    port = split->second;
  } else if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    host = std::string(text.substr(1, text.size() - 2));
  } else if (text.find(':') != std::string_view::npos && !platform::net::IP::Parse(text)) {
    return runtime::Errorf("invalid nameserver address: {}", text);
  } else {
    host = std::string(text);
  }
  if (host.empty() || host.find_first_of("/?#@ ") != std::string::npos)
    return runtime::Errorf("invalid nameserver address: {}", text);
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The digits must fill the whole port: "53x" stops early and is refused, as are 0 and 99999.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535)
    return runtime::Errorf("invalid nameserver port: {}", text);
  return platform::net::JoinHostPort(host, port);
}

}  // namespace

Result<NameServer> ParseNameServer(std::string_view text) {
  if (text.empty() || nameServerHasControl(text)) return runtime::Errorf("invalid nameserver: {:?}", text);
  NameServer s;
  auto scheme = text.find("://");
  if (scheme == std::string_view::npos) {
    auto hp = nameServerHostPort(text, "53");
    if (!hp) return hp.error();
    s.Net = "udp";
    s.Addr = *hp;
    return s;
  }
  std::string_view kind = text.substr(0, scheme), rest = text.substr(scheme + 3);
  if (kind == "https") {
    std::string_view authority = rest.substr(0, rest.find('/'));
    // The authority is only checked here. Addr keeps the URL as written, so the default 443 is not
    // added to it.
    if (auto hp = nameServerHostPort(authority, "443"); !hp) return hp.error();
    s.Net = "https";
    s.Addr = std::string(text);
    if (rest.find('/') == std::string_view::npos) s.Addr += "/dns-query";
    return s;
  }
  std::string_view port = kind == "tls" || kind == "quic" ? "853" : "53";
  if (kind != "udp" && kind != "tcp" && kind != "tls" && kind != "quic")
    return runtime::Errorf("unsupported nameserver scheme: {}", kind);
  auto hp = nameServerHostPort(rest, port);
  if (!hp) return hp.error();
  s.Net = std::string(kind);
  s.Addr = *hp;
  return s;
}

Result<std::vector<NameServer>> ParseNameServers(const std::vector<std::string>& texts) {
  std::vector<NameServer> out;
  for (const auto& t : texts) {
    auto s = ParseNameServer(t);
    if (!s) return s.error();
    out.push_back(std::move(s).value());
  }
  return out;
}

}  // namespace zantor::dns
