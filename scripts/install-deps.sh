#!/usr/bin/env bash
# Installs everything Pastiche needs to build, run and test on Debian 12.
# Uses sudo when not run as root; waits for the package lock when another
# apt process holds it.
set -euo pipefail

packages=(
  cmake g++                       # build
  qt6-base-dev                    # the window (Qt 6 Widgets, QtTest, offscreen platform)
  libcli11-dev                    # pastiche-cli's argument parser
  libicu-dev                      # character properties for UTF-8 text (the model)
  libxxhash-dev                   # the checksums of a saved model's sections
  unicode-data                    # the same properties as plain tables, to test the model's against
  libgtest-dev libgmock-dev       # tests
  libbenchmark-dev                # benchmarks
  dadadodo                        # a sentence generator that bench/compare.sh times beside --unit sentence
  clang-14 libclang-rt-14-dev     # fuzzing (libFuzzer with sanitizers)
  clang-format-14                 # the check of the code's layout (.clang-format)
  git                             # the list of the files whose layout is checked
  fonts-dejavu-core               # a font for the offscreen window in tests and screenshots
  xvfb xauth                      # a virtual display where no desktop runs
  dpkg-dev file                   # the Debian package: dpkg-shlibdeps finds its dependencies, file its binaries
  lintian desktop-file-utils appstream  # checks of the package, its menu entry and its metainfo
  man-db                          # man, to check that the man pages render
  python3-distributed             # Dask: pastiche-cluster runs the pieces of a text on its workers
)

bash "$(dirname "$0")/install-packages.sh" "${packages[@]}"
