/*
 * Makes up one HTTP/1.1 request header from random picks and writes it to a stream; the path and
 * host helpers here also serve the tunnel code. The value lists are split from string constants on
 * first use and stay unchanged, so threads can share them, while the picks come from a generator
 * that belongs to the calling thread. A header takes one of two forms, an upload-like POST or a
 * WebSocket upgrade GET, and the two have their request line, host and browser fields built the
 * same way.
 */
#include "transport/sudoku/obfs/httpmask/httpmask.h"

#include <chrono>

#include "platform/crypto/random.h"
#include "platform/encoding/base64.h"
#include "platform/net/addr.h"
#include "transport/sudoku/connutil/connutil.h"
#include "transport/sudoku/obfs/sudoku/rng.h"

namespace zantor::transport::sudoku::obfs::httpmask {

namespace {

using connutil::TrimSpace;

const std::vector<std::string>& userAgents() {
  // Built once, on the first call. The raw string starts and ends with a line break, which
  // splitLines trims away, so no empty entry can be picked.
  static const auto v = splitLines(R"(
Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36
Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36
Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0
Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15
Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15
Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36
Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1
Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Mobile Safari/537.36
)");
  return v;
}
const std::vector<std::string>& accepts() {
  static const auto v = splitLines(R"(
text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8
application/json, text/plain, */*
application/octet-stream
*/*
)");
  return v;
}
const std::vector<std::string>& languages() {
  static const auto v = splitLines(R"(
en-US,en;q=0.9
en-GB,en;q=0.9
zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7
ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7
de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7
)");
  return v;
}
const std::vector<std::string>& encodings() {
  static const auto v = splitLines("gzip, deflate, br\ngzip, deflate\nbr, gzip, deflate");
  return v;
}
const std::vector<std::string>& paths() {
  static const auto v = splitLines(
      "/api/v1/upload\n/data/sync\n/uploads/raw\n/api/report\n/feed/update\n/v2/events\n/v1/telemetry\n/session\n"
      "/stream\n/ws");
  return v;
}
const std::vector<std::string>& contentTypes() {
  static const auto v = splitLines("application/octet-stream\napplication/x-protobuf\napplication/json");
  return v;
}

int64_t newSeed() {
  uint8_t b[8];
  // The generator's seed comes from the crypto source, so threads that start together do not draw
  // the same sequence.
  platform::crypto::RandomBytes(b);
  return int64_t(connutil::Be64(b));
}

// Each thread keeps its own generator: the header draws need only look
// random, and a per-thread one needs no pool and no lock.
sudoku::LaggedFibonacci& generator() {
  thread_local sudoku::LaggedFibonacci g(newSeed());
  return g;
}

const std::string& pick(sudoku::LaggedFibonacci& g, const std::vector<std::string>& list) {
  // The list must not be empty, since its size is the bound of the draw. The returned reference
  // points into a function-level static list and so stays valid.
  return list[size_t(g.Int63n(int64_t(list.size())))];
}

void appendCommonHeaders(std::string& b, std::string_view host, sudoku::LaggedFibonacci& g) {
  const std::string& ua = pick(g, userAgents());
  const std::string& accept = pick(g, accepts());
  const std::string& lang = pick(g, languages());
  const std::string& enc = pick(g, encodings());
  b += "Host: ";
  b += host;
  // Ends with a line break but not with the blank line, so the caller can go on adding fields and
  // has to close the header itself.
  b += "\r\nUser-Agent: " + ua + "\r\nAccept: " + accept + "\r\nAccept-Language: " + lang +
       "\r\nAccept-Encoding: " + enc + "\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n";
}

bool rootChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  text = TrimSpace(text);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    // Blank lines are dropped and the others are trimmed at both ends, so a value may keep spaces
    // inside but not around it.
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string normalizePathRoot(std::string_view root) {
  root = TrimSpace(root);
  while (!root.empty() && root.front() == '/') root.remove_prefix(1);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (root.empty()) return "";
  for (char c : root) {
    // A slash inside the root fails here too: "a/b" gives an empty result, whereas " /api/ " has
    // lost its outer slashes by now and gives "/api".
    if (!rootChar(c)) return "";
  }
  return "/" + std::string(root);
}

std::string joinPathRoot(std::string_view root, std::string_view path) {
  std::string r = normalizePathRoot(root);
  // A root that is empty or not allowed is ignored rather than reported, and the path comes back
  // as it was given.
  if (r.empty()) return std::string(path);
  if (path.empty()) return r;
  if (path.front() != '/') r.push_back('/');
  return r + std::string(path);
}

std::string trimPortForHost(std::string_view host) {
  if (host.empty()) return "";
  auto hp = platform::net::SplitHostPort(host);
  // The split also removes IPv6 brackets: "[::1]:443" gives "::1". Without a port to split off,
  // the input is returned unchanged.
  if (hp && !hp->first.empty()) return hp->first;
  return std::string(host);
}

disguise disguiseDraws() {
  auto& g = generator();
  disguise d;
  d.userAgent = pick(g, userAgents());
  d.accept = pick(g, accepts());
  d.language = pick(g, languages());
  return d;
}

std::string randomRequestHeader(std::string_view host, std::string_view pathRoot) {
  auto& g = generator();
  std::string path = joinPathRoot(pathRoot, pick(g, paths()));
  const std::string& ctype = pick(g, contentTypes());
  std::string b;
  b.reserve(1024);
  // Draws 2 to 9 out of 0 to 9 give a POST, which is 80 % of the headers; 0 and 1 give the upgrade
  // form.
  if (g.Int63n(10) >= 2) {
    // The draw adds 0 to 10481664, so the announced length runs from 4096 to 10485760 bytes (10
    // MiB). It is a random figure, not the size of anything this function writes.
    int64_t length = 4096 + g.Int63n(10481665);
    b += "POST " + path + " HTTP/1.1\r\n";
    appendCommonHeaders(b, host, g);
    // This line is left without its line break: the optional fields below bring their own in
    // front, and the closing "\r\n\r\n" ends whichever field came last.
    b += "Content-Type: " + ctype + "\r\nContent-Length: " + std::to_string(length);
    if (g.Int63n(2) == 0) b += "\r\nX-Requested-With: XMLHttpRequest";
    if (g.Int63n(3) == 0) b += "\r\nReferer: https://" + trimPortForHost(host) + "/";
    b += "\r\n\r\n";
  } else {
    std::string name = trimPortForHost(host);
    // RFC 6455 asks for a 16-byte random nonce here; in base64 it becomes 24 characters.
    uint8_t key[16] = {};
    platform::crypto::RandomBytes(key);
    b += "GET " + path + " HTTP/1.1\r\n";
    appendCommonHeaders(b, host, g);
    b += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
         platform::encoding::StdBase64.Encode(key) + "\r\nOrigin: https://" + name + "\r\n\r\n";
  }
  return b;
}

runtime::Error WriteRandomRequestHeaderWithPathRoot(runtime::Writer& w, std::string_view host,
                                                    std::string_view pathRoot) {
  std::string h = randomRequestHeader(host, pathRoot);
  // The bytes are only viewed, so the string has to live until the write returns. The count of
  // bytes written is dropped and just the error is passed on.
  return w.Write(runtime::AsBytes(h)).err;
}

}  // namespace zantor::transport::sudoku::obfs::httpmask
