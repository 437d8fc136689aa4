/*
 * Turns a byte stream into checksummed Snappy chunks and back. Write cuts its input into blocks,
 * frames each one in wbuf_ and passes the whole buffer to the connection in one call. Read parses
 * one chunk at a time into rbuf_ and serves callers from there until it is used up. The two
 * directions have separate locks and state, so a blocked Read does not stop a Write. Read failures
 * are kept in rerr_, which is not cleared, because a broken chunk leaves no reliable place to
 * resume.
 */
#include "transport/kcptun/comp_stream.h"

#include <snappy.h>

#include <array>
#include <cstring>

namespace zantor::transport::kcptun {
namespace {

constexpr size_t maxBlock = 65536;
constexpr uint8_t chunkCompressed = 0x00, chunkUncompressed = 0x01, chunkPadding = 0xfe, chunkStreamId = 0xff;
constexpr uint8_t streamId[] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
// The largest chunk body: the worst compressed size of a full block plus
// the checksum.
const size_t maxChunkBody = snappy::MaxCompressedLength(maxBlock) + 4;

// Rotates the checksum right by 15 bits and adds a constant, wrapping at 32 bits. Write and Read
// must apply the same transformation or every chunk is rejected.
uint32_t masked(uint32_t crc) {
  return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

// The length is three little-endian bytes and counts the four checksum bytes that follow it. A
// literal block of 100 bytes has length 104, written as 68 00 00 in hex.
void putChunkHeader(std::vector<uint8_t>& out, uint8_t type, size_t len, uint32_t crc) {
  out.push_back(type);
  out.push_back(uint8_t(len));
  out.push_back(uint8_t(len >> 8));
  out.push_back(uint8_t(len >> 16));
  for (int i = 0; i < 4; i++) out.push_back(uint8_t(crc >> (8 * i)));
}

Error errCorrupt() {
  return Error::New("snappy: corrupt input");
}

}  // namespace

// Table-driven and bit-reflected, one table lookup per byte. The table is built on first use, and
// the language makes that initialisation thread-safe. Empty input gives 0.
uint32_t Crc32c(std::span<const uint8_t> b) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t x : b) c = table[(c ^ x) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

IoResult CompStream::Write(std::span<const uint8_t> p) {
  std::lock_guard lk(wmu_);
  wbuf_.clear();
  // The identifier shares the buffer with the first data, so both leave in one write. An empty
  // first Write sends the identifier alone.
  if (!wroteHeader_) wbuf_.insert(wbuf_.end(), std::begin(streamId), std::end(streamId));
  std::string compressed;
  for (size_t off = 0; off < p.size(); off += maxBlock) {
    auto block = p.subspan(off, std::min(maxBlock, p.size() - off));
    uint32_t crc = masked(Crc32c(block));
    snappy::Compress(reinterpret_cast<const char*>(block.data()), block.size(), &compressed);
    // Compression has to save more than an eighth to be used. For a 100-byte block the limit is
    // 100 - 12 = 88, so 87 compressed bytes are sent compressed and 88 go out as a literal.
    if (compressed.size() < block.size() - block.size() / 8) {
      putChunkHeader(wbuf_, chunkCompressed, compressed.size() + 4, crc);
      wbuf_.insert(wbuf_.end(), compressed.begin(), compressed.end());
    } else {
      putChunkHeader(wbuf_, chunkUncompressed, block.size() + 4, crc);
      wbuf_.insert(wbuf_.end(), block.begin(), block.end());
    }
  }
  if (wbuf_.empty()) return {0, {}};
  auto r = conn_->Write(wbuf_);
  if (r.err) return {0, r.err};
  // Set only after the write succeeded; after a failure the next Write puts the identifier in
  // again.
  wroteHeader_ = true;
  return {p.size(), {}};
}

IoResult CompStream::Read(std::span<uint8_t> p) {
  if (p.empty()) return {0, {}};
  std::lock_guard lk(rmu_);
  for (;;) {
    // Decoded bytes go out before any new chunk is read. A chunk with no data leaves rbuf_ empty,
    // and the loop moves on instead of returning zero bytes.
    if (roff_ < rbuf_.size()) {
      size_t n = std::min(p.size(), rbuf_.size() - roff_);
      std::memcpy(p.data(), rbuf_.data() + roff_, n);
      roff_ += n;
      return {n, {}};
    }
    if (rerr_) return {0, rerr_};
    uint8_t hdr[4];
    auto r = runtime::ReadFull(*conn_, hdr);
    if (r.err) {
      // A stream that ends between chunks ends cleanly.
      rerr_ = r.n == 0 ? r.err : runtime::ErrUnexpectedEOF;
      continue;
    }
    uint8_t type = hdr[0];
    size_t len = size_t(hdr[1]) | size_t(hdr[2]) << 8 | size_t(hdr[3]) << 16;
    // The first chunk must be the identifier, so even padding is refused before it. Later
    // identifiers are accepted and checked again.
    if (!readHeader_ && type != chunkStreamId) {
      rerr_ = errCorrupt();
      continue;
    }
    if (type >= 0x80 && type != chunkStreamId) {
      // Padding and skippable chunks may announce up to 16 MiB: they pass
      // through a small buffer, never held whole.
      uint8_t sink[4096];
      // A length of 10000 is read as 4096, 4096 and 1808 bytes.
      for (size_t left = len; left > 0 && !rerr_;) {
        auto sr = runtime::ReadFull(*conn_, std::span(sink, std::min(left, sizeof sink)));
        if (sr.err) rerr_ = runtime::ErrUnexpectedEOF;
        left -= std::min(left, sizeof sink);
      }
      continue;
    }
    // Reserved unskippable chunk types are an error.
    if (type != chunkCompressed && type != chunkUncompressed && type != chunkStreamId) {
      rerr_ = errCorrupt();
      continue;
    }
    if (len > maxChunkBody) {
      rerr_ = errCorrupt();
      continue;
    }
    std::vector<uint8_t> body(len);
    if (len > 0) {
      r = runtime::ReadFull(*conn_, body);
      if (r.err) {
        rerr_ = runtime::ErrUnexpectedEOF;
        continue;
      }
    }
    if (type == chunkStreamId) {
      if (len != 6 || std::memcmp(body.data(), "sNaPpY", 6) != 0) rerr_ = errCorrupt();
      readHeader_ = true;
      continue;
    }
    if (type == chunkCompressed || type == chunkUncompressed) {
      if (len < 4) {
        rerr_ = errCorrupt();
        continue;
      }
      uint32_t want =
          uint32_t(body[0]) | uint32_t(body[1]) << 8 | uint32_t(body[2]) << 16 | uint32_t(body[3]) << 24;
      const char* data = reinterpret_cast<const char*>(body.data() + 4);
      size_t dlen = len - 4;
      rbuf_.clear();
      roff_ = 0;
      if (type == chunkCompressed) {
        size_t ulen = 0;
        // The claimed size is checked before rbuf_ grows, so a tiny chunk cannot demand a huge
        // allocation.
        if (!snappy::GetUncompressedLength(data, dlen, &ulen) || ulen > maxBlock) {
          rerr_ = errCorrupt();
          continue;
        }
        rbuf_.resize(ulen);
        if (!snappy::RawUncompress(data, dlen, reinterpret_cast<char*>(rbuf_.data()))) {
          rbuf_.clear();
          rerr_ = errCorrupt();
          continue;
        }
      } else {
        // maxChunkBody leaves room for compression overhead, so a literal can pass that check and
        // still exceed a block.
        if (dlen > maxBlock) {
          rerr_ = errCorrupt();
          continue;
        }
        rbuf_.assign(body.begin() + 4, body.end());
      }
      if (masked(Crc32c(rbuf_)) != want) {
        // The loop serves rbuf_ before it looks at rerr_; without this clear, the damaged bytes
        // would reach the caller.
        rbuf_.clear();
        rerr_ = errCorrupt();
      }
      continue;
    }
  }
}

}  // namespace zantor::transport::kcptun
