#!/bin/sh
# The Windows release files hold what they should, and the MSI installs and uninstalls under
# Wine: morv.exe, README.md and copyright.txt in Program Files\morv, that folder on the system
# PATH, and both gone after uninstalling. Run by scripts/windows, in its Wine prefix (WINEPREFIX
# set, a wineserver up). Usage: installer.sh BUILD_DIR VERSION
set -eu
build="$1"
version="$2"
wine=/usr/lib/wine/wine64
name="morv-$version-windows-x86_64"
fail() {
  echo "installer: $*" >&2
  exit 1
}

zip_files="$(unzip -Z1 "$build/$name.zip" | sort | tr '\n' ' ')"
[ "$zip_files" = "README.md copyright.txt morv.exe " ] || fail "the zip holds: $zip_files"

tables="$(msiinfo tables "$build/$name.msi")"
for t in File Component Directory Environment InstallExecuteSequence; do
  echo "$tables" | grep -qx "$t" || fail "the MSI has no $t table"
done
msiinfo export "$build/$name.msi" Environment | grep -q "^PathEntry	=-\*PATH	\[~\];\[INSTALLDIR\]	Program" ||
  fail "the MSI does not put its folder on PATH"
for action in WriteEnvironmentStrings RemoveEnvironmentStrings; do
  msiinfo export "$build/$name.msi" InstallExecuteSequence | grep -q "^$action	" ||
    fail "the MSI does not run $action"
done

msi="$("$wine" winepath -w "$build/$name.msi" 2>/dev/null)"
dir="$WINEPREFIX/drive_c/Program Files/morv"
path_value() {
  "$wine" reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH |
    tr -d '\r' | sed -n 's/^ *PATH *REG_[A-Z_]* *//p'
}
"$wine" msiexec /i "$msi" /qn
for f in morv.exe README.md copyright.txt; do
  [ -f "$dir/$f" ] || fail "installing did not put $f in Program Files\\morv"
done
case "$(path_value)" in
  *"C:\\Program Files\\morv\\"*) ;;
  *) fail "installing did not add Program Files\\morv to PATH: $(path_value)" ;;
esac
[ "$("$wine" "$dir/morv.exe" --version | tr -d '\r')" = "morv version $version" ] ||
  fail "the installed morv.exe does not run"

"$wine" msiexec /x "$msi" /qn
[ ! -e "$dir/morv.exe" ] || fail "uninstalling left morv.exe"
case "$(path_value)" in
  *'Program Files\morv'*) fail "uninstalling left Program Files\\morv on PATH" ;;
esac
echo "installer: the zip, the MSI's tables, install and uninstall under Wine: as they should be"
