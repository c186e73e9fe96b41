#!/usr/bin/env python3
"""Fails when an #include in engine/, host/ or shared/ runs upward.

The rooms, from the top: each may include its own files and those of the
rooms below it, never those above (ARCHITECTURE.md tells what each holds).
The plug-in host stands apart: it includes itself and shared/ only, and
nothing includes it. An engine folder missing from the order fails too, so a
new room is placed on purpose.

    scripts/check-includes.py [ROOT]    check the tree at ROOT (the checkout)
    scripts/check-includes.py --self-test

Prints one line per offending include,
"<file>:<line>: <room> includes <room> above it", and exits 1 when there is
any; exits 0 and prints nothing otherwise.
"""
import os
import re
import sys
import tempfile

ROOMS = [
    'engine/entry',
    'engine/bench',
    'engine/jobs',
    'engine/live',
    'engine/render',
    'engine/delivery',
    'engine/mix',
    'engine/instruments',
    'engine/external',
    'engine/stream',
    'engine/graph',
    'engine/registry',
    'engine/voice',  # the job engines, in their own order
    'engine/separation',
    'engine/tune',
    'engine/analysis',
    'engine/decode',
    'engine/processors',
    'engine/foundations',
    'shared',
]
HOST = 'host'
TREES = ('engine', 'host', 'shared')
SOURCES = ('.h', '.hpp', '.c', '.cc', '.cpp', '.inc')
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')


def room_of(path):
    """The room of a root-relative path, or None outside the product trees."""
    parts = path.split('/')
    if parts[0] == 'engine':
        return 'engine/' + parts[1] if len(parts) > 2 else None
    return parts[0] if parts[0] in (HOST, 'shared') and len(parts) > 1 else None


def allowed(source, target):
    if source == target:
        return True
    if HOST in (source, target):
        return source == HOST and target == 'shared'
    return ROOMS.index(target) > ROOMS.index(source)


def check(root):
    """The failure lines for the tree at root."""
    lines = []
    for top in TREES:
        for folder, subfolders, files in os.walk(os.path.join(root, top)):
            subfolders.sort()
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root)
                source = room_of(path)
                if source is None:
                    continue
                if source != HOST and source not in ROOMS:
                    lines.append(f'{path}: {source} is not in the room order (scripts/check-includes.py)')
                    continue
                with open(os.path.join(root, path), errors='replace') as text:
                    for number, line in enumerate(text, 1):
                        match = INCLUDE.match(line)
                        target = room_of(match.group(1)) if match else None
                        if target is None or (target != HOST and target not in ROOMS):
                            continue
                        if not allowed(source, target):
                            lines.append(f'{path}:{number}: {source} includes {target} above it')
    return lines


# (files of a fake tree, the lines the check prints)
SELF_TEST_CASES = [
    ({'engine/mix/a.cpp': '#include "engine/graph/g.h"\n#include "shared/json/json.h"\n#include <vector>\n'}, []),
    ({'engine/graph/g.cpp': '#include "engine/graph/g.h"\n\n#include "engine/mix/a.h"\n'},
     ['engine/graph/g.cpp:3: engine/graph includes engine/mix above it']),
    ({'engine/voice/v.cpp': '#include "engine/separation/s.h"\n',
      'engine/separation/s.cpp': '  #  include "engine/voice/v.h"\n'},
     ['engine/separation/s.cpp:1: engine/separation includes engine/voice above it']),
    ({'shared/lane/l.cpp': '#include "engine/live/engine/e.h"\n'},
     ['shared/lane/l.cpp:1: shared includes engine/live above it']),
    ({'host/session/s.cpp': '#include "shared/json/json.h"\n#include "engine/stream/p.h"\n',
      'engine/entry/d.cpp': '#include "host/session/s.h"\n'},
     ['engine/entry/d.cpp:1: engine/entry includes host above it',
      'host/session/s.cpp:2: host includes engine/stream above it']),
    ({'engine/newroom/n.cpp': '#include "shared/json/json.h"\n', 'engine/CMakeLists.txt': '',
      'engine/foundations/x.txt': '#include "engine/entry/d.h"\n'},
     ['engine/newroom/n.cpp: engine/newroom is not in the room order (scripts/check-includes.py)']),
]


def self_test():
    failures = 0
    for files, expected in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), 'w') as out:
                    out.write(text)
            got = check(root)
        if got != expected:
            failures += 1
            print(f'self-test: {sorted(files)} gave {got}, not {expected}')
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    lines = check(root)
    for line in lines:
        print(line)
    return 1 if lines else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
