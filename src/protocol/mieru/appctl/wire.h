// The binary Protocol Buffers encoding of TrafficPattern and its five
// sub-messages, written by hand (no protoc in the build). Presence is kept
// both ways: a field present with 0, false or an empty message is written,
// and read back as present. Fields the schema does not declare are kept in
// `unknownFields` and written back after the known ones.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "protocol/mieru/appctl/appctl.h"
#include "runtime/result.h"

namespace zantor::protocol::mieru::appctl {

std::string MarshalTrafficPattern(const TrafficPattern& p);

// Errors: "proto: cannot parse invalid wire-format data" for bytes that are
// not an encoding, and a UTF-8 error for a text field that is not UTF-8.
runtime::Result<TrafficPattern> UnmarshalTrafficPattern(std::span<const uint8_t> b);

}  // namespace zantor::protocol::mieru::appctl
