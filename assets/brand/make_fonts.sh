#!/usr/bin/env bash
# Installs the brand font package from its lock file and makes the static instances into OUT_DIR.
# When npm or fontTools cannot do it (no network, no packages), each instance is a copy of the
# bundled fallback face, whose family brandFont does not know, so the fallback font is used.
# Usage: make_fonts.sh SOURCE_DIR WORK_DIR OUT_DIR FALLBACK_TTF TRIPLE...
set -u
source_dir="$1"; work="$2"; out="$3"; fallback="$4"; shift 4
mkdir -p "$work" "$out"
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$work/"
font="$work/node_modules/@fontsource-variable/bricolage-grotesque/files/bricolage-grotesque-latin-standard-normal.woff2"
if { [ -f "$font" ] || (cd "$work" && npm ci --ignore-scripts --no-audit --no-fund >/dev/null 2>&1); } &&
   /usr/bin/python3 "$source_dir/make_instances.py" "$font" "$out" "$@"; then
  cp "$work/node_modules/@fontsource-variable/bricolage-grotesque/LICENSE" "$out/OFL.txt" 2>/dev/null || true
  exit 0
fi
echo "brand font: using the fallback face" >&2
for t in "$@"; do
  IFS=: read -r size weight width <<<"$t"
  opsz=$(/usr/bin/python3 -c "import sys; s=min(max(float(sys.argv[1]),12),96); print(('%.2f'%s).rstrip('0').rstrip('.'))" "$size")
  cp "$fallback" "$out/brand-$opsz-$weight-$width.ttf"
done
