/*
 * Builds and parses the control packets of the link, with or without tls-crypt around them. Encode
 * lays out a 9-byte header (opcode and key id, then the local session id) and a body from
 * EncodePlain; with a TLSCrypt, Wrap authenticates both and encrypts only the body.
 * DecodeControlPacket runs the same path backwards through Unwrap and DecodeControlPlain. The
 * TLSCrypt keys come from a 256-byte static key, which DecodeStaticKey reads from text. The packet
 * id and time are handed back to the caller, and ReplayWindow keeps its own state to tell whether
 * an id is new.
 */
#include "transport/openvpn/packet.h"

#include <fmt/format.h>

#include "platform/crypto/compare.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/keystream.h"
#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"
#include "runtime/errorf.h"

namespace zantor::transport::openvpn {

namespace crypto = platform::crypto;

std::string_view OpcodeString(uint8_t op) {
  switch (op) {
    case 1: return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case 2: return "P_CONTROL_HARD_RESET_SERVER_V1";
    case 3: return "P_CONTROL_SOFT_RESET_V1";
    case 4: return "P_CONTROL_V1";
    case 5: return "P_ACK_V1";
    case 6: return "P_DATA_V1";
    case 7: return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case 8: return "P_CONTROL_HARD_RESET_SERVER_V2";
    case 9: return "P_DATA_V2";
    case 10: return "P_CONTROL_HARD_RESET_CLIENT_V3";
    case 11: return "P_CONTROL_WKC_V1";
    default: return "P_UNKNOWN";
  }
}

bool IsControl(uint8_t op) {
  return (op >= 1 && op <= 5) || op == 7 || op == 8 || op == 10 || op == 11;
}

// An ack carries neither a message id nor a payload. Encoder and decoder both ask this function,
// so they agree on where the body ends.
bool HasMessageID(uint8_t op) { return IsControl(op) && op != P_ACK_V1; }

SessionID NewSessionID() {
  SessionID s;
  crypto::RandomBytes(s);
  return s;
}

Result<Bytes> EncodePlain(const ControlPacket& p) {
  if (!IsControl(p.Opcode)) return runtime::Errorf("opcode {} is not a control opcode", OpcodeString(p.Opcode));
  // The count is written as a single byte, so 255 ids is the most a packet can hold.
  if (p.AckIDs.size() >= 256) return runtime::Errorf("too many ack ids: {}", p.AckIDs.size());
  Bytes out;
  out.reserve(1 + 4 * p.AckIDs.size() + 8 + 4 + p.Payload.size());
  out.push_back(uint8_t(p.AckIDs.size()));
  for (uint32_t id : p.AckIDs) putBE32(out, id);
  // The remote session id is present only when there are ids to acknowledge; the decoder relies on
  // the same condition to find the message id.
  if (!p.AckIDs.empty()) out.insert(out.end(), p.AckRemoteSession.begin(), p.AckRemoteSession.end());
  if (HasMessageID(p.Opcode)) {
    putBE32(out, p.MessageID);
    out.insert(out.end(), p.Payload.begin(), p.Payload.end());
  }
  return out;
}

Result<Bytes> Encode(const ControlPacket& p, const TLSCrypt* crypt, uint32_t packetID, uint32_t time) {
  auto body = EncodePlain(p);
  if (!body) return body.error();
  Bytes header;
  header.reserve(9);
  header.push_back(opcodeKeyID(p.Opcode, p.KeyID));
  header.insert(header.end(), p.LocalSession.begin(), p.LocalSession.end());
  // The header stays readable on the wire but is covered by the tag, so the receiver detects a
  // change to the opcode or session id.
  if (crypt) return crypt->Wrap(header, packetID, time, *body);
  header.insert(header.end(), body->begin(), body->end());
  return header;
}

Error DecodeControlPlain(uint8_t opcode, ByteView body, ControlPacket& out) {
  if (body.empty()) return Error::New("control payload too short");
  size_t n = body[0];
  // Checked before the loop, which reads without bounds checks. With n = 2 the ids fill bytes 1 to
  // 8, the remote session 9 to 16, and the message id starts at 17.
  if (body.size() < 1 + 4 * n) return Error::New("control ack array truncated");
  out.AckIDs.clear();
  out.AckIDs.reserve(n);
  size_t off = 1;
  for (size_t i = 0; i < n; ++i, off += 4) out.AckIDs.push_back(be32(&body[off]));
  out.AckRemoteSession = {};
  if (n > 0) {
    if (body.size() - off < 8) return Error::New("control ack remote session truncated");
    std::copy_n(&body[off], 8, out.AckRemoteSession.begin());
    off += 8;
  }
  out.MessageID = 0;
  out.Payload.clear();
  if (!HasMessageID(opcode)) {
    if (off != body.size()) return Error::New("ack packet has trailing payload");
    return {};
  }
  if (body.size() - off < 4) return Error::New("control message id truncated");
  out.MessageID = be32(&body[off]);
  off += 4;
  out.Payload.assign(body.begin() + off, body.end());
  return {};
}

Result<DecodedControl> DecodeControlPacket(const TLSCrypt* crypt, ByteView packet) {
  DecodedControl d;
  ByteView header, body;
  // Owns the bytes that header and body point into after an unwrap, so it has to outlive the
  // branch that fills it.
  TLSCrypt::Unwrapped u;
  if (crypt) {
    auto r = crypt->Unwrap(packet);
    if (!r) return r.error();
    u = std::move(r).value();
    if (u.header.size() != 9) return runtime::Errorf("invalid control header length {}", u.header.size());
    header = u.header;
    body = u.body;
    d.packetID = u.packetID;
    d.time = u.time;
  } else {
    // Nine header bytes plus the ack count, which is present even when it is zero.
    if (packet.size() < 10) return Error::New("control packet too short");
    header = packet.first(9);
    body = packet.subspan(9);
  }
  // The opcode is in the upper five bits and the key id in the lower three: 0x39 gives opcode 7,
  // key id 1.
  auto [op, key] = parseOpcodeKeyID(header[0]);
  if (!IsControl(op)) return runtime::Errorf("opcode {} is not a control opcode", OpcodeString(op));
  d.packet.Opcode = op;
  d.packet.KeyID = key;
  std::copy_n(&header[1], 8, d.packet.LocalSession.begin());
  if (Error e = DecodeControlPlain(op, body, d.packet)) return e;
  return d;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool ReplayWindow::Accept(uint32_t x) {
  if (!seen_) {
    highest_ = x;
    window_ = 1;
    seen_ = true;
    return true;
  }
  if (x > highest_) {
    uint32_t d = x - highest_;
    // Moves the older ids up and marks x in bit 0. From highest 10 with window 0b1, accepting 13
    // gives 0b1001. A jump of 64 or more leaves no old id in range, and shifting a 64-bit value
    // that far is undefined, so the window restarts at 1.
    window_ = d < 64 ? (window_ << d) | 1 : 1;
    highest_ = x;
    return true;
  }
  uint32_t d = highest_ - x;
  // Continuing from 0b1001 at highest 13: id 10 has d = 3, whose bit is set, so it is refused; id
  // 11 has d = 2, is accepted and leaves 0b1101.
  if (d >= 64 || (window_ >> d) & 1) return false;
  window_ |= uint64_t(1) << d;
  return true;
}

namespace {

std::array<uint8_t, 32> tagOf(const std::array<uint8_t, 32>& key, ByteView authHeader, ByteView body) {
  crypto::HmacStream h(crypto::Hash::Sha256, key);
  h.Update(authHeader);
  h.Update(body);
  auto sum = h.Sum();
  std::array<uint8_t, 32> out;
  std::copy_n(sum.begin(), 32, out.begin());
  return out;
}

// Serves both directions: counter mode XORs the same keystream to encrypt and to decrypt, so
// Unwrap also goes through Direction::Encrypt.
Result<Bytes> aes256ctr(const std::array<uint8_t, 32>& key, ByteView iv, ByteView in) {
  auto ks = crypto::NewKeystream(crypto::StreamKind::Aes256Ctr, key, iv, crypto::Direction::Encrypt);
  if (!ks) return ks.error();
  Bytes out(in.begin(), in.end());
  (*ks)->XorInPlace(out);
  return out;
}

}  // namespace

Result<Bytes> DecodeStaticKey(std::string_view text) {
  std::string hex;
  size_t pos = 0;
  // The <= lets a last line without a newline through: nl becomes the text size, and pos then
  // steps past it to end the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = TrimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#' || line.starts_with("-----BEGIN OpenVPN Static key") ||
        line.starts_with("-----END OpenVPN Static key"))
      continue;
    hex.append(line);
  }
  auto key = platform::encoding::HexDecode(hex);
  if (!key) return key.error();
  // 256 bytes are 512 hexadecimal digits over all lines together; how they are split into lines
  // doesn't matter.
  if (key->size() != 256) return runtime::Errorf("invalid static key length {}, expected 256 bytes", key->size());
  return key;
}

Result<TLSCrypt> TLSCrypt::New(ByteView key, bool client) {
  if (key.size() != 256) return runtime::Errorf("invalid tls-crypt static key length {}, expected {}", key.size(), 256);
  // Two 128-byte keys, each 64 bytes of cipher key and 64 of HMAC key; the
  // client receives with the first and sends with the second.
  ByteView recv = key.first(128), send = key.subspan(128);
  // The server swaps the halves, so what one side encrypts with is what the other decrypts with.
  if (!client) std::swap(recv, send);
  TLSCrypt t;
  std::copy_n(send.begin(), 32, t.encryptCipherKey_.begin());
  std::copy_n(send.begin() + 64, 32, t.encryptHMACKey_.begin());
  std::copy_n(recv.begin(), 32, t.decryptCipherKey_.begin());
  std::copy_n(recv.begin() + 64, 32, t.decryptHMACKey_.begin());
  return t;
}

Result<Bytes> TLSCrypt::Wrap(ByteView header, uint32_t packetID, uint32_t time, ByteView body) const {
  if (header.size() != kHeaderSize)
    return runtime::Errorf("invalid tls-crypt header length {}, expected {}", header.size(), kHeaderSize);
  Bytes out(header.begin(), header.end());
  putBE32(out, packetID);
  putBE32(out, time);
  // The tag is computed over the plaintext, and its first 16 bytes serve as the IV. It must
  // therefore exist before the body is encrypted.
  auto tag = tagOf(encryptHMACKey_, out, body);
  auto ct = aes256ctr(encryptCipherKey_, ByteView(tag).first(16), body);
  if (!ct) return ct.error();
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), ct->begin(), ct->end());
  return out;
}

Result<TLSCrypt::Unwrapped> TLSCrypt::Unwrap(ByteView packet) const {
  // The fixed part takes 49 bytes: header 0 to 8, packet id 9 to 12, time 13 to 16, tag 17 to 48.
  // A packet of exactly 49 bytes has an empty body.
  if (packet.size() <= 48) return Error::New("tls-crypt packet too short");
  // Decryption has to come first because the tag covers the plaintext. Nothing decrypted leaves
  // this function until the tag matches.
  auto body = aes256ctr(decryptCipherKey_, packet.subspan(17, 16), packet.subspan(49));
  if (!body) return body.error();
  auto tag = tagOf(decryptHMACKey_, packet.first(17), *body);
  if (!crypto::ConstantTimeEqual(tag, packet.subspan(17, 32))) return Error::New("tls-crypt authentication failed");
  Unwrapped u;
  u.header.assign(packet.begin(), packet.begin() + 9);
  u.packetID = be32(&packet[9]);
  u.time = be32(&packet[13]);
  u.body = std::move(body).value();
  return u;
}

}  // namespace zantor::transport::openvpn
