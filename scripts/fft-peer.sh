#!/bin/sh
# Our FFT against FFTW with plans made once: fft_benchmark (ours on the
# engine's aligned arrays and on plain std::vector arrays, FFTW interleaved
# and split, run by turns in short batches inside one process) run in a
# fresh process per round and kernel path, the paths taking turns to go
# first, every process pinned to one core. Each process gives one ratio per
# kind and size: its median time over the faster FFTW layout's. The heap,
# and so where the arrays lie to each other, and FFTW's measured plans
# differ from process to process, which is why rounds are processes. Run by
# hand, not by CI; see that the core is idle (uptime, top) first.
#
# usage: scripts/fft-peer.sh <build dir> [rounds] [work dir]
#   CORE=<n>        the core every run is pinned to (default 12)
#   PATHS="..."     values of ZENT_ENGINE_KERNELS, "widest" for unset
#                   (default "avx2 widest")
#   FILTER=<regex>  passed on as --benchmark_filter (default: every size)
#
# Prints JSON lines: one per round and path with the load average when it
# started, then one per path, kind and size with the rounds' minimum, median
# and maximum ratio for ours ("aligned*") and ours on vectors ("vector*"),
# and for the complex transform ours over FFTW's out-of-place plan
# ("outOfPlace*"), which the aligned ratio leaves out.
set -eu
build=${1:?usage: scripts/fft-peer.sh <build dir> [rounds] [work dir]}
rounds=${2:-5}
work=${3:-$(mktemp -d)}
core=${CORE:-12}
paths=${PATHS:-avx2 widest}
filter=${FILTER:-.}
bench="$(cd "$build" && pwd)/benchmarks/fft_benchmark"
[ -x "$bench" ] || { echo "no $bench (it needs FFTW: libfftw3-dev)" >&2; exit 1; }
mkdir -p "$work"
: > "$work/rows"

# One process of one path; appends "path kind size aligned vector out" rows
# (out is "-" where FFTW's out-of-place plan is not timed).
run() {  # path round
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  printf '{"round":%d,"path":"%s","core":%d,"load":"%s"}\n' "$2" "$1" "$core" "$load"
  if [ "$1" = widest ]; then
    env -u ZENT_ENGINE_KERNELS taskset -c "$core" "$bench" --benchmark_filter="$filter" > "$work/out" 2>&1
  else
    ZENT_ENGINE_KERNELS=$1 taskset -c "$core" "$bench" --benchmark_filter="$filter" > "$work/out" 2>&1
  fi
  # The table after the runs: kind size ours vector fftw split out ours/F vector/F ours/out.
  awk -v path="$1" '$1 ~ /^(complex|real|real_inverse)$/ && NF == 10 { print path, $1, $2, $8, $9, $10 }' \
    "$work/out" >> "$work/rows"
}

r=1
while [ "$r" -le "$rounds" ]; do
  # The paths take turns to go first.
  set -- $paths
  if [ $((r % 2)) -eq 0 ]; then
    order=""
    for p in "$@"; do order="$p $order"; done
    set -- $order
  fi
  for p in "$@"; do run "$p" "$r"; done
  r=$((r + 1))
done

sort -k1,1 -k2,2 -k3,3n -k4,4n "$work/rows" | awk '
  function stats(v, n,   i, j, t, m) {
    for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    return sprintf("%.3f,%.3f,%.3f", v[1], m, v[n])
  }
  function flush(   a, b, o) {
    if (n == 0) return
    split(stats(al, n), a, ","); split(stats(ve, n), b, ",")
    printf "{\"path\":\"%s\",\"kind\":\"%s\",\"size\":%d,\"rounds\":%d,", path, kind, size, n
    printf "\"alignedMin\":%s,\"alignedMedian\":%s,\"alignedMax\":%s,", a[1], a[2], a[3]
    printf "\"vectorMin\":%s,\"vectorMedian\":%s,\"vectorMax\":%s", b[1], b[2], b[3]
    if (no == n) {
      split(stats(ou, n), o, ",")
      printf ",\"outOfPlaceMin\":%s,\"outOfPlaceMedian\":%s,\"outOfPlaceMax\":%s", o[1], o[2], o[3]
    }
    printf "}\n"
    n = 0; no = 0
  }
  $1 != path || $2 != kind || $3 != size { flush(); path = $1; kind = $2; size = $3 }
  { n++; al[n] = $4; ve[n] = $5; if ($6 != "-") { no++; ou[no] = $6 } }
  END { flush() }'
