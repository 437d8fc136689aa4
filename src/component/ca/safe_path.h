// The safe-folder check for files the engine reads on a configuration's
// word (client key pairs). Paths are resolved through symbolic links before
// the containment test, so a link inside a safe folder cannot point the
// engine at a file outside it.
#pragma once

#include <string>
#include <vector>

#include "runtime/error.h"

namespace zantor::component::ca {

struct NotSafePathError : runtime::ErrorDetail {
  std::string path;
  std::vector<std::string> safePaths;
};

struct SafePaths {
  std::string homeDir;
  bool allowUnsafePath = false;
  std::vector<std::string> safePaths;

  // The values the process starts with (HOME, XDG_CONFIG_HOME,
  // SKIP_SAFE_PATH_CHECK, SAFE_PATHS), read once.
  static const SafePaths& Process();

  // Absolute paths stay; relative ones are joined under homeDir (lexically).
  std::string Resolve(const std::string& path) const;
  // The resolved path with every symbolic link of its existing part
  // followed; the form that is both checked and opened.
  std::string Canonical(const std::string& path) const;
  bool IsSafePath(const std::string& path) const;
  // "path is not subpath of home directory or SAFE_PATHS: <path> \n allowed paths: [...]"
  runtime::Error ErrNotSafePath(const std::string& path) const;
};

}  // namespace zantor::component::ca
