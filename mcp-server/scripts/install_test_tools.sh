#!/usr/bin/env bash
# Installs every package of the lock file, development tools included (the MCP inspector the tests
# drive through its command line), into WORK_DIR/node_modules; skipped while the lock is unchanged.
# Usage: install_test_tools.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src="$1"; work="$2"
mkdir -p "$work"
cp "$src/package.json" "$src/package-lock.json" "$work/"
if ! cmp -s "$src/package-lock.json" "$work/.installed-lock" 2>/dev/null || [ ! -d "$work/node_modules" ]; then
  rm -f "$work/.installed-lock"
  (cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$src/package-lock.json" "$work/.installed-lock"
fi
