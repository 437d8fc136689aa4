// Runs the DHCP discovery inside the client's network namespace for the
// interop test (started there with `ip netns exec`), so the test process
// itself never leaves the host's namespace. Prints one line per result:
//
//   dhcp_probe discover <iface> <timeout ms>   -> "servers a,b" or "error <text>"
//   dhcp_probe lookup <iface> <name>           -> "address <udp://...>" then
//                                                 "answer <ip>" or "error <text>"
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dns/dhcp.h"
#include "dns/resolver.h"
#include "dns/util.h"
#include "platform/dnsmsg/msg.h"
#include "runtime/context.h"

using namespace zantor;

namespace {

int discover(const std::string& iface, int timeoutMs) {
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::milliseconds(timeoutMs));
  auto r = dns::ResolveDNSFromDHCP(ctx, iface);
  cancel();
  if (!r.ok()) {
    std::printf("error %s\n", r.error().Text().c_str());
    return 0;
  }
  std::string list;
  for (const auto& ip : *r) list += (list.empty() ? "" : ",") + ip.String();
  std::printf("servers %s\n", list.c_str());
  return 0;
}

int lookup(const std::string& iface, const std::string& name) {
  dns::NameServer ns;
  ns.Net = "dhcp";
  ns.Addr = iface;
  auto clients = dns::transform({ns}, nullptr);
  platform::dnsmsg::Msg q;
  q.SetQuestion(name, platform::dnsmsg::TypeA);
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::seconds(20));
  auto r = clients[0]->ExchangeContext(ctx, q);
  cancel();
  std::printf("address %s\n", clients[0]->Address().c_str());
  if (!r.ok()) {
    std::printf("error %s\n", r.error().Text().c_str());
    return 0;
  }
  for (const auto& ip : dns::msgToIP(*r)) std::printf("answer %s\n", ip.String().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = 2;
  if (argc == 4 && std::string(argv[1]) == "discover") {
    rc = discover(argv[2], std::atoi(argv[3]));
  } else if (argc == 4 && std::string(argv[1]) == "lookup") {
    rc = lookup(argv[2], argv[3]);
  } else {
    std::fprintf(stderr, "usage: dhcp_probe discover <iface> <timeout ms> | lookup <iface> <name>\n");
  }
  // Like the command, end at once: background tasks (an offer receiver that
  // is still closing, a name-server exchange that lost the race) are not
  // waited for, and must not meet the process's static destructors.
  std::fflush(stdout);
  ::_exit(rc);
}
