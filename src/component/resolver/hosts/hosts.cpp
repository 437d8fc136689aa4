/*
 * Answers host look-ups from a parsed copy of a hosts file. Each look-up takes the lock, lets
 * refresh decide whether the copy is still good, and then searches a map keyed by lower-case names
 * in which dotted names end in a dot. Keys get the same normal form when stored and when searched,
 * so both sides must change together.
 */
#include "component/resolver/hosts/hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/addr.h"

namespace zantor::component::resolver::hosts {

namespace {

constexpr auto kCacheFor = std::chrono::seconds(5);
constexpr size_t kLineLimit = 65536;

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// A name with a dot and without a final dot gets one.
std::string absDomainName(std::string s) {
  // back() is reached only after a dot was found, so the string is not empty there; "one" stays as
  // it is and "a.b" becomes "a.b.".
  if (s.find('.') != std::string::npos && s.back() != '.') s.push_back('.');
  return s;
}

// The returned views point into the caller's line, so they must be used before that text changes.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\t' || c == '\n'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Call with mu_ held. The new table is built aside and swapped in at the end, together with the
// time and size that describe it.
void HostsFile::refresh() {
  runtime::TimePoint now = runtime::Now();
  // An empty table does not count as cached, so the file is tried again on the next look-up.
  if (now < expire_ && !byName_.empty()) return;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // A missing or forbidden file empties the table; other open errors, such as running out of
    // descriptors, keep the old entries and leave expire_ alone, so the next look-up tries again.
    if (e == ENOENT || e == EACCES || e == EPERM) {
      byName_.clear();
      expire_ = now + kCacheFor;
    }
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec &&
      static_cast<long long>(st.st_size) == size_) {
    expire_ = now + kCacheFor;
    ::close(fd);
    return;
  }
  std::map<std::string, Entry, std::less<>> table;
  std::string pending;
  char buf[8192];
  bool stop = false;
  auto parseLine = [&](std::string_view line) {
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto f = fields(line);
    if (f.size() < 2) return;
    auto ip = platform::net::IP::Parse(f[0]);
    if (!ip) return;
    std::string addr = ip->String();
    std::string canonical = absDomainName(lowerASCII(f[1]));
    // Field 0 is the address and field 1 the canonical name, which is also a key itself. A name
    // found on several lines collects their addresses in file order but keeps the canonical name
    // of the first.
    for (size_t i = 1; i < f.size(); ++i) {
      std::string key = absDomainName(lowerASCII(f[i]));
      auto [it, fresh] = table.try_emplace(key);
      if (fresh) it->second.canonical = canonical;
      it->second.addrs.push_back(addr);
    }
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      parseLine(std::string_view(pending).substr(start, nl - start));
    }
    // Only the unfinished last line is carried over to the next read, so the limit below measures
    // a single line.
    pending.erase(0, start);
    // A line longer than the reader's buffer ends the reading; what was
    // parsed so far stays.
    if (pending.size() >= kLineLimit) {
      stop = true;
      break;
    }
  }
  // The last line may lack a newline; after a stop, the leftover is a cut-off line and is not
  // parsed.
  if (!stop && !pending.empty()) parseLine(pending);
  ::close(fd);
  byName_ = std::move(table);
  mtime_ = st.st_mtim;
  size_ = static_cast<long long>(st.st_size);
  expire_ = now + kCacheFor;
}

StaticHost HostsFile::Lookup(std::string_view host) {
  // The lock covers the file reading too, and the result is copied out before it is released.
  std::lock_guard lk(mu_);
  refresh();
  if (byName_.empty()) return {};
  std::string key(host);
  if (key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) key = lowerASCII(key);
  key = absDomainName(key);
  auto it = byName_.find(key);
  if (it == byName_.end()) return {};
  return {it->second.addrs, it->second.canonical};
}

std::pair<std::vector<std::string>, std::string> LookupStaticHost(std::string_view host) {
  // Allocated once and never deleted, so the table is shared by all callers and stays usable while
  // static objects are destroyed at exit.
  static HostsFile* file = new HostsFile("/etc/hosts");
  StaticHost h = file->Lookup(host);
  return {std::move(h.addrs), std::move(h.canonical)};
}

}  // namespace zantor::component::resolver::hosts
