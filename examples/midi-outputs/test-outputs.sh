#!/usr/bin/env bash
# The MIDI outputs the engine can send to. --test lists the two fake outputs
# of the test system, so this runs on a machine without /dev/snd/seq; leave
# it out for the ALSA sequencer's ports. The line has no "ok": a failed
# listing says so with "error".
# success: {"backend":"test","ports":[
#   bash examples/midi-outputs/test-outputs.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${ZENT_ENGINE:=$here/../../build/bin/zent-engine}"

"$ZENT_ENGINE" midi-outputs --test
