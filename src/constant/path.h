// The engine's home folder and the safe-path check that guards every file
// a proxy configuration names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace zantor::constant {

class HomePath {
 public:
  HomePath(std::string homeDir, bool allowUnsafePath, std::vector<std::string> safePaths);

  const std::string& HomeDir() const { return homeDir_; }
  const std::vector<std::string>& SafePaths() const { return safePaths_; }
  // "config.yaml": kept for completeness, never read here.
  const std::string& ConfigFile() const { return configFile_; }

  // An absolute path unchanged; a relative one joined under the home folder.
  std::string Resolve(std::string_view path) const;
  // True when the path lies in the home folder or a SAFE_PATHS folder.
  // Symbolic links are resolved first (in the path and in the folders), so
  // a link inside a safe folder cannot lead outside it.
  bool IsSafePath(std::string_view path) const;
  // The error for a refused path.
  runtime::Error ErrNotSafePath(std::string_view path) const;

 private:
  std::string homeDir_;
  std::string configFile_ = "config.yaml";
  bool allowUnsafePath_;
  std::vector<std::string> safePaths_;
};

// Built once at start from HOME, XDG_CONFIG_HOME, SKIP_SAFE_PATH_CHECK and
// SAFE_PATHS.
const HomePath& Path();

// The start-up rules, exposed for tests: the environment is passed in.
HomePath NewHomePathFromEnv(const char* home, const char* cwd, const char* xdgConfigHome,
                            const char* skipSafePathCheck, const char* safePaths);

struct NotSafePathDetail : runtime::ErrorDetail {
  std::string path;
  std::vector<std::string> safePaths;
};

}  // namespace zantor::constant
