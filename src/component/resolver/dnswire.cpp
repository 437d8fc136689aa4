#include "component/resolver/dnswire.h"

namespace zantor::component::resolver::dnswire {

using runtime::Error;
using runtime::Result;

namespace {

const Error ErrShort = Error::New("dns: buffer size too small");
const Error ErrBadName = Error::New("dns: bad domain name");
const Error ErrBadCounts = Error::New("dns: question count other than one in answer");

constexpr uint16_t kQR = 0x8000;
constexpr uint16_t kTC = 0x0200;
constexpr uint16_t kRD = 0x0100;
constexpr uint16_t kCD = 0x0010;

uint16_t get16(std::span<const uint8_t> m, size_t off) {
  return static_cast<uint16_t>((m[off] << 8) | m[off + 1]);
}
void put16(std::vector<uint8_t>& m, size_t off, uint16_t v) {
  m[off] = static_cast<uint8_t>(v >> 8);
  m[off + 1] = static_cast<uint8_t>(v);
}

// Reads the name at off; returns the offset after it in the message and,
// when out is given, the name uncompressed.
Result<size_t> readName(std::span<const uint8_t> m, size_t off, std::vector<uint8_t>* out) {
  size_t end = 0;  // offset after the name where it started
  size_t total = 0;
  int jumps = 0;
  // Where the labels being read must end: the message's end, and after a
  // pointer the pointer itself. A name reached through a pointer was written
  // before it; one whose labels ran on past the pointer would make the name
  // depend on bytes of later records, and cutting those records off (see
  // Truncate) would leave a reply that no longer reads.
  size_t bound = m.size();
  for (;;) {
    if (off >= bound) return bound == m.size() ? ErrShort : ErrBadName;
    uint8_t len = m[off];
    if ((len & 0xC0) == 0xC0) {
      if (off + 1 >= m.size()) return ErrShort;
      if (off + 2 > bound) return ErrBadName;
      size_t target = static_cast<size_t>((len & 0x3F) << 8 | m[off + 1]);
      if (end == 0) end = off + 2;
      // Pointers lead backwards, to a name after the header (no name can
      // start inside it, and the header is rewritten in replies); a bounded
      // number of them ends any loop.
      if (target >= off || target < kHeaderLen || ++jumps > 126) return ErrBadName;
      bound = off;
      off = target;
      continue;
    }
    if (len & 0xC0) return ErrBadName;
    if (off + 1 + len > bound) return bound == m.size() ? ErrShort : ErrBadName;
    total += len + 1;
    if (total > 255) return ErrBadName;
    if (out) out->insert(out->end(), m.begin() + off, m.begin() + off + 1 + len);
    off += 1 + len;
    if (len == 0) return end == 0 ? off : end;
  }
}

}  // namespace

Result<Layout> Parse(std::span<const uint8_t> m) {
  if (m.size() < kHeaderLen) return ErrShort;
  Layout l;
  l.id = get16(m, 0);
  l.flags = get16(m, 2);
  for (int i = 0; i < 4; ++i) l.counts[i] = get16(m, 4 + 2 * i);
  size_t off = kHeaderLen;
  for (int i = 0; i < l.counts[0]; ++i) {
    Question q;
    auto next = readName(m, off, i == 0 ? &q.name : nullptr);
    if (!next) return next.error();
    off = *next;
    if (off + 4 > m.size()) return ErrShort;
    q.type = get16(m, off);
    q.cls = get16(m, off + 2);
    off += 4;
    if (i == 0) l.first = std::move(q);
  }
  l.questionEnd = off;
  size_t records = size_t(l.counts[1]) + l.counts[2] + l.counts[3];
  for (size_t i = 0; i < records; ++i) {
    auto next = readName(m, off, nullptr);
    if (!next) return next.error();
    off = *next;
    if (off + 10 > m.size()) return ErrShort;
    size_t rdlen = get16(m, off + 8);
    off += 10 + rdlen;
    if (off > m.size()) return ErrShort;
    l.recordEnds.push_back(off);
  }
  return l;
}

std::vector<uint8_t> ServFail(const Layout& q) {
  const size_t qlen = q.first ? q.first->name.size() + 4 : 0;
  std::vector<uint8_t> out(kHeaderLen + qlen);
  uint16_t opcode = (q.flags >> 11) & 0xF;
  uint16_t flags = kQR | static_cast<uint16_t>(opcode << 11) | 2;
  if (opcode == 0) flags |= q.flags & (kRD | kCD);
  put16(out, 0, q.id);
  put16(out, 2, flags);
  if (q.first) {
    put16(out, 4, 1);
    std::copy(q.first->name.begin(), q.first->name.end(), out.begin() + kHeaderLen);
    put16(out, out.size() - 4, q.first->type);
    put16(out, out.size() - 2, q.first->cls);
  }
  return out;
}

Error MakeReply(std::vector<uint8_t>& answer, const Layout& query) {
  auto l = Parse(answer);
  if (!l) return l.error();
  if (query.first ? (l->counts[0] != 1 || !(l->first == query.first)) : l->counts[0] != 0)
    return ErrBadCounts;
  uint16_t opcode = (query.flags >> 11) & 0xF;
  uint16_t flags = static_cast<uint16_t>(l->flags & ~(0xF << 11) & ~(kRD | kCD));
  flags |= kQR | static_cast<uint16_t>(opcode << 11);
  if (opcode == 0) flags |= query.flags & (kRD | kCD);
  put16(answer, 0, query.id);
  put16(answer, 2, flags);
  return {};
}

void Truncate(std::vector<uint8_t>& msg, size_t limit) {
  if (msg.size() <= limit) return;
  auto l = Parse(msg);
  if (!l) return;
  size_t keep = 0;  // records that fit
  while (keep < l->recordEnds.size() && l->recordEnds[keep] <= limit) ++keep;
  size_t end = keep == 0 ? l->questionEnd : l->recordEnds[keep - 1];
  if (end > limit) end = l->questionEnd;  // even the question does not fit: keep it anyway
  msg.resize(end);
  // Records are kept from the answer section on, so the counts shrink from
  // the last section backwards.
  size_t left = keep;
  for (int i = 1; i < 4; ++i) {
    size_t c = std::min<size_t>(l->counts[i], left);
    put16(msg, 4 + 2 * i, static_cast<uint16_t>(c));
    left -= c;
  }
  put16(msg, 2, l->flags | kTC);
}

}  // namespace zantor::component::resolver::dnswire
