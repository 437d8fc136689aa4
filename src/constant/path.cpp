/*
 * Works out the engine's home folder from the environment and decides whether a path may be used.
 * A path is first made absolute against the home folder, then links are resolved in it and in each
 * allowed folder, and only then are the two compared. Path() gathers the environment once and
 * hands it to NewHomePathFromEnv, which holds the rules and reads no variables itself.
 */
#include "constant/path.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "constant/constant.h"

namespace zantor::constant {

namespace fs = std::filesystem;

namespace {

// Null and spellings not listed here, such as "yes" or "tRUE", count as false, which leaves the
// path check on.
bool ParseBool(const char* v) {
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The path with every symbolic link of its existing part resolved; the
// part that does not exist yet is cleaned lexically.
fs::path Real(const fs::path& p) {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing.
  fs::path r = fs::weakly_canonical(p, ec);
  if (ec) return p.lexically_normal();
  return r;
}

// Compares whole path components, not text: against /a/home, /a/home/x gives "x" and is inside,
// while /a/home2 gives "../home2" and is not. The folder itself gives "." and counts as inside.
bool Within(const fs::path& path, const fs::path& folder) {
  fs::path rel = path.lexically_relative(folder);
  if (rel.empty() || rel.is_absolute()) return false;
  auto first = *rel.begin();
  return first != "..";
}

}  // namespace

HomePath::HomePath(std::string homeDir, bool allowUnsafePath, std::vector<std::string> safePaths)
    : homeDir_(std::move(homeDir)), allowUnsafePath_(allowUnsafePath), safePaths_(std::move(safePaths)) {}

std::string HomePath::Resolve(std::string_view path) const {
  if (!path.empty() && path[0] == '/') return std::string(path);
  return (fs::path(homeDir_) / fs::path(path)).lexically_normal().string();
}

bool HomePath::IsSafePath(std::string_view path) const {
  if (allowUnsafePath_) return true;
  // Both sides must go through Real: if the home folder is itself reached by a link, a resolved
  // path would not match its unresolved name.
  fs::path p = Real(fs::path(Resolve(path)));
  if (Within(p, Real(fs::path(homeDir_)))) return true;
  for (const auto& sp : safePaths_) {
    if (Within(p, Real(fs::path(sp)))) return true;
  }
  return false;
}

runtime::Error HomePath::ErrNotSafePath(std::string_view path) const {
  auto d = std::make_shared<NotSafePathDetail>();
  d->path = std::string(path);
  // The home folder comes first, then the configured folders in their order; the message prints
  // this same list.
  d->safePaths.push_back(homeDir_);
  d->safePaths.insert(d->safePaths.end(), safePaths_.begin(), safePaths_.end());
  std::string text =
      fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: [{}]", path,
                  fmt::join(d->safePaths, " "));
  return runtime::Error::WithDetail(std::move(text), std::move(d));
}

HomePath NewHomePathFromEnv(const char* home, const char* cwd, const char* xdgConfigHome,
                            const char* skipSafePathCheck, const char* safePaths) {
  std::string base = home && *home ? home : (cwd ? cwd : ".");
  std::string dir = (fs::path(base) / ".config" / std::string(EngineName)).string();
  struct stat st;
  // XDG_CONFIG_HOME is only a fallback: an existing folder under the home's .config wins over it.
  if (::stat(dir.c_str(), &st) != 0 && xdgConfigHome) {
    dir = (fs::path(xdgConfigHome) / std::string(EngineName)).string();
  }
  std::vector<std::string> paths;
  if (safePaths) {
    std::string_view all(safePaths);
    size_t start = 0;
    // With "/a:" the second round starts at the text's end and yields an empty piece, which is
    // dropped; start then passes the size and the loop ends.
    while (start <= all.size()) {
      size_t end = all.find(':', start);
      if (end == std::string_view::npos) end = all.size();
      std::string piece = Trim(all.substr(start, end - start));
      if (!piece.empty()) paths.push_back(piece);
      start = end + 1;
    }
  }
  return HomePath(dir, ParseBool(skipSafePathCheck), std::move(paths));
}

const HomePath& Path() {
  // Built on the first call and kept, so later changes to the environment have no effect.
  static const HomePath path = [] {
    const char* home = std::getenv("HOME");
    // Declared outside the if because home may point into its text until NewHomePathFromEnv has
    // run.
    std::string pwHome;
    if (!home || !*home) {
      if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) pwHome = pw->pw_dir;
      home = pwHome.empty() ? nullptr : pwHome.c_str();
    }
    char cwd[4096];
    const char* wd = getcwd(cwd, sizeof cwd) ? cwd : ".";
    return NewHomePathFromEnv(home, wd, std::getenv("XDG_CONFIG_HOME"), std::getenv("SKIP_SAFE_PATH_CHECK"),
                              std::getenv("SAFE_PATHS"));
  }();
  return path;
}

}  // namespace zantor::constant
