// The interface of one DNS upstream, and the clients that need no network:
// the fixed response-code client and the two wrappers that alter queries
// and answers (client subnet, disabled record types).
//
// The network clients (plain UDP/TCP, TLS, HTTPS, QUIC, DHCP, system) and
// the name-server transform that builds clients from configuration are
// built on this interface elsewhere.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/dnsmsg/msg.h"
#include "platform/net/addr.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::dns {

using platform::dnsmsg::Msg;
using runtime::Context;
using runtime::Error;
using runtime::Result;

// Per-server parameters of a name server ("ecs", "disable-ipv6", ...).
using Params = std::map<std::string, std::string>;

class dnsClient {
 public:
  virtual ~dnsClient() = default;
  // Names the upstream in logs.
  virtual std::string Address() const = 0;
  // Sends query and returns the reply. The query is never changed.
  virtual Result<Msg> ExchangeContext(const Context& ctx, const Msg& query) = 0;
  // Drops connections kept for reuse.
  virtual void ResetConnection() = 0;
};

using ClientPtr = std::shared_ptr<dnsClient>;

// Answers every query itself with a fixed response code.
class rcodeClient : public dnsClient {
 public:
  rcodeClient(int rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}
  std::string Address() const override { return addr_; }
  // The query made a response with the client's code; nothing else changes.
  Result<Msg> ExchangeContext(const Context& ctx, const Msg& query) override;
  void ResetConnection() override {}
  int Rcode() const { return rcode_; }

 private:
  int rcode_;
  std::string addr_;
};

// "success", "format_error", "server_failure", "name_error",
// "not_implemented" or "refused"; anything else is the error
// "unsupported RCode type: <name>".
Result<std::shared_ptr<rcodeClient>> newRCodeClient(const std::string& name);

// An IP prefix: an address and a length in bits (not masked).
struct Prefix {
  platform::net::IP ip;
  int bits = 0;
  std::string String() const;
};

// Puts a client-subnet option for prefix into msg's OPT record (adding the
// record, owner "." and every other field zero, when there is none). An
// existing option is kept unless override is set.
void setEdns0Subnet(Msg& msg, const Prefix& prefix, bool override);

// Adds a client-subnet option to every query, on a copy of it.
class clientWithEdns0Subnet : public dnsClient {
 public:
  clientWithEdns0Subnet(ClientPtr inner, Prefix prefix, bool override)
      : dnsClient_(std::move(inner)), ecsPrefix_(prefix), ecsOverride_(override) {}
  std::string Address() const override { return dnsClient_->Address(); }
  Result<Msg> ExchangeContext(const Context& ctx, const Msg& query) override;
  void ResetConnection() override { dnsClient_->ResetConnection(); }

  const Prefix& EcsPrefix() const { return ecsPrefix_; }
  bool EcsOverride() const { return ecsOverride_; }

 private:
  ClientPtr dnsClient_;
  Prefix ecsPrefix_;
  bool ecsOverride_;
};

// Answers questions of disabled types itself (an empty answer) and strips
// records of those types from upstream answers.
class clientWithDisableTypes : public dnsClient {
 public:
  clientWithDisableTypes(ClientPtr inner, std::set<uint16_t> types)
      : dnsClient_(std::move(inner)), disableTypes_(std::move(types)) {}
  std::string Address() const override { return dnsClient_->Address(); }
  Result<Msg> ExchangeContext(const Context& ctx, const Msg& query) override;
  void ResetConnection() override { dnsClient_->ResetConnection(); }

  const std::set<uint16_t>& DisableTypes() const { return disableTypes_; }

 private:
  ClientPtr dnsClient_;
  std::set<uint16_t> disableTypes_;
};

// The client wrapped for the "ecs" and "ecs-override" parameters, or the
// client itself when "ecs" is absent, empty or invalid (with a warning).
ClientPtr warpClientWithEdns0Subnet(ClientPtr client, const Params& params);
// The client wrapped for "disable-ipv4", "disable-ipv6" and the
// "disable-qtype-<number>" keys, or the client itself when none applies.
ClientPtr warpClientWithDisableTypes(ClientPtr client, const Params& params);

}  // namespace zantor::dns
