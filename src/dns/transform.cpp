// Turning configured name servers into clients.
#include <fmt/format.h>

#include "dns/dhcp.h"
#include "dns/doh.h"
#include "dns/doq.h"
#include "dns/resolver.h"
#include "dns/system.h"
#include "dns/upstream.h"

namespace zantor::dns {

namespace {

// A kind of upstream this build does not carry yet. It keeps its place in
// the server list and fails every exchange with a plain reason, so a
// configuration naming it still resolves through its other servers.
class unavailableClient final : public dnsClient {
 public:
  unavailableClient(std::string addr, std::string what) : addr_(std::move(addr)), what_(std::move(what)) {}
  std::string Address() const override { return addr_; }
  Result<Msg> ExchangeContext(const Context&, const Msg&) override {
    return Error::New(fmt::format("{} is not supported yet: {}", what_, addr_));
  }
  void ResetConnection() override {}

 private:
  std::string addr_;
  std::string what_;
};

// An rcode server with a name outside the table is a configuration error;
// transform has no error result, so the server answers every query with
// that error instead of taking the process down.
class brokenClient final : public dnsClient {
 public:
  brokenClient(std::string addr, Error err) : addr_(std::move(addr)), err_(std::move(err)) {}
  std::string Address() const override { return addr_; }
  Result<Msg> ExchangeContext(const Context&, const Msg&) override { return err_; }
  void ResetConnection() override {}

 private:
  std::string addr_;
  Error err_;
};

}  // namespace

std::vector<ClientPtr> transform(const std::vector<NameServer>& servers, component::resolver::ResolverPtr r) {
  std::vector<ClientPtr> out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    ClientPtr c;
    if (s.Net == "tls") {
      c = newDoTClient(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "dhcp") {
      c = std::make_shared<dhcpClient>(s.Addr);
    } else if (s.Net == "quic") {
      c = newDoQ(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "https") {
      c = newDoHClient(s.Addr, r, s.PreferH3, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "rcode") {
      auto rc = newRCodeClient(s.Addr);
      if (rc.ok()) {
        c = *rc;
      } else {
        c = std::make_shared<brokenClient>("rcode://" + s.Addr, rc.error());
      }
    } else if (s.Net == "system") {
      c = std::make_shared<systemClient>();
    } else if (s.Net == "tailscale") {
      c = std::make_shared<tailscaleDNSClient>(s.Addr);
    } else {
      c = newClient(s.Addr, r, s.Net, s.Params, s.ProxyAdapter, s.ProxyName);
    }
    c = warpClientWithEdns0Subnet(std::move(c), s.Params);
    c = warpClientWithDisableTypes(std::move(c), s.Params);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zantor::dns
