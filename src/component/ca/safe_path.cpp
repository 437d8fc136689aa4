/*
 * Decides whether a file path lies inside the folders the engine may read from. The environment is
 * read once into a shared record: a home folder, a list of extra folders and a switch that turns
 * the check off. The path under test and each permitted folder are brought to the same canonical
 * form and then compared component by component. A refusal becomes an error that carries the path
 * and the permitted folders.
 */
#include "component/ca/safe_path.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "component/ca/ca.h"

namespace zantor::component::ca {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

SafePaths load() {
  SafePaths p;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    std::error_code ec;
    home = fs::current_path(ec).string();
  }
  p.homeDir = (fs::path(home) / ".config" / "zantor").lexically_normal().string();
  std::error_code ec;
  // The XDG folder is consulted only when the folder under home is not found, so an existing
  // ~/.config/zantor wins over XDG_CONFIG_HOME.
  if (!fs::exists(p.homeDir, ec)) {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
      p.homeDir = (fs::path(xdg) / "zantor").lexically_normal().string();
    }
  }
  p.allowUnsafePath = ParseEnvBool(std::getenv("SKIP_SAFE_PATH_CHECK"));
  if (const char* sp = std::getenv("SAFE_PATHS")) {
    std::string all = sp;
    size_t start = 0;
    // SAFE_PATHS is split at colons: "/a: /b:" gives "/a" and "/b", as pieces are trimmed and
    // empty ones dropped.
    for (;;) {
      size_t colon = all.find(':', start);
      std::string piece =
          trim(all.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (!piece.empty()) p.safePaths.push_back(piece);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return p;
}

// Compares whole components, not text: /a/b2 against /a/b gives "../b2" and is refused, while the
// folder itself gives "." and passes.
bool within(const fs::path& p, const fs::path& folder) {
  fs::path rel = p.lexically_relative(folder);
  if (rel.empty() || rel.is_absolute()) return false;
  auto first = rel.begin();
  return first == rel.end() || *first != "..";
}

}  // namespace

const SafePaths& SafePaths::Process() {
  // Initialised by the first call; later changes to the environment are not seen.
  static const SafePaths p = load();
  return p;
}

std::string SafePaths::Resolve(const std::string& path) const {
  if (!path.empty() && path[0] == '/') return path;
  return (fs::path(homeDir) / path).lexically_normal().string();
}

std::string SafePaths::Canonical(const std::string& path) const {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::path(Resolve(path)), ec);
  if (ec) return fs::path(Resolve(path)).lexically_normal().string();
  return c.string();
}

bool SafePaths::IsSafePath(const std::string& path) const {
  if (allowUnsafePath) return true;
  fs::path p = Canonical(path);
  if (within(p, Canonical(homeDir))) return true;
  // A relative entry is taken as a folder under homeDir, because Canonical resolves it first.
  for (const auto& s : safePaths) {
    if (within(p, Canonical(s))) return true;
  }
  return false;
}

runtime::Error SafePaths::ErrNotSafePath(const std::string& path) const {
  auto d = std::make_shared<NotSafePathError>();
  d->path = path;
  d->safePaths.push_back(homeDir);
  d->safePaths.insert(d->safePaths.end(), safePaths.begin(), safePaths.end());
  std::string list;
  for (const auto& s : d->safePaths) list += (list.empty() ? "" : " ") + s;
  std::string text =
      "path is not subpath of home directory or SAFE_PATHS: " + path + " \n allowed paths: [" + list + "]";
  return runtime::Error::WithDetail(std::move(text), std::move(d));
}

}  // namespace zantor::component::ca
