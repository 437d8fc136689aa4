/*
 * Frames outgoing bytes into authenticated records and recognises the peer's records among
 * incoming ones. On sending, a script entry picked by the send counter fixes the record's size,
 * then data and padding are laid out, and the header is masked and tagged last because both hashes
 * read the finished body. Both directions derive their hashes from one keyed state plus the server
 * random and a per-direction counter, so those must be set before any record is handled.
 */
#include "transport/restls/record.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace zantor::transport::restls {

using platform::crypto::Blake3;

namespace {
void putU64(uint8_t* p, uint64_t v) {
  // Big-endian: 258 ends in the bytes 1, 2.
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (56 - 8 * i));
}
}  // namespace

void writePadding(std::span<uint8_t> out) {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  // The last 1 to 7 bytes take part of one more word: 19 bytes are two words and 3 bytes.
  if (i < out.size()) {
    uint64_t v = gen();
    std::memcpy(out.data() + i, &v, out.size() - i);
  }
}

// The script is kept by reference, so the caller's vector must outlive this object.
recordLayer::recordLayer(const std::array<uint8_t, 32>& secret, const std::vector<Line>& script)
    : keyed_(Blake3::Keyed(std::span<const uint8_t, 32>(secret))), script_(script) {}

Blake3 recordLayer::restlsAuthHeaderHash(bool toServer) const {
  Blake3 h = keyed_;
  h.Update(serverRandom);
  static constexpr char kC2S[] = "client-to-server", kS2C[] = "server-to-client";
  // Both labels are exactly 16 characters, so one length fits either and the terminating zero
  // stays out of the hash.
  h.Update(std::span(reinterpret_cast<const uint8_t*>(toServer ? kC2S : kS2C), 16));
  uint8_t ctr[8];
  putU64(ctr, toServer ? toServerCounter : toClientCounter);
  h.Update(ctr);
  return h;
}

Result<Sizing> recordLayer::actAccordingToScript(size_t n) const {
  int64_t target;
  Sizing s;
  // Forced records advance the counter too, so they use up script lines like any other.
  if (toServerCounter < script_.size()) {
    const Line& line = script_[toServerCounter];
    target = line.targetLen.Len();
    s.command = line.command;
  } else {
    target = int64_t(std::min<size_t>(n, kMaxRecord * 4));
  }
  int64_t extra = 0;
  // A zero target would give an empty body, so it gets 19 or more bytes of padding instead. After
  // the script this happens only when n is 0.
  if (target == 0) extra = 19 + int64_t(FastRandom(100));
  int64_t data, padding;
  if (int64_t(n) < target) {
    data = int64_t(n);
    padding = target - int64_t(n);
  } else {
    data = target;
    padding = extra;
  }
  // The 12-byte auth header, plus 8 for the explicit nonce in the counter form.
  int64_t overhead = gcm12 ? 20 : 12;
  int64_t recordLen = std::min<int64_t>(overhead + data + padding, int64_t(kMaxRecord));
  // The record limit cuts into data, not padding: 30000 waiting bytes after the script give a
  // 16384-byte record carrying 16372. A target of 20000 with 100 waiting needs 19900 bytes of
  // padding, so this goes negative and fails.
  int64_t carried = recordLen - overhead - padding;
  if (carried < 0) return Error::New("target length is too large");
  s.recordLen = size_t(recordLen);
  s.data = size_t(carried);
  s.padding = size_t(padding);
  return s;
}

void recordLayer::write0x17AuthHeader(size_t padding, size_t dataLen, RestlsCommand cmd,
                                      std::span<uint8_t> rec) {
  size_t h = clientCounterForm() ? 13 : 5;
  uint8_t* auth = rec.data() + h;
  size_t after = rec.size() - h - kAuthHeader;
  (void)padding;
  uint8_t mask[32];
  {
    Blake3 m = restlsAuthHeaderHash(true);
    m.Update(std::span<const uint8_t>(auth + kAuthHeader, std::min<size_t>(32, after)));
    m.Finalize(mask);
  }
  auto cb = cmd.toBytes();
  auth[8] = uint8_t(dataLen >> 8) ^ mask[0];
  auth[9] = uint8_t(dataLen) ^ mask[1];
  auth[10] = cb[0] ^ mask[2];
  auth[11] = cb[1] ^ mask[3];
  Blake3 t = restlsAuthHeaderHash(true);
  // Only the tag covers the Finished record, not the mask, and clearing it keeps it out of later
  // tags.
  if (!clientFinished.empty()) {
    t.Update(clientFinished);
    clientFinished.clear();
  }
  t.Update(std::span<const uint8_t>(rec.data(), h));
  // Starts at the masked length and command, so they must be in place before the tag is computed.
  t.Update(std::span<const uint8_t>(auth + 8, rec.size() - h - 8));
  uint8_t tag[32];
  t.Finalize(tag);
  std::memcpy(auth, tag, 8);
}

platform::net::IoResult recordLayer::writeRestlsApplicationRecord(std::span<const uint8_t> data, bool forced,
                                                                  const RawWriter& w, bool drain) {
  if (forced || drain) writePending = false;
  if (!forced && writePending) {
    // Held bytes are reported as accepted; a later call sends them.
    sendBuf.insert(sendBuf.end(), data.begin(), data.end());
    return {data.size(), {}};
  }
  Bytes joined;
  std::span<const uint8_t> rest = data;
  if (!sendBuf.empty()) {
    // Held bytes go ahead of the new data to keep the stream in order.
    joined = std::move(sendBuf);
    sendBuf.clear();
    joined.insert(joined.end(), data.begin(), data.end());
    rest = joined;
  }
  size_t written = 0;
  bool first = true;
  Error err;
  while (!rest.empty() || (forced && first)) {
    bool forcedRecord = forced && first;
    first = false;
    auto s = actAccordingToScript(rest.size());
    if (!s) {
      err = s.error();
      break;
    }
    size_t total = 5 + s->recordLen;
    if (out_.size() < total) out_.resize(total);
    uint8_t* p = out_.data();
    p[0] = 0x17;
    p[1] = 3;
    p[2] = 3;
    p[3] = uint8_t(s->recordLen >> 8);
    p[4] = uint8_t(s->recordLen);
    size_t h = 5;
    if (clientCounterForm()) {
      putU64(p + 5, toServerCounter + 1);
      h = 13;
    }
    if (s->data) std::memcpy(p + h + kAuthHeader, rest.data(), s->data);
    // Padding must be written before the auth header, whose mask and tag cover it.
    writePadding(std::span<uint8_t>(p + h + kAuthHeader + s->data, s->padding));
    std::span<uint8_t> rec(p, total);
    write0x17AuthHeader(s->padding, s->data, s->command, rec);
    bool hold = s->command.needInterrupt() && !forcedRecord && !drain;
    // Set before the write, because the reply may be processed before w returns and a later store
    // would undo its release.
    if (hold) writePending = true;
    if (Error e = w(ByteView(p, total))) {
      err = e;
      break;
    }
    written += total;
    // Advances only after a successful write; the nonce, tag and script line of this record all
    // used the old value.
    toServerCounter++;
    rest = rest.subspan(s->data);
    if (hold) break;
  }
  // Whatever was not sent, through a hold or an error, waits here for the next call.
  sendBuf.assign(rest.begin(), rest.end());
  if (err) return {written, err};
  return {data.size(), {}};
}

Result<std::span<uint8_t>> recordLayer::extractRestlsAppData(std::span<uint8_t> rec, RestlsCommand& cmd) const {
  // Every mismatch returns this same error, and cmd is left untouched. The counter is not advanced
  // here, so that is up to the caller.
  static const Error kNotRestls = Error::New("restls: not a restls record");
  if (rec.empty() || rec[0] != 0x17) return kNotRestls;
  size_t h = serverCounterForm() ? 13 : 5;
  if (rec.size() < h + kAuthHeader) return kNotRestls;
  if (serverCounterForm()) {
    uint8_t want[8];
    putU64(want, toClientCounter + 1);
    if (std::memcmp(rec.data() + 5, want, 8) != 0) return kNotRestls;
  }
  const uint8_t* auth = rec.data() + h;
  Blake3 t = restlsAuthHeaderHash(false);
  t.Update(std::span<const uint8_t>(rec.data(), h));
  t.Update(std::span<const uint8_t>(auth + 8, rec.size() - h - 8));
  uint8_t tag[32];
  t.Finalize(tag);
  // The tag is checked in constant time before the masked fields are decoded.
  if (CRYPTO_memcmp(tag, auth, 8) != 0) return kNotRestls;
  size_t after = rec.size() - h - kAuthHeader;
  uint8_t mask[32];
  Blake3 m = restlsAuthHeaderHash(false);
  m.Update(std::span<const uint8_t>(auth + kAuthHeader, std::min<size_t>(32, after)));
  m.Finalize(mask);
  uint8_t plain[4];
  for (int i = 0; i < 4; i++) plain[i] = auth[8 + i] ^ mask[i];
  auto c = parseCommand(plain[2], plain[3]);
  if (!c) return kNotRestls;
  size_t len = size_t(plain[0]) << 8 | plain[1];
  // A length beyond the body would make the returned span run past the record.
  if (len > after) return kNotRestls;
  cmd = *c;
  return rec.subspan(h + kAuthHeader, len);
}

}  // namespace zantor::transport::restls
