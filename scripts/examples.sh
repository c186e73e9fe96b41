#!/usr/bin/env bash
# Runs every example under examples/ against the release programs and fails
# when one does not succeed. An example succeeds when it exits with 0 and the
# last line it prints begins {"ok":true (the programs' success lines), or,
# for a script with a comment line "# success: TEXT" (a sub-command whose
# success line has no "ok": bench, figures, midi-outputs), begins TEXT.
#   examples/jobs/KIND.json   run as: zent-engine job KIND.json BLOB OUT.wav,
#                             from a folder holding the made inputs
#                             (examples/make-inputs.py, examples/jobs/weight_files.py);
#                             BLOB is KIND.bin when the inputs have one, else /dev/null
#   examples/*/NAME.sh        run with bash from an empty folder of its own, with
#                             ZENT_ENGINE, ZENT_PLUGIN_HOST, ZENT_EXAMPLES and
#                             ZENT_INPUTS set (absolute paths)
#   README.md                 the command lines of its "Running the engine"
#                             block, as they stand, in order, from the
#                             repository's root (all but the line marked
#                             "# a sound card"): each must exit with 0 and
#                             leave no new file outside the ignored folders
# Two at a time; prints one line per example, then each failure's output.
# Builds the programs first (release configuration).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" release -j2 zent-engine zent-plugin-host >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ZENT_ENGINE="$root/build/bin/zent-engine"
export ZENT_PLUGIN_HOST="$root/build/bin/zent-plugin-host"
export ZENT_EXAMPLES="$root/examples"
export ZENT_INPUTS="$work/inputs"
python3 "$root/examples/make-inputs.py" "$ZENT_INPUTS" &
python3 "$root/examples/jobs/weight_files.py" "$ZENT_INPUTS" &
wait %1
wait %2

# Runs one example (its path under examples/), leaving its output in
# $work/logs/<name>.log and a line on standard output.
run_example() {
  local example="$1" name="${1//\//-}" status=0 success='{"ok":true' declared=""
  local log="$work/logs/$name.log" folder="$work/runs/$name"
  mkdir -p "$folder"
  case "$example" in
    jobs/*.json)
      local kind blob
      kind="$(basename "$example" .json)"
      blob="$ZENT_INPUTS/$kind.bin"
      [ -f "$blob" ] || blob=/dev/null
      (cd "$ZENT_INPUTS" && "$ZENT_ENGINE" job "$ZENT_EXAMPLES/$example" "$blob" "$folder/$kind.wav") \
        > "$log" 2>&1 || status=$?
      ;;
    *)
      declared="$(sed -n 's/^# success: //p' "$ZENT_EXAMPLES/$example" | head -n 1)"
      [ -z "$declared" ] || success="$declared"
      (cd "$folder" && bash "$ZENT_EXAMPLES/$example") > "$log" 2>&1 || status=$?
      ;;
  esac
  if [ "$status" -eq 0 ] && [[ "$(tail -n 1 "$log")" == "$success"* ]]; then
    echo "ok     $example"
  else
    echo "FAILED $example (exit status $status)"
  fi
}
export -f run_example
export work

mkdir -p "$work/logs" "$work/runs"
(cd "$root/examples" && find . -path ./jobs -prune -o -name '*.sh' -print; find jobs -name '*.json') \
  | sed 's|^\./||' | sort | xargs -P 2 -I{} bash -c 'run_example "$1"' _ {} | tee "$work/summary"

# The README's lines, one after the other (later lines read what earlier ones write).
untracked() { git -C "$root" ls-files --others --exclude-standard 2>/dev/null || true; }
before="$(untracked)"
n=0
while IFS= read -r line; do
  n=$((n + 1))
  name="README-$n"
  status=0
  (cd "$root" && bash -c "$line") > "$work/logs/$name.log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "ok     README: $line"
  else
    echo "FAILED $name (exit status $status): $line"
  fi
done < <(sed -n '/^## Running the engine/,/^## [^R]/p' "$root/README.md" |
         sed -n 's|^    \(build/bin/zent-engine .*\)$|\1|p' | grep -v '# a sound card') | tee -a "$work/summary"
after="$(untracked)"
if [ "$before" != "$after" ]; then
  echo "FAILED README-files (files git does not ignore)" | tee -a "$work/summary"
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") > "$work/logs/README-files.log" || true
fi

failed="$(grep -c '^FAILED' "$work/summary" || true)"
if [ "$failed" -ne 0 ]; then
  grep '^FAILED' "$work/summary" | while read -r _ example _; do
    echo "---- $example"
    tail -n 20 "$work/logs/${example//\//-}.log"
  done
  echo "examples: $failed failed" >&2
  exit 1
fi
echo "examples: $(wc -l < "$work/summary") passed"
