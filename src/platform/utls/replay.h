// Replaying a server's side of a handshake into the client's state machine.
//
// The client here says the same hello on every run (fixed random, session
// id, X25519 key share and TLS 1.2 ECDHE key), so a server flight recorded
// once against it stays valid: fed again, byte for byte, it takes the state
// machine through the whole handshake. The state machine's tests replay
// flights cut at every size, and its fuzz target starts from recorded
// flights, so mutations reach every message, not only the first.
//
// Input format (also the fuzz target's): byte 0 picks the mode (bit 0: QUIC)
// and, in record mode, the size of the pieces the bytes arrive in (bits 1-7;
// 0: all at once). Record mode: the bytes the server sent on the wire. QUIC
// mode: chunks of handshake bytes, each a 2-byte length and the bytes, in
// the order the server's levels produced them.
#pragma once

#include <memory>

#include "platform/utls/handshake.h"

namespace zantor::platform::utls::replay {

inline constexpr uint8_t kQuicMode = 1;

// The client's fixed secrets (any valid values do; these must not change, or
// recorded flights stop matching).
inline Bytes FixedBytes(uint8_t seed, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + 29 * i);
  return b;
}

// Gives the TLS 1.2 key exchange the same client key on every run.
class FixedKeyHooks : public Hooks {
 public:
  Result<std::unique_ptr<KeyShareKey>> EcdheKey(uint16_t group) override {
    if (group != code::kGroupX25519) return std::unique_ptr<KeyShareKey>();
    return KeyShareKey::X25519FromPrivate(FixedBytes(0x51, 32));
  }
};

struct Client {
  RecordLayer records;
  std::unique_ptr<ClientHandshake> hs;
  // QUIC mode: the bytes the client sent, per level.
  std::vector<std::pair<Level, Bytes>> quicOut;
};

// A started client: its hello is in hs->Output() (records) or quicOut.
// onSecret (QUIC mode) sees the secrets as they are made.
inline Result<std::unique_ptr<Client>> NewClient(
    bool quic, std::function<void(Level, bool, const CipherSuite&, ByteView)> onSecret = nullptr) {
  auto c = std::make_unique<Client>();
  Config cfg;
  cfg.serverName = "localhost";
  cfg.insecureSkipVerify = true;
  cfg.time = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  cfg.hooks = std::make_shared<FixedKeyHooks>();
  cfg.onSecret = std::move(onSecret);
  if (quic) {
    cfg.minVersion = cfg.maxVersion = code::kVersion13;
    Client* raw = c.get();
    cfg.quic = QuicTransport{[raw](Level l, ByteView d) {
      raw->quicOut.emplace_back(l, Bytes(d.begin(), d.end()));
      return Error();
    }};
  }
  c->hs = std::make_unique<ClientHandshake>(cfg, HelloID{}, quic ? nullptr : &c->records, "");
  if (Error e = c->hs->BuildHandshakeState()) return e;
  c->hs->Hello().random = FixedBytes(0x11, 32);
  if (!quic) c->hs->Hello().sessionId = FixedBytes(0x22, 32);
  auto key = KeyShareKey::X25519FromPrivate(FixedBytes(0x33, 32));
  if (!key) return key.error();
  if (Error e = c->hs->UseKeyShareKey(std::move(*key))) return e;
  if (Error e = c->hs->Start()) return e;
  return c;
}

// Feeds a whole input to a fresh client; returns it with the handshake
// done, failed or waiting. After the handshake the rest goes in as
// post-handshake data (tickets, key updates).
inline std::unique_ptr<Client> Run(ByteView input) {
  if (input.empty()) return nullptr;
  bool quic = input[0] & kQuicMode;
  size_t piece = input[0] >> 1;
  input = input.subspan(1);
  auto made = NewClient(quic);
  if (!made) return nullptr;
  auto c = std::move(*made);
  ClientHandshake& hs = *c->hs;
  if (quic) {
    while (input.size() >= 2 && !hs.Err()) {
      size_t n = std::min(input.size() - 2, size_t(input[0]) << 8 | input[1]);
      ByteView chunk = input.subspan(2, n);
      input = input.subspan(2 + n);
      if (hs.Done()) {
        (void)hs.HandleQuicPostHandshake(chunk);
      } else {
        (void)hs.AddQuicData(chunk);
      }
    }
    return c;
  }
  if (piece == 0) piece = input.size();
  while (!input.empty() && !hs.Err()) {
    size_t n = std::min(piece, input.size());
    c->records.Push(input.subspan(0, n));
    input = input.subspan(n);
    if (!hs.Done()) {
      (void)hs.ReadRecords();
      hs.Output().clear();
      if (!hs.Done()) continue;
    }
    // After the handshake: what a connection's read side does with
    // handshake records.
    RecordLayer::Record rec;
    for (;;) {
      auto got = c->records.Next(rec);
      if (!got || !*got) break;
      if (rec.type != kHandshake) continue;
      Bytes& buf = hs.PostHandshakeBuffer();
      buf.insert(buf.end(), rec.data.begin(), rec.data.end());
      while (buf.size() >= 4) {
        size_t len = size_t(buf[1]) << 16 | size_t(buf[2]) << 8 | buf[3];
        if (len > (1 << 18) || buf.size() < 4 + len) break;
        Bytes msg(buf.begin(), buf.begin() + long(4 + len));
        buf.erase(buf.begin(), buf.begin() + long(4 + len));
        auto action = hs.HandlePostHandshake(msg);
        if (action && *action == ClientHandshake::PostAction::UpdateWriteKey) (void)hs.UpdateWriteKey();
      }
    }
  }
  return c;
}

}  // namespace zantor::platform::utls::replay
