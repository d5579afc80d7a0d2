#!/usr/bin/env bash
# Runs the commands that README.md and docs/*.md show, as a reader would type them in a fresh
# clone, so the documentation cannot drift from the code.
#
# usage: scripts/check-doc-commands.sh [BUILD_DIR]   (default: build)
#
# Every line of a ```sh or ```bash block is one command (a line ending in "\" continues on the
# next). Illustrations that are not commands use another fence (```ini, ```text); a block without
# a language, or marked shell, console or zsh, fails the check, so no command escapes it unseen.
# Each command runs with bash in a scratch copy of the checkout (its files linked, `build` pointing
# at BUILD_DIR, with a CTest folder of its own so a nested ctest leaves the real one alone), in a
# throw-away home folder on a private desktop (Xvfb, openbox, a tray host, a session bus and an
# accessibility bus), and must exit 0 within QUILLORA_DOC_COMMAND_SECONDS (default 300).
# `make` commands build, start the app or run for minutes (run, test, bench, fuzz, soak): they are
# checked with `make -n`, which fails when the target is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# QUILLORA_DOC_SOURCE names another checkout to read and link (the check's own test uses it).
top="$(cd "${QUILLORA_DOC_SOURCE:-$here/..}" && pwd)"
build="$(cd "${1:-$top/build}" && pwd)"
limit="${QUILLORA_DOC_COMMAND_SECONDS:-300}"
# A command that runs this check again (through ctest -L docs, say) would never end.
if [ -n "${QUILLORA_DOC_COMMANDS_RUNNING:-}" ]; then
  echo "the documentation's commands are being checked already: nested run skipped"
  exit 0
fi
export QUILLORA_DOC_COMMANDS_RUNNING=1

scratch=$(mktemp -d /tmp/quillora-doc-commands.XXXXXX)
desktop_started=0
cleanup() {
  if [ "$desktop_started" = 1 ]; then quillora_desktop_stop; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# The documents' commands, one per line: "FILE<TAB>COMMAND".
python3 - "$top" > "$scratch/commands" <<'EOF'
import pathlib, re, sys
top = pathlib.Path(sys.argv[1])
docs = [top / "README.md"] + sorted((top / "docs").glob("*.md"))
unclear = []
for doc in docs:
    fence = None
    pending = ""
    for number, line in enumerate(doc.read_text(encoding="utf-8").splitlines(), 1):
        # A fence line holds the backticks and at most an info string (which has no backticks).
        marker = re.match(r"^\s*```+\s*([A-Za-z0-9_+-]*)\s*$", line)
        if marker:
            if fence is None:
                fence = marker.group(1).lower()
                if fence in ("", "shell", "console", "zsh"):
                    unclear.append(f"{doc.relative_to(top)}:{number}")
            else:
                fence = None
            pending = ""
            continue
        if fence not in ("sh", "bash"):
            continue
        text = line.strip()
        if text.endswith("\\"):
            pending += text[:-1] + " "
            continue
        command = (pending + text).strip()
        pending = ""
        if command and not command.startswith("#"):
            print(f"{doc.relative_to(top)}\t{command}")
for where in unclear:
    print(f"FAIL  {where}: a code block must say sh or bash (run here) or what else it is (text, ini...)",
          file=sys.stderr)
sys.exit(1 if unclear else 0)
EOF
if [ ! -s "$scratch/commands" ]; then
  echo "no commands found in README.md or docs/*.md" >&2
  exit 1
fi

# The scratch checkout: the sources linked, `build` a folder of links into the real build, whose
# Testing folder (CTest's logs of the last run) is its own.
clone="$scratch/clone"
mkdir -p "$clone/build/Testing"
for entry in "$top"/* "$top"/.[!.]*; do
  [ -e "$entry" ] || continue
  name="$(basename "$entry")"
  case "$name" in build | build-fuzz | .git) continue ;; esac
  ln -s "$entry" "$clone/$name"
done
for entry in "$build"/* "$build"/.[!.]*; do
  [ -e "$entry" ] || continue
  name="$(basename "$entry")"
  [ "$name" = Testing ] && continue
  ln -s "$entry" "$clone/build/$name"
done

# A throw-away home and a private desktop, as scripts/test.sh makes them.
export HOME="$scratch/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
# shellcheck source=desktop-env.sh
source "$here/desktop-env.sh"
quillora_desktop_start 1280x800
desktop_started=1

failed=0
count=0
while IFS=$'\t' read -r doc command; do
  count=$((count + 1))
  run="$command"
  # "make ..." or "NAME=value make ...": checked with make -n.
  if [[ "$command" =~ ^(([A-Za-z_][A-Za-z0-9_]*=[^[:space:]]*[[:space:]]+)*)make([[:space:]]|$)(.*)$ ]]; then
    run="${BASH_REMATCH[1]}make -n ${BASH_REMATCH[4]}"
  fi
  log="$scratch/command-$count.log"
  status=0
  (cd "$clone" && timeout "$limit" bash -o pipefail -c "$run") </dev/null >"$log" 2>&1 || status=$?
  if [ "$status" = 0 ]; then
    echo "ok    $doc: $command"
  else
    failed=1
    echo "FAIL  $doc: $command (exit $status)"
    [ "$run" != "$command" ] && echo "      checked as: $run"
    sed 's/^/      | /' "$log" | tail -40
  fi
done < "$scratch/commands"
echo "$count commands from README.md and docs/*.md"
exit $failed
