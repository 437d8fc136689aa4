// KIP: the Sudoku key-exchange and command messages ("kip", a type, a
// 16-bit length and the payload), and the hello payloads.
#pragma once

#include <array>
#include <vector>

#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::transport::sudoku {

inline constexpr uint8_t KIPTypeClientHello = 1;
inline constexpr uint8_t KIPTypeServerHello = 2;
inline constexpr uint8_t KIPTypeOpenTCP = 16;
inline constexpr uint8_t KIPTypeStartMux = 17;
inline constexpr uint8_t KIPTypeStartUoT = 18;
inline constexpr uint32_t KIPFeatures = 23;  // bits 0, 1, 2 and 4

// "kip protocol error": heads every framing error.
extern const runtime::Error ErrKIPProtocol;

struct KIPMessage {
  uint8_t Type = 0;
  std::vector<uint8_t> Payload;
};

struct KIPClientHello {
  uint64_t Timestamp = 0;
  std::array<uint8_t, 8> UserHash{};
  std::array<uint8_t, 16> Nonce{};
  std::array<uint8_t, 32> ClientPub{};
  uint32_t Features = KIPFeatures;
  uint32_t TableHint = 0;
  bool HasTableHint = false;

  std::vector<uint8_t> EncodePayload() const;
};

struct KIPServerHello {
  std::array<uint8_t, 16> Nonce{};
  std::array<uint8_t, 32> ServerPub{};
  uint32_t SelectedFeats = 0;
};

// The header and the payload go out as two writes (one when the payload is
// empty), so through the record layer they are two records.
runtime::Error WriteKIPMessage(runtime::Writer* w, uint8_t type, std::span<const uint8_t> payload);
runtime::Result<KIPMessage> ReadKIPMessage(runtime::Reader* r);
runtime::Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> payload);

// Each non-empty chunk written whole, in order.
runtime::Error writeAllChunks(runtime::Writer& w, std::initializer_list<std::span<const uint8_t>> chunks);

}  // namespace zantor::transport::sudoku
