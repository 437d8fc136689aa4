// The legacy HTTP disguise of a Sudoku connection: one made-up HTTP/1.1
// request header, drawn from browser-like value lists, in front of the
// obfuscated stream. Also the path-root rules the HTTP disguises share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/io.h"

namespace zantor::transport::sudoku::obfs::httpmask {

// Builds one header and writes it with a single write.
runtime::Error WriteRandomRequestHeaderWithPathRoot(runtime::Writer& w, std::string_view host,
                                                    std::string_view pathRoot);
// The header itself (the same draws).
std::string randomRequestHeader(std::string_view host, std::string_view pathRoot);

// "/" + the root when it is one segment of letters, digits, "-" and "_"
// (slashes around it removed); else empty.
std::string normalizePathRoot(std::string_view root);
std::string joinPathRoot(std::string_view root, std::string_view path);
// The host without its port when it has one.
std::string trimPortForHost(std::string_view host);
std::vector<std::string> splitLines(std::string_view text);

// One draw from the browser-like lists for the tunnel's requests.
struct disguise {
  std::string userAgent, accept, language;
};
disguise disguiseDraws();

}  // namespace zantor::transport::sudoku::obfs::httpmask
