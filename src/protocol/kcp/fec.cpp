/*
 * Adds Reed-Solomon parity to groups of datagrams and rebuilds lost ones at the receiver. Encode
 * numbers each datagram, caches its payload and computes parity when the group's last data
 * datagram comes in. Decode collects copies by group, found by dividing the id by the group size,
 * and acts once dataShards_ shards are in. Both sides rely on an id's place in its group telling
 * data from parity; when the two disagree, Decode asks AutoTune for another shape.
 */
#include "protocol/kcp/fec.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zantor::protocol::kcp {
namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void fecPut32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}
uint32_t fecGet32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Ids run modulo the largest multiple of the group size that fits, so no
// group straddles the wrap.
uint32_t pawsFor(int shardSize) {
  // For 10 + 3 shards this is 330382099 * 13 = 4294967287, so ids run from 0 to 4294967286 and
  // then restart at a group's first place.
  return 0xFFFFFFFFu / uint32_t(shardSize) * uint32_t(shardSize);
}

}  // namespace

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<FecEncoder> FecEncoder::New(int dataShards, int parityShards, size_t headerOffset,
                                            MsClock clock) {
  if (dataShards <= 0 || parityShards <= 0) return nullptr;
  auto codec = ReedSolomon::New(dataShards, parityShards);
  if (!codec) return nullptr;
  std::unique_ptr<FecEncoder> e(new FecEncoder());
  e->dataShards_ = dataShards;
  e->parityShards_ = parityShards;
  e->shardSize_ = dataShards + parityShards;
  e->paws_ = pawsFor(e->shardSize_);
  e->headerOffset_ = headerOffset;
  e->payloadOffset_ = headerOffset + fecHeaderSize;
  e->shardCache_.assign(size_t(e->shardSize_), Bytes{});
  // Reserved once, so the resizes in Encode, which stay within mtuLimit, do not reallocate.
  for (auto& b : e->shardCache_) b.reserve(mtuLimit);
  e->codec_ = std::move(codec);
  e->clock_ = std::move(clock);
  return e;
}

std::vector<std::span<uint8_t>> FecEncoder::Encode(std::span<uint8_t> b, uint32_t rto) {
  std::vector<std::span<uint8_t>> result;
  // A datagram too short for the FEC header and size field, or too long, is left unmarked and
  // takes no id.
  if (b.size() < payloadOffset_ + 2 || b.size() > mtuLimit) return result;
  fecPut32(b.data() + headerOffset_, next_);
  put16(b.data() + headerOffset_ + 4, typeData);
  next_ = (next_ + 1) % paws_;
  // The size counts its own 2 bytes: 100 payload bytes give 102. Parity covers it too, so a
  // rebuilt shard still tells where its zero padding starts.
  put16(b.data() + payloadOffset_, uint16_t(b.size() - payloadOffset_));

  Bytes& cache = shardCache_[size_t(shardCount_)];
  cache.resize(b.size());
  std::memcpy(cache.data() + payloadOffset_, b.data() + payloadOffset_, b.size() - payloadOffset_);
  shardCount_++;
  maxSize_ = std::max(maxSize_, b.size());

  int64_t now = clock_();
  if (shardCount_ == dataShards_) {
    bool produced = false;
    // Parity is made if the last data datagram came less than rto after the one before.
    // tsLatestPacket_ still holds that earlier time, as it is updated at the end.
    if (now - tsLatestPacket_ < int64_t(rto)) {
      std::vector<std::span<uint8_t>> views;
      for (auto& s : shardCache_) {
        if (s.size() < maxSize_) s.resize(maxSize_, 0);  // zero-pads data, sizes parity
        views.emplace_back(s.data() + payloadOffset_, maxSize_ - payloadOffset_);
      }
      if (codec_->Encode(views)) {
        produced = true;
        for (int i = dataShards_; i < shardSize_; i++) {
          Bytes& p = shardCache_[size_t(i)];
          fecPut32(p.data() + headerOffset_, next_);
          put16(p.data() + headerOffset_ + 4, typeParity);
          next_ = (next_ + 1) % paws_;
          result.emplace_back(p.data(), maxSize_);
        }
      }
    }
    // Ids of parity that is not sent are skipped, so the next group still starts on a multiple of
    // shardSize_. With 10 + 3, data ids 13-22 are then followed by 26.
    if (!produced) next_ = uint32_t((uint64_t(next_) + uint64_t(parityShards_)) % paws_);
    // clear() keeps the capacity, so the spans in result still point at allocated memory.
    for (auto& s : shardCache_) s.clear();
    shardCount_ = 0;
    maxSize_ = 0;
  }
  tsLatestPacket_ = now;
  return result;
}

void AutoTune::Sample(bool bit, uint32_t seq) {
  pulses_.push_back({bit, seq});
  if (pulses_.size() > maxAutoTuneSamples) {
    // Evicts the lowest id in wrapping order, not the earliest arrival, since datagrams may come
    // out of order.
    auto oldest = std::min_element(pulses_.begin(), pulses_.end(),
                                   [](const Pulse& a, const Pulse& b) { return TimeDiff(a.seq, b.seq) < 0; });
    pulses_.erase(oldest);
  }
}

// Measures a run between two flips, as the first run may have lost its start to the sample window.
// For bits 1111 00 1111 00 with consecutive ids, FindPeriod(true) starts at index 6, ends at 10
// and gives 4. A missing or repeated id met on the way gives -1.
int AutoTune::FindPeriod(bool bit) const {
  if (pulses_.size() <= 2) return -1;
  auto sorted = pulses_;
  std::sort(sorted.begin(), sorted.end(),
            [](const Pulse& a, const Pulse& b) { return TimeDiff(a.seq, b.seq) < 0; });
  size_t n = sorted.size(), idx = 1;
  long left = -1;
  bool last = sorted[0].bit;
  for (; idx < n; idx++) {
    if (sorted[idx].seq != sorted[idx - 1].seq + 1) return -1;
    if (sorted[idx].bit == bit && last != bit) {
      left = long(idx);
      idx++;
      break;
    }
    last = sorted[idx].bit;
  }
  if (left < 0) return -1;
  last = bit;
  for (; idx < n; idx++) {
    if (sorted[idx].seq != sorted[idx - 1].seq + 1) return -1;
    if (sorted[idx].bit != bit && last == bit) return int(long(idx) - left);
    last = sorted[idx].bit;
  }
  return -1;
}

std::unique_ptr<FecDecoder> FecDecoder::New(int dataShards, int parityShards) {
  if (dataShards <= 0 || parityShards <= 0 || dataShards + parityShards > 256) return nullptr;
  auto codec = ReedSolomon::New(dataShards, parityShards);
  if (!codec) return nullptr;
  std::unique_ptr<FecDecoder> d(new FecDecoder());
  d->setShape(dataShards, parityShards);
  d->codec_ = std::move(codec);
  return d;
}

void FecDecoder::setShape(int d, int p) {
  dataShards_ = d;
  parityShards_ = p;
  shardSize_ = d + p;
  paws_ = pawsFor(shardSize_);
}

void FecDecoder::dropGroup(Group& g) {
  for (auto& b : g.packets) PutBuffer(std::move(b));
  g.packets.clear();
  g.marks.clear();
}

std::vector<Bytes> FecDecoder::Decode(std::span<const uint8_t> pkt) {
  std::vector<Bytes> result;
  if (pkt.size() < fecHeaderSizePlus2 || pkt.size() > mtuLimit) return result;
  uint32_t seqid = fecGet32(pkt.data());
  uint16_t flag = get16(pkt.data() + 4);
  autoTune_.Sample(flag == typeData, seqid);
  if (seqid >= paws_ || !codec_) return result;

  uint16_t expected = int(seqid % uint32_t(shardSize_)) < dataShards_ ? typeData : typeParity;
  // With 10 + 3, id 23 has place 10 and must be parity; a data flag there points to a sender with
  // another shape.
  if (flag != expected) shouldTune_ = true;
  // While tuning is on, datagrams only feed the samples and are not stored. A switch drops the
  // groups gathered so far, since their ids were divided by the old size.
  if (shouldTune_) {
    int d = autoTune_.FindPeriod(true), p = autoTune_.FindPeriod(false);
    if (d > 0 && p > 0 && d + p < 256 && (d != dataShards_ || p != parityShards_)) {
      for (auto& [id, g] : shardSet_) dropGroup(g);
      shardSet_.clear();
      setShape(d, p);
      codec_ = ReedSolomon::New(d, p);
      if (!codec_) return result;
      shouldTune_ = false;
    }
    return result;
  }

  uint32_t groupId = seqid / uint32_t(shardSize_);
  Group& g = shardSet_[groupId];
  // A repeated id would count towards dataShards_ without adding information.
  if (g.marks.count(seqid) != 0) return result;
  Bytes copy = GetBuffer();
  copy.resize(pkt.size());
  std::memcpy(copy.data(), pkt.data(), pkt.size());
  g.packets.push_back(std::move(copy));
  g.marks.insert(seqid);

  if (g.packets.size() >= size_t(dataShards_)) {
    // Late shards of this group then start an empty set. With 10 + 3 and no repeats just 3 remain,
    // too few to come here again.
    std::vector<Bytes> packets = std::move(g.packets);
    g.packets.clear();
    g.marks.clear();
    std::vector<Bytes*> byPos(size_t(shardSize_), nullptr);
    size_t maxlen = 0;
    int numData = 0;
    for (auto& p : packets) {
      size_t pos = fecGet32(p.data()) % uint32_t(shardSize_);
      byPos[pos] = &p;
      // Whenever data is missing, at least one parity shard is here, and parity is as long as the
      // longest data shard. So maxlen equals the length the encoder padded to, and padding to it
      // below restores its input.
      maxlen = std::max(maxlen, p.size() - fecHeaderSize);
      if (int(pos) < dataShards_) numData++;
    }
    if (numData < dataShards_) {
      std::vector<Bytes> rebuilt(static_cast<size_t>(dataShards_));
      std::vector<std::span<uint8_t>> views(static_cast<size_t>(shardSize_));
      std::vector<Bytes> parityPad;  // stand-ins for missing parity, never read
      parityPad.reserve(size_t(parityShards_));
      bool present[256] = {};
      for (int i = 0; i < shardSize_; i++) {
        if (byPos[size_t(i)] != nullptr) {
          Bytes& p = *byPos[size_t(i)];
          p.resize(fecHeaderSize + maxlen, 0);
          views[size_t(i)] = {p.data() + fecHeaderSize, maxlen};
          present[i] = true;
        } else if (i < dataShards_) {
          rebuilt[size_t(i)] = GetBuffer();
          rebuilt[size_t(i)].assign(maxlen, 0);
          views[size_t(i)] = {rebuilt[size_t(i)].data(), maxlen};
        } else {
          parityPad.emplace_back(maxlen, 0);
          views[size_t(i)] = {parityPad.back().data(), maxlen};
        }
      }
      if (codec_->ReconstructData(views, std::span<const bool>(present, size_t(shardSize_)))) {
        for (int i = 0; i < dataShards_; i++) {
          if (!present[i]) result.push_back(std::move(rebuilt[size_t(i)]));
        }
      } else {
        for (auto& b : rebuilt) {
          if (!b.empty()) PutBuffer(std::move(b));
        }
      }
    }
    for (auto& p : packets) PutBuffer(std::move(p));
  }

  uint32_t shard = uint32_t(shardSize_);
  // Multiplying by the group size gives a distance in ids whose sign survives the wrap: with size
  // 13, going from group 330382098 to group 0 yields 22, so group 0 counts as newer.
  if (int32_t((groupId - newestShardId_) * shard) > 0) newestShardId_ = groupId;
  for (auto it = shardSet_.begin(); it != shardSet_.end();) {
    // Drops groups more than three behind the newest: with newest 9 and size 13, group 5 is 52 ids
    // back, over 39, and goes, while group 6 stays.
    if (int32_t((newestShardId_ - it->first) * shard) > int32_t(3 * shard)) {
      dropGroup(it->second);
      it = shardSet_.erase(it);
    } else {
      ++it;
    }
  }
  return result;
}

}  // namespace zantor::protocol::kcp
