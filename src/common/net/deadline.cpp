#include "common/net/deadline.h"

#include "common/net/deadline/conn.h"

namespace zantor::common::net {

namespace {

// Whether a layer on c's read path (c, and each upstream that reading may
// pass to) already keeps working read deadlines: a socket, the in-memory
// pipe, a deadline Conn, or a kind with deadlines of its own. Looking at every layer on
// the way, not only at the lowest, also finds a deadline Conn that is
// itself replaceable at this moment.
bool hasDeadlines(Layer l) {
  for (int depth = 0; l && depth < 64; ++depth) {
    if (deadline::IsPipe(l) || deadline::IsConn(l) || l.As<platform::net::SyscallConn>()) return true;
    // A kind whose own read deadlines work, or work when those of the
    // connection below it do.
    if (auto native = l.As<platform::net::NativeReadDeadlines>()) {
      auto below = native->ReadDeadlinesFrom();
      if (!below) return true;
      l = Layer(std::move(below));
      continue;
    }
    auto r = l.As<ReaderWithUpstream>();
    auto u = l.As<WithUpstream>();
    if (!r || !u || !r->ReaderReplaceable()) return false;
    l = u->Upstream();
  }
  return false;
}

}  // namespace

ExtendedConnPtr NewDeadlineConn(platform::net::ConnPtr c) {
  if (!c) return nullptr;
  // The pipe keeps real deadlines; a deadline Conn already emulates them.
  if (hasDeadlines(c)) return NewExtendedConn(std::move(c));
  return deadline::NewConn(std::move(c));
}

}  // namespace zantor::common::net
