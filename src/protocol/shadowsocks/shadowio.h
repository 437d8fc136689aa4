// The Shadowsocks AEAD chunk stream: each chunk is the payload length (two
// bytes, big-endian) sealed with one nonce and the payload sealed with the
// next; nonces count up little-endian from zero in each direction.
#pragma once

#include <mutex>

#include "platform/crypto/aead.h"
#include "protocol/shadowsocks/method.h"
#include "runtime/io.h"

namespace zantor::protocol::shadowsocks::shadowio {

using platform::crypto::Aead;

inline constexpr size_t kOverhead = 16;
inline constexpr size_t kLenSealed = 2 + kOverhead;

class Writer {
 public:
  // inner must outlive the writer (the connection owns both).
  Writer(runtime::Writer* inner, Aead aead, size_t maxPacketSize);

  // Writes p as chunks of at most maxPacketSize bytes, one inner write per
  // chunk; returns the payload bytes of the chunks written before a
  // failure. An empty p writes nothing.
  IoResult Write(ByteView p);
  // Seals p as chunks and appends them to out (the request's first write).
  Error AppendChunks(Bytes& out, ByteView p);

 private:
  Error sealChunk(uint8_t* out, ByteView piece);
  runtime::Writer* inner_;
  Aead aead_;
  size_t max_;
  Bytes nonce_;
  // Kept for the connection's life and reused for every chunk: a chunk costs
  // no allocation, nor a take and give-back of a pool.
  Bytes buf_;
  std::mutex access_;
};

class Reader {
 public:
  Reader(runtime::Reader* inner, Aead aead);

  // Decrypted bytes; never 0 without an error for a non-empty p (chunks of
  // length 0 are skipped). A failed open, or a stream cut inside a chunk,
  // leaves the stream out of step: that error is kept and returned by
  // every later call.
  IoResult Read(std::span<uint8_t> p);

 private:
  Error readChunk();
  runtime::Reader* inner_;
  Aead aead_;
  Bytes nonce_;
  Bytes buf_;  // the opened chunk; reused, like the writer's
  size_t off_ = 0, end_ = 0;
  Error broken_;
};

}  // namespace zantor::protocol::shadowsocks::shadowio
