// Loopback TCP throughput with 32 KiB reads: our Conn against a plain
// read()/write() loop on the same kind of socket pair.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

#include <thread>
#include <vector>

#include "platform/net/tcp.h"

namespace net = zantor::platform::net;
namespace rt = zantor::runtime;

namespace {

constexpr size_t kChunk = 32 * 1024;
// 64 << 20 is 67,108,864 bytes, or 2,048 full reads of kChunk; short reads only raise the number
// of calls.
constexpr size_t kPerIteration = 64 << 20;

struct Pair {
  std::shared_ptr<net::TcpConn> client, server;
};

// One thread can dial and then accept, because the kernel completes a loopback connection in the
// listener's backlog before Accept is called.
Pair Connect() {
  auto ln = *net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  Pair p;
  p.client = *net::DialTcp(rt::Background(), ln->Addr());
  p.server = *ln->Accept();
  return p;
}

void BM_ConnThroughput(benchmark::State& state) {
  Pair p = Connect();
  // The writer has no byte target. It keeps the socket full and leaves its loop only when Write
  // fails.
  std::thread writer([c = p.client] {
    std::vector<uint8_t> buf(kChunk, 'x');
    while (!c->Write(buf).err) {
    }
  });
  std::vector<uint8_t> buf(kChunk);
  for (auto _ : state) {
    size_t got = 0;
    while (got < kPerIteration) {
      auto r = p.server->Read(buf);
      if (r.err) state.SkipWithError("read failed");
      got += r.n;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPerIteration);
  // Both ends are closed before the join, since a failing Write is what lets the writer finish.
  p.server->Close();
  p.client->Close();
  writer.join();
}

void BM_RawThroughput(benchmark::State& state) {
  Pair p = Connect();
  // These are borrowed descriptors: p has to outlive the writer thread, which the join below
  // ensures.
  int wfd = p.client->Fd(), rfd = p.server->Fd();
  std::atomic<bool> stop{false};
  // Plain blocking-style loops on the same non-blocking descriptors, with
  // poll() where a real loop would block.
  std::thread writer([&] {
    std::vector<uint8_t> buf(kChunk, 'x');
    while (!stop) {
      ssize_t n = ::write(wfd, buf.data(), buf.size());
      if (n < 0) {
        pollfd pfd{wfd, POLLOUT, 0};
        // The 100 ms limit lets the writer see stop even when the reader has gone quiet and the
        // socket buffer stays full.
        poll(&pfd, 1, 100);
      }
    }
  });
  std::vector<uint8_t> buf(kChunk);
  for (auto _ : state) {
    size_t got = 0;
    while (got < kPerIteration) {
      ssize_t n = ::read(rfd, buf.data(), buf.size());
      if (n > 0) {
        got += size_t(n);
      } else {
        pollfd pfd{rfd, POLLIN, 0};
        poll(&pfd, 1, 100);
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPerIteration);
  stop = true;
  writer.join();
}

}  // namespace

// Wall time is used because the writer's share of the work runs on another thread.
BENCHMARK(BM_ConnThroughput)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RawThroughput)->UseRealTime()->MinTime(2);
