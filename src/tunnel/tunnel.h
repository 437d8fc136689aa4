// The part of the connection dispatcher that the DNS dialer consults when a
// name server is to be reached "along the rules": the mode, the proxy
// registry and the rule lists. This tool registers no proxies and no rules
// and keeps the mode at Rule, so every routing decision ends in a direct
// connection; the tables exist so the decision is made the engine's way.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "constant/constant.h"
#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::tunnel {

using constant::Metadata;
using constant::ProxyAdapterPtr;
using constant::ProxyPtr;
using runtime::Error;
using runtime::Result;

enum class TunnelMode : int32_t { Global = 0, Rule = 1, Direct = 2 };
enum class TunnelStatus : int32_t { Suspend = 0, Inner = 1, Running = 2 };
enum class FindProcessMode : int32_t { Strict = 0, Always = 1, Off = 2 };

extern const std::map<std::string, TunnelMode> modeByName;
extern const std::map<std::string, TunnelStatus> statusByName;

struct RuleMatchHelper {
  std::function<void()> ResolveIP;
  std::function<void()> FindProcess;  // may be empty
  std::function<bool(const std::string&)> CheckPassRule;
};

class Rule {
 public:
  virtual ~Rule() = default;
  virtual std::string Adapter() const = 0;
  // Whether the rule matches, and the name of the proxy to use.
  virtual std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  virtual std::string Payload() const = 0;
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual std::string RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

TunnelMode Mode();
TunnelStatus Status();
FindProcessMode ProcessLookupMode();

// The proxy registry (empty in this tool).
ProxyPtr LookupProxy(const std::string& name);

struct RouteResult {
  ProxyPtr proxy;  // none: go direct
  RulePtr rule;
  Error err;
};

// Decides which proxy carries the connection of metadata.
RouteResult resolveMetadata(Metadata& metadata);

// Route log lines for connections a proxy carries.
void logMetadata(const Metadata& metadata, const RulePtr& rule, const std::string& chain);
void logMetadataErr(const Metadata& metadata, const RulePtr& rule, const constant::ProxyAdapter& proxy,
                    const Error& err);

}  // namespace zantor::tunnel
