#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ into build/fuzz and runs each:
# first once over every input kept in fuzz/regressions/<target>/, then for a
# bounded time from a copy of its seed corpus fuzz/corpus/<target>/ (the
# repository's corpus is never written). Exits non-zero if a target fails.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (or FUZZ_SECONDS; default 60)
#        FUZZ_JOBS=N: workers per target (default half the cores, 1 to 4)
# Needs clang-14 and libclang-rt-14-dev (libFuzzer and the sanitizer runtimes).
# Findings are written to build/fuzz/run/<target>/artifacts/.
set -euo pipefail

cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."

seconds="${1:-${FUZZ_SECONDS:-60}}"
# Workers per target: FUZZ_JOBS, by default half the machine's cores, 1 to 4.
jobs="${FUZZ_JOBS:-$(( $(nproc) / 2 ))}"
((jobs < 1)) && jobs=1
((jobs > 4)) && jobs=4
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "fuzz.sh: the time per target must be a whole number of seconds, not '$seconds'" >&2
  exit 2
fi

for tool in clang-14 clang++-14 cmake; do
  if ! command -v "$tool" >/dev/null; then
    echo "fuzz.sh: $tool is missing (apt-get install clang-14 libclang-rt-14-dev cmake)" >&2
    exit 2
  fi
done

build=build/fuzz
CC=clang-14 CXX=clang++-14 cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(( $(nproc) < 8 ? $(nproc) : 8 ))"

# Readable stack traces when a symbolizer is installed.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]] && command -v llvm-symbolizer-14 >/dev/null; then
  export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer-14)"
fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
summary=()
for target in analysis int_conversion model_file piece_file; do
  fuzzer="$PWD/$build/${target}_fuzzer"
  run="$PWD/$build/run/$target"
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/artifacts"
  # Saved models and pieces are made by this build (their format is its own); the
  # other targets' seeds are kept in the repository.
  if [[ $target == model_file ]]; then
    "$PWD/$build/make_model_seeds" "$run/corpus" >/dev/null
    max_len=65536
  elif [[ $target == piece_file ]]; then
    "$PWD/$build/make_model_seeds" "$run/corpus" pieces >/dev/null
    max_len=65536
  else
    cp fuzz/corpus/"$target"/* "$run/corpus/"
    max_len=4096
  fi
  # The analysis target's inputs cost from tens of microseconds (a refused
  # depth) to milliseconds (a file cut in pieces of 3 bytes on 4 threads).
  # With their energy scaled by their time, the cheap inputs of the corpus
  # are mutated more often and the dear ones less: a minute tries more than
  # twice the inputs, more of them on several threads and read in pieces
  # than without, and the corpus reaches the same coverage (docs/testing.md
  # has the figures).
  options=()
  [[ $target == analysis ]] && options+=(-entropic_scale_per_exec_time=1)

  # Every kept finding must pass before new ones are looked for.
  regressions=()
  if [[ -d fuzz/regressions/$target ]]; then
    while IFS= read -r -d '' file; do regressions+=("$file"); done \
      < <(find "fuzz/regressions/$target" -type f ! -name '.*' ! -name 'README*' -print0 | sort -z)
  fi
  if ((${#regressions[@]})); then
    echo "== $target: ${#regressions[@]} regression inputs"
    if ! "$fuzzer" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$run/artifacts/" "${regressions[@]}" \
        >"$run/regressions.log" 2>&1; then
      tail -n 40 "$run/regressions.log" >&2
      echo "== $target: a regression input FAILED (log: $run/regressions.log)" >&2
      status=1
      summary+=("$target: regression inputs FAILED")
      continue
    fi
  fi

  # Several workers at once, each from its own copy of the corpus and with
  # a seed of its own, so that the minute tries as many inputs as the
  # machine's cores allow.
  echo "== $target: fuzzing for ${seconds} s on $jobs workers"
  pids=()
  for ((j = 1; j <= jobs; ++j)); do
    cp -r "$run/corpus" "$run/corpus$j"
    "$fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -seed="$j" \
      -print_final_stats=1 "${options[@]}" -artifact_prefix="$run/artifacts/" "$run/corpus$j" >"$run/fuzz$j.log" 2>&1 &
    pids+=($!)
  done
  executions=0
  failed=()
  for ((j = 1; j <= jobs; ++j)); do
    rc=0
    wait "${pids[j - 1]}" || rc=$?
    done_here=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/fuzz$j.log" | tail -n 1)
    executions=$((executions + ${done_here:-0}))
    if ((rc != 0)); then
      tail -n 60 "$run/fuzz$j.log" >&2
      failed+=("worker $j with status $rc (log: $run/fuzz$j.log)")
    fi
  done
  rate=$((executions / seconds))
  if ((${#failed[@]})); then
    echo "== $target: FAILED: ${failed[*]}; input in $run/artifacts/" >&2
    status=1
    summary+=("$target: FAILED after $executions executions")
  else
    echo "== $target: $executions executions ($rate a second), no failure"
    summary+=("$target: $executions executions ($rate a second on $jobs workers), no failure")
  fi
done

echo "== fuzzing summary"
printf '   %s\n' "${summary[@]}"
exit "$status"
