#!/usr/bin/env bash
# The Debian package of this build: cpack makes it, lintian finds no error
# in it, its control fields hold the version and the dependencies that
# dpkg-shlibdeps found, and once unpacked into a scratch root the installed
# pastiche-cli prints the version and writes the same text as the built one,
# the man pages render, and the desktop entry and the metainfo pass their
# validators.
#
# usage: package_test.sh BUILD-DIR PASTICHE-CLI APP-ID VERSION
set -euo pipefail
build=${1:?usage: package_test.sh BUILD-DIR PASTICHE-CLI APP-ID VERSION}
cli=${2:?}
appId=${3:?}
version=${4:?}
for tool in cpack dpkg-deb man desktop-file-validate appstreamcli lintian; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# The package.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack -G DEB"
fi
debs=("$scratch"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${#debs[@]} packages: ${debs[*]}"
deb=${debs[0]}
[ "$(basename "$deb")" = "pastiche_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "the package is named $(basename "$deb")"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version: $(dpkg-deb -f "$deb" Version), not $version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libc6 libstdc++6 libqt6widgets6 libicu; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library"
done

# lintian: no error (its warnings are explained in docs/packaging.md).
lintian --fail-on error --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1 || {
  cat "$scratch/lintian.log" >&2
  fail "lintian found errors"
}
grep -v '^running with root privileges' "$scratch/lintian.log" | sed 's/^/lintian: /' || true

# Unpacked into a scratch root.
root=$scratch/root
dpkg-deb -x "$deb" "$root"
for file in usr/bin/pastiche usr/bin/pastiche-cli usr/bin/pastiche-cluster \
  usr/share/man/man1/pastiche-cli.1.gz usr/share/man/man1/pastiche.1.gz usr/share/man/man1/pastiche-cluster.1.gz \
  "usr/share/applications/$appId.desktop" "usr/share/metainfo/$appId.metainfo.xml" \
  "usr/share/icons/hicolor/scalable/apps/$appId.svg" "usr/share/icons/hicolor/48x48/apps/$appId.png" \
  usr/share/doc/pastiche/copyright usr/share/doc/pastiche/changelog.gz; do
  [ -s "$root/$file" ] || fail "the package has no $file"
done

installed=$root/usr/bin/pastiche-cli
[ "$("$installed" --version)" = "pastiche-cli $version" ] || fail "--version printed '$("$installed" --version)'"
printf 'the cat sat on the mat. the dog sat on the log. the cat saw the dog.\n' >"$scratch/in.txt"
"$installed" "$scratch/in.txt" -d 2 -n 40 -s 3 --backoff --stats >"$scratch/installed.out" || fail "the installed pastiche-cli failed"
"$cli" "$scratch/in.txt" -d 2 -n 40 -s 3 --backoff --stats >"$scratch/built.out"
grep -q '"tokens": 37, ' "$scratch/installed.out" || fail "the installed pastiche-cli's stats: $(head -n 1 "$scratch/installed.out")"
cmp "$scratch/installed.out" "$scratch/built.out" || fail "the installed and the built pastiche-cli write different texts"

[ "$("$root/usr/bin/pastiche-cluster" --version)" = "pastiche-cluster $version" ] ||
  fail "pastiche-cluster --version printed '$("$root/usr/bin/pastiche-cluster" --version)'"

# The man pages render, with their version.
for page in pastiche-cli pastiche pastiche-cluster; do
  text=$(LC_ALL=C MANWIDTH=80 man -P cat -l "$root/usr/share/man/man1/$page.1.gz" 2>"$scratch/man.err" | col -bx)
  [ ! -s "$scratch/man.err" ] || { cat "$scratch/man.err" >&2; fail "man -l $page.1.gz warned"; }
  grep -q "^NAME" <<<"$text" && grep -Eq "^ +$page +- " <<<"$text" || fail "man -l $page.1.gz gave no NAME"
  grep -q "Pastiche $version" <<<"$text" || fail "$page.1 does not name the version $version"
done

# man finds the page by its name where the package puts it.
LC_ALL=C man -P cat -M "$root/usr/share/man" pastiche-cli 2>/dev/null | grep -q "^OPTIONS" ||
  fail "man -M ROOT/usr/share/man pastiche-cli found no page"

desktop-file-validate "$root/usr/share/applications/$appId.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/$appId.metainfo.xml" || fail "appstreamcli validate"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/$appId.metainfo.xml" ||
  fail "the metainfo has no release $version"
