/*
 * Finds the program behind a local socket by joining two views of /proc. FindProcessName reads the
 * socket tables of the protocol, turns their rows into address, port, user id and inode, and
 * selects by port and address; ownerPath then searches the processes' descriptors for that inode
 * and reads the executable's link. Nothing is cached, so a lookup scans afresh, and a socket or
 * process may vanish between the steps. The package-name lookup stands apart: it calls a resolver
 * kept in settings shared by the whole process.
 */
#include "component/process/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace zantor::component::process {

using platform::net::IP;

const Error ErrInvalidNetwork = Error::New("invalid network");
const Error ErrNotFound = Error::New("process not found");
const Error ErrPlatformNotSupport = Error::New("not support on this platform");

std::string_view String(FindProcessMode m) {
  switch (m) {
    case FindProcessMode::Strict:
      return "strict";
    case FindProcessMode::Always:
      return "always";
    case FindProcessMode::Off:
      return "off";
  }
  return "";
}

std::optional<FindProcessMode> ParseFindProcessMode(std::string_view name) {
  // Comparing through String keeps the names in one place; the match is case-sensitive, so
  // "Strict" gives none.
  for (auto m : {FindProcessMode::Strict, FindProcessMode::Always, FindProcessMode::Off}) {
    if (String(m) == name) return m;
  }
  return std::nullopt;
}

namespace {

struct Settings {
  std::mutex mu;
  PackageNameResolver packageName;
};
Settings& settings() {
  // Built on first use, so it is ready even when called from another file's static initialiser.
  static Settings s;
  return s;
}

// One row of a socket table.
struct socketRow {
  IP local;  // unmapped when it was IPv4-mapped
  uint16_t port = 0;
  uint32_t uid = 0;
  uint64_t inode = 0;
};

std::optional<uint32_t> hex32(std::string_view s) {
  // Exactly eight digits fill 32 bits, so the shifts below never push a digit out.
  if (s.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// "0100007F:1F90": the address as the kernel's 32-bit words printed in host
// order, then the port in hex.
std::optional<socketRow> parseLocal(std::string_view field) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = field.substr(0, colon);
  std::string_view port = field.substr(colon + 1);
  if (addr.size() != 8 && addr.size() != 32) return std::nullopt;
  // On a little-endian machine "0100007F" parses to 0x0100007F and is stored as 7F 00 00 01, which
  // is 127.0.0.1. An IPv6 address is four such words, converted one by one.
  uint8_t bytes[16];
  for (size_t w = 0; w < addr.size() / 8; ++w) {
    auto v = hex32(addr.substr(w * 8, 8));
    if (!v) return std::nullopt;
    std::memcpy(bytes + w * 4, &*v, 4);  // back to the kernel's byte order
  }
  if (port.size() != 4) return std::nullopt;
  // Padded to the eight digits hex32 demands: "1F90" becomes "00001F90", port 8080.
  auto p = hex32("0000" + std::string(port));
  if (!p) return std::nullopt;
  socketRow row;
  row.local = IP::FromBytes({bytes, addr.size() / 2}).Unmap();
  row.port = static_cast<uint16_t>(*p);
  return row;
}

std::vector<socketRow> readTable(const std::string& path, Error& err) {
  std::vector<socketRow> rows;
  std::ifstream in(path);
  if (!in) {
    // The stream need not set errno, so ENOENT stands in for zero and the caller still gets a real
    // error code.
    err = runtime::ErrnoError("open " + path, errno ? errno : ENOENT);
    return rows;
  }
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // Fields 1, 7 and 9 hold the local address, user id and inode; a row that is too short or does
    // not parse is skipped without failing the table.
    if (f.size() < 10) continue;
    auto row = parseLocal(f[1]);
    if (!row) continue;
    try {
      row->uid = static_cast<uint32_t>(std::stoul(f[7]));
      row->inode = std::stoull(f[9]);
    } catch (...) {
      continue;
    }
    rows.push_back(*row);
  }
  return rows;
}

// The executable of the process that holds a descriptor for the socket.
Result<std::string> ownerPath(const std::string& root, uint64_t inode) {
  if (inode == 0) return ErrNotFound;  // a socket no process holds any more
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // With an error code, a directory that cannot be opened gives an empty range, so a process
    // that has ended or denies access is passed over.
    std::error_code fdec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdec)) {
      std::error_code lec;
      auto target = std::filesystem::read_symlink(fd.path(), lec);
      if (lec || target.string() != want) continue;
      char buf[4096];
      std::string exe = (proc.path() / "exe").string();
      ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf);
      if (n < 0) return runtime::ErrnoError("readlink " + exe, errno);
      // readlink writes no terminating zero, so the length must come from n.
      return std::string(buf, static_cast<size_t>(n));
    }
  }
  return ErrNotFound;
}

}  // namespace

Result<ProcessOwner> FindProcessName(std::string_view network, const IP& queryIP, uint16_t port) {
  if (network != "tcp" && network != "udp") return ErrInvalidNetwork;
  const bool udp = network == "udp";
  const IP ip = queryIP.Unmap();
  const std::string root = "/proc";
  const std::string base = root + "/net/" + std::string(network);

  // An IPv4 query also looks at the IPv6 table, where dual-stack sockets
  // list IPv4 peers as mapped addresses.
  std::vector<std::string> tables;
  if (ip.Is4()) tables.push_back(base);
  tables.push_back(base + "6");

  // Held back until the tables are read, because an exact match in a later row must still win.
  std::optional<ProcessOwner> unspecified;
  bool readAny = false;
  Error readErr;
  for (const auto& table : tables) {
    Error err;
    auto rows = readTable(table, err);
    if (err) {
      readErr = err;
      continue;
    }
    readAny = true;
    for (const auto& row : rows) {
      if (row.port != port) continue;
      // An IPv6 row answers an IPv4 query only through a mapped address or,
      // for UDP, as a dual-stack socket bound to "::".
      if (row.local.Is4() != ip.Is4() && !(udp && ip.Is4() && row.local.IsUnspecified())) continue;
      if (row.local == ip) {
        auto path = ownerPath(root, row.inode);
        // An exact match settles the search even when its owner cannot be found; a wildcard row
        // without an owner, below, is just ignored.
        if (!path) return path.error();
        return ProcessOwner{row.uid, *path};
      }
      if (udp && row.local.IsUnspecified()) {
        if (auto path = ownerPath(root, row.inode)) unspecified = ProcessOwner{row.uid, *path};
      }
    }
  }
  // One readable table is enough: without IPv6 support the "6" table may be missing, and that
  // error is dropped.
  if (!readAny) return readErr;
  if (unspecified) return *unspecified;
  return ErrNotFound;
}

void SetPackageNameResolver(PackageNameResolver r) {
  std::lock_guard lk(settings().mu);
  settings().packageName = std::move(r);
}

Result<std::string> FindPackageName(const constant::Metadata& metadata) {
  PackageNameResolver r;
  {
    std::lock_guard lk(settings().mu);
    // Copied under the lock and called outside it, so a slow resolver blocks nobody and may itself
    // call SetPackageNameResolver.
    r = settings().packageName;
  }
  if (r) return r(metadata);
  return ErrPlatformNotSupport;
}

}  // namespace zantor::component::process
