#include "transport/anytls/client.h"

#include <openssl/sha.h>

namespace zantor::transport::anytls {

// A plain vector rather than a pooled buffer: one small write per
// connection (34 bytes and the padding), off the path the data takes.
std::vector<uint8_t> EncodePreface(std::span<const uint8_t, 32> passwordSha256, size_t padding) {
  std::vector<uint8_t> b(passwordSha256.begin(), passwordSha256.end());
  b.push_back(uint8_t(padding >> 8));
  b.push_back(uint8_t(padding));
  b.resize(b.size() + padding, 0);
  return b;
}

Client::Client(const runtime::Context& ctx, ClientConfig cfg)
    : cfg_(std::move(cfg)), padding_(session::NewDefaultPaddingCell()) {
  SHA256(reinterpret_cast<const uint8_t*>(cfg_.Password.data()), cfg_.Password.size(), passwordSha256_.data());
  cfg_.Password.clear();
  sessionClient_ = session::Client::New(
      ctx, [this](const runtime::Context& c) { return createOutboundTLSConnection(c); }, padding_,
      cfg_.IdleSessionCheckInterval, cfg_.IdleSessionTimeout, cfg_.MinIdleSession);
}

Result<platform::net::ConnPtr> Client::createOutboundTLSConnection(const runtime::Context& ctx) {
  auto raw = cfg_.connectionFactory ? cfg_.connectionFactory(ctx) : cfg_.Dialer(ctx, "tcp", cfg_.Server);
  if (!raw) return raw.error();
  platform::net::ConnPtr conn = *raw;

  // NewPaddingFactory refuses schemes whose packet 0 would not fit or
  // starts with a check mark, so the first size is a valid length.
  auto sizes = padding_->Load()->GenerateRecordPayloadSizes(0);
  size_t padding = sizes.empty() || sizes[0] < 0 ? 0 : size_t(sizes[0]);
  auto preface = EncodePreface(passwordSha256_, padding);

  if (!cfg_.connectionFactory) {
    auto tc = cfg_.StdTLSConfig ? component::tls::StreamTLSConn(ctx, conn, cfg_.TLSConfig, *cfg_.StdTLSConfig)
                                : component::tls::StreamTLSConn(ctx, conn, cfg_.TLSConfig);
    if (!tc) {
      conn->Close();
      return tc.error();
    }
    conn = *tc;
  }
  if (Error e = conn->Write(preface).err) {
    conn->Close();
    return e;
  }
  return conn;
}

Result<platform::net::ConnPtr> Client::CreateProxy(const runtime::Context& ctx, const Destination& dest) {
  auto s = sessionClient_->CreateStream(ctx);
  if (!s) return s.error();
  if (Error e = platform::socksaddr::DefaultSerializer.Write(**s, dest)) {
    (*s)->Close();
    return e;
  }
  return platform::net::ConnPtr(*s);
}

Error Client::Close() {
  return sessionClient_->Close();
}

}  // namespace zantor::transport::anytls
