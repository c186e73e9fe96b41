#!/usr/bin/env bash
# A live session on the null device, driven the way the application drives
# one: the engine runs as a co-process, each command is one JSON line on its
# standard input, and the script reads the engine's lines, waiting for the
# one that answers before it goes on. It starts examples/song.json with two
# (silent) inputs, plays, mutes the bass and brings it back, records a
# one-second take from input 0 into ./project, swaps in examples/live/swap.json
# while playing, and quits. The last line is "stopped".
#   bash examples/live/session.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${ZENT_ENGINE:=$here/../../build/bin/zent-engine}"

coproc ENGINE { "$ZENT_ENGINE" live --device null --graph "$here/../song.json" --inputs 2 --no-realtime 2>&1; }
exec {to_engine}>&"${ENGINE[1]}" {from_engine}<&"${ENGINE[0]}"
engine_pid=$ENGINE_PID

send() { printf '%s\n' "$1" >&"$to_engine"; }
# Prints the engine's lines until one contains $1 (20 s at most).
wait_for() {
  local line
  while IFS= read -r -t 20 line <&"$from_engine"; do
    printf '%s\n' "$line"
    [[ $line == *"$1"* ]] && return 0
  done
  echo "no line with $1 came" >&2
  return 1
}

wait_for '"event":"started"'
send '{"cmd":"play"}'
wait_for '"event":"transport"'
send '{"cmd":"mute","track":1}'
sleep 0.2
send '{"cmd":"mute","track":1,"value":false}'
mkdir -p project
send '{"cmd":"record","project":"'"$PWD"'/project","session":"example-session","files":[{"id":"take-0001","name":"Input 1 take 1","trackId":"input-1","trackName":"Input 1","description":"examples/live/session.sh","channels":1,"input":0}]}'
wait_for '"event":"record"'
sleep 1
send '{"cmd":"record-stop"}'
wait_for '"event":"take-finished"'
send '{"cmd":"graph","id":1,"file":"'"$here"'/swap.json"}'
wait_for '"event":"graph"'
sleep 0.2
send '{"cmd":"quit"}'
exec {to_engine}>&-
# Everything the engine prints after the quit, "stopped" last.
cat <&"$from_engine"
wait "$engine_pid"
