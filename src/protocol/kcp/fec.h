// Forward error correction across KCP datagrams: every group of
// dataShards data datagrams is followed by parityShards Reed-Solomon parity
// datagrams, so the receiver can rebuild lost data datagrams. The receiver
// learns the sender's group shape from the pattern of data and parity ids.
//
// FEC header, after the crypt header (little-endian):
//   sequence id u32 | flag u16 (0xF1 data, 0xF2 parity) | size u16 (data only)
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "protocol/kcp/pool.h"
#include "protocol/kcp/reed_solomon.h"

namespace zantor::protocol::kcp {

inline constexpr uint16_t typeData = 0xF1;
inline constexpr uint16_t typeParity = 0xF2;
inline constexpr uint16_t typeOOB = 0xF3;
inline constexpr size_t fecHeaderSize = 6;
inline constexpr size_t fecHeaderSizePlus2 = fecHeaderSize + 2;
inline constexpr size_t maxAutoTuneSamples = 258;

// Milliseconds of the runtime's clock; only differences are used.
using MsClock = std::function<int64_t()>;
int64_t NowMs();

class FecEncoder {
 public:
  static std::unique_ptr<FecEncoder> New(int dataShards, int parityShards, size_t headerOffset,
                                         MsClock clock = NowMs);

  // Marks datagram (at most 1500 bytes, its FEC header at headerOffset) as
  // data and returns the parity datagrams of a group it completes. They are
  // the encoder's own buffers, valid until the next call; their crypt
  // header bytes are left for the caller.
  std::vector<std::span<uint8_t>> Encode(std::span<uint8_t> datagram, uint32_t rto);

 private:
  FecEncoder() = default;
  int dataShards_ = 0, parityShards_ = 0, shardSize_ = 0;
  uint32_t paws_ = 0, next_ = 0;
  int shardCount_ = 0;
  size_t maxSize_ = 0, headerOffset_ = 0, payloadOffset_ = 0;
  std::vector<Bytes> shardCache_;
  int64_t tsLatestPacket_ = 0;
  std::unique_ptr<ReedSolomon> codec_;
  MsClock clock_;
};

// Learns a sender's shape from (data?, sequence id) samples.
class AutoTune {
 public:
  void Sample(bool bit, uint32_t seq);
  // Length of the first complete run of samples equal to bit, or -1.
  int FindPeriod(bool bit) const;

 private:
  struct Pulse {
    bool bit;
    uint32_t seq;
  };
  std::vector<Pulse> pulses_;
};

class FecDecoder {
 public:
  // None when a count is not positive or their sum exceeds 256.
  static std::unique_ptr<FecDecoder> New(int dataShards, int parityShards);

  // pkt starts at the sequence id and holds at least 8 bytes. Returns the
  // rebuilt data shards (starting at their size field, zero-padded, in pool
  // buffers the caller gives back with PutBuffer).
  std::vector<Bytes> Decode(std::span<const uint8_t> pkt);

  int DataShards() const { return dataShards_; }
  int ParityShards() const { return parityShards_; }
  size_t Groups() const { return shardSet_.size(); }

 private:
  struct Group {
    std::vector<Bytes> packets;
    std::set<uint32_t> marks;
  };
  void setShape(int d, int p);
  void dropGroup(Group& g);

  int dataShards_ = 0, parityShards_ = 0, shardSize_ = 0;
  std::map<uint32_t, Group> shardSet_;
  uint32_t paws_ = 0, newestShardId_ = 0;
  std::unique_ptr<ReedSolomon> codec_;
  AutoTune autoTune_;
  bool shouldTune_ = false;
};

}  // namespace zantor::protocol::kcp
