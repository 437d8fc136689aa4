// http_simple and http_post: the first write goes out as an HTTP request
// whose path carries the head of the data percent-encoded; the answer's
// head is skipped.
#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "platform/bufio/forward.h"
#include "runtime/io.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/tools/tools.h"

namespace zantor::transport::ssr::obfs {

namespace {

namespace net = platform::net;
using runtime::Error;
using runtime::IoResult;

// Read gives this once more than kMaxHandshake bytes have come without a blank line.
const Error kHeadTooLong = Error::New("http obfs: response head too long");

// Any current browser strings serve; the first three are fixed.
constexpr std::string_view kUserAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
    "Safari/537.36",
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/45.0.2454.85 Safari/537.36",
    "Mozilla/5.0 (Linux; Android 7.0; Moto C Build/NRD90M.059) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/69.0.3497.100 Mobile Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile "
    "Safari/537.36",
};

// The search resumes after the inserted text. Otherwise replacing "\n" with "\r\n" would find its
// own newline again and never end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// Only the first write and the first response are special; after them both directions pass
// straight through to the inner connection. The two directions switch over independently, each
// with its own flag.
class HTTPConn final : public platform::bufio::ForwardingConn<> {
 public:
  HTTPConn(net::ConnPtr inner, const Base& b, bool post) : ForwardingConn(std::move(inner)), b_(b), post_(post) {}
  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;

 private:
  const Base b_;
  const bool post_;
  // Held through the inner write, so two early writers cannot both send a request head and no
  // later data can overtake it.
  std::mutex wmu_;
  bool sentHeader_ = false, recvHeader_ = false;
  std::vector<uint8_t> buf_;  // bytes behind the response head not yet handed out
  size_t bufOff_ = 0;
};

// Holds only settings. Each StreamConn call makes a connection with its own copy of them and its
// own header state.
class HTTPObfs final : public Obfs {
 public:
  HTTPObfs(const Base& b, bool post) : base_(b), post_(post) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override {
    return std::make_shared<HTTPConn>(std::move(c), base_, post_);
  }

 private:
  Base base_;
  bool post_;
};

IoResult HTTPConn::Write(std::span<const uint8_t> p) {
  std::lock_guard lk(wmu_);
  if (sentHeader_) return inner_->Write(p);
  const Base& b = b_;
  size_t headLen = p.size();
  // Only part of a long write goes into the path. With an IVSize of 16, up to 110 bytes are
  // encoded whole, while a 200-byte write encodes between 46 and 110 of them.
  if (int64_t(p.size()) - b.IVSize - 30 > 64) headLen = std::min(p.size(), size_t(b.IVSize) + 30 + tools::RandIntn(65));
  std::string hosts = b.Host, custom;
  if (!b.Param.empty()) {
    // Param overrides the host: "a.com,b.com#X: 1" gives two candidate hosts and one custom
    // header. Without '#' it is all hosts.
    size_t hash = b.Param.find('#');
    if (hash != std::string::npos) {
      hosts = b.Param.substr(0, hash);
      // Real newlines are converted before the literal backslash-n pairs; the other way round, the
      // line ends just inserted would get a second "\r".
      custom = replaceAll(replaceAll(b.Param.substr(hash + 1), "\n", "\r\n"), "\\n", "\r\n");
    } else {
      hosts = b.Param;
    }
  }
  std::vector<std::string_view> list;
  for (std::string_view rest = hosts;;) {
    size_t at = rest.find(',');
    // The entries are views into hosts, which must stay unchanged while list is used. Without a
    // comma the whole text is the one entry, so list is never empty.
    list.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  std::string_view host = list[tools::RandIntn(list.size())];
  std::string req = post_ ? "POST /" : "GET /";
  // Every byte is escaped, even plain letters, so "x" becomes "%78".
  for (size_t i = 0; i < headLen; ++i) req += fmt::format("%{:02x}", p[i]);
  req += " HTTP/1.1\r\nHost: ";
  req += host;
  if (b.Port != 80) req += ":" + std::to_string(b.Port);
  req += "\r\n";
  // Custom headers replace the whole default block, including the Content-Type of a POST; only
  // Host is kept.
  if (!custom.empty()) {
    req += custom + "\r\n\r\n";
  } else {
    req += "User-Agent: ";
    req += kUserAgents[tools::RandIntn(std::size(kUserAgents))];
    req +=
        "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
        "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
    if (post_) {
      static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      req += "Content-Type: multipart/form-data; boundary=";
      // 62 counts the letters and digits and leaves out the array's terminating zero.
      for (int i = 0; i < 32; ++i) req += kChars[tools::RandIntn(62)];
      req += "\r\n";
    }
    req += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
  }
  // What did not fit in the path follows the blank line unencoded, in the same write as the head.
  req.append(reinterpret_cast<const char*>(p.data()) + headLen, p.size() - headLen);
  auto r = inner_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (r.err) return {0, r.err};
  sentHeader_ = true;
  // Reports the caller's byte count, not the larger number sent on the wire.
  return {p.size(), {}};
}

IoResult HTTPConn::Read(std::span<uint8_t> p) {
  auto give = [&]() -> IoResult {
    size_t n = std::min(p.size(), buf_.size() - bufOff_);
    if (n) std::memcpy(p.data(), buf_.data() + bufOff_, n);
    bufOff_ += n;
    // Emptying the buffer once it is drained sends later reads to the inner connection.
    if (bufOff_ == buf_.size()) {
      buf_.clear();
      bufOff_ = 0;
    }
    return {n, {}};
  };
  if (bufOff_ < buf_.size()) return give();
  if (recvHeader_) return inner_->Read(p);
  // The response head may arrive in pieces: gather it up to a bound.
  std::vector<uint8_t> head;
  uint8_t tmp[4096];
  for (;;) {
    auto r = inner_->Read(tmp);
    // Data is kept before the error is looked at, since one read may return both.
    head.insert(head.end(), tmp, tmp + r.n);
    static constexpr std::string_view kEnd = "\r\n\r\n";
    // Searches everything gathered so far, because the blank line may be split across two reads.
    auto it = std::search(head.begin(), head.end(), kEnd.begin(), kEnd.end());
    if (it != head.end()) {
      recvHeader_ = true;
      // For "HTTP/1.1 200 OK", a blank line and "y", the match is at 15, so the data starts at 19
      // and buf_ holds "y".
      buf_.assign(it + 4, head.end());
      bufOff_ = 0;
      if (!buf_.empty()) return give();
      if (r.err) return {0, r.err};
      // The head ended exactly at the read, so read again rather than return zero bytes without an
      // error.
      return inner_->Read(p);
    }
    // A close before the blank line is a truncated response, not a normal end of stream.
    if (r.err) return {0, r.err == runtime::ErrEOF ? runtime::ErrUnexpectedEOF : r.err};
    if (head.size() > kMaxHandshake) return {0, kHeadTooLong};
  }
}

}  // namespace

ObfsPtr NewHTTPSimple(const Base& b) { return std::make_shared<HTTPObfs>(b, false); }
ObfsPtr NewHTTPPost(const Base& b) { return std::make_shared<HTTPObfs>(b, true); }

}  // namespace zantor::transport::ssr::obfs
