/*
 * Turns KIP messages into bytes and back. A message is a 6-byte header, made of the magic, a type
 * and a big-endian length, followed by the payload. Writing and reading work on any byte stream,
 * and the hello functions handle only payloads, so callers combine the two and check the message
 * type themselves.
 */
#include "transport/sudoku/kip.h"

#include <cstring>

#include "runtime/errorf.h"
#include "transport/sudoku/connutil/connutil.h"

namespace zantor::transport::sudoku {

using runtime::Error;

const Error ErrKIPProtocol = Error::New("kip protocol error");

namespace {
// "kip protocol error: <what>", testable as the protocol error.
Error protocolError(std::string_view what) {
  return Error::WithCause(ErrKIPProtocol.Text() + ": " + std::string(what), ErrKIPProtocol);
}
}  // namespace

std::vector<uint8_t> KIPClientHello::EncodePayload() const {
  // The hint is the last field, at offset 68, so leaving it out shortens the payload from 72 to 68
  // bytes and moves nothing else.
  std::vector<uint8_t> out(HasTableHint ? 72 : 68);
  connutil::PutBe64(&out[0], Timestamp);
  std::memcpy(&out[8], UserHash.data(), 8);
  std::memcpy(&out[16], Nonce.data(), 16);
  std::memcpy(&out[32], ClientPub.data(), 32);
  connutil::PutBe32(&out[64], Features);
  if (HasTableHint) connutil::PutBe32(&out[68], TableHint);
  return out;
}

Error writeAllChunks(runtime::Writer& w, std::initializer_list<std::span<const uint8_t>> chunks) {
  for (auto c : chunks) {
    // An empty payload causes no Write call. In the record layer a record without plaintext reads
    // as end of stream.
    if (c.empty()) continue;
    auto r = w.Write(c);
    if (r.err) return r.err;
    // A short count without an error is reported, as the remainder is not retried.
    if (r.n < c.size()) return runtime::ErrShortWrite;
  }
  return {};
}

Error WriteKIPMessage(runtime::Writer* w, uint8_t type, std::span<const uint8_t> payload) {
  if (!w) return protocolError("nil writer");
  // The length field has 16 bits; 65536 would be cast to 0.
  if (payload.size() > 65535) return protocolError(fmt::format("payload too large: {}", payload.size()));
  uint8_t hdr[6] = {'k', 'i', 'p', type};
  connutil::PutBe16(hdr + 4, uint16_t(payload.size()));
  return writeAllChunks(*w, {std::span<const uint8_t>(hdr), payload});
}

// Takes exactly one message and leaves later bytes in the reader. Read errors are returned as they
// are, not as protocol errors.
runtime::Result<KIPMessage> ReadKIPMessage(runtime::Reader* r) {
  if (!r) return protocolError("nil reader");
  uint8_t hdr[6];
  if (auto res = runtime::ReadFull(*r, hdr); res.err) return res.err;
  if (std::memcmp(hdr, "kip", 3) != 0) return protocolError("bad magic");
  KIPMessage m;
  m.Type = hdr[3];
  m.Payload.resize(connutil::Be16(hdr + 4));
  if (!m.Payload.empty()) {
    if (auto res = runtime::ReadFull(*r, m.Payload); res.err) return res.err;
  }
  return m;
}

runtime::Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> p) {
  // The length must be exact: 16 for the nonce, 32 for the key and 4 for the features.
  if (p.size() != 52) return protocolError(fmt::format("server hello bad len: {}", p.size()));
  KIPServerHello h;
  std::memcpy(h.Nonce.data(), p.data(), 16);
  std::memcpy(h.ServerPub.data(), p.data() + 16, 32);
  h.SelectedFeats = connutil::Be32(p.data() + 48);
  return h;
}

}  // namespace zantor::transport::sudoku
