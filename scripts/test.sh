#!/usr/bin/env bash
# Installs the dependencies, builds Pastiche and runs every test: the whole
# suite in the optimised build and again under AddressSanitizer and
# UndefinedBehaviorSanitizer (with LeakSanitizer), the model's and the
# command-line tool's tests under ThreadSanitizer (the analysis counts on
# several threads), then each fuzzer for a bounded time. FUZZ_SECONDS sets
# the time per fuzzer (default 60). The code must be laid out as
# .clang-format says, and every build treats warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

# Window tests need no display; a desktop theme would open native dialogs.
unset QT_QPA_PLATFORMTHEME XDG_CURRENT_DESKTOP

echo "== layout of the code"
if git rev-parse --git-dir >/dev/null 2>&1; then
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror
fi

echo "== optimised build"
cmake --preset release -DPASTICHE_BUILD_BENCH=ON -DPASTICHE_WERROR=ON
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

echo "== sanitized build"
cmake --preset sanitize -DPASTICHE_WERROR=ON
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"

echo "== thread-sanitized build"
cmake --preset tsan -DPASTICHE_WERROR=ON
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

if [ -f scripts/fuzz.sh ]; then
  echo "== fuzzing"
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
fi
