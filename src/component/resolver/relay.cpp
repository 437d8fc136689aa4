#include "component/resolver/relay.h"

#include "component/resolver/dnswire.h"
#include "runtime/io.h"

namespace zantor::component::resolver {

Result<Bytes> relayDnsPacket(const Context& ctx, std::span<const uint8_t> query, size_t sizeLimit) {
  auto q = dnswire::Parse(query);
  if (!q) return q.error();
  auto served = ServeMsg(ctx, query);
  if (!served) return dnswire::ServFail(*q);
  Bytes answer = std::move(served).value();
  if (Error e = dnswire::MakeReply(answer, *q)) return e;
  if (sizeLimit > 0) dnswire::Truncate(answer, sizeLimit);
  return answer;
}

Result<Bytes> RelayDnsPacket(const Context& ctx, std::span<const uint8_t> query) {
  return relayDnsPacket(ctx, query, 2048);
}

Error RelayDnsConn(const Context& ctx, const platform::net::ConnPtr& conn, runtime::Duration readTimeout) {
  struct Closer {
    const platform::net::ConnPtr& c;
    ~Closer() { c->Close(); }
  } closer{conn};
  Bytes buf(kRelayBufferSize);
  for (;;) {
    if (readTimeout > runtime::Duration::zero()) conn->SetReadDeadline(runtime::DeadlineAfter(readTimeout));
    uint8_t head[2];
    if (runtime::ReadFull(*conn, head).err) return {};
    size_t len = size_t(head[0]) << 8 | head[1];
    if (len > kRelayBufferSize) return {};
    if (len > 0 && runtime::ReadFull(*conn, std::span(buf).first(len)).err) return {};

    auto [qctx, cancel] = runtime::WithTimeout(ctx, DefaultDNSTimeout);
    auto answer = relayDnsPacket(qctx, std::span(buf).first(len), 0);
    cancel();
    if (!answer) return answer.error();
    if (answer->size() > 0xFFFF) return runtime::Error::New("dns: answer too long for a stream");
    Bytes out(2 + answer->size());
    out[0] = static_cast<uint8_t>(answer->size() >> 8);
    out[1] = static_cast<uint8_t>(answer->size());
    std::copy(answer->begin(), answer->end(), out.begin() + 2);
    if (auto w = conn->Write(out); w.err) return w.err;
  }
}

}  // namespace zantor::component::resolver
