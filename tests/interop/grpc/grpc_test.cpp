// End-to-end proof of the gRPC tunnel and the HTTP/2 transports: the
// binary fetches through Trojan, VMess and VLESS carried by the gRPC
// tunnel to @grpc/grpc-js (an independent gRPC stack, from tests/oracles),
// whose service relays each call's messages as raw bytes to v2ray's plain
// inbound of that protocol; and through v2ray's own HTTP/2 transport and
// TCP HTTP-header obfuscation. Peers listen on 127.0.0.1 only.
#include <gtest/gtest.h>

#include <filesystem>

#include "interop.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
using namespace std::chrono_literals;

std::string gFetch, gOriginScript, gOracles;

const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Only the exact value "required" counts. The null check comes first because a string_view must
// not be built from the null pointer that getenv returns for an unset variable.
bool oraclesRequired() {
  const char* v = std::getenv("ZANTOR_ORACLES");
  return v && std::string_view(v) == "required";
}

// Ports stay 0 until Start picks them. The tests never dial the three plain inbounds (vmessTcp,
// vlessTcp, trojanTcp): those are the targets the two gRPC servers relay to. The vmessH2, vlessH2
// and vmessHttp inbounds are dialled directly.
struct Peers : pp::SuitePeers {
  uint16_t vmessTcp = 0, vlessTcp = 0, trojanTcp = 0, vmessH2 = 0, vlessH2 = 0, vmessHttp = 0;
  uint16_t gunTls = 0, gunPlain = 0;

  void Start() {
    // This check comes before anything is launched, so the early return leaves no process or
    // config behind.
    if (!std::filesystem::exists(gOracles + "/node_modules/@grpc/grpc-js")) {
      // scripts/test installs the oracles and says so: then their absence fails.
      (oraclesRequired() ? failure : skip) =
          "@grpc/grpc-js is not installed (scripts/test runs npm ci in tests/oracles)";
      return;
    }
    StartOrigin(gOriginScript);
    // Every port is picked before any text is built, because both the v2ray config and the relay
    // command lines below embed the numbers.
    for (uint16_t* p :
         {&vmessTcp, &vlessTcp, &trojanTcp, &vmessH2, &vlessH2, &vmessHttp, &gunTls, &gunPlain}) {
      *p = pp::FreePort();
    }
    std::string tls = "\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{\"certificateFile\":\"" +
                      pki.cert + "\",\"keyFile\":\"" + pki.key + "\"}]}";
    // Builds one inbound object of the v2ray config. Any protocol other than vmess and vless falls
    // through to the Trojan password form. The id and password here must equal those that proxy()
    // writes on the client side, or the inbound refuses the tunnel.
    auto inbound = [&](uint16_t port, const std::string& proto, const std::string& stream) {
      std::string settings =
          proto == "vmess"   ? "{\"clients\":[{\"id\":\"" + std::string(kUUID) + "\",\"alterId\":0}]}"
          : proto == "vless" ? "{\"clients\":[{\"id\":\"" + std::string(kUUID) + "\"}],\"decryption\":\"none\"}"
                             : "{\"clients\":[{\"password\":\"trojanpass\"}]}";
      return "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(port) + ",\"protocol\":\"" + proto +
             "\",\"settings\":" + settings + ",\"streamSettings\":{" + stream + "}}";
    };
    // The path and host must match the h2-opts of the HTTP/2 test; its last case asks for
    // /elsewhere to miss this path on purpose.
    std::string h2 = "\"network\":\"http\"," + tls + ",\"httpSettings\":{\"path\":\"/h2\",\"host\":[\"localhost\"]}";
    std::string httpHeader =
        "\"network\":\"tcp\",\"tcpSettings\":{\"header\":{\"type\":\"http\",\"request\":{\"path\":[\"/\"],"
        "\"headers\":{\"Host\":[\"www.example.com\"]}}}}";
    dir.Write("v2ray.json",
              "{\"log\":{\"loglevel\":\"warning\"},\"outbounds\":[{\"protocol\":\"freedom\"}],\"inbounds\":[" +
                  inbound(vmessTcp, "vmess", "\"network\":\"tcp\"") + "," +
                  inbound(vlessTcp, "vless", "\"network\":\"tcp\"") + "," +
                  inbound(trojanTcp, "trojan", "\"network\":\"tcp\"") + "," + inbound(vmessH2, "vmess", h2) +
                  "," + inbound(vlessH2, "vless", h2) + "," + inbound(vmessHttp, "vmess", httpHeader) + "]}");
    start("v2ray", {"v2ray", "-config", dir.File("v2ray.json")}, vmessHttp);
    // One v2ray process serves six inbounds. vmessHttp is the port handed to start, so the other
    // five are awaited here. Testing failure first keeps the earliest message and skips the
    // remaining waits.
    for (uint16_t p : {vmessTcp, vlessTcp, trojanTcp, vmessH2, vlessH2}) {
      if (failure.empty() && !pp::WaitTcp(p)) failure = "v2ray ports did not open";
    }
    auto to = [](uint16_t p) { return "127.0.0.1:" + std::to_string(p); };
    std::string script = gOracles + "/gun_server.mjs";
    // Each name=address argument maps a gRPC service to the inbound its calls are relayed to, so
    // the service name alone selects the protocol on this port.
    start("gun-tls",
          {"node", script, std::to_string(gunTls), "--tls", pki.cert, pki.key, "GunService=" + to(trojanTcp),
           "vm.Tunnel=" + to(vmessTcp), "vl.Tunnel=" + to(vlessTcp)},
          gunTls);
    // The same service name leads to VLESS here but to Trojan on the TLS server, so a client that
    // names no service must use the protocol that fits the port.
    start("gun-plain", {"node", script, std::to_string(gunPlain), "GunService=" + to(vlessTcp)}, gunPlain);
  }
};

Peers* gPeers = nullptr;

class GrpcTest : public peers::PeersTest<Peers, &gPeers> {
 protected:
  // Returns the binary's raw output. Exit code 0 is expected even for a fetch that fails, since
  // the negative tests also come through here and look for "ok":false in the text. The 30 s limit
  // on the process is longer than the request's own 10,000 ms, which leaves the binary time to
  // report a timeout itself.
  std::string fetch(const std::string& proxy, bool https) {
    uint16_t port = https ? P().originHttps : P().originHttp;
    std::string url =
        std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/via-grpc";
    std::string req = "{\"url\":\"" + url +
                      "\",\"allowHttpSubscription\":true,\"timeoutMs\":10000,\"proxy\":" + proxy + "}";
    auto r = pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
    EXPECT_EQ(r.exitCode, 0);
    return r.out;
  }
  // Uses EXPECT rather than ASSERT, so one broken transport does not hide the results of the cases
  // after it; name tells them apart in the log.
  void fetchOne(const std::string& name, const std::string& proxy, bool https) {
    std::string out = fetch(proxy, https);
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << name << ": " << out;
    EXPECT_NE(out.find("via-grpc"), std::string::npos) << name << ": " << out;
  }
};

// The extra text is pasted straight after the credentials, so it must be empty or start with a
// comma. Types other than trojan and vmess get only a uuid, which is the VLESS form.
std::string proxy(const std::string& type, uint16_t port, const std::string& extra) {
  std::string auth = type == "trojan" ? ",\"password\":\"trojanpass\""
                     : type == "vmess" ? std::string(",\"uuid\":\"") + kUUID + "\",\"alterId\":0,\"cipher\":\"auto\""
                                       : std::string(",\"uuid\":\"") + kUUID + "\"";
  return "{\"type\":\"" + type + "\",\"name\":\"g\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
         auth + extra + "}";
}

TEST_F(GrpcTest, TunnelToAnIndependentGrpcServer) {
  // Trojan's default pool (one connection) and the default service name.
  fetchOne("trojan", proxy("trojan", P().gunTls, ",\"sni\":\"localhost\",\"network\":\"grpc\""), true);
  // These grpc-opts still leave out the service name, so the call must reach GunService, as in the
  // case above.
  fetchOne("trojan, ping and pool limits",
           proxy("trojan", P().gunTls,
                 ",\"sni\":\"localhost\",\"network\":\"grpc\",\"grpc-opts\":{\"ping-interval\":5,"
                 "\"max-connections\":2,\"min-streams\":1}"),
           false);
  // The network name is a parameter so that identical options run once as "grpc" and once as
  // "GRPC".
  auto vm = [](const std::string& network) {
    return ",\"tls\":true,\"servername\":\"localhost\",\"network\":\"" + network +
           "\",\"grpc-opts\":{\"grpc-service-name\":\"vm.Tunnel\",\"grpc-user-agent\":\"agent/1\"}";
  };
  fetchOne("vmess", proxy("vmess", P().gunTls, vm("grpc")), true);
  fetchOne("vmess, network in upper case", proxy("vmess", P().gunTls, vm("GRPC")), false);
  std::string vl = ",\"tls\":true,\"servername\":\"localhost\",\"network\":\"grpc\","
                   "\"grpc-opts\":{\"grpc-service-name\":\"vl.Tunnel\"}";
  fetchOne("vless", proxy("vless", P().gunTls, vl), true);
  // With neither tls nor a service name set, the call goes in cleartext to GunService on gunPlain,
  // which relays to vlessTcp.
  fetchOne("vless, cleartext HTTP/2", proxy("vless", P().gunPlain, ",\"network\":\"grpc\""), true);
}

// A service the server does not have is refused with a gRPC status, which
// fails the fetch instead of reading as an empty tunnel.
TEST_F(GrpcTest, UnknownServiceFails) {
  // The gun-tls server is started with GunService, vm.Tunnel and vl.Tunnel only. Port, password
  // and sni equal those of the working Trojan cases, so the service name is what makes this one
  // fail.
  std::string out = fetch(proxy("trojan", P().gunTls,
                                ",\"sni\":\"localhost\",\"network\":\"grpc\","
                                "\"grpc-opts\":{\"grpc-service-name\":\"no.Such\"}"),
                          false);
  EXPECT_NE(out.find("\"ok\":false"), std::string::npos) << out;
}

TEST_F(GrpcTest, V2rayHttp2AndHttpHeaderTransports) {
  std::string h2 = ",\"tls\":true,\"servername\":\"localhost\",\"network\":\"h2\","
                   "\"h2-opts\":{\"host\":[\"localhost\"],\"path\":\"/h2\"}";
  fetchOne("vmess h2", proxy("vmess", P().vmessH2, h2), true);
  fetchOne("vless h2", proxy("vless", P().vlessH2, h2), false);
  // This inbound has no TLS. The path and Host repeat the request header set in v2ray's
  // tcpSettings.
  fetchOne("vmess http",
           proxy("vmess", P().vmessHttp,
                 ",\"network\":\"http\",\"http-opts\":{\"path\":[\"/"
                 "\"],\"headers\":{\"Host\":[\"www.example.com\"]}}"),
           true);
  // A path the server does not serve is answered with an error status,
  // which fails the fetch instead of becoming tunnel data.
  std::string out = fetch(proxy("vmess", P().vmessH2,
                                ",\"tls\":true,\"servername\":\"localhost\",\"network\":\"h2\","
                                "\"h2-opts\":{\"host\":[\"localhost\"],\"path\":\"/elsewhere\"}"),
                          false);
  EXPECT_NE(out.find("\"ok\":false"), std::string::npos) << out;
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv,
                            {{"--fetch=", &gFetch},
                             {"--origin=", &gOriginScript},
                             {"--oracles=", &gOracles}});
}
