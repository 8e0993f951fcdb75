#!/usr/bin/env bash
# Builds the Debian package of Pastiche and checks it: an optimised build
# of the two programs alone in build/package with Debian's hardening flags
# (dpkg-buildflags), `cpack -G DEB` (its dependencies found by
# dpkg-shlibdeps), then lintian on the package, desktop-file-validate on its
# menu entry and appstreamcli on its metainfo. Exits non-zero if a check
# fails; lintian's warnings are explained in docs/packaging.md.
#
# Usage: scripts/package.sh            the package is build/package/pastiche_VERSION_ARCH.deb
#        sudo apt install ./build/package/pastiche_*.deb    installs it
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
bash scripts/install-deps.sh

build=build/package
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
# Debian's flags with every hardening feature: fortified functions, the
# stack protector, PIE, relro and bindnow.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPASTICHE_BUILD_TESTS=OFF -DPASTICHE_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" --parallel "$jobs"
rm -f "$build"/pastiche_*.deb
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || { (cd "$build" && cpack -G DEB); exit 1; }
deb=$(ls "$build"/pastiche_*.deb)
echo "== $deb ($(stat -c %s "$deb") bytes)"
dpkg-deb -f "$deb" Package Version Depends

status=0
echo "== lintian"
# (lintian warns that it runs as root, which is all it has to say of that.)
lintian --fail-on error --tag-display-limit 0 "$deb" 2> >(grep -v '^running with root privileges' >&2) || status=1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
echo "== desktop-file-validate"
desktop-file-validate "$root"/usr/share/applications/*.desktop || status=1
echo "== appstreamcli validate"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml || status=1
if ((status != 0)); then
  echo "package.sh: a check of $deb FAILED" >&2
fi
exit "$status"
