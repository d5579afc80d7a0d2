#!/usr/bin/env bash
# Makes the AI helper folder: bin/node, dist/ (the server), production node_modules installed from
# the lock file, and build-id, a SHA-256 over every other file's path, mode and contents.
# Usage: make_helper.sh SOURCE_DIR WORK_DIR OUT_DIR
set -euo pipefail
src="$1"; work="$2"; out="$3"
mkdir -p "$work"
cp "$src/package.json" "$src/package-lock.json" "$work/"
if ! cmp -s "$src/package-lock.json" "$work/.installed-lock" 2>/dev/null || [ ! -d "$work/node_modules" ]; then
  (cd "$work" && npm ci --omit=dev --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$src/package-lock.json" "$work/.installed-lock"
fi

stage="$out.tmp.$$"
rm -rf "$stage"
mkdir -p "$stage/bin" "$stage/dist"
trap 'rm -rf "$stage"' EXIT
node_bin="$(readlink -f "$(command -v node)")"
# A node that needs only the system's C and C++ libraries is copied; one that loads a shared
# libnode is started through a wrapper that execs it, so the helper's pid stays the started one.
if ldd "$node_bin" 2>/dev/null | grep -q 'libnode'; then
  printf '#!/bin/sh\nexec %q "$@"\n' "$node_bin" >"$stage/bin/node"
else
  cp "$node_bin" "$stage/bin/node"
fi
chmod 0755 "$stage/bin/node"
cp "$src"/src/*.js "$stage/dist/"
cp "$src/package.json" "$stage/"
cp -a "$work/node_modules" "$stage/node_modules"
rm -f "$stage/node_modules/.package-lock.json"
chmod -R u+rwX,go+rX,go-w "$stage"
(cd "$stage" && {
  find . -type f -printf '%P %m\n' | LC_ALL=C sort
  find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
} | sha256sum | cut -c1-64) >"$stage/build-id"
rm -rf "$out"
mv "$stage" "$out"
trap - EXIT
