/*
 * Defines the shared I/O sentinels and two loops over Reader and Writer.
 */
#include "runtime/io.h"

#include <vector>

namespace zantor::runtime {

namespace {

// The sentinels are never destroyed: tasks are not joined, so one may still
// meet a closed socket while the process runs its exit handlers.
const Error& immortal(Error e) {
  return *new Error(std::move(e));
}

}  // namespace

const Error& ErrEOF = immortal(Error::New("EOF", Kinds(ErrorKind::Eof)));
const Error& ErrUnexpectedEOF = immortal(Error::New("unexpected EOF"));
const Error& ErrClosed = immortal(Error::New("use of closed network connection", Kinds(ErrorKind::Closed)));
const Error& detail::DeadlineExceeded() {
  // Built on the first call, so an initialiser in another file may come here before
  // ErrDeadlineExceeded is bound. Both names then refer to the same error, and Is matches either.
  static const Error& e = immortal(Error::New("i/o timeout", ErrorKind::Timeout | ErrorKind::Temporary));
  return e;
}
const Error& ErrDeadlineExceeded = detail::DeadlineExceeded();
const Error& ErrShortBuffer = immortal(Error::New("short buffer", Kinds(ErrorKind::ShortBuffer)));
const Error& ErrShortWrite = immortal(Error::New("short write"));
const Error& ErrNoProgress = immortal(Error::New("multiple Read calls return no data or error"));

IoResult ReadFull(Reader& r, std::span<uint8_t> p) {
  size_t got = 0;
  int empty = 0;
  while (got < p.size()) {
    IoResult res = r.Read(p.subspan(got));
    got += res.n;
    if (res.err) {
      // Bytes that arrive with an error are counted first. For a 10-byte p, 4 bytes and then EOF
      // give {4, ErrUnexpectedEOF}; EOF at once gives {0, ErrEOF}; an error that comes with the
      // tenth byte is dropped.
      if (Is(res.err, ErrEOF) && got > 0 && got < p.size()) return {got, ErrUnexpectedEOF};
      if (got == p.size()) return {got, {}};
      return {got, res.err};
    }
    // The count covers the whole call and is not reset by progress; the 100th empty read ends it.
    if (res.n == 0 && ++empty >= 100) return {got, ErrNoProgress};
  }
  return {got, {}};
}

IoResult Copy(Writer& dst, Reader& src, size_t bufferSize) {
  std::vector<uint8_t> buf(bufferSize);
  size_t total = 0;
  for (;;) {
    IoResult r = src.Read(buf);
    // Data is written before r.err is looked at, so bytes delivered together with the end of the
    // stream still reach dst.
    if (r.n > 0) {
      IoResult w = dst.Write(std::span<const uint8_t>(buf.data(), r.n));
      total += w.n;
      if (w.err) return {total, w.err};
    }
    if (r.err) {
      if (Is(r.err, ErrEOF)) return {total, {}};
      return {total, r.err};
    }
  }
}

}  // namespace zantor::runtime
