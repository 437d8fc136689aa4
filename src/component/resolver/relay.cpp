/*
 * Passes DNS queries to the engine's service and shapes what comes back into replies. The stream
 * loop reads one length-prefixed message, hands it to relayDnsPacket under its own timeout, writes
 * the framed answer and only then reads the next, so replies leave in query order and one query
 * buffer is enough.
 */
#include "component/resolver/relay.h"

#include "platform/pool/pool.h"
#include "component/resolver/dnswire.h"
#include "runtime/io.h"
#include "runtime/scope.h"

namespace zantor::component::resolver {

Result<Bytes> relayDnsPacket(const Context& ctx, std::span<const uint8_t> query, size_t sizeLimit) {
  auto q = dnswire::Parse(query);
  // The reply is built from the parsed query, so without a layout there is only an error to
  // return.
  if (!q) return q.error();
  auto served = ServeMsg(ctx, query);
  if (!served) return dnswire::ServFail(*q);
  Bytes answer = std::move(served).value();
  // The answer is made a reply before it is cut, so the size limit applies to its final form.
  if (Error e = dnswire::MakeReply(answer, *q)) return e;
  if (sizeLimit > 0) dnswire::Truncate(answer, sizeLimit);
  return answer;
}

Result<Bytes> RelayDnsPacket(const Context& ctx, std::span<const uint8_t> query) {
  return relayDnsPacket(ctx, query, 2048);
}

Error RelayDnsConn(const Context& ctx, const platform::net::ConnPtr& conn, runtime::Duration readTimeout) {
  platform::pool::Slice buf = platform::pool::Get(kRelayBufferSize);
  // Runs on every way out of the loop, giving the buffer back and closing the connection.
  auto release = runtime::Defer([&] {
    platform::pool::Put(buf);
    conn->Close();
  });
  std::span<uint8_t> query = buf.Full().first(kRelayBufferSize);
  for (;;) {
    // One deadline covers both the length and the body of a message, and is renewed each round; a
    // zero timeout sets none.
    if (readTimeout > runtime::Duration::zero()) conn->SetReadDeadline(runtime::DeadlineAfter(readTimeout));
    uint8_t head[2];
    if (runtime::ReadFull(*conn, head).err) return {};
    size_t len = size_t(head[0]) << 8 | head[1];
    // Must come before the read, because the query span holds just kRelayBufferSize bytes.
    if (len > kRelayBufferSize) return {};
    if (len > 0 && runtime::ReadFull(*conn, query.first(len)).err) return {};

    auto [qctx, cancel] = runtime::WithTimeout(ctx, DefaultDNSTimeout);
    // Zero means no cutting: on a stream only the 16-bit length limits the answer, checked below.
    auto answer = relayDnsPacket(qctx, query.first(len), 0);
    cancel();
    if (!answer) return answer.error();
    if (answer->size() > 0xFFFF) return runtime::Error::New("dns: answer too long for a stream");
    // Length and answer go out in one write, from a pooled buffer.
    size_t total = answer->size() + 2;
    // A frame larger than the pool's biggest class gets a vector of its own instead. An answer of
    // 300 bytes makes a frame of 302 that starts with 0x01, 0x2C.
    const bool pooled = total <= platform::pool::kMaxClassSize;
    platform::pool::Slice out = pooled ? platform::pool::Get(total) : platform::pool::Slice{};
    std::vector<uint8_t> big(pooled ? 0 : total);
    std::span<uint8_t> frame = pooled ? out.Full().first(total) : std::span<uint8_t>(big);
    frame[0] = static_cast<uint8_t>(answer->size() >> 8);
    frame[1] = static_cast<uint8_t>(answer->size());
    std::copy(answer->begin(), answer->end(), frame.begin() + 2);
    auto w = conn->Write(frame);
    // Given back before the error check, so a failed write does not keep the buffer.
    if (pooled) platform::pool::Put(out);
    if (w.err) return w.err;
  }
}

}  // namespace zantor::component::resolver
