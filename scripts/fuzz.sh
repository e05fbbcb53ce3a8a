#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs every fuzz target longer than the test suite does, keeping what it finds.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target, 300 by default; TARGET names such as "auth" or "h2"
# (default: every tests/fuzz/*_fuzz.cpp). FUZZ_JOBS targets run at once
# (default: the number of CPUs). Builds the targets first, in build-fuzz/.
#
# Kept in build-fuzz/ between runs:
#   corpus/<name>/     inputs that reached new code; the next run starts from them
#   artifacts/<name>/  crashing, leaking or hanging inputs, one file each
#   logs/<name>.log    libFuzzer's output
# The checked-in seeds in tests/fuzz/corpus/<name>/ are only read. Exits
# non-zero when a target failed; once the bug is fixed, copy the artifact
# into the seeds so the suite's short runs replay it for good.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${1:-300}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2; exit 2; }
shift $(($# > 0 ? 1 : 0))
if (($#)); then
  targets=("$@")
else
  targets=()
  for f in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$f" _fuzz.cpp)
    targets+=("$name")
  done
fi
jobs=${FUZZ_JOBS:-$(nproc)}

opensslRoot=$(scripts/deps.sh | tail -n 1)
out=build-fuzz
scripts/test-deps.sh "$out"
cmake -S . -B "$out" -DOPENSSL_ROOT_DIR="$opensslRoot" -DBUILD_TESTING=ON -DBUILD_FUZZERS=ON >/dev/null
cmake --build "$out" -j"$(nproc)" --target "${targets[@]/%/_fuzz}"

runOne() {
  local name=$1
  mkdir -p "$out/corpus/$name" "$out/artifacts/$name" "$out/logs"
  # libFuzzer stops itself after max_total_time; timeout is the backstop.
  timeout --kill-after=30 $((seconds + 120)) \
    "$out/bin/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$name/" \
    "$out/corpus/$name" "tests/fuzz/corpus/$name" >"$out/logs/$name.log" 2>&1
}

echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time" >&2
declare -A pidOf
for name in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  runOne "$name" &
  pidOf[$name]=$!
done

failed=0
for name in "${targets[@]}"; do
  status=0
  wait "${pidOf[$name]}" || status=$?
  stats=$(grep -E '^stat::(number_of_executed_units|new_units_added)' "$out/logs/$name.log" |
          awk '{printf "%s %s  ", $1, $2}' | sed 's/stat:://g')
  if ((status == 0)); then
    echo "fuzz: $name ok  $stats corpus $(ls "$out/corpus/$name" | wc -l)" >&2
  else
    failed=1
    echo "fuzz: $name FAILED (status $status), see $out/logs/$name.log" >&2
    ls -1 "$out/artifacts/$name" | sed "s|^|fuzz:   $out/artifacts/$name/|" >&2
  fi
done
exit "$failed"
