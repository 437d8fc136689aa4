#include "common/net/deadline/conn.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "common/net/deadline/pipe.h"
#include "runtime/task.h"
#include "runtime/errorf.h"

namespace zantor::common::net::deadline {

namespace {

// Copies what fits of a cached result into dst; the rest stays in r.
size_t take(connReadResult& r, std::span<uint8_t> dst) {
  size_t n = std::min(dst.size(), r.buffer.Len());
  if (n > 0) {
    std::memcpy(dst.data(), r.buffer.Bytes().data(), n);
    r.buffer.Advance(n);
  }
  return n;
}

}  // namespace

Conn::Conn(platform::bufio::ExtendedConnPtr c)
    : ForwardingConn(std::move(c)), resultCh_(std::make_shared<mailbox<item>>()) {
  resultCh_->Put(item{});
}

ConnPtr NewConn(platform::net::ConnPtr c) {
  return std::make_shared<Conn>(platform::bufio::NewExtendedConn(std::move(c)));
}

template <class Deliver, class Direct>
IoResult Conn::readLoop(size_t want, Deliver deliver, Direct direct) {
  for (;;) {
    runtime::SignalPtr sig = pipeDeadline_.Wait();
    item it;
    if (!resultCh_->TakeOrSignal(it, sig, [](const item&) { return true; })) {
      return {0, runtime::ErrDeadlineExceeded};
    }
    if (it) {
      connReadResult& r = *it;
      if (r.buffer.Len() == 0) {
        // Only an error is left (the data went out on earlier reads).
        resultCh_->Put(item{});
        return {0, r.err ? r.err : runtime::ErrNoProgress};
      }
      size_t n = deliver(r);
      if (n == 0) {
        // No room in the caller's buffer: keep the whole result.
        resultCh_->Put(std::move(it));
        return {0, runtime::ErrShortBuffer};
      }
      // Data first; an error that came with it waits in the mailbox for the
      // next read, after the last byte.
      resultCh_->Put(r.buffer.Len() > 0 || r.err ? std::move(it) : item{});
      return {n, {}};
    }

    // The idle marker.
    auto directRead = [&] {
      IoResult res = direct();
      if (res.n > 0 && res.err) {
        // A layer below broke the contract by returning data and an error
        // together: hand out the data now and keep the error for later.
        item idle;
        if (resultCh_->TryTake(idle)) resultCh_->Put(connReadResult{platform::buf::Buffer{}, res.err});
        res.err = {};
      }
      return res;
    };
    if (disablePipe_.load()) {
      resultCh_->Put(std::move(it));
      return directRead();
    }
    if (noDeadline()) {
      inRead_.store(true);
      // A deadline set between the check above and inRead_ would be missed
      // by SetReadDeadline and by this read: look again.
      if (!noDeadline()) {
        inRead_.store(false);
        resultCh_->Put(std::move(it));
        continue;
      }
      resultCh_->Put(std::move(it));
      IoResult res = directRead();
      inRead_.store(false);
      return res;
    }
    if (sig->Fired()) {
      resultCh_->Put(std::move(it));
      return {0, runtime::ErrDeadlineExceeded};
    }
    // A background read of as many bytes as the caller asked for. It holds
    // the wrapped connection and the mailbox, not this wrapper, and ends when
    // the wrapped read returns (at the latest when the connection closes).
    Error started = runtime::Go([c = inner_, box = resultCh_, want] {
      connReadResult r;
      try {
        r.buffer = platform::buf::NewSize(want);
        IoResult res = c->Read(r.buffer.FreeBytes());
        r.buffer.Truncate(std::min(res.n, want));
        r.err = res.err;
      } catch (...) {
        // The reader waits for this result: it must always arrive.
        r = connReadResult{platform::buf::Buffer{}, runtime::Error::New("deadline read task failed")};
      }
      box->Put(std::move(r));
    });
    if (started) {
      resultCh_->Put(std::move(it));
      return {0, runtime::Wrapf(started, "deadline read task")};
    }
  }
}

IoResult Conn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  return readLoop(
      p.size(), [&](connReadResult& r) { return take(r, p); }, [&] { return inner_->Read(p); });
}

Error Conn::ReadBuffer(platform::buf::Buffer& b) {
  if (b.IsFull()) return runtime::ErrShortBuffer;
  IoResult res = readLoop(
      b.FreeLen(),
      [&](connReadResult& r) {
        size_t n = take(r, b.FreeBytes());
        b.Extend(n);
        return n;
      },
      [&]() -> IoResult {
        size_t before = b.Len();
        Error err = inner_->ReadBuffer(b);
        return {b.Len() - before, err};
      });
  return res.err;
}

Error Conn::SetReadDeadline(runtime::TimePoint t) {
  if (disablePipe_.load()) return inner_->SetReadDeadline(t);
  if (inRead_.load()) {
    // A read without deadline is waiting on the wrapped connection; only its
    // own deadline can end that read, so deadlines belong to it from now on.
    disablePipe_.store(true);
    return inner_->SetReadDeadline(t);
  }
  deadline_.store(t);
  pipeDeadline_.Set(t);
  if (inRead_.load()) {
    // A read went direct while the deadline was being stored.
    disablePipe_.store(true);
    return inner_->SetReadDeadline(t);
  }
  return {};
}

bool Conn::ReaderReplaceable() const {
  return resultCh_->Peek([&](const item* it) {
    if (!it || it->has_value()) return false;
    return disablePipe_.load() || noDeadline();
  });
}

bool IsConn(const Layer& l) {
  return l.As<Conn>() != nullptr;
}

bool IsPipe(const Layer& l) {
  return l.As<pipe>() != nullptr;
}

}  // namespace zantor::common::net::deadline
