// Disguises for a websocket handshake that carries no Host header of its
// own: a made-up host name shaped like a content-delivery-network host, and
// a browser User-Agent. The choices need not be unpredictable, only varied.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace zantor::common::convert {

// A host like "abc---gh-opqrstuv.<cdn suffix>" made from a random UUID.
std::string RandHost();

// The host RandHost makes from s (the UUID's lower-cased, unpadded URL-safe
// Base64 with "-" and "_" removed) and the suffix at index pick (modulo the
// table's size).
std::string RandHostFrom(std::string_view s, size_t pick);

// Sets a browser User-Agent unless the header already names a non-empty one.
void SetUserAgent(platform::http::Header& header);

// The tables, for the tests.
size_t HostSuffixCount();
size_t UserAgentCount();
std::string_view UserAgentAt(size_t i);

}  // namespace zantor::common::convert
