#include "adapter/outbound/ech.h"

#include "component/resolver/resolver.h"

namespace zantor::adapter::outbound {

using runtime::Error;
using runtime::Result;

namespace {

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Illegal(size_t at) {
  return runtime::Errorf("illegal base64 data at input byte {}", at);
}

}  // namespace

Result<std::vector<uint8_t>> DecodeStdBase64(std::string_view in) {
  // Positions in errors count the input as given, line breaks included.
  std::vector<std::pair<char, size_t>> chars;
  chars.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++)
    if (in[i] != '\r' && in[i] != '\n') chars.emplace_back(in[i], i);
  std::vector<uint8_t> out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t q = 0; q < chars.size(); q += 4) {
    uint32_t acc = 0;
    int have = 0;
    for (size_t j = 0; j < 4; j++) {
      if (q + j >= chars.size()) return Illegal(in.size());
      auto [c, pos] = chars[q + j];
      if (c == '=') {
        // Padding only in the last quantum, after at least two symbols,
        // and "x=" must be followed by "=".
        bool last = q + 4 >= chars.size();
        if (!last || j < 2) return Illegal(pos);
        if (j == 2) {
          // The input may end right after the first "=".
          if (q + 3 >= chars.size()) return Illegal(in.size());
          if (chars[q + 3].first != '=') return Illegal(pos);
        }
        break;
      }
      int v = Sextet(c);
      if (v < 0) return Illegal(pos);
      acc = acc << 6 | uint32_t(v);
      have++;
    }
    acc <<= 6 * (4 - have);
    out.push_back(uint8_t(acc >> 16));
    if (have > 2) out.push_back(uint8_t(acc >> 8));
    if (have > 3) out.push_back(uint8_t(acc));
  }
  return out;
}

Result<component::ech::ConfigPtr> ECHOptions::Parse() const {
  if (!Enable) return component::ech::ConfigPtr();
  auto cfg = std::make_shared<component::ech::Config>();
  if (!Config.empty()) {
    auto list = DecodeStdBase64(Config);
    if (!list) return runtime::Errorf("base64 decode ech config string failed: {}", list.error());
    cfg->GetEncryptedClientHelloConfigList =
        [list = std::move(*list)](const runtime::Context&,
                                  const std::string&) -> Result<std::vector<uint8_t>> { return list; };
  } else {
    cfg->GetEncryptedClientHelloConfigList =
        [query = QueryServerName](const runtime::Context& ctx,
                                  const std::string& serverName) -> Result<std::vector<uint8_t>> {
      namespace resolver = component::resolver;
      return resolver::ResolveECHWithResolver(ctx, query.empty() ? serverName : query,
                                              resolver::ProxyServerHostResolver());
    };
  }
  return component::ech::ConfigPtr(std::move(cfg));
}

}  // namespace zantor::adapter::outbound
