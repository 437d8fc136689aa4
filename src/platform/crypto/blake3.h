// BLAKE3: the plain hash, the keyed hash, the key derivation mode and the
// extendable output of each, portable C++ (one compression at a time).
// Proxy protocols derive their session subkeys with it and draw nonces from
// its extendable output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zantor::platform::crypto {

class Blake3 {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kOutSize = 32;

  // The plain hash.
  Blake3();
  static Blake3 Keyed(std::span<const uint8_t, kKeySize> key);
  // The key derivation mode: the context names the use, the key material
  // goes in through Update.
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::span<const uint8_t> in);
  // The first out.size() bytes of the output (any length).
  void Finalize(std::span<uint8_t> out) const { FinalizeAt(0, out); }
  // Output bytes from offset on.
  void FinalizeAt(uint64_t offset, std::span<uint8_t> out) const;

  // Reads the extendable output of the input so far, in order.
  class OutputReader {
   public:
    void Read(std::span<uint8_t> out);

   private:
    friend class Blake3;
    struct Node {
      std::array<uint32_t, 8> cv;
      std::array<uint32_t, 16> block;
      uint64_t counter;
      uint32_t len, flags;
    };
    explicit OutputReader(Node n) : node_(n) {}
    Node node_;
    uint64_t pos_ = 0;
  };
  OutputReader Reader() const;

 private:
  Blake3(const std::array<uint32_t, 8>& key, uint32_t flags);
  using Node = OutputReader::Node;
  Node chunkOutput() const;
  Node rootNode() const;
  void pushChunk(std::array<uint32_t, 8> cv, uint64_t totalChunks);

  std::array<uint32_t, 8> key_;
  uint32_t flags_;
  // The chunk being read.
  std::array<uint32_t, 8> cv_;
  uint8_t buf_[64];
  uint32_t bufLen_ = 0;
  uint32_t blocks_ = 0;  // blocks of this chunk compressed
  uint64_t chunk_ = 0;   // index of this chunk
  // Chaining values of finished subtrees, one per level at most (54 levels
  // cover 2^64 bytes).
  std::array<std::array<uint32_t, 8>, 54> stack_;
  size_t depth_ = 0;
};

// One-call forms.
std::vector<uint8_t> Blake3Hash(std::span<const uint8_t> in, size_t outLen = Blake3::kOutSize);
void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out);

}  // namespace zantor::platform::crypto
