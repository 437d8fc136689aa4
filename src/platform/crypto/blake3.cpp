/*
 * Computes BLAKE3 incrementally in plain, hash, keyed and key-derivation modes, which differ only
 * in the starting key words and a mode flag. Update cuts the input into 1024-byte chunks of
 * 64-byte blocks, and pushChunk merges finished chunks into subtrees on a stack. The last block is
 * held back until more input shows that it isn't final. Finalizing therefore works on a copied
 * node and leaves the hasher as it was, and the reader compresses that root node again for each
 * output block.
 */
#include "platform/crypto/blake3.h"

#include <algorithm>
#include <cstring>

namespace zantor::platform::crypto {

namespace {

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Each flag is its own bit, so a block can carry several: a one-block chunk has start and end set
// together.
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8, kKeyedHash = 16,
                   kDeriveKeyContext = 32, kDeriveKeyMaterial = 64;
constexpr size_t kChunkLen = 1024, kBlockLen = 64;

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t blake3Load32(const uint8_t* p) {
  // Words are little-endian on any host, because they are built from single bytes.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The message word each round reads at each position: the permutation
// applied round after round, unrolled.
constexpr uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// The full 16-word state after the compression (the first 8 words are the
// chaining value; all 16 are root output).
void compress(const uint32_t cv[8], const uint32_t m[16], uint64_t counter, uint32_t len, uint32_t flags,
              uint32_t out[16]) {
  uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],  cv[4],          cv[5],                  cv[6], cv[7],
                    kIV[0], kIV[1], kIV[2], kIV[3], uint32_t(counter), uint32_t(counter >> 32), len,   flags};
  // Each round mixes the four columns of the 4x4 state, then its four diagonals.
  for (const auto& r : kSchedule) {
    g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
    g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
    g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
    g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
    g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
    g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
    g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
    g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
  }
  for (int i = 0; i < 8; i++) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

void loadBlock(const uint8_t* b, uint32_t m[16]) {
  for (int i = 0; i < 16; i++) m[i] = blake3Load32(b + 4 * i);
}


}  // namespace

Blake3::Blake3() : Blake3(std::array<uint32_t, 8>{kIV[0], kIV[1], kIV[2], kIV[3], kIV[4], kIV[5], kIV[6], kIV[7]}, 0) {}

// The chaining value starts as the key, as it does again for each new chunk.
Blake3::Blake3(const std::array<uint32_t, 8>& key, uint32_t flags) : key_(key), flags_(flags), cv_(key) {}

Blake3 Blake3::Keyed(std::span<const uint8_t, kKeySize> key) {
  std::array<uint32_t, 8> k;
  for (int i = 0; i < 8; i++) k[i] = blake3Load32(key.data() + 4 * i);
  return Blake3(k, kKeyedHash);
}

// Works in two passes: the context is hashed to 32 bytes, which become the key words of the
// returned hasher. The caller then feeds it the key material.
Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 c(std::array<uint32_t, 8>{kIV[0], kIV[1], kIV[2], kIV[3], kIV[4], kIV[5], kIV[6], kIV[7]},
           kDeriveKeyContext);
  c.Update(std::span(reinterpret_cast<const uint8_t*>(context.data()), context.size()));
  uint8_t ck[kKeySize];
  c.Finalize(ck);
  std::array<uint32_t, 8> k;
  for (int i = 0; i < 8; i++) k[i] = blake3Load32(ck + 4 * i);
  return Blake3(k, kDeriveKeyMaterial);
}

// totalChunks counts the chunk being pushed, so it is at least 1 and the loop ends at its lowest
// set bit. For chunk 4 (binary 100) it merges twice, first with chunk 3 and then with the parent
// of chunks 1 and 2. The stack afterwards holds one entry per set bit of the count.
void Blake3::pushChunk(std::array<uint32_t, 8> cv, uint64_t totalChunks) {
  // Each trailing zero bit of the chunk count closes one subtree.
  while ((totalChunks & 1) == 0) {
    uint32_t m[16], out[16];
    // The popped entry covers earlier input, so it is the left child and fills the first half of
    // the block.
    std::memcpy(m, stack_[--depth_].data(), 32);
    std::memcpy(m + 8, cv.data(), 32);
    compress(key_.data(), m, 0, kBlockLen, flags_ | kParent, out);
    std::memcpy(cv.data(), out, 32);
    totalChunks >>= 1;
  }
  stack_[depth_++] = cv;
}

void Blake3::Update(std::span<const uint8_t> in) {
  while (!in.empty()) {
    // This test must come before the block test below. At 15 compressed blocks plus 64 buffered
    // bytes the last block needs the chunk-end flag, which only chunkOutput sets.
    if (blocks_ * kBlockLen + bufLen_ == kChunkLen) {
      // The chunk is full and more input follows: it is not the root.
      Node n = chunkOutput();
      uint32_t out[16];
      compress(n.cv.data(), n.block.data(), n.counter, n.len, n.flags, out);
      std::array<uint32_t, 8> cv;
      std::memcpy(cv.data(), out, 32);
      // chunkOutput has already used the old chunk_ as its counter; the increment gives the count
      // of finished chunks and the next chunk's index.
      pushChunk(cv, ++chunk_);
      cv_ = key_;
      bufLen_ = 0;
      blocks_ = 0;
    }
    if (bufLen_ == kBlockLen) {
      // A full block with more input after it is not the chunk's last.
      uint32_t m[16], out[16];
      loadBlock(buf_, m);
      // Every block of a chunk carries the same counter, the chunk index; only the first has the
      // start flag.
      compress(cv_.data(), m, chunk_, kBlockLen, flags_ | (blocks_ == 0 ? kChunkStart : 0), out);
      std::memcpy(cv_.data(), out, 32);
      blocks_++;
      bufLen_ = 0;
    }
    size_t take = std::min(in.size(), kBlockLen - bufLen_);
    std::memcpy(buf_ + bufLen_, in.data(), take);
    bufLen_ += uint32_t(take);
    in = in.subspan(take);
  }
}

Blake3::Node Blake3::chunkOutput() const {
  Node n;
  n.cv = cv_;
  // A short block is padded with zeros, and n.len keeps the real length so that padding and data
  // zeros hash differently. Empty input gives a block of length 0.
  uint8_t block[kBlockLen] = {};
  std::memcpy(block, buf_, bufLen_);
  loadBlock(block, n.block.data());
  n.counter = chunk_;
  n.len = bufLen_;
  n.flags = flags_ | kChunkEnd | (blocks_ == 0 ? kChunkStart : 0);
  return n;
}

Blake3::Node Blake3::rootNode() const {
  Node n = chunkOutput();
  // Folds the stack from the top, the newest and smallest subtree, with the current node as right
  // child. After three chunks, chunk 3 is joined to the parent of chunks 1 and 2. The last node is
  // returned uncompressed because the root flag must still be added.
  for (size_t i = depth_; i-- > 0;) {
    uint32_t out[16];
    compress(n.cv.data(), n.block.data(), n.counter, n.len, n.flags, out);
    std::memcpy(n.block.data(), stack_[i].data(), 32);
    std::memcpy(n.block.data() + 8, out, 32);
    n.cv = key_;
    n.counter = 0;
    n.len = kBlockLen;
    n.flags = flags_ | kParent;
  }
  return n;
}

Blake3::OutputReader Blake3::Reader() const { return OutputReader(rootNode()); }

void Blake3::FinalizeAt(uint64_t offset, std::span<uint8_t> out) const {
  OutputReader r = Reader();
  // Output can start anywhere without producing the bytes before it, as the position alone selects
  // the block.
  r.pos_ = offset;
  r.Read(out);
}

void Blake3::OutputReader::Read(std::span<uint8_t> out) {
  while (!out.empty()) {
    uint32_t words[16];
    // For the root the counter is the output block's index. At position 70 this computes block 1
    // and copies from its byte 6, at most 58 bytes before the next round.
    compress(node_.cv.data(), node_.block.data(), pos_ / kBlockLen, node_.len, node_.flags | kRoot, words);
    uint8_t block[kBlockLen];
    for (int i = 0; i < 16; i++)
      for (int j = 0; j < 4; j++) block[4 * i + j] = uint8_t(words[i] >> (8 * j));
    size_t at = pos_ % kBlockLen;
    size_t take = std::min(out.size(), kBlockLen - at);
    std::memcpy(out.data(), block + at, take);
    out = out.subspan(take);
    pos_ += take;
  }
}

std::vector<uint8_t> Blake3Hash(std::span<const uint8_t> in, size_t outLen) {
  Blake3 h;
  h.Update(in);
  std::vector<uint8_t> out(outLen);
  h.Finalize(out);
  return out;
}

void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace zantor::platform::crypto
