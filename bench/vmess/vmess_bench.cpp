// Two measurements in one run; read the medians.
// - The chunk framing: 15000-byte writes sealed into chunks, and the same
//   chunks opened again, per security and option set, with the C++ heap
//   allocations counted in the timed loop ("heap_allocs" per chunk).
// - Whole processes, one 16 MiB body each: quaylet-fetch through v2ray's
//   VMess inbound on TLS, against v2ray's own VMess client (a local SOCKS5
//   front) driven by curl --socks5-hostname, to the same origin.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "bench_peers.h"
#include "process_bench.h"
#include "protocol/vmess/vmess.h"
#include "proxy_peers.h"

namespace {
// Counts operator new calls on the current thread, so work on other threads does not disturb a
// benchmark's figure and no atomic is needed. The constant initial value matters, as operator new
// may run before main.
thread_local uint64_t newCalls = 0;
}  // namespace

// The replacements below pair malloc with free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  // Only C++ allocations pass here; a direct malloc call, such as one inside a C library, is not
  // counted.
  ++newCalls;
  // malloc(0) may return null, which would turn a valid zero-size new into bad_alloc, so at least
  // one byte is asked for.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  // Calls malloc itself instead of the scalar form, so an array allocation counts once.
  ++newCalls;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
// The sized forms are replaced too, since the compiler may choose them and the memory came from
// malloc; the size is not needed.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

namespace pv = zantor::protocol::vmess;
namespace pp = proxy_peers;

// Payload of one chunk. The open benchmark relies on Encode making exactly one chunk from a write
// of this size.
constexpr size_t kChunk = 15000;

// Serves sealed chunks from memory, so opening them involves no socket. Setting off back to 0
// replays the same bytes without sealing them again; a read at the end gives ErrEOF, and one near
// it returns fewer bytes than asked.
struct replay final : zantor::runtime::Reader {
  std::vector<uint8_t> b;
  size_t off = 0;
  zantor::runtime::IoResult Read(std::span<uint8_t> p) override {
    if (off == b.size()) return {0, zantor::runtime::ErrEOF};
    size_t n = std::min(p.size(), b.size() - off);
    std::memcpy(p.data(), b.data() + off, n);
    off += n;
    return {n, {}};
  }
};

void seal(benchmark::State& state, uint8_t security, uint8_t option) {
  pv::Key16 k{}, iv{};
  pv::BodyWriter w(k, iv, k, iv, security, option);
  std::vector<uint8_t> data(kChunk, 'x'), out;
  // The 200 spare bytes are room for what sealing adds, so growth of the output buffer does not
  // show up as an allocation per chunk.
  out.reserve(kChunk + 200);
  // The first call may allocate working buffers that later calls reuse, so it runs before the
  // counter is sampled.
  w.Encode(data, out);  // warm
  uint64_t before = newCalls;
  for (auto _ : state) {
    // Keeps the capacity, so each round writes into the same memory.
    out.clear();
    w.Encode(data, out);
    benchmark::DoNotOptimize(out.data());
  }
  // The average per iteration: 2000 calls over 1000 iterations would read 2.
  state.counters["heap_allocs_per_chunk"] =
      benchmark::Counter(double(newCalls - before) / double(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

void open(benchmark::State& state, uint8_t security, uint8_t option) {
  // The chunks are made ahead (one per iteration, in order), so the
  // reader's counters and mask stream stay in step with the writer's.
  pv::Key16 k{}, iv{};
  pv::BodyWriter w(k, iv, k, iv, security, option);
  std::vector<uint8_t> data(kChunk, 'x');
  // About 61 MB of payload is held in memory; a larger count means fewer rewinds and more memory.
  constexpr int kMade = 4096;
  replay r;
  for (int i = 0; i < kMade; ++i) w.Encode(data, r.b);
  // Takes the same keys, security and option as the writer, or the chunks would not open. It is
  // held by pointer because the loop replaces it at each rewind.
  auto reader = std::make_unique<pv::BodyReader>(r, nullptr, k, iv, k, iv, security, option);
  int used = 0;
  reader->ReadChunk();  // warm
  ++used;
  uint64_t before = newCalls;
  for (auto _ : state) {
    // All chunks are used up. The warm read took one, so the first rewind comes after 4095 timed
    // reads and later ones after 4096. Bytes and reader must restart together: a reader that kept
    // its counters would not match the first chunk.
    if (used == kMade) {
      state.PauseTiming();
      r.off = 0;
      reader = std::make_unique<pv::BodyReader>(r, nullptr, k, iv, k, iv, security, option);
      // Back to 0, not 1, because the new reader gets no warm read.
      used = 0;
      state.ResumeTiming();
    }
    auto c = reader->ReadChunk();
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      break;
    }
    ++used;
  }
  state.counters["heap_allocs_per_chunk"] =
      benchmark::Counter(double(newCalls - before) / double(state.iterations()));
  // Counts payload only, without the bytes that sealing adds, so the rate compares directly with
  // seal's.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

// The two option sets measured for the AEAD ciphers; the difference between their results is the
// cost of padding and authenticated lengths.
constexpr uint8_t kMasked = pv::OptionChunkStream | pv::OptionChunkMasking;
constexpr uint8_t kAll = kMasked | pv::OptionGlobalPadding | pv::OptionAuthenticatedLength;

void BM_Seal_AES128GCM(benchmark::State& s) {
  seal(s, pv::SecurityAES128GCM, kMasked);
}
void BM_Seal_AES128GCM_PaddingAuthLen(benchmark::State& s) {
  seal(s, pv::SecurityAES128GCM, kAll);
}
void BM_Seal_Chacha20Poly1305(benchmark::State& s) {
  seal(s, pv::SecurityChacha20Poly1305, kMasked);
}
// Runs without length masking, unlike the other sealing cases, so its figure differs in more than
// the cipher.
void BM_Seal_Legacy(benchmark::State& s) {
  seal(s, pv::SecurityLegacy, pv::OptionChunkStream);
}
void BM_Open_AES128GCM(benchmark::State& s) {
  open(s, pv::SecurityAES128GCM, kMasked);
}
void BM_Open_AES128GCM_PaddingAuthLen(benchmark::State& s) {
  open(s, pv::SecurityAES128GCM, kAll);
}
void BM_Open_Chacha20Poly1305(benchmark::State& s) {
  open(s, pv::SecurityChacha20Poly1305, kMasked);
}
BENCHMARK(BM_Seal_AES128GCM);
BENCHMARK(BM_Seal_AES128GCM_PaddingAuthLen);
BENCHMARK(BM_Seal_Chacha20Poly1305);
BENCHMARK(BM_Seal_Legacy);
BENCHMARK(BM_Open_AES128GCM);
BENCHMARK(BM_Open_AES128GCM_PaddingAuthLen);
BENCHMARK(BM_Open_Chacha20Poly1305);

// ------------------------------------------------------------ whole process

constexpr int kBody = 16 << 20;
const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Runs v2ray twice, as the VMess server on TLS and as a client with a SOCKS5 front. The base class
// is built first and supplies dir and pki, and the ports are chosen before the body runs, so both
// config files can name them.
struct Bed : bench::PeersBed {
  uint16_t server = pp::FreePort(), client = pp::FreePort();

  Bed() : PeersBed(ORIGIN_SCRIPT) {
    // Shared by both configs, so id and cipher agree at the two ends; the quaylet-fetch proxy
    // entry below repeats the same values and must change with them.
    std::string users =
        "[{\"id\":\"" + std::string(kUUID) + "\",\"alterId\":0,\"security\":\"aes-128-gcm\"}]";
    dir.Write("server.json",
              "{\"log\":{\"loglevel\":\"warning\"},\"outbounds\":[{\"protocol\":\"freedom\"}],\"inbounds\":[{"
              "\"listen\":\"127.0.0.1\",\"port\":" +
                  std::to_string(server) + ",\"protocol\":\"vmess\",\"settings\":{\"clients\":" + users +
                  "},\"streamSettings\":{\"network\":\"tcp\",\"security\":\"tls\",\"tlsSettings\":{"
                  "\"certificates\":[{\"certificateFile\":\"" +
                  pki.cert + "\",\"keyFile\":\"" + pki.key + "\"}]}}}]}");
    // The "verify" certificate entry makes this client trust the test authority that the server's
    // certificate depends on.
    dir.Write(
        "client.json",
        "{\"log\":{\"loglevel\":\"warning\"},\"inbounds\":[{\"listen\":\"127.0.0.1\",\"port\":" +
            std::to_string(client) +
            ",\"protocol\":\"socks\",\"settings\":{}}],\"outbounds\":[{\"protocol\":\"vmess\","
            "\"settings\":{\"vnext\":[{\"address\":\"127.0.0.1\",\"port\":" +
            std::to_string(server) + ",\"users\":" + users +
            "}]},\"streamSettings\":{\"network\":\"tcp\",\"security\":\"tls\",\"tlsSettings\":{"
            "\"serverName\":\"localhost\",\"certificates\":[{\"usage\":\"verify\",\"certificateFile\":\"" +
            pki.caCert + "\"}]}}}]}");
    // The server is started first, as the client's outbound points at it.
    start("server", {"v2ray", "-config", dir.File("server.json")}, server);
    start("client", {"v2ray", "-config", dir.File("client.json")}, client);
    Started();
  }
};

// Created on first use, so a run limited to the framing benchmarks starts no v2ray process.
Bed& bed() {
  static Bed b;
  return b;
}

// Both sides go through here, so they get the same environment and body size. Callers build their
// arguments from bed(), so the peers are up before any process is timed.
void runTimed(benchmark::State& state, const std::vector<std::string>& argv, const std::string& input) {
  bench::RunProcessTimed(state,
                         {argv, input, {{"SSL_CERT_FILE", bed().pki.caCert}}, size_t(kBody) / 2, "", kBody});
}

// TLS, VMess and the fetch all happen inside the one measured process.
void BM_Quaylet_V2rayVmessTLS(benchmark::State& state) {
  runTimed(state, {QUAYLET_FETCH_PATH},
           bench::FetchRequest(
               bed().BigUrl(kBody),
               "{\"type\":\"vmess\",\"name\":\"v\",\"server\":\"127.0.0.1\",\"port\":" +
                   std::to_string(bed().server) + ",\"uuid\":\"" + kUUID +
                   "\",\"alterId\":0,\"cipher\":\"aes-128-gcm\",\"tls\":true,\"servername\":\"localhost\"}",
               kBody));
}
// curl speaks only SOCKS5 here; the VMess and TLS work falls to the v2ray client that Bed keeps
// running. It therefore shows in the elapsed time but not in curl's own CPU time, which matters
// when comparing with the other side.
void BM_V2rayClient_Curl(benchmark::State& state) {
  runTimed(state,
           {pp::FindProgram("curl"), "-s", "--socks5-hostname", "127.0.0.1:" + std::to_string(bed().client),
            bed().BigUrl(kBody)},
           "");
}

#define PROCESS_BENCH(f) ZANTOR_PROCESS_BENCH(f, 7)
PROCESS_BENCH(BM_Quaylet_V2rayVmessTLS);
PROCESS_BENCH(BM_V2rayClient_Curl);

}  // namespace
