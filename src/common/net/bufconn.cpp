/*
 * Serves reads from the buffered reader while it exists and from the wrapped connection
 * afterwards. ReadCached hands out the buffered bytes, and the call that finds none drops the
 * reader, so a caller draining it repeats the call until nothing comes back.
 */
#include "common/net/bufconn.h"

#include <cstring>

namespace zantor::common::net {

namespace {
const Error errNoReader = Error::New("buffered reader dropped");
}  // namespace

runtime::Result<uint8_t> BufferedConn::ReadByte() {
  if (!r_) {
    uint8_t c;
    IoResult res = inner_->Read({&c, 1});
    if (res.err) return res.err;
    return c;
  }
  return r_->ReadByte();
}

Error BufferedConn::UnreadByte() {
  if (!r_) return errNoReader;
  return r_->UnreadByte();
}

Error BufferedConn::ReadBuffer(platform::buf::Buffer& b) {
  if (r_ && r_->Buffered() > 0) {
    // A full b is refused before the read, which would have no room to make progress.
    if (b.IsFull()) return runtime::ErrShortBuffer;
    IoResult res = r_->Read(b.FreeBytes());
    b.Extend(res.n);
    return res.err;
  }
  return inner_->ReadBuffer(b);
}

std::optional<platform::buf::Buffer> BufferedConn::ReadCached() {
  if (r_ && r_->Buffered() > 0) return platform::buf::As(r_->TakeBuffered());
  r_.reset();
  return std::nullopt;
}

std::shared_ptr<BufferedConn> NewBufferedConn(platform::net::ConnPtr c) {
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c)) return b;
  // The reader takes a copy of c before c is moved into the wrapper, so both share one connection.
  auto r = std::make_shared<BufReader>(c, BufReader::kDefaultSize);
  return std::make_shared<BufferedConn>(std::move(r), NewExtendedConn(std::move(c)));
}

platform::net::ConnPtr WarpConnWithBioReader(platform::net::ConnPtr c, std::shared_ptr<BufReader> r) {
  if (!r || r->Buffered() == 0) return c;
  // A BufferedConn over a different reader is wrapped again, so that r's bytes come out first.
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c); b && b->Reader() == r) return c;
  return std::make_shared<BufferedConn>(std::move(r), NewExtendedConn(std::move(c)));
}

}  // namespace zantor::common::net
