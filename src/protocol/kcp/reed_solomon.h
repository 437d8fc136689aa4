// Systematic Reed-Solomon erasure coder over GF(2^8) (polynomial 0x11d).
// The encoding matrix is the Vandermonde matrix V(r, c) = r^c of
// total x data rows, multiplied by the inverse of its top data x data
// square, so the data rows are the identity and the parity rows are fixed
// by the shape alone: both ends of a link compute the same parity.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zantor::protocol::kcp {

class ReedSolomon {
 public:
  // None when a count is not positive or the total exceeds 256.
  static std::unique_ptr<ReedSolomon> New(int dataShards, int parityShards);

  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }

  // shards holds data + parity spans of equal length; fills the parity ones.
  bool Encode(std::span<const std::span<uint8_t>> shards) const;

  // Rebuilds the data shards whose present flag is false from any
  // DataShards() present shards (all of equal length; the missing data
  // spans must already have that length). Missing parity is not rebuilt.
  bool ReconstructData(std::span<const std::span<uint8_t>> shards, std::span<const bool> present) const;

 private:
  ReedSolomon(int d, int p) : data_(d), parity_(p) {}
  int data_, parity_;
  std::vector<uint8_t> matrix_;  // (data + parity) x data, row major
};

}  // namespace zantor::protocol::kcp
