// The rendezvous ("realm") side of Hysteria2: a server behind a NAT and its
// clients meet through a control server over HTTPS. Each side registers in
// a named realm with the public UDP addresses it learnt through STUN and
// the nonce and key of its punch packets; the answer names the other side's
// addresses and the punch metadata both use. Hole punching (punch.h) then
// opens the path the QUIC connection runs over.
//
// This file holds the options the adapter fills, the control client with
// its one request, and the punch metadata.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/transport.h"
#include "platform/net/addr.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::protocol::hysteria2::realm {

using platform::net::AddrPort;
using platform::net::IP;
using runtime::Context;
using runtime::Error;
using runtime::Result;

// Resolves a STUN server's name: the addresses of host, of the wanted
// families.
using Resolver =
    std::function<Result<std::vector<IP>>(const Context& ctx, const std::string& host, bool ipv4, bool ipv6)>;

// The HTTP client of the control requests (the adapter's builds one that
// dials through its dialer with the rendezvous TLS settings).
using HTTPClient = std::shared_ptr<platform::http::Transport>;

struct Options {
  std::string ServerURL;
  std::string Token;
  realm::HTTPClient HTTPClient;
  std::string RealmID;
  std::vector<std::string> STUNServers;
  realm::Resolver Resolver;
};

struct PunchMetadata {
  std::array<uint8_t, 16> Nonce{};
  std::array<uint8_t, 32> ObfuscationKey{};
  friend bool operator==(const PunchMetadata&, const PunchMetadata&) = default;
};

struct ConnectResponse {
  std::vector<AddrPort> Addresses;
  realm::PunchMetadata PunchMetadata;
};

// A control-server answer outside 2xx. Its text is "control <status>/<error
// code>", then ": <message>" when the message is not empty; find it in an
// error chain with runtime::As<StatusError>.
struct StatusError : runtime::ErrorDetail {
  int StatusCode = 0;
  std::string ErrorCode;
  std::string Message;
  std::string Error() const;
};

// The most of a control answer's body that is read: of an error answer the
// rest is left unread; a success answer longer than this fails.
inline constexpr size_t kMaxControlBody = 65536;

class ControlClient {
 public:
  // Connects to the realm: sends addrs and meta, answers the peer's
  // addresses and the metadata to punch with.
  Result<ConnectResponse> Connect(const Context& ctx, std::string_view realmID, const std::vector<AddrPort>& addrs,
                                  const PunchMetadata& meta) const;

  const std::string& ServerURL() const { return serverURL_; }

 private:
  friend Result<std::shared_ptr<ControlClient>> NewControlClient(std::string serverURL, std::string token,
                                                                 HTTPClient httpClient);
  std::string serverURL_;
  std::string token_;
  HTTPClient httpClient_;
};

// Trailing "/" are cut from serverURL; no client means the platform's
// default one (the engine's default dialer, system trust store).
Result<std::shared_ptr<ControlClient>> NewControlClient(std::string serverURL, std::string token,
                                                        HTTPClient httpClient);

// What a Hysteria2 client does with its realm options at construction: a
// realm cannot be combined with port hopping; otherwise the control client.
Result<std::shared_ptr<ControlClient>> NewClientControl(const Options& opts, bool portHopping);

Result<PunchMetadata> GeneratePunchMetadata();

// The control request's URL: serverURL + "/v1/" + the realm id as one
// escaped path segment + "/connect".
std::string ConnectURL(std::string_view serverURL, std::string_view realmID);

// The JSON request body, and the decoding of a success answer's body (the
// fuzzed part of Connect).
std::string EncodeConnectRequest(const std::vector<AddrPort>& addrs, const PunchMetadata& meta);
Result<ConnectResponse> DecodeConnectResponse(std::string_view body);

// Several errors as one: their distinct texts joined by " | "; each stays
// reachable with runtime::Is.
Error JoinErrors(std::vector<Error> errs);

}  // namespace zantor::protocol::hysteria2::realm
