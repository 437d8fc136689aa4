# Shared by the scripts in this folder; source it, don't run it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="$ROOT/scripts/deps.txt"

# deps_for SET...: the packages of the given sets.
deps_for() {
  local sets=" $* "
  awk -v sets="$sets" '!/^#/ && NF >= 2 && index(sets, " " $1 " ") { print $2 }' "$DEPS"
}

# install_deps SET...: installs whatever of those sets is missing (apt-get,
# as root; "apt-get update" first). "extra" packages are tried but optional.
install_deps() {
  local missing=() pkg
  # A package counts as present when an installed one provides it (a
  # nodejs build that bundles npm, say): installing the real one would
  # conflict with it.
  local provided
  provided=$(dpkg-query -W -f='${Status}\t${Provides}\n' 2>/dev/null | awk -F'\t' '/install ok installed/ { print $2 }' |
             tr ',' '\n' | sed 's/(.*//; s/^ *//; s/ *$//')
  for pkg in $(deps_for "$@"); do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      grep -qx "$pkg" <<<"$provided" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  local required=() optional=()
  for pkg in "${missing[@]}"; do
    if deps_for extra | grep -qx "$pkg"; then optional+=("$pkg"); else required+=("$pkg"); fi
  done
  if [ ${#required[@]} -gt 0 ]; then
    apt-get install -y -qq --no-install-recommends "${required[@]}" >&2
  fi
  if [ ${#optional[@]} -gt 0 ]; then
    apt-get install -y -qq --no-install-recommends "${optional[@]}" >&2 || true
  fi
}

# ccache keys on paths relative to the checkout, so clones share the cache.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1

# One compile job a core, and no more than one per 1.5 GiB of available
# memory: the largest sanitizer compiles take about half a GiB, the links more.
jobs() {
  local cores mem
  cores=$(nproc 2>/dev/null || echo 2)
  mem=$(awk '/^MemAvailable:/ { print int($2 / 1572864) }' /proc/meminfo 2>/dev/null)
  [ -n "$mem" ] && [ "$mem" -ge 1 ] && [ "$mem" -lt "$cores" ] && cores=$mem
  echo "$cores"
}
