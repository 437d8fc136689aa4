// The record writer and reader of a Snell library connection, as streams,
// UDP associations and reused sessions see them whatever the version or
// mode: a writer turns bytes into records (its first record opens the
// direction: salt, key), a reader turns records back into payloads, with a
// cache for what a reply record left over.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::protocol::snell::reuse {

class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  // Non-empty: the bytes as records; the count of bytes whose records went
  // out.
  virtual runtime::IoResult Write(std::span<const uint8_t> p) = 0;
  // The whole packet as exactly one record (empty: nothing); one over the
  // writer's largest record fails with "snell: payload length exceeds
  // maximum" and sends nothing.
  virtual runtime::Error WritePacketBuffer(std::span<const uint8_t> packet) = 0;
  // A record without payload: the end of the stream in this direction.
  virtual runtime::Error WriteZeroChunk() = 0;
  // Room a caller leaves around a payload, and the largest payload of one
  // record.
  virtual size_t FrontHeadroom() const = 0;
  virtual size_t RearHeadroom() const = 0;
  virtual size_t WriterMTU() const = 0;
  virtual const std::shared_ptr<runtime::Writer>& Upstream() const = 0;
};

class RecordReader : public runtime::Reader {
 public:
  // One record's payload (valid until the next call), ErrEOF at a record
  // without payload (the next call reads the record after it), or an
  // error.
  runtime::Result<std::span<uint8_t>> ReadRecord();
  // The cached bytes when there are any, else ReadRecord.
  runtime::Result<std::span<uint8_t>> NextRecord();
  // Bytes to hand out before the next record (what came with a reply).
  void SetCache(std::span<const uint8_t> b);
  // The cache first; a new record when it is empty. Never bytes of two
  // records in one call.
  runtime::IoResult Read(std::span<uint8_t> p) override;
  size_t Cached() const { return cache_.size(); }

 protected:
  // The next record's payload in a buffer of the reader's own.
  virtual runtime::Result<std::span<uint8_t>> readRecord() = 0;

 private:
  std::span<uint8_t> cache_, last_;
  std::vector<uint8_t> copied_;
};

}  // namespace zantor::protocol::snell::reuse
