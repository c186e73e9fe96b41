#!/bin/sh
# The "stemvane-model" job on a 3-minute stereo 44.1 kHz mix through the
# direct row ("spleeter-4stems-1") and the five-stem row, and a 600 s input in
# one call, with real-size networks (weights files whose tensors share one
# pool, tests/engine/jobs/separator_files.py). One JSON line per run: wall
# seconds, times real time and the peak resident size from /usr/bin/time.
# Run by hand, not by CI.
#
# usage: scripts/stemvane-model-figures.sh <build dir> [threads]
set -eu
build=${1:?usage: scripts/stemvane-model-figures.sh <build dir> [threads]}
threads=${2:-4}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work" "$root" <<'PY'
import json, sys
from pathlib import Path
work, root = Path(sys.argv[1]), Path(sys.argv[2])
sys.path.insert(0, str(root / "tests/engine/jobs"))
import numpy as np
from jobfiles import write_wav
from separator_files import write_separator_file
write_separator_file(work / "four.bin", "spleeter-4stems-1", 4, 1)
write_separator_file(work / "five.bin", "spleeter-5stems-1", 5, 2)
rng = np.random.default_rng(7)
for seconds in (180, 600):
    n = 44100 * seconds
    t = np.arange(n) / 44100.0
    mix = 0.3 * np.sin(2 * np.pi * 110 * t)[:, None] + rng.normal(0, 0.1, (n, 2))
    write_wav(work / f"mix{seconds}.wav", mix.astype(np.float32), 44100)
for name, seconds, separator in (("direct", 180, "spleeter-4stems-1"), ("five", 180, "spleeter-5stems-1"),
                                 ("direct600", 600, "spleeter-4stems-1"), ("five600", 600, "spleeter-5stems-1")):
    job = {"kind": "stemvane-model", "rate": 44100, "inputs": [str(work / f"mix{seconds}.wav")],
           "params": {"model": str(work / "four.bin"), "keysModel": str(work / "five.bin"), "separator": separator}}
    (work / f"{name}.json").write_text(json.dumps(job))
(work / "blob.bin").write_bytes(b"")
PY
for run in direct:180 five:180 direct600:600 five600:600; do
  name=${run%%:*}
  seconds=${run#*:}
  ZENT_ENGINE_JOB_THREADS=$threads /usr/bin/time -v "$build/bin/zent-engine" job "$work/$name.json" "$work/blob.bin" \
    "$work/$name.wav" >"$work/$name.out" 2>"$work/$name.time"
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/$name.time" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/$name.time")
  awk -v n="$name" -v w="$wall" -v s="$seconds" -v p="$peak" -v t="$threads" -v l="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN { printf "{\"run\":\"%s\",\"threads\":%d,\"seconds\":%.2f,\"x_real_time\":%.1f,\"peak_mb\":%.0f,\"load\":%s}\n", n, t, w, s / w, p / 1024, l }'
  rm -f "$work/$name.wav"
done
