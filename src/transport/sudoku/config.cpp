/*
 * Checks a client configuration, derives a seed text and an 8-byte hash from the key text, builds
 * tables from patterns and picks one for a connection. The functions share no state and leave the
 * configuration unchanged, so trimmed or lower-cased values exist only inside the checks.
 * Validation belongs before the pick, which relies on null table entries having been refused.
 */
#include "transport/sudoku/config.h"

#include <openssl/sha.h>

#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"
#include "runtime/errorf.h"
#include "transport/sudoku/connutil/connutil.h"
#include "transport/sudoku/crypto/keys.h"

namespace zantor::transport::sudoku {

using runtime::Error;
using connutil::Fold;
using connutil::TrimSpace;

namespace {

// An empty text passes, so callers rule it out first. The even length lets HexDecode form whole
// bytes.
bool isHex(std::string_view s) {
  if (s.size() % 2) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool rootByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// A 64-digit text is tried as a public point first and as a private scalar only when that fails;
// 128 digits are read as two scalars. Hex of another length, or hex that neither reading accepts,
// comes back as trimmed text with its letter case kept.
std::string ClientAEADSeed(std::string_view key) {
  std::string_view k = TrimSpace(key);
  if (k.empty() || !isHex(k)) return std::string(k);
  if (k.size() == 64) {
    auto raw = platform::encoding::HexDecode(k);
    if (raw) {
      if (auto p = crypto::DecodePoint(*raw)) return crypto::EncodePoint(*p);
    }
  }
  if (k.size() == 64 || k.size() == 128) {
    auto p = crypto::RecoverPublicKey(k);
    if (p) return crypto::EncodePoint(*p);
  }
  return std::string(k);
}

std::array<uint8_t, 8> kipUserHashFromKey(std::string_view key) {
  std::array<uint8_t, 8> out{};
  std::string_view k = TrimSpace(key);
  if (k.empty()) return out;
  std::vector<uint8_t> data(k.begin(), k.end());
  // Hex is hashed as bytes, so "0A1b" and "0a1B" both hash the two bytes 0a 1b, while "xyz" hashes
  // its three characters. Unlike the seed, a private key and its public key give different hashes
  // here.
  if (isHex(k)) data = *platform::encoding::HexDecode(k);
  uint8_t d[32];
  SHA256(data.data(), data.size(), d);
  std::copy_n(d, 8, out.begin());
  return out;
}

runtime::Result<std::string> NormalizeTableType(std::string_view tableType) {
  auto m = obfs::sudoku::NormalizeASCIIMode(tableType);
  if (!m) {
    return Error::New("table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");
  }
  return m;
}

runtime::Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                                   std::string_view customTable,
                                                                   const std::vector<std::string>& customTables) {
  std::vector<std::string> patterns;
  // The list wins over the single pattern. With neither set, one empty pattern remains, so at
  // least one table is built.
  if (!customTables.empty()) {
    patterns = customTables;
  } else if (!TrimSpace(customTable).empty()) {
    patterns.emplace_back(customTable);
  } else {
    patterns.emplace_back();
  }
  if (auto m = obfs::sudoku::ParseASCIIMode(tableType); !m) return m.error();
  std::vector<TablePtr> out;
  for (const auto& p : patterns) {
    auto t = obfs::sudoku::NewTableWithCustom(seed, tableType, TrimSpace(p));
    // The first pattern that fails discards the tables already built; callers get the full set or
    // an error.
    if (!t) return t.error();
    out.push_back(std::move(t).value());
  }
  return out;
}

runtime::Result<PickedTable> pickClientTable(const ProtocolConfig& cfg) {
  std::vector<TablePtr> c = cfg.Tables;
  if (c.empty() && cfg.Table) c.push_back(cfg.Table);
  if (c.empty()) return Error::New("no table configured");
  // A lone table needs no hint sent; with several, sendHint marks that the choice was made among
  // them.
  if (c.size() == 1) return PickedTable{c[0], c[0]->Hint(), false};
  uint8_t b = 0;
  platform::crypto::RandomBytes(std::span(&b, 1));
  // The random byte is reduced to an index: with three tables, byte 7 picks index 1.
  const TablePtr& t = c[b % c.size()];
  return PickedTable{t, t->Hint(), true};
}

Error ProtocolConfig::Validate() const {
  if (!Table && Tables.empty()) return Error::New("table cannot be nil (or provide tables)");
  for (size_t i = 0; i < Tables.size(); i++) {
    if (!Tables[i]) return runtime::Errorf("tables[{}] cannot be nil", i);
  }
  if (Key.empty()) return Error::New("key cannot be empty");
  // The method is compared exactly, without trimming or folding, and an empty one is refused here
  // although RecordConn::New would accept it.
  if (AEADMethod != "aes-128-gcm" && AEADMethod != "chacha20-poly1305" && AEADMethod != "none") {
    return runtime::Errorf("invalid aead-method: {}, must be one of: aes-128-gcm, chacha20-poly1305, none", AEADMethod);
  }
  if (PaddingMin < 0 || PaddingMin > 100) return runtime::Errorf("padding-min must be between 0 and 100, got {}", PaddingMin);
  if (PaddingMax < 0 || PaddingMax > 100) return runtime::Errorf("padding-max must be between 0 and 100, got {}", PaddingMax);
  if (PaddingMax < PaddingMin) return runtime::Errorf("padding-max ({}) must be >= padding-min ({})", PaddingMax, PaddingMin);
  if (HandshakeTimeoutSeconds < 0) return runtime::Errorf("handshake-timeout must be >= 0, got {}", HandshakeTimeoutSeconds);
  // Folding makes " WS " pass as "ws", but the field keeps its original text, so later readers
  // must fold it again.
  std::string mode = Fold(HTTPMaskMode);
  if (!(mode.empty() || mode == "legacy" || mode == "stream" || mode == "poll" || mode == "auto" || mode == "ws")) {
    return runtime::Errorf("invalid http-mask-mode: {}, must be one of: legacy, stream, poll, auto, ws", HTTPMaskMode);
  }
  std::string_view root = TrimSpace(HTTPMaskPathRoot);
  if (!root.empty()) {
    while (!root.empty() && root.front() == '/') root.remove_prefix(1);
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    // Outer slashes are already gone: "/abc/" passes as "abc", while "/" has become empty and
    // "a/b" still holds a slash, so both are refused.
    if (root.empty() || root.find('/') != std::string_view::npos) {
      return Error::New("invalid http-mask-path-root: must be a single path segment");
    }
    for (char c : root) {
      if (!rootByte(c)) return runtime::Errorf("invalid http-mask-path-root: contains invalid character '{}'", c);
    }
  }
  std::string mux = Fold(HTTPMaskMultiplex);
  if (!(mux.empty() || mux == "off" || mux == "auto" || mux == "on")) {
    return runtime::Errorf("invalid http-mask-multiplex: {}, must be one of: off, auto, on", HTTPMaskMultiplex);
  }
  return {};
}

Error ProtocolConfig::ValidateClient() const {
  if (Error e = Validate()) return e;
  if (ServerAddress.empty()) return Error::New("server address cannot be empty");
  if (TargetAddress.empty()) return Error::New("target address cannot be empty");
  return {};
}

}  // namespace zantor::transport::sudoku
