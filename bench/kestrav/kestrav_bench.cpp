// Two comparisons in one run; read the medians.
// - Whole processes, one 16 MiB body each: quaylet-fetch through the
//   Kestrav Go test server (a V2 TLS lane; the V1 and V2 multiplexers;
//   Morph 2 under TLS; a QUIC lane; version 3 over a TLS carrier and over a
//   QUIC carrier) against trojan-gfw's client (a local
//   SOCKS5 front) driven by curl --socks5-hostname through trojan-gfw's
//   server, all to the same origin.
// - Opening a flow to the origin and its first answer byte: one TLS lane,
//   and a pair (TLS up, QUIC down), each lane dialled and authenticated.
// - UDP in the test process to a UDP echo: round trips of 64-byte packets
//   and batches of 1,200-byte packets through a V2 QUIC lane pair (the
//   datagram direction) against the engine's SOCKS5 client through
//   shadowsocks-libev's ss-local -u and ss-server -u with aes-128-gcm.
// - Reassembly alone: 64 packets of 65,535 bytes at once, their 3,840
//   fragments shuffled together; packets per second and the peak heap.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "transport/kestrav/packet.h"
#include "udp_echo.h"

#include "adapter/parser.h"
#include "bench_peers.h"
#include "platform/json/reader.h"
#include "process_bench.h"
#include "process_run.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
// 16 << 20 is 16,777,216 bytes, the same for each whole-process benchmark, so their times can be
// compared directly.
constexpr int kBody = 16 << 20;

struct Bed : bench::PeersBed {
  // The v2 and v3 numbers serve TCP and QUIC alike: the benchmarks reach both kinds of lane under
  // the one port written into the proxy map.
  uint16_t v1 = pp::FreePort(), v2 = pp::FreePort(), morph = pp::FreePort(), v3 = pp::FreePort(),
           server = pp::FreePort(), client = pp::FreePort();

  // Version 3 takes 32 lower-case hex characters.
  static constexpr const char* kV3Key = "0badc0de0badc0de0badc0de0badc0de";

  // The servers differ in port, secret and the arguments added at the end. The default secret is
  // the password that proxy() writes, so a server started with another one needs its own proxy
  // map.
  void kestrav(const std::string& name, uint16_t port, std::vector<std::string> extra,
               const std::string& secret = "benchpass") {
    std::vector<std::string> argv = {KESTRAVPEER_BIN, "-listen", "127.0.0.1:" + std::to_string(port), "-cert",
                                     pki.cert, "-key", pki.key, "-constants", KESTRAV_CONSTANTS, "-secret", secret};
    argv.insert(argv.end(), extra.begin(), extra.end());
    start(name, argv, port);
  }

  Bed() : PeersBed(ORIGIN_SCRIPT) {
    // flowOpen and udpSession dial from this very process, and proxy() does not turn certificate
    // checks off, so the test CA has to be in the environment before the first dial. The last
    // argument replaces a value that is already set.
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
    kestrav("v1", v1, {});
    kestrav("v2", v2, {"-version", "2"});
    kestrav("morph", morph, {"-version", "2", "-morph", "benchpass", "-morph-version", "2"});
    // The key takes the place of the default secret. fetchThroughV3 writes the same constant into
    // its map, which keeps both ends in step.
    kestrav("v3", v3, {"-version", "3"}, kV3Key);
    StartTrojanGfw(server, client, "benchpass");
    Started();
  }
  // The port comes last in the fixed part, so extra must be empty or start with a comma:
  // ,"version":2 yields "port":N,"version":2}.
  std::string proxy(uint16_t port, const std::string& extra) const {
    return R"({"type":"kestrav","name":"k","server":"127.0.0.1","sni":"localhost","tls":true,"password":"benchpass","port":)" +
           std::to_string(port) + extra + "}";
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

// quaylet-fetch and curl both go through here, so they run with the same environment and the same
// size settings.
void runTimed(benchmark::State& state, const std::vector<std::string>& argv, const std::string& input) {
  bench::RunProcessTimed(state,
                         {argv, input, {{"SSL_CERT_FILE", bed().pki.caCert}}, size_t(kBody) / 2, "", kBody});
}
// The arguments are evaluated before the call, so the servers are up and the request text is
// complete before a process is timed.
void fetchThrough(benchmark::State& state, uint16_t port, const std::string& extra) {
  runTimed(state, {QUAYLET_FETCH_PATH},
           bench::FetchRequest(bed().BigUrl(kBody), bed().proxy(port, extra), kBody));
}

void BM_Quaylet_KestravV2TLS(benchmark::State& state) {
  fetchThrough(state, bed().v2, R"(,"version":2,"up":"tcp","down":"tcp")");
}
// No version is named here, just as the v1 server is started without one.
void BM_Quaylet_KestravV1Mux(benchmark::State& state) {
  fetchThrough(state, bed().v1, R"(,"up":"tcp","down":"tcp","mux":true)");
}
void BM_Quaylet_KestravV2Mux(benchmark::State& state) {
  fetchThrough(state, bed().v2, R"(,"version":2,"up":"tcp","down":"tcp","mux":true)");
}
// This needs the morph port, because that server alone is started with the -morph arguments; its
// version 2 matches the morph-version given here.
void BM_Quaylet_KestravV2Morph(benchmark::State& state) {
  fetchThrough(state, bed().morph, R"(,"version":2,"up":"tcp","down":"tcp","morph":true,"morph-version":2)");
}
void BM_Quaylet_KestravV2QUIC(benchmark::State& state) {
  fetchThrough(state, bed().v2, R"(,"version":2,"up":"udp","down":"udp")");
}
// Version 3 has its own map: a key in place of the password, and a single transport where version
// 2 names up and down separately.
void fetchThroughV3(benchmark::State& state, const std::string& transport) {
  std::string proxy = std::string(R"({"type":"kestrav","version":3,"name":"k3","server":"127.0.0.1",)") +
                      R"("sni":"localhost","tls":true,"key":")" + Bed::kV3Key + R"(","transport":")" + transport +
                      R"(","port":)" + std::to_string(bed().v3) + "}";
  runTimed(state, {QUAYLET_FETCH_PATH}, bench::FetchRequest(bed().BigUrl(kBody), proxy, kBody));
}
void BM_Quaylet_KestravV3TLS(benchmark::State& state) {
  fetchThroughV3(state, "tcp");
}
void BM_Quaylet_KestravV3QUIC(benchmark::State& state) {
  fetchThroughV3(state, "quic");
}
// The trojan client and server run from the set-up of the bed on, so a run launches curl alone.
// With --socks5-hostname the host name is passed on to the proxy instead of being resolved by
// curl.
void BM_TrojanClient_Curl(benchmark::State& state) {
  runTimed(state,
           {pp::FindProgram("curl"), "-s", "--socks5-hostname", "127.0.0.1:" + std::to_string(bed().client),
            bed().BigUrl(kBody)},
           "");
}

// The shared argument gives all eight benchmarks the same setting, so their medians rest on equal
// terms.
#define PROCESS_BENCH(f) ZANTOR_PROCESS_BENCH(f, 7)
PROCESS_BENCH(BM_Quaylet_KestravV2TLS);
PROCESS_BENCH(BM_Quaylet_KestravV1Mux);
PROCESS_BENCH(BM_Quaylet_KestravV2Mux);
PROCESS_BENCH(BM_Quaylet_KestravV2Morph);
PROCESS_BENCH(BM_Quaylet_KestravV2QUIC);
PROCESS_BENCH(BM_Quaylet_KestravV3TLS);
PROCESS_BENCH(BM_Quaylet_KestravV3QUIC);
PROCESS_BENCH(BM_TrojanClient_Curl);

// ------------------------------------------------------------ flow opens

void flowOpen(benchmark::State& state, const std::string& extra) {
  // The map is parsed once, outside the loop, so a pass measures the opening of a flow and not the
  // set-up of the adapter.
  auto v = zantor::platform::json::ReadValue(bed().proxy(bed().v2, extra));
  auto p = zantor::adapter::ParseProxy(*v->AsMap(), {});
  if (!p) return state.SkipWithError(p.error().Text().c_str());
  for (auto _ : state) {
    zantor::constant::Metadata m;
    m.DstIP = zantor::platform::net::IP::V4(127, 0, 0, 1);
    m.DstPort = bed().originHttp;
    auto c = (*p)->DialContext(zantor::runtime::Background(), m);
    if (!c) return state.SkipWithError(c.error().Text().c_str());
    // HEAD asks for an answer without a body, which leaves little unread when the flow is closed
    // after its first byte.
    const std::string req = "HEAD / HTTP/1.1\r\nHost: o\r\n\r\n";
    // One byte of room makes Read return as soon as the answer begins, which is the moment to be
    // measured.
    uint8_t b[1];
    if ((*c)->Write(zantor::runtime::AsBytes(req)).err || (*c)->Read(b).err) state.SkipWithError("flow failed");
    (*c)->Close();
  }
}
void BM_FlowOpen_OneLane(benchmark::State& state) {
  flowOpen(state, R"(,"version":2,"up":"tcp","down":"tcp")");
}
// Differing values for up and down need two lanes, so the gap to BM_FlowOpen_OneLane is the cost
// of the second.
void BM_FlowOpen_Pair(benchmark::State& state) {
  flowOpen(state, R"(,"version":2,"up":"tcp","down":"udp")");
}
BENCHMARK(BM_FlowOpen_OneLane)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlowOpen_Pair)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------ UDP

struct UdpBed : bench::PeersBed {
  // Members are built in order and before the constructor body, so the echo exists before the
  // Shadowsocks pair is started.
  peers::UdpEcho echo;
  uint16_t ssServer = pp::FreePort(), ssLocal = pp::FreePort();
  UdpBed() {
    StartShadowsocks(ssServer, ssLocal, "benchpass", "aes-128-gcm", true);
    Started();
  }
};

UdpBed& udpBed() {
  static UdpBed b;
  return b;
}

// Opens a packet connection to the echo by either route. The proxy is returned beside the
// connection so that the caller holds it for as long as it sends; a failure to parse or to listen
// comes back as the error.
zantor::runtime::Result<std::pair<zantor::constant::ProxyPtr, zantor::platform::net::PacketConnPtr>> udpSession(
    bool kestrav) {
  // Called for its effect, for the SOCKS5 route too: it starts the servers and sets SSL_CERT_FILE,
  // so both routes are measured in the same surroundings.
  bed();
  std::string map = kestrav ? bed().proxy(bed().v2, R"(,"version":2,"up":"udp","down":"udp")")
                            : R"({"type":"socks5","name":"s","server":"127.0.0.1","udp":true,"port":)" +
                                  std::to_string(udpBed().ssLocal) + "}";
  auto v = zantor::platform::json::ReadValue(map);
  auto p = zantor::adapter::ParseProxy(*v->AsMap(), {});
  if (!p) return p.error();
  zantor::constant::Metadata m;
  // The metadata must say UDP and name the echo, the same target that echoAddr() later gives for
  // each packet.
  m.NetWork = zantor::constant::NetWork::UDP;
  m.DstIP = zantor::platform::net::IP::V4(127, 0, 0, 1);
  m.DstPort = udpBed().echo.Port();
  auto pc = (*p)->ListenPacketContext(zantor::runtime::Background(), m);
  if (!pc) return pc.error();
  return std::pair{*p, zantor::platform::net::PacketConnPtr(*pc)};
}

zantor::platform::net::Addr echoAddr() {
  return zantor::platform::net::Addr::Udp({zantor::platform::net::IP::V4(127, 0, 0, 1), udpBed().echo.Port()});
}

void udpRoundTrips(benchmark::State& state, bool kestrav) {
  auto s = udpSession(kestrav);
  if (!s) return state.SkipWithError(s.error().Text().c_str());
  auto& pc = s->second;
  std::vector<uint8_t> msg(64, 1), buf(2048);
  int64_t lost = 0;
  for (auto _ : state) {
    pc->WriteTo(msg, echoAddr());
    // The deadline is a point in time, so it is renewed in each pass; an old one would make later
    // reads fail at once. A lost packet costs up to the full second, which shows in the mean, and
    // is counted.
    pc->SetReadDeadline(zantor::runtime::DeadlineAfter(std::chrono::seconds(1)));
    if (pc->ReadFrom(buf).err) lost++;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lost"] = double(lost);
  pc->Close();
}

// Batches of 32 packets of 1,200 bytes (or the size given); bytes counted as
// they come back.
void udpThroughput(benchmark::State& state, bool kestrav) {
  auto s = udpSession(kestrav);
  if (!s) return state.SkipWithError(s.error().Text().c_str());
  auto& pc = s->second;
  std::vector<uint8_t> msg(state.range(0), 2), buf(2048);
  int64_t bytes = 0, sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < 32; ++i) pc->WriteTo(msg, echoAddr());
    sent += 32;
    // The 300 ms cover the whole batch of replies, not one read. The first failed read ends the
    // batch, so a single missing packet makes the pass wait out what is left.
    pc->SetReadDeadline(zantor::runtime::DeadlineAfter(std::chrono::milliseconds(300)));
    for (int i = 0; i < 32; ++i) {
      auto r = pc->ReadFrom(buf);
      if (r.err) break;
      bytes += int64_t(r.n);
    }
  }
  state.SetBytesProcessed(bytes);
  // The share of packets that came back: 10 passes send 320, and 364,800 bytes returned at 1,200
  // each are 304 packets, so 0.95. The test on sent avoids a division by zero when no pass ran.
  state.counters["delivered"] = sent ? double(bytes) / double(msg.size()) / double(sent) : 0;
  pc->Close();
}

void BM_Udp_RoundTrip_KestravV2QUIC(benchmark::State& state) {
  udpRoundTrips(state, true);
}
void BM_Udp_RoundTrip_SsLocal(benchmark::State& state) {
  udpRoundTrips(state, false);
}
void BM_Udp_1200B_KestravV2QUIC(benchmark::State& state) {
  udpThroughput(state, true);
}
void BM_Udp_1200B_SsLocal(benchmark::State& state) {
  udpThroughput(state, false);
}
// Waiting for a reply uses hardly any CPU, so wall time is needed for the round trip to show at
// all.
BENCHMARK(BM_Udp_RoundTrip_KestravV2QUIC)->MinTime(2.0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Udp_RoundTrip_SsLocal)->MinTime(2.0)->Unit(benchmark::kMicrosecond)->UseRealTime();
// 1,196 bytes: the largest V2 packet that goes as one datagram.
BENCHMARK(BM_Udp_1200B_KestravV2QUIC)->Arg(1200)->Arg(1196)->MinTime(2.0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Udp_1200B_SsLocal)->Arg(1200)->MinTime(2.0)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ------------------------------------------------------------ reassembly

void BM_Reassembly_65535B_Shuffled(benchmark::State& state) {
  namespace ob = zantor::transport::kestrav;
  // Each packet splits into 60 fragments, so 64 of them make the 3,840 that are shuffled.
  constexpr int kPackets = 64;
  std::vector<std::vector<uint8_t>> ds;
  uint32_t id = 1;
  std::vector<uint8_t> packet(65535, 3);
  for (int i = 0; i < kPackets; ++i) {
    ob::encodeKestravDatagrams(ob::KestravPacketWire::V2, 9, ob::kKestravDatagramLimit, id, packet,
                               [&](std::vector<uint8_t> d) {
                                 // The callback takes over each datagram by move, and the empty
                                 // error it returns reports success to the encoder.
                                 ds.push_back(std::move(d));
                                 return zantor::runtime::Error{};
                               });
  }
  // The fixed seed repeats the same order from run to run, so results stay comparable. Shuffling
  // across packets keeps many of them incomplete at the same time.
  std::shuffle(ds.begin(), ds.end(), std::mt19937(57));
  namespace ob = zantor::transport::kestrav;
  // Each pass starts with an empty map, because the same datagrams and ids are fed again. The time
  // is read once, so the decoder sees no time go by between fragments. The map is destroyed on
  // return, which puts its release into the measured time.
  auto feedAll = [&](auto&& each) {
    ob::KestravFragmentMap m;
    auto now = zantor::runtime::Now();
    int64_t n = 0;
    for (const auto& d : ds) {
      // A packet is counted when the fragment that completes it arrives; the results for the other
      // fragments are passed over.
      if (ob::decodeKestravDatagram(ob::KestravPacketWire::V2, 9, m, d, now).kind == ob::KestravDecoded::Packet) n++;
      each();
    }
    return n;
  };
  // The peak heap in one untimed pass, looked at after every fragment.
  size_t base = mallinfo2().uordblks, peak = base;
  // Asking the allocator after every fragment is slow, hence a pass of its own; the timed passes
  // get an empty callback.
  feedAll([&] { peak = std::max(peak, mallinfo2().uordblks); });
  int64_t packets = 0;
  for (auto _ : state) packets += feedAll([] {});
  // Each pass must complete all 64 packets, so 10 passes have to give 640; otherwise the rate
  // would describe unfinished work.
  if (packets != int64_t(state.iterations()) * kPackets) state.SkipWithError("packets lost");
  state.SetItemsProcessed(packets);
  state.counters["peak_heap_MiB"] = double(peak - base) / (1 << 20);
}
BENCHMARK(BM_Reassembly_65535B_Shuffled)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace
