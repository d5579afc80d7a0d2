#!/usr/bin/env bash
# The documentation check must fail when a shown command fails or names a make target that does
# not exist, or when a block does not say whether it holds commands, and must leave alone what is
# in a block of another language. Each case is a small checkout of its own (a Makefile with one
# target, a README.md and docs/notes.md).
set -euo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-doc-commands.sh"
scratch=$(mktemp -d /tmp/quillora-doc-selftest.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
unset QUILLORA_DOC_COMMANDS_RUNNING

# case NAME EXPECTED(pass|fail) README-TEXT [DOCS-TEXT]: the cases run at once, each on a desktop
# of its own, and the script fails when any of them does.
case_() {
  local name=$1 expected=$2 readme=$3 docs=${4:-}
  local tree="$scratch/$name"
  mkdir -p "$tree/docs" "$tree/build"
  printf 'present:\n\t@echo present\n' > "$tree/Makefile"
  printf '%s\n' "$readme" > "$tree/README.md"
  printf '%s\n' "$docs" > "$tree/docs/notes.md"
  local status=0
  QUILLORA_DOC_SOURCE="$tree" bash "$check" "$tree/build" > "$scratch/$name.log" 2>&1 || status=$?
  # A failure counts only when the check names the failing command (not, say, a desktop that did
  # not start).
  if { [ "$expected" = pass ] && [ $status != 0 ]; } ||
     { [ "$expected" = fail ] && { [ $status = 0 ] || ! grep -q '^FAIL  ' "$scratch/$name.log"; }; }; then
    echo "case $name: expected $expected, exit $status"
    cat "$scratch/$name.log"
    return 1
  fi
  echo "case $name: $expected as expected"
}
pids=()
run_case() { case_ "$@" & pids+=($!); }

fence='```'
run_case commands-that-work pass "$(printf '%ssh\nmake present   # a target that exists\ntest -d build && \\\n  test -w "$HOME"\n%s' "$fence" "$fence")" \
  "$(printf '%sbash\necho "docs are read too"\n%s' "$fence" "$fence")"
run_case failing-command fail "$(printf '%ssh\ntrue\nfalse\n%s' "$fence" "$fence")"
run_case missing-make-target fail "$(printf '%ssh\nmake absent\n%s' "$fence" "$fence")"
run_case failing-command-in-docs fail "$(printf '%ssh\ntrue\n%s' "$fence" "$fence")" "$(printf '%ssh\nfalse\n%s' "$fence" "$fence")"
run_case other-fences-are-not-run pass "$(printf '%ssh\ntrue\n%s\n%stext\nfalse\n%s\n%sini\n[General]\n%s' "$fence" "$fence" "$fence" "$fence" "$fence" "$fence")"
run_case block-without-a-language fail "$(printf '%ssh\ntrue\n%s\n%s\nfalse\n%s' "$fence" "$fence" "$fence" "$fence")"
run_case shell-block-in-docs fail "$(printf '%ssh\ntrue\n%s' "$fence" "$fence")" "$(printf '%sshell\ntrue\n%s' "$fence" "$fence")"
run_case home-is-a-scratch-folder pass "$(printf '%ssh\ntest "$HOME" != "%s"\n%s' "$fence" "$HOME" "$fence")"
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed
