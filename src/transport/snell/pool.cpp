/*
 * Lends Snell connections to one request at a time and decides on Close whether each can be used
 * again. GetContext resets a returned connection and wraps it in a new PoolConn; that wrapper's
 * Close either puts it back or closes it.
 */
#include "transport/snell/pool.h"

namespace zantor::transport::snell {

namespace pool = component::pool;

Pool::Pool(Factory factory)
    : pool_(pool::New<std::shared_ptr<Snell>>(std::move(factory), pool::WithAge(15000), pool::WithSize(10),
                                               pool::WithEvict([](std::shared_ptr<Snell> c) { c->Close(); }))) {}

Result<std::shared_ptr<PoolConn>> Pool::GetContext(const runtime::Context& ctx) {
  auto c = pool_.GetContext(ctx);
  if (!c) return c.error();
  // A connection back from an earlier request reads a new reply next.
  if ((*c)->ResponseEnded()) (*c)->NextRequest();
  return std::make_shared<PoolConn>(std::move(c).value(), pool_);
}

IoResult PoolConn::Read(std::span<uint8_t> p) {
  used_ = true;
  if (closed_) return {0, runtime::ErrClosed};
  return inner_->Read(p);
}

IoResult PoolConn::Write(std::span<const uint8_t> p) {
  used_ = true;
  // The count rises before closed_ is tested, while Close sets closed_ before it reads the count.
  // So either this write sees the close or Close sees this writer.
  ++writers_;
  IoResult r = closed_ ? IoResult{0, runtime::ErrClosed} : inner_->Write(p);
  --writers_;
  return r;
}

IoResult PoolConn::WritePacketFrame(std::span<const uint8_t> frame) {
  used_ = true;
  ++writers_;
  IoResult r = closed_ ? IoResult{0, runtime::ErrClosed} : inner_->WritePacketFrame(frame);
  --writers_;
  return r;
}

Error PoolConn::CloseWrite() {
  std::call_once(closeWriteOnce_, [&] {
    used_ = true;
    closeWriteErr_ = inner_->WriteEndOfStream();
  });
  return closeWriteErr_;
}

Error PoolConn::Close() {
  // Running once keeps a second Close from putting the same connection back twice; later calls
  // return the first result.
  std::call_once(closeOnce_, [&] {
    closed_ = true;
    // A write still running here is abandoned: the connection cannot end
    // its request cleanly, and closing it wakes the writer.
    if (writers_.load() != 0) {
      closeErr_ = inner_->Close();
      return;
    }
    if (!used_) {
      // A deadline set by this request must not carry over to the next borrower.
      inner_->SetDeadline(runtime::kNoDeadline);
      pool_.Put(inner_);
      return;
    }
    // If the caller has already half-closed, this sends no second marker and just returns the
    // stored result.
    if (Error e = CloseWrite()) {
      closeErr_ = e;
      inner_->Close();
      return;
    }
    if (!inner_->ResponseEnded()) {
      closeErr_ = inner_->Close();
      return;
    }
    inner_->SetDeadline(runtime::kNoDeadline);
    pool_.Put(inner_);
  });
  return closeErr_;
}

}  // namespace zantor::transport::snell
