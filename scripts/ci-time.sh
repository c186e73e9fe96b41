#!/usr/bin/env bash
# Times the CI on two cores from a fresh clone with an empty, private ccache,
# then once more from another fresh clone with that ccache kept (warm).
#
# usage: scripts/ci-time.sh [--cold] [revision]
#   --cold      skip the warm rerun
#   revision    what to clone (default: the checkout's HEAD)
# Prints each stage's wall time and its share of the run. The clones and the ccache live in one
# temporary folder, removed at the end; CI_TIME_LOG=<prefix> keeps the logs
# as <prefix>-cold.log and <prefix>-warm.log. CI_TIME_CPUS picks the cores
# (default 0,1).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
warm=1
if [ "${1:-}" = "--cold" ]; then warm=0; shift; fi
revision="$(git -C "$root" rev-parse "${1:-HEAD}")"
cpus="${CI_TIME_CPUS:-0,1}"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/zent-ci-time.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
export CCACHE_DIR="$tmp/ccache"
mkdir -p "$CCACHE_DIR"

# One timed run of .ci/run in a fresh clone: prints "stage seconds" rows.
# .ci/run marks the end of each stage with a "<stage> done: <n> s" line; the
# release tests come last and end with the run.
timed_run() {
  local kind=$1 clone="$tmp/zent-$1" log="$tmp/$1.log"
  git clone -q --no-checkout "$root" "$clone"
  git -C "$clone" checkout -q --detach "$revision"
  local start=$SECONDS last=$SECONDS status=0 line names=() times=()
  echo "== $kind run of ${revision:0:10} on cores $cpus (load $(cut -d' ' -f1-3 /proc/loadavg))"
  while IFS= read -r line; do
    printf '%s\n' "$line" >> "$log"
    if [[ $line =~ ^([a-z][a-z ]*[a-z])\ done:\ [0-9]+\ s$ ]]; then
      names+=("${BASH_REMATCH[1]}")
      times+=($((SECONDS - last)))
      last=$SECONDS
    fi
  done < <(cd "$clone" && taskset -c "$cpus" bash .ci/run 2>&1; echo "ci-time: exit $?")
  local total=$((SECONDS - start)) i
  if [ $((SECONDS - last)) -gt 0 ]; then
    names+=("(after the last stage)")
    times+=($((SECONDS - last)))
  fi
  for i in "${!names[@]}"; do
    printf '  %-28s %5d s %5s %%\n' "${names[$i]}" "${times[$i]}" \
      "$(awk -v t="${times[$i]}" -v all="$total" 'BEGIN { printf "%.1f", all ? 100 * t / all : 0 }')"
  done
  printf '  %-28s %5d s (%d min %02d s)\n' "total" "$total" $((total / 60)) $((total % 60))
  grep -E 'tests passed|tests failed' "$log" | tail -1 | sed 's/^/  last summary: /'
  status=$(tail -1 "$log" | sed -n 's/^ci-time: exit //p')
  [ -n "${CI_TIME_LOG:-}" ] && cp "$log" "$CI_TIME_LOG-$kind.log"
  if [ "$status" != 0 ]; then
    echo "  .ci/run failed (exit $status); its last lines:"
    tail -30 "$log" | sed 's/^/    /'
    return 1
  fi
  rm -rf "$clone"
}

timed_run cold
[ $warm -eq 1 ] && timed_run warm
exit 0
