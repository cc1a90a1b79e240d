#!/bin/bash
# Installs the build into a temporary prefix and builds its Debian package, then checks what
# each holds and runs the packaged program against the local service.
#
#   install_and_package.sh <build folder> <morvane-sim>
set -euo pipefail
build=$(cd "$1" && pwd)
sim=$2
T=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

version=$("$build/morv" --version | sed -n 's/^morv version //p')
[ -n "$version" ] || fail "morv --version names no version"
pages=$(cd "$build/share/man/man1" && ls ./*.1 | sed 's|^\./||' | sort)
[ -n "$pages" ] || fail "the build wrote no manual pages"

# What both the prefix and the package hold, relative to the prefix.
expected_files() {
  {
    echo bin/morv
    sed 's|^|share/man/man1/|; s|$|.gz|' <<<"$pages"
    echo share/bash-completion/completions/morv
    echo share/zsh/vendor-completions/_morv
    echo share/fish/vendor_completions.d/morv.fish
    echo share/doc/morv/README.md
    echo share/doc/morv/copyright
    echo share/doc/morv/changelog.gz
  } | sort
}

# 1. cmake --install: exactly these files, nothing of the local service or the tests.
cmake --install "$build" --prefix "$T/prefix" >/dev/null
diff <(expected_files) <(cd "$T/prefix" && find . -type f | sed 's|^\./||' | sort) ||
  fail "cmake --install installed other files (- expected, + installed)"
grep -qF "'$T/prefix/bin/morv'" "$T/prefix/share/bash-completion/completions/morv" ||
  fail "the bash script does not fall back on the installed program"
zcat "$T/prefix/share/man/man1/morv-vm-create.1.gz" | cmp -s - "$build/share/man/man1/morv-vm-create.1" ||
  fail "the installed morv-vm-create(1) is not the page the build wrote"

# 2. The Debian package.
arch=$(dpkg --print-architecture)
(cd "$T" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$T/pkg" >"$T/cpack.log" 2>&1) || {
  cat "$T/cpack.log" >&2
  fail "cpack failed"
}
deb="$T/pkg/morv_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack wrote: $(ls "$T/pkg")"
[ "$(dpkg-deb -f "$deb" Package)" = morv ] || fail "the package is not named morv"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
# libcurl is opened at run time: only the explicit entry names it.
grep -qE '(^|, )libcurl4 \(>= [0-9.]+\)' <<<"$depends" || fail "Depends lacks libcurl4: $depends"
# So is libjq, by --jq.
grep -qE '(^|, )libjq1(,|$| )' <<<"$depends" || fail "Depends lacks libjq1: $depends"
# And every shared library the program links is named by the package that holds it.
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for so in $(objdump -p "$build/morv" | awk '$1 == "NEEDED" {print $2}'); do
  pkg=$(dpkg -S "*/$triplet/$so" 2>/dev/null | sed -n '1s/[:,].*//p')
  [ -n "$pkg" ] || fail "no installed package holds $so"
  grep -qF ", $pkg " <<<", $depends" || grep -qF ", $pkg," <<<", $depends," ||
    fail "Depends lacks $pkg (for $so): $depends"
done
head -1 "$(dirname "$0")/../../packaging/changelog" | grep -qF "morv ($version)" ||
  fail "packaging/changelog does not start with version $version"

dpkg-deb -x "$deb" "$T/root"
diff <(expected_files) <(cd "$T/root/usr" && find . -type f | sed 's|^\./||' | sort) ||
  fail "the package holds other files (- expected, + packaged)"
grep -qF "'/usr/bin/morv'" "$T/root/usr/share/bash-completion/completions/morv" ||
  fail "the packaged bash script does not fall back on /usr/bin/morv"

# 3. The packaged program runs, and sends a request.
morv="$T/root/usr/bin/morv"
[ "$("$morv" --version)" = "morv version $version" ] || fail "packaged morv --version"
mkfifo "$T/sim.in"
"$sim" --port 0 --token demo-token --exit-on-stdin-eof <"$T/sim.in" >"$T/sim.out" 2>"$T/sim.err" &
sim_pid=$!
exec 3>"$T/sim.in"
url=""
for _ in $(seq 100); do
  url=$(sed -n '1s/^listening on //p' "$T/sim.out")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || fail "the local service did not start: $(cat "$T/sim.err")"
mkdir "$T/home"
out=$(env -i PATH=/usr/bin:/bin HOME="$T/home" MORVANE_ENDPOINT="$url" MORVANE_TOKEN=demo-token \
  "$morv" billing balance --json 2>"$T/morv.err") || fail "packaged morv billing balance: $(cat "$T/morv.err")"
grep -q '"balance' <<<"$out" || fail "packaged morv billing balance printed: $out"
exec 3>&-

# 4. lintian, where Debian's is installed.
if command -v lintian >/dev/null 2>&1; then
  lintian --pedantic --fail-on error,warning,info,pedantic "$deb" >"$T/lintian.log" 2>&1 || {
    grep -v '^running with root privileges' "$T/lintian.log" >&2
    fail "lintian found the tags above"
  }
else
  echo "lintian is not installed; skipped" >&2
fi
echo "installed, packaged and ran $(basename "$deb")"
