#!/bin/sh
# Runs interop.mjs with the official TypeScript MCP SDK, installed into a temporary folder.
#
#   tests/interop/run.sh MORV_BINARY SIM_BINARY
#
# MORV_MCP_SDK_VERSION picks the SDK version (default below). Exits 77 (skipped) when npm cannot
# reach the registry, except under CI=true, where that is a failure like any other.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
morv=$1
sim=$2
sdk="@modelcontextprotocol/sdk@${MORV_MCP_SDK_VERSION:-1.32.2}"

skip_or_fail() {
  if [ "${CI:-}" = true ]; then
    echo "interop: FAILED — $1" >&2
    exit 1
  fi
  echo "interop: SKIPPED — $1" >&2
  exit 77
}

command -v node >/dev/null 2>&1 || skip_or_fail "node is not installed (scripts/setup installs it)"
command -v npm >/dev/null 2>&1 || skip_or_fail "npm is not installed (scripts/setup installs it)"

work=$(mktemp -d "${TMPDIR:-/tmp}/morv-interop.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cp "$here/interop.mjs" "$work/"
printf '{"name":"morv-interop","private":true,"type":"module"}\n' >"$work/package.json"

if ! (cd "$work" && npm install --no-audit --no-fund --no-package-lock --no-save \
  --loglevel=error "$sdk" >"$work/npm.log" 2>&1 </dev/null); then
  if grep -Eq 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|EHOSTUNREACH' \
    "$work/npm.log"; then
    tail -n 5 "$work/npm.log" >&2
    skip_or_fail "npm could not reach its registry to install $sdk"
  fi
  cat "$work/npm.log" >&2
  echo "interop: FAILED — npm install $sdk" >&2
  exit 1
fi

status=0
node "$work/interop.mjs" "$morv" "$sim" </dev/null || status=$?
exit $status
