// Reader of the system hosts file. The parsed table is kept for 5 seconds;
// after that the file's modification time and size decide whether it is
// read again. The engine consults it only behind a switch that this tool
// never turns on.
#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/clock.h"

namespace zantor::component::resolver::hosts {

// The address texts of a host and its canonical name (empty when unknown).
struct StaticHost {
  std::vector<std::string> addrs;
  std::string canonical;
};

class HostsFile {
 public:
  explicit HostsFile(std::string path) : path_(std::move(path)) {}
  StaticHost Lookup(std::string_view host);

 private:
  struct Entry {
    std::vector<std::string> addrs;
    std::string canonical;
  };
  void refresh();

  std::mutex mu_;
  const std::string path_;
  std::map<std::string, Entry, std::less<>> byName_;
  runtime::TimePoint expire_{};
  timespec mtime_{};
  long long size_ = -1;
};

// Looks the host up in "/etc/hosts".
std::pair<std::vector<std::string>, std::string> LookupStaticHost(std::string_view host);

}  // namespace zantor::component::resolver::hosts
