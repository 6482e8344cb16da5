#!/usr/bin/env bash
# The Debian package, built from a build folder's program: it unpacks into a scratch
# root, the program there starts and finds its help text, the menu entry and the icons
# are where the desktop looks, its Depends cover every library the program needs, and
# lintian finds no error. Lintian's warnings are printed, not failed on.
#
#   tests/package/package-test.sh BUILD_DIR
set -uo pipefail

TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$1"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/tandrel-package-test.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

DEB="$("$TOP/scripts/package" --from-build "$BUILD" --output "$WORK" | tail -1)"
[ -f "$DEB" ] || { echo "FAIL: scripts/package made no package"; exit 1; }
echo "package: $(basename "$DEB"), $(stat -c %s "$DEB") bytes"

ROOT="$WORK/root"
dpkg-deb -x "$DEB" "$ROOT" || { echo "FAIL: the package does not unpack"; exit 1; }

# The installed program runs from its installed path.
VERSION="$(sed -n 's/^project(Tandrel VERSION \([0-9.]*\).*/\1/p' "$TOP/CMakeLists.txt")"
got="$("$ROOT/usr/bin/tandrel" --version 2>&1)"
[ "$got" = "Tandrel V$VERSION" ] || fail "tandrel --version said '$got'"
"$ROOT/usr/bin/tandrel" --help | grep -q -- '--hidden' || fail "--help does not name --hidden"
file "$ROOT/usr/bin/tandrel" 2>/dev/null | grep -q 'not stripped' && fail "the program is not stripped"

# The help text where the program looks for it once installed (../share/doc/tandrel/).
cmp -s "$ROOT/usr/share/doc/tandrel/readme.txt" "$TOP/docs/readme.txt" || fail "readme.txt is not in the doc folder"

# The menu entry and its icon at every size, each picture as large as its folder says.
desktop-file-validate "$ROOT/usr/share/applications/tandrel.desktop" || fail "the menu entry does not validate"
grep -qx 'Exec=tandrel' "$ROOT/usr/share/applications/tandrel.desktop" || fail "the menu entry does not start tandrel"
for size in 16 22 24 32 48 64 128 256; do
  png="$ROOT/usr/share/icons/hicolor/${size}x${size}/apps/tandrel.png"
  dims="$(identify -format '%wx%h' "$png" 2>/dev/null)"
  [ "$dims" = "${size}x${size}" ] || fail "icon ${size}x${size} is '$dims'"
done

# The manual page reads without a warning.
man_warnings="$(man --warnings -E UTF-8 -l -Tutf8 "$ROOT/usr/share/man/man1/tandrel.1.gz" 2>&1 >/dev/null)"
[ -z "$man_warnings" ] || fail "the manual page warns: $man_warnings"

# Every library the program needs comes from a package that Depends names (the C and C++
# runtimes included), so apt pulls in all of them.
depends="$(dpkg-deb -f "$DEB" Depends)"
echo "Depends: $depends"
depends_on() { echo "$depends" | tr ',' '\n' | awk '{print $1}' | grep -qxF "$1"; }
for library in $(objdump -p "$ROOT/usr/bin/tandrel" | awk '/NEEDED/ {print $2}'); do
  path="$(ldconfig -p | awk -v lib="$library" '$1 == lib {print $NF; exit}')"
  owner=""
  # With merged /usr the library is found under /lib and listed under /usr/lib, or so.
  for candidate in "$path" "/usr$path" "${path#/usr}"; do
    owner="$(dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1)"
    [ -n "$owner" ] && break
  done
  if [ -z "$owner" ]; then fail "no package holds $library ($path)"; continue; fi
  depends_on "$owner" || fail "$library comes from $owner, which is not in Depends"
done

# Lintian: errors fail, warnings are shown.
lintian --tag-display-limit 0 "$DEB" >"$WORK/lintian.txt" 2>&1
echo "lintian:"
sed 's/^/  /' "$WORK/lintian.txt"
grep -q '^E: ' "$WORK/lintian.txt" && fail "lintian reports errors"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the package is sound"
