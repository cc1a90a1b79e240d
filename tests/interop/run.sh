#!/bin/sh
# Runs interop.mjs with the official TypeScript MCP SDK, installed with `npm ci` into a temporary
# folder exactly as package-lock.json beside this script pins it.
#
#   tests/interop/run.sh MORV_BINARY SIM_BINARY
#
# Exits 77 (skipped) when npm cannot reach the registry, except under CI=true, where that is a
# failure like any other.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
morv=$1
sim=$2

skip_or_fail() {
  if [ "${CI:-}" = true ]; then
    echo "interop: FAILED — $1" >&2
    exit 1
  fi
  echo "interop: SKIPPED — $1" >&2
  exit 77
}

command -v node >/dev/null 2>&1 || skip_or_fail "node is not installed (MORV_SETUP_TOOLS=test scripts/setup installs it)"
command -v npm >/dev/null 2>&1 || skip_or_fail "npm is not installed (MORV_SETUP_TOOLS=test scripts/setup installs it)"

work=$(mktemp -d "${TMPDIR:-/tmp}/morv-interop.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cp "$here/interop.mjs" "$here/package.json" "$here/package-lock.json" "$work/"

if ! (cd "$work" && npm ci --no-audit --no-fund --loglevel=error \
  >"$work/npm.log" 2>&1 </dev/null); then
  if grep -Eq 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|EHOSTUNREACH' \
    "$work/npm.log"; then
    tail -n 5 "$work/npm.log" >&2
    skip_or_fail "npm could not reach its registry to install the SDK"
  fi
  cat "$work/npm.log" >&2
  echo "interop: FAILED — npm ci" >&2
  exit 1
fi

status=0
node "$work/interop.mjs" "$morv" "$sim" </dev/null || status=$?
exit $status
