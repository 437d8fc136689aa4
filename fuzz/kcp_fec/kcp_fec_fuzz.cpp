// Feeds a server's datagrams to a KCP control block the way a session's
// reader does: data and parity shards through the forward error correction
// decoder (Reed-Solomon recovery of lost data shards, with the shape learnt
// from the ids), plain segments straight in. Then reads every message out
// and flushes, with time moving on between datagrams.
//
// Input: byte 0 picks stream mode, window and no-delay settings; bytes 1-4
// the conversation id (little-endian); then datagrams, each a 2-byte
// little-endian length and that many bytes. Every message read must fit
// the buffer it was read into.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "protocol/kcp/pool.h"
#include "protocol/kcp/session.h"

namespace kcp = zantor::protocol::kcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint8_t mode = data[0];
  uint32_t conv = uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 24;
  uint32_t now = 1000;
  size_t sent = 0;
  kcp::KCP k(conv, [&](const uint8_t*, size_t n) { sent += n; }, [&] { return now; });
  k.SetStreamMode(mode & 1);
  k.WndSize(32 + (mode >> 1 & 3) * 64, 32 + (mode >> 3 & 3) * 64);
  if (mode & 0x20) k.NoDelay(1, 10, 2, 1);
  std::unique_ptr<kcp::FecDecoder> fec;
  std::vector<uint8_t> buf(4096);
  size_t at = 5;
  while (at + 2 <= size) {
    size_t n = size_t(data[at]) | size_t(data[at + 1]) << 8;
    at += 2;
    n = std::min(n, size - at);
    // The decoder may keep what it is given: each datagram is its own copy,
    // as a socket read would be.
    std::vector<uint8_t> datagram(data + at, data + at + n);
    at += n;
    kcp::InputPayload(k, fec, datagram, mode & 0x40);
    for (int i = 0; i < 64; ++i) {
      int peek = k.PeekSize();
      if (peek < 0) break;
      int got = k.Recv(buf);
      if (got < 0) {
        // A message larger than the buffer stays queued: take it whole.
        if (size_t(peek) <= buf.size()) abort();
        std::vector<uint8_t> big(static_cast<size_t>(peek));
        if (k.Recv(big) != peek) abort();
      } else if (size_t(got) > buf.size()) {
        abort();
      }
    }
    now += 7 + (n & 63);
    k.Flush(2);
  }
  return 0;
}
