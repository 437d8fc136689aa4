// The bytes the multiplex client adds around the multiplexer's own frames:
// the session request in front of a session connection, the padding frames
// of a padded session's first writes and reads, the stream request at the
// start of each stream and the server's stream response, and the Brutal
// rate exchange. All integers are big-endian.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/net/conn.h"
#include "platform/bufio/forward.h"
#include "platform/net/conn.h"
#include "platform/socksaddr/socksaddr.h"
#include "runtime/result.h"

namespace zantor::protocol::mux {

using platform::net::ConnPtr;
using platform::socksaddr::Destination;
using runtime::Error;
using runtime::IoResult;
using runtime::Result;

inline constexpr uint8_t ProtocolSmux = 0;
inline constexpr uint8_t ProtocolYamux = 1;
inline constexpr uint8_t ProtocolH2Mux = 2;

// The destination every session connection is dialled to, which the server
// recognises as "a multiplex session follows". It also stands in for an
// unusable per-packet destination.
extern const char* const kPlaceholderDomain;
inline constexpr uint16_t kPlaceholderPort = 444;
Destination PlaceholderDestination();

// Longest message text accepted in a stream response or a Brutal refusal;
// the length comes from the peer and must not size an allocation freely.
inline constexpr uint64_t kMaxMessageLength = 64 * 1024;
// "message too long": a peer announced a message over kMaxMessageLength.
extern const Error ErrMessageTooLong;

struct Request {
  uint8_t Version = 0;
  uint8_t Protocol = 0;
  bool Padding = false;
};

// The session request followed by payload. With padding the request carries
// 256 to 767 zero bytes.
std::string EncodeRequest(const Request& r, std::span<const uint8_t> payload);

// Sends the session request with the first write.
ConnPtr NewProtocolConn(ConnPtr conn, Request r);
// Frames and pads the first 16 writes and the first 16 reads.
ConnPtr NewPaddingConn(ConnPtr conn);

inline constexpr int kPaddingFrames = 16;

// Appends the stream request. The UDP bit is set for the network "udp";
// with packetAddr an unusable destination becomes the placeholder.
Error EncodeStreamRequest(std::string_view network, const Destination& d, bool packetAddr, std::string& out);

struct StreamResponse {
  uint8_t Status = 0;
  std::string Message;
};
inline constexpr uint8_t StatusError = 1;

Result<StreamResponse> ReadStreamResponse(runtime::Reader& r);
// The server's receiving rate after an accepted Brutal exchange; a refusal
// gives "remote error: " and the server's text.
Result<uint64_t> ReadBrutalResponse(runtime::Reader& r);
// "remote error: " followed by msg.
Error RemoteError(std::string_view msg);

// An unsigned LEB128 varint, at most 10 bytes.
Result<uint64_t> ReadUvarint(runtime::Reader& r);
void AppendUvarint(std::string& out, uint64_t v);

// Turns the yamux stream-closed error of a stream into end of file.
ConnPtr WrapStream(ConnPtr stream);

}  // namespace zantor::protocol::mux
