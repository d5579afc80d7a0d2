#!/usr/bin/env bash
# Installs the current build for this user in the layout the updater keeps:
#   ROOT/versions/<version>/bin/quillora      (the version as `quillora --version` prints it)
#   ROOT/versions/<version>/share/quillora/   (CHANGELOG.md and the other resources)
#   ROOT/current -> versions/<version>
# ROOT defaults to ~/.local/lib/quillora; the build folder to ./build (BUILD_DIR overrides it).
# The previous version stays beside the new one; older ones are removed. Nothing is run as root.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
root="${1:-$HOME/.local/lib/quillora}"
build="${BUILD_DIR:-$here/build}"
app="$build/app/shell/quillora"
picker="$build/app/capture/region/quillora-picker"

[[ -x "$app" ]] || { echo "no build at $app (run cmake --build first)" >&2; exit 1; }
version="$("$app" --version | awk '{print $2}')"
[[ "$version" =~ ^[0-9][0-9A-Za-z._+-]{0,63}$ ]] || { echo "unexpected version '$version'" >&2; exit 1; }

mkdir -p "$root/versions"
root="$(cd "$root" && pwd -P)"
staging="$(mktemp -d "$root/versions/.staging-XXXXXX")"
trap 'rm -rf "$staging"' EXIT
chmod 0755 "$staging"
install -d -m 0755 "$staging/bin" "$staging/share/quillora"
install -m 0755 "$app" "$staging/bin/quillora"
[[ -x "$picker" ]] && install -m 0755 "$picker" "$staging/bin/quillora-picker"
install -m 0644 "$here/CHANGELOG.md" "$staging/share/quillora/CHANGELOG.md"

previous=""
if [[ -L "$root/current" ]]; then previous="$(basename "$(readlink "$root/current")")"; fi

target="$root/versions/$version"
if [[ -e "$target" ]]; then
  # Reinstalling the same version: the old copy moves aside first so the swap below stays atomic.
  old="$(mktemp -d "$root/versions/.old-XXXXXX")"
  mv "$target" "$old/"
  rm -rf "$old"
fi
mv "$staging" "$target"
trap - EXIT

# The new link is renamed over `current`, so a start at any moment finds a whole version.
link="$root/.current-$$"
ln -s "versions/$version" "$link"
mv -T "$link" "$root/current"

for dir in "$root"/versions/* "$root"/versions/.staging-* "$root"/versions/.old-*; do
  [[ -e "$dir" ]] || continue
  name="$(basename "$dir")"
  [[ "$name" == "$version" || "$name" == "$previous" ]] && continue
  rm -rf "$dir"
done
echo "installed Quillora $version in $root (current -> versions/$version)"
