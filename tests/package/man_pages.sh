#!/bin/bash
# Every manual page the build wrote renders without a single warning from the formatter, and
# there is one for each command that help lists.
#
#   man_pages.sh <morv> <folder of the pages>
set -euo pipefail
morv=$1
pages=$2
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

shopt -s nullglob
files=("$pages"/*.1)
[ ${#files[@]} -gt 0 ] || fail "no manual pages in $pages"
for f in "${files[@]}"; do
  # -k: the input's encoding as man reads it; -ww: every warning; -z: only the diagnostics.
  out=$(groff -k -man -Tutf8 -ww -z "$f" 2>&1) || fail "groff failed on $f: $out"
  [ -z "$out" ] || fail "groff warns on $f: $out"
  rendered=$(MANWIDTH=80 man --warnings -l "$f" 2>&1 >/dev/null) || fail "man -l failed on $f"
  [ -z "$rendered" ] || fail "man -l warns on $f: $rendered"
done

# The pages and the commands help lists, walked from the root through each "Available Commands".
expected=()
walk() {
  local path=("$@") name sub
  name=$(IFS=-; echo "${path[*]}")
  expected+=("$name.1")
  while read -r sub; do
    walk "${path[@]}" "$sub"
  done < <("$morv" "${path[@]:1}" --help | sed -n '/^Available Commands:/,/^$/{/^  /s/^  \([^ ]*\).*/\1/p}')
}
walk morv
actual=()
for f in "${files[@]}"; do actual+=("$(basename "$f")"); done
diff <(printf '%s\n' "${expected[@]}" | sort) <(printf '%s\n' "${actual[@]}" | sort) ||
  fail "the pages are not one per command (- expected, + written)"

# What a page says is what --help says: the description and each flag's line.
page=$(MANWIDTH=200 man -l "$pages/morv-vm-create.1" 2>/dev/null)
for flag in hostname plan ssh-key os network; do
  usage=$("$morv" vm create --help | sed -n "s/^ *--$flag string *//p")
  [ -n "$usage" ] || fail "vm create --help has no --$flag"
  grep -qF -- "$usage" <<<"$page" || fail "morv-vm-create(1) lacks \"$usage\""
done
# Every page shows how the command is used, and a command that cannot run without some flags
# names them in its synopsis.
for f in "${files[@]}"; do
  rendered=$(MANWIDTH=200 man -l "$f" 2>/dev/null)
  examples=$(sed -n '/^EXAMPLES$/,/^[A-Z]/p' <<<"$rendered" | grep -c '^ *morv\|^ *source\|^ *MORVANE' || true)
  [ "$examples" -ge 1 ] || fail "$(basename "$f") has no EXAMPLES section with an invocation"
done
grep -qF 'morv vm create --hostname HOSTNAME --plan PLAN --ssh-key KEY [flags]' <<<"$page" ||
  fail "morv-vm-create(1)'s synopsis lacks its required flags"
echo "${#files[@]} pages render cleanly"
