#!/bin/sh
# Builds one Go test peer: go_peer.sh GO OUT REUSE SOURCE...
# OUT gets OUT.inputs beside it, a digest of the sources' names and
# contents. When REUSE (the same peer in another build folder, or empty)
# has a digest equal to this one, the peer is copied from there instead of
# linked again: the peers are plain Go programs, the same in every build.
# The digest is removed before a build and written after it, so a peer
# still being written elsewhere is never taken.
set -eu
go=$1 out=$2 reuse=$3
shift 3
digest=$( { for f in "$@"; do basename "$f"; done; cat "$@"; } | sha256sum | cut -d' ' -f1)
rm -f "$out.inputs"
if [ -n "$reuse" ] && [ "$(cat "$reuse.inputs" 2>/dev/null)" = "$digest" ] &&
   cp -f "$reuse" "$out.tmp" 2>/dev/null &&
   # The other build may have started again meanwhile.
   [ "$(cat "$reuse.inputs" 2>/dev/null)" = "$digest" ]; then
  mv -f "$out.tmp" "$out"
  echo "$digest" > "$out.inputs"
  exit 0
fi
rm -f "$out.tmp"
"$go" build -o "$out" "$@"
echo "$digest" > "$out.inputs"
