#!/usr/bin/env bash
# Installs the dependencies, builds Pastiche and opens its window. Without a
# display (no DISPLAY or WAYLAND_DISPLAY) the window opens on a virtual one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target pastiche pastiche-cli
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a build/release/ui/pastiche "$@"
fi
exec build/release/ui/pastiche "$@"
