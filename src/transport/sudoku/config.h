// The Sudoku client configuration: its checks, the forms the shared key
// may take with the seed text and user hash derived from it, the tables
// built from the table type and custom patterns, and the table chosen for
// one connection.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "transport/sudoku/obfs/sudoku/table.h"

namespace zantor::transport::sudoku {

using obfs::sudoku::TablePtr;

struct ProtocolConfig {
  std::string ServerAddress;
  std::string Key;
  std::string AEADMethod;
  TablePtr Table;
  std::vector<TablePtr> Tables;
  int PaddingMin = 0;
  int PaddingMax = 0;
  bool EnablePureDownlink = true;
  std::string TargetAddress;
  int HandshakeTimeoutSeconds = 0;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  bool HTTPMaskTLSEnabled = false;
  std::string HTTPMaskHost;
  std::string HTTPMaskPathRoot;
  std::string HTTPMaskMultiplex;

  runtime::Error Validate() const;
  runtime::Error ValidateClient() const;
};

runtime::Result<std::string> NormalizeTableType(std::string_view tableType);

// The seed text of a key: the canonical public key (lower-case hex) for the
// public and private key forms, else the trimmed key text.
std::string ClientAEADSeed(std::string_view key);
// The first 8 bytes of SHA-256 over the key as configured (its bytes when
// it is hex).
std::array<uint8_t, 8> kipUserHashFromKey(std::string_view key);

runtime::Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                                   std::string_view customTable,
                                                                   const std::vector<std::string>& customTables);

struct PickedTable {
  TablePtr table;
  uint32_t hint = 0;
  bool sendHint = false;
};
runtime::Result<PickedTable> pickClientTable(const ProtocolConfig& cfg);

}  // namespace zantor::transport::sudoku
