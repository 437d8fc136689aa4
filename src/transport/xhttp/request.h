// One XHTTP request as the client shapes it before it is sent, and the
// shaping itself: headers, the browser set, padding, where the session id,
// sequence number and packet-up data go. What a server sees of a
// connection is fixed here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/net/conn.h"
#include "runtime/io.h"
#include "transport/xhttp/config.h"

namespace zantor::transport::xhttp {

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string host;      // the URL's authority
  std::string path;      // as written on the wire
  std::string rawQuery;  // encoded, without "?"
  platform::http::Header header;
  // The request body: given whole (hasBody), or streamed from bodyStream
  // until it ends. The round-tripper closes bodyStream when it can take no
  // more of it (its connection or stream failed), so the writer behind it
  // learns that the upload has ended instead of waiting for a reader.
  std::string body;
  bool hasBody = false;
  std::shared_ptr<platform::http::Body> bodyStream;

  // "scheme://host/path?query".
  std::string URL() const;
  // Adds a cookie to the request's one Cookie header.
  void AddCookie(std::string_view name, std::string_view value);
  bool HasBody() const { return hasBody || bodyStream != nullptr; }
};

// Query parameters: parsed from and written to the encoded form, written
// sorted by name (as a form encoder does).
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params);
// Sets name (replacing every value) in the encoded query raw.
std::string SetQueryParam(std::string_view raw, std::string_view name, std::string_view value);

// Bits of each byte's code in the static Huffman code of HPACK (RFC 7541
// Appendix B).
extern const uint8_t kHpackHuffmanBits[256];
// Bytes of s once Huffman-coded by HPACK.
size_t HpackHuffmanSize(std::string_view s);

// Padding text of length n: "tokenish" gives random base62 text whose
// HPACK-coded size is within 2 bytes of n; every other method repeats "X".
std::string GeneratePadding(std::string_view method, int64_t n);
std::string GenerateTokenishPaddingBase62(int64_t n);

// The request header of every XHTTP request: the configured headers, then
// the browser set.
platform::http::Header GetRequestHeader(const Config& cfg);

// Places the padding of length n (see the padding settings).
void ApplyXPaddingToRequest(Request& req, int64_t n, std::string_view placement, std::string_view key,
                            std::string_view header, std::string_view urlText, std::string_view method);
void ApplyXPaddingToHeader(platform::http::Header& h, int64_t n, std::string_view placement,
                           std::string_view key, std::string_view header, std::string_view urlText,
                           std::string_view method);

// Shapes a streaming request (stream-one, stream-up, any download).
Error FillStreamRequest(const Config& cfg, Request& req, std::string_view sessionID);
// Shapes a packet-up upload carrying payload.
Error FillPacketRequest(const Config& cfg, Request& req, std::string_view sessionID, std::string_view seq,
                        std::string_view payload);
// Places the session id and the sequence number (each when not empty).
void ApplyMetaToRequest(const Config& cfg, Request& req, std::string_view sessionID, std::string_view seq);

platform::http::Header GetRequestHeaderWithPayload(const Config& cfg, std::string_view payload, Range chunk);
std::vector<std::pair<std::string, std::string>> GetRequestCookiesWithPayload(const Config& cfg,
                                                                              std::string_view payload,
                                                                              Range chunk);

// The data placements a configuration may name (empty: "body").
bool ValidUplinkDataPlacement(std::string_view p);

}  // namespace zantor::transport::xhttp
