#!/usr/bin/env python3
"""Fails when an #include or a library link in engine/, host/ or shared/ runs upward.

The rooms, from the top: each may include its own files and those of the
rooms below it, never those above (ARCHITECTURE.md tells what each holds).
The plug-in host stands apart: it includes itself and shared/ only, and
nothing includes it. An engine folder missing from the order fails too, so a
new room is placed on purpose. Every room with folders of its own is
stacked inside as well: the same rule holds between its sub-rooms
(SUB_ROOMS, one folder deep), so they hold no circles; such a room with no
order fails, as does a folder missing from its room's order.

The libraries follow the same order: the CMakeLists.txt files of those trees
are read (add_library, add_executable, target_sources,
target_link_libraries; no configured build is needed), a target belongs to
the room and sub-room of the folder that adds it, links only targets of its
own room or sub-room or of those below, and takes sources only from its own
room.

    scripts/check-includes.py [ROOT]    check the tree at ROOT (the checkout)
    scripts/check-includes.py --counts [ROOT]
                                        print the includes and links between
                                        rooms and between sub-rooms, counted
    scripts/check-includes.py --circles [ROOT]
                                        print the circles between the folders
                                        of each folder of a room, at every
                                        depth, whatever their order
    scripts/check-includes.py --self-test

Prints one line per offence,
"<file>:<line>: <room> includes <room> above it" or
"<CMakeLists.txt>:<line>: <target> (<room>) links <target> (<room>) above it"
or "<CMakeLists.txt>:<line>: <target> (<room>) takes sources from <room>"
or "<room>: <room> has sub-folders and no sub-room order (...)",
and exits 1 when there is any; exits 0 and prints nothing otherwise.
"""
import collections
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
# The sub-rooms of every room with folders of its own (one folder deep),
# from the top; the room itself stands for the files at its top. A room with
# folders and no entry here fails, so its order is written on purpose.
SUB_ROOMS = {
    'engine/jobs': [
        'engine/jobs/kinds',  # one handler per kind
        'engine/jobs/analysis',  # the job-only signal work; none uses another
        'engine/jobs/codec',
        'engine/jobs/kit',
        'engine/jobs/separation',
        'engine/jobs/spectral',
        'engine/jobs/stemvane',
        'engine/jobs/stretch',
        'engine/jobs/tune',
        'engine/jobs/vocal_fix',
        'engine/jobs',  # the framework: job file, parameters, output, threads, the table of kinds
    ],
    'engine/live': [
        'engine/live/session',
        'engine/live/synthetic',
        'engine/live/devices',
        'engine/live/engine',
    ],
    'engine/instruments': [
        'engine/instruments/track',  # instrument tracks, and the table that makes a note engine by name
        'engine/instruments/drums',  # the four note engines
        'engine/instruments/loops',
        'engine/instruments/one',
        'engine/instruments/origin',
        'engine/instruments/synth',  # the built-in synth voices and the click
        'engine/instruments',  # the note engines' base: interface, effect chain, sample voice
    ],
    'engine/tune': [
        'engine/tune',  # the correctors' library, which the corrector folders below add their sources to
        'engine/tune/main',
        'engine/tune/first',
        'engine/tune/harmony',
        'engine/tune/processor',  # the correctors' base
        'engine/tune/offline',  # the tune jobs' offline core
        'engine/tune/kernel',
    ],
    'engine/analysis': [
        'engine/analysis',  # the passes of the analyse job: onset frames, transients, tempo reading, its text
        'engine/analysis/tempo',  # the tempo reading's stages and the tempo analysis's records
        'engine/analysis/key',
        'engine/analysis/pitch',
        'engine/analysis/base',  # ECMAScript's rounding and extrema, progress reports
    ],
    'engine/processors': [
        'engine/processors/channel',  # the families; only the enhancers use another, colour
        'engine/processors/dynamics',
        'engine/processors/space',
        'engine/processors/enhancers',
        'engine/processors/colour',
        'engine/processors',  # the framework
    ],
    'engine/foundations': [
        'engine/foundations/audio',  # WAV writing and files
        'engine/foundations/output',
        'engine/foundations/command_line',
        'engine/foundations/memory',
        'engine/foundations/loudness',
        'engine/foundations/resample',
        'engine/foundations/oversampler',
        'engine/foundations/filters',
        'engine/foundations/fft',
        'engine/foundations/maths',  # with the one kernel choice, under all the others
    ],
    'shared': [
        'shared/lane',
        'shared/frames',
        'shared/audio',
        'shared/realtime',
        'shared/environment',
        'shared/cleanup',
        'shared/json',
    ],
    'host': [
        'host/session',  # the program: entry, session, channel, processing lock
        'host/platform',  # event loop, editor windows, load watch, process services
        'host/formats',  # the format interface, the formats behind it, the scan sink
        'host/payload',  # the JSON of the payloads
    ],
}
TREES = ('engine', 'host', 'shared')
SOURCES = ('.h', '.hpp', '.c', '.cc', '.cpp', '.inc')
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')
CMAKE_COMMAND = re.compile(r'\b(add_library|add_executable|target_sources|target_link_libraries)\s*\(')
CMAKE_KEYWORDS = {'PUBLIC', 'PRIVATE', 'INTERFACE', 'STATIC', 'SHARED', 'MODULE', 'OBJECT', 'EXCLUDE_FROM_ALL',
                  'LINK_PUBLIC', 'LINK_PRIVATE', 'LINK_INTERFACE_LIBRARIES', 'debug', 'optimized', 'general'}
SOURCE_DIRS = ('${CMAKE_CURRENT_SOURCE_DIR}/', '${PROJECT_SOURCE_DIR}/', '${CMAKE_SOURCE_DIR}/')


def room_of(path):
    """The room of a root-relative path, or None outside the product trees."""
    parts = path.split('/')
    if parts[0] == 'engine':
        return 'engine/' + parts[1] if len(parts) > 2 else None
    return parts[0] if parts[0] in (HOST, 'shared') and len(parts) > 1 else None


def sub_room_of(path, room):
    """The folder of a room a path is in, the room itself for its top, or None outside a room."""
    if room is None:
        return None
    parts = path[len(room) + 1:].split('/')
    return room + '/' + parts[0] if len(parts) > 1 else room


def allowed(source, target):
    if source == target:
        return True
    if HOST in (source, target):
        return source == HOST and target == 'shared'
    return ROOMS.index(target) > ROOMS.index(source)


def below(order, source, target):
    return source == target or order.index(target) > order.index(source)


def placed(path):
    """(room, sub-room, the line that says it is not placed) for a source path."""
    room = room_of(path)
    if room is None:
        return None, None, None
    if room != HOST and room not in ROOMS:
        return room, None, f'{path}: {room} is not in the room order (scripts/check-includes.py)'
    sub = sub_room_of(path, room)
    if room in SUB_ROOMS and sub not in SUB_ROOMS[room]:
        return room, sub, f'{path}: {sub} is not in the sub-room order (scripts/check-includes.py)'
    return room, sub, None


def runs_upward(source, target):
    """Whether a (room, sub-room) may not use another; unplaced ones pass."""
    (room, sub), (target_room, target_sub) = source, target
    if any(r is None or (r != HOST and r not in ROOMS) for r in (room, target_room)):
        return False
    if room != target_room:
        return not allowed(room, target_room)
    if sub not in SUB_ROOMS.get(room, []) or target_sub not in SUB_ROOMS[room]:
        return False
    return not below(SUB_ROOMS[room], sub, target_sub)


def names(source, target):
    """The rooms of two places, or their sub-rooms within one room."""
    if source[0] != target[0] or source[1] is None:
        return source[0], target[0]
    return source[1], target[1]


def product_files(root, wanted):
    for top in TREES:
        for folder, subfolders, files in os.walk(os.path.join(root, top)):
            subfolders.sort()
            for name in sorted(files):
                if wanted(name):
                    yield os.path.relpath(os.path.join(folder, name), root)


def includes(root, lines):
    """Every include between places as (file, line, source place, target place, included path)."""
    found = []
    for path in product_files(root, lambda name: name.endswith(SOURCES)):
        room, sub, unplaced = placed(path)
        if room is None:
            continue
        if unplaced:
            lines.append(unplaced)
            if sub is None:
                continue
        with open(os.path.join(root, path), errors='replace') as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if match:
                    target = match.group(1)
                    target_room = room_of(target)
                    found.append((path, number, (room, sub), (target_room, sub_room_of(target, target_room)), target))
    return found


def cmake_commands(text):
    """(command, line, arguments) of the commands read here, comments left out."""
    text = re.sub(r'#[^\n]*', '', text)
    for match in CMAKE_COMMAND.finditer(text):
        depth, end = 1, match.end()
        while end < len(text) and depth:
            depth += {'(': 1, ')': -1}.get(text[end], 0)
            end += 1
        yield match.group(1), text.count('\n', 0, match.start()) + 1, text[match.end():end - 1].split()


def links(root, lines):
    """Every link between the trees' targets as (file, line, target, place, linked, place, folder, folder)."""
    targets, homes, commands = {}, {}, []
    for path in product_files(root, lambda name: name == 'CMakeLists.txt'):
        folder = os.path.dirname(path)
        room = room_of(path)
        place = (room, sub_room_of(path, room))
        with open(os.path.join(root, path), errors='replace') as text:
            for command, number, arguments in cmake_commands(text.read()):
                if not arguments:
                    continue
                if command.startswith('add_') and 'IMPORTED' not in arguments and 'ALIAS' not in arguments:
                    targets[arguments[0]] = place
                    homes[arguments[0]] = folder
                commands.append((path, number, folder, place, command, arguments))
    found = []
    for path, number, folder, place, command, arguments in commands:
        target, rest = arguments[0], arguments[1:]
        if target not in targets:
            continue
        if command == 'target_link_libraries':
            found += [(path, number, target, targets[target], item, targets[item], homes[target], homes[item])
                      for item in rest if item in targets]
            continue
        foreign = []
        for item in rest:
            if item in CMAKE_KEYWORDS or not item.endswith(SOURCES) or item.startswith('$<'):
                continue
            for prefix in SOURCE_DIRS:
                if item.startswith(prefix):
                    item = (folder + '/' if prefix == SOURCE_DIRS[0] else '') + item[len(prefix):]
                    break
            else:
                if '$' in item:
                    continue
                item = folder + '/' + item
            source_room = room_of(os.path.normpath(item)) or 'outside the trees'
            if source_room != targets[target][0] and source_room not in foreign:
                foreign.append(source_room)
        lines += [f'{path}:{number}: {target} ({targets[target][0]}) takes sources from {room}' for room in foreign]
    return found


def folders(root):
    """Each room whose product files lie in folders of its own, with those folders."""
    found = collections.defaultdict(set)
    for path in product_files(root, lambda name: name.endswith(SOURCES) or name == 'CMakeLists.txt'):
        room = room_of(path)
        sub = sub_room_of(path, room)
        if room is not None and sub != room:
            found[room].add(sub)
    return found


def check(root):
    """The failure lines for the tree at root."""
    lines = [f'{room}: {room} has sub-folders and no sub-room order (scripts/check-includes.py)'
             for room in sorted(folders(root)) if room not in SUB_ROOMS]
    for path, number, source, target, _ in includes(root, lines):
        if runs_upward(source, target):
            lines.append(f'{path}:{number}: %s includes %s above it' % names(source, target))
    for path, number, target, place, linked, linked_place, _, _ in links(root, lines):
        if runs_upward(place, linked_place):
            first, second = names(place, linked_place)
            lines.append(f'{path}:{number}: {target} ({first}) links {linked} ({second}) above it')
    return lines


def counts(root):
    """The includes and links between rooms and between sub-rooms, as lines."""
    ignored = []
    tally = {title: collections.Counter() for title in ('includes', 'sub-room includes', 'links', 'sub-room links')}
    edges = [('includes', source, target) for _, _, source, target, _ in includes(root, ignored)]
    edges += [('links', place, linked) for _, _, _, place, _, linked, _, _ in links(root, ignored)]
    for kind, source, target in edges:
        if target[0] and source[0] != target[0]:
            tally[kind][(source[0], target[0])] += 1
        elif source[1] and target[1] and source[1] != target[1]:
            tally['sub-room ' + kind][(source[1], target[1])] += 1
    out = []
    for title, counter in tally.items():
        out.append(f'{title}: {len(counter)} edges, {sum(counter.values())} in all')
        out += [f'  {a} -> {b}: {n}' for (a, b), n in sorted(counter.items())]
    return out


def nested_folders(root):
    """Each folder of a room, the room itself included, at any depth, whose product files lie in folders
    of its own, with those folders (one level down)."""
    found = collections.defaultdict(set)
    for path in product_files(root, lambda name: name.endswith(SOURCES) or name == 'CMakeLists.txt'):
        room = room_of(path)
        if room is None:
            continue
        parts = path.split('/')
        for depth in range(room.count('/') + 1, len(parts) - 1):
            found['/'.join(parts[:depth])].add('/'.join(parts[:depth + 1]))
    return found


def part_of(folder, path):
    """The folder itself, for its own files, or its sub-folder that a file lies in; None outside it."""
    if not path.startswith(folder + '/'):
        return None
    rest = path[len(folder) + 1:].split('/')
    return folder + '/' + rest[0] if len(rest) > 1 else folder


def circles(root):
    """The circles between the sub-folders of each folder of a room, at every depth and whatever the
    order, as lines."""
    ignored = []
    pairs = [('includes', path, target) for path, _, _, _, target in includes(root, ignored)]
    pairs += [('links', home + '/CMakeLists.txt', linked + '/CMakeLists.txt')
              for *_, home, linked in links(root, ignored)]
    out = []
    for folder, subs in sorted(nested_folders(root).items()):
        nodes = sorted(subs | {folder})
        edges = collections.defaultdict(collections.Counter)
        for kind, source, target in pairs:
            a, b = part_of(folder, source), part_of(folder, target)
            if a and b and a != b:
                edges[a, b][kind] += 1
        after = {a: {b for b in nodes if b != a and edges[a, b]} for a in nodes}
        reach = {}
        for start in nodes:
            seen, todo = set(), [start]
            while todo:
                for b in after[todo.pop()] - seen:
                    seen.add(b)
                    todo.append(b)
            reach[start] = seen
        done = set()
        for a in nodes:
            ring = [b for b in nodes if b == a or (b in reach[a] and a in reach[b])]
            if len(ring) < 2 or a in done:
                continue
            done.update(ring)
            out.append(f'{folder}: a circle of ' + ', '.join(ring))
            for b in ring:
                for c in sorted(after[b] & set(ring)):
                    count = edges[b, c]
                    out.append(f'  {b} -> {c}: {count["includes"]} includes, {count["links"]} links')
    return out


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
    # Sub-rooms: downward and to the room's top pass, upward fails, an
    # unplaced one fails; another room reaches any of them.
    ({'engine/live/session/s.cpp': '#include "engine/live/devices/d.h"\n#include "engine/live/engine/e.h"\n',
      'engine/live/devices/d.cpp': '#include "engine/live/engine/e.h"\n#include "engine/live/session/o.h"\n',
      'engine/processors/enhancers/air.cpp': '#include "engine/processors/colour/model.h"\n'
                                             '#include "engine/processors/signal.h"\n',
      'engine/processors/colour/c.cpp': '#include "engine/processors/enhancers/stage.h"\n',
      'engine/processors/signal.h': '#include "engine/processors/space/delay.h"\n',
      'engine/bench/b.cpp': '#include "engine/live/session/o.h"\n'},
     ['engine/live/devices/d.cpp:2: engine/live/devices includes engine/live/session above it',
      'engine/processors/signal.h:1: engine/processors includes engine/processors/space above it',
      'engine/processors/colour/c.cpp:1: engine/processors/colour includes engine/processors/enhancers above it']),
    ({'engine/live/newpart/n.cpp': '#include "engine/live/engine/e.h"\n', 'engine/live/top.h': '\n',
      'engine/live/engine/e.cpp': '#include "engine/live/newpart/n.h"\n'},
     ['engine/live/top.h: engine/live is not in the sub-room order (scripts/check-includes.py)',
      'engine/live/newpart/n.cpp: engine/live/newpart is not in the sub-room order (scripts/check-includes.py)']),
    # A room whose files lie in folders needs an order: a source or a
    # CMakeLists.txt in a folder makes it one, other files and the top do
    # not; a room with an order passes.
    ({'engine/mix/a.cpp': '', 'engine/mix/lanes/l.h': '', 'engine/graph/g.cpp': '', 'engine/render/notes/r.txt': '',
      'engine/decode/formats/CMakeLists.txt': '', 'engine/tune/first/f.cpp': '', 'shared/json/j.cpp': ''},
     ['engine/decode: engine/decode has sub-folders and no sub-room order (scripts/check-includes.py)',
      'engine/mix: engine/mix has sub-folders and no sub-room order (scripts/check-includes.py)']),
    # Links: down and to outside targets pass, upward fails, comments and
    # keywords are no targets; between sub-rooms as between rooms.
    ({'engine/graph/CMakeLists.txt': '# target_link_libraries(zent_graph zent_mix)\n'
                                     'add_library(zent_graph STATIC g.cpp)\n'
                                     'target_link_libraries(zent_graph PUBLIC zent_json\n'
                                     '  PRIVATE zent_mix Threads::Threads ${CMAKE_DL_LIBS})\n',
      'engine/mix/CMakeLists.txt': 'add_library(zent_mix STATIC a.cpp)\ntarget_link_libraries(zent_mix PUBLIC zent_graph)\n',
      'shared/json/CMakeLists.txt': 'add_library(zent_json STATIC json.cpp)\n',
      'host/session/CMakeLists.txt': 'add_executable(zent-plugin-host main.cpp)\n'
                                     'target_link_libraries(zent-plugin-host PRIVATE zent_json zent_graph)\n'},
     ['engine/graph/CMakeLists.txt:3: zent_graph (engine/graph) links zent_mix (engine/mix) above it',
      'host/session/CMakeLists.txt:2: zent-plugin-host (host) links zent_graph (engine/graph) above it']),
    ({'engine/live/engine/CMakeLists.txt': 'add_library(zent_live_engine STATIC e.cpp)\n'
                                           'target_link_libraries(zent_live_engine PUBLIC zent_live_device)\n',
      'engine/live/devices/CMakeLists.txt': 'add_library(zent_live_device STATIC\n  d.cpp)\n'
                                            'target_link_libraries(zent_live_device PUBLIC zent_live_engine)\n'},
     ['engine/live/engine/CMakeLists.txt:2: zent_live_engine (engine/live/engine) links zent_live_device '
      '(engine/live/devices) above it']),
    # Sources: a target takes only its own room's files.
    ({'engine/processors/CMakeLists.txt': 'add_library(zent_processors STATIC p.cpp ${CMAKE_CURRENT_SOURCE_DIR}/c.cpp\n'
                                          '  colour/c.cpp ${sources})\n',
      'engine/tune/first/CMakeLists.txt': 'target_sources(zent_processors PRIVATE t.cpp)\n',
      'engine/render/CMakeLists.txt': 'add_library(zent_render STATIC r.cpp ../mix/m.cpp\n'
                                      '  ${PROJECT_SOURCE_DIR}/engine/render/w.cpp $<$<BOOL:1>:x.cpp>)\n'},
     ['engine/render/CMakeLists.txt:1: zent_render (engine/render) takes sources from engine/mix',
      'engine/tune/first/CMakeLists.txt:1: zent_processors (engine/processors) takes sources from engine/tune']),
]


# (files of a fake tree, the lines --circles prints): a circle of includes
# and one of links, whatever the order says; a folder used from the circle
# but using none of it stays out.
SELF_TEST_CIRCLES = [
    ({'engine/live/top.cpp': '#include "engine/live/engine/e.h"\n',
      'engine/live/engine/e.cpp': '#include "engine/live/devices/d.h"\n#include "engine/live/devices/o.h"\n',
      'engine/live/devices/d.cpp': '#include "engine/live/top.h"\n#include "engine/live/session/s.h"\n',
      'engine/live/session/s.cpp': '#include <vector>\n',
      'host/session/CMakeLists.txt': 'add_library(zent_s STATIC s.cpp)\ntarget_link_libraries(zent_s PUBLIC zent_f)\n',
      'host/formats/CMakeLists.txt': 'add_library(zent_f STATIC f.cpp)\ntarget_link_libraries(zent_f PUBLIC zent_s)\n'},
     ['engine/live: a circle of engine/live, engine/live/devices, engine/live/engine',
      '  engine/live -> engine/live/engine: 1 includes, 0 links',
      '  engine/live/devices -> engine/live: 1 includes, 0 links',
      '  engine/live/engine -> engine/live/devices: 2 includes, 0 links',
      'host: a circle of host/formats, host/session',
      '  host/formats -> host/session: 0 includes, 1 links',
      '  host/session -> host/formats: 0 includes, 1 links']),
    # Every depth: a circle inside a sub-room, or deeper, is one too; the
    # folder holding it is one place a level up, where no circle shows.
    ({'host/formats/list.cpp': '#include "host/formats/clap/c.h"\n',
      'host/formats/clap/c.cpp': '#include "host/formats/format.h"\n',
      'host/formats/vst3/v.cpp': '#include "host/formats/format.h"\n',
      'host/session/s.cpp': '#include "host/formats/clap/c.h"\n',
      'engine/processors/channel/c.cpp': '#include "engine/processors/channel/eq/e.h"\n',
      'engine/processors/channel/eq/e.cpp': '#include "engine/processors/channel/c.h"\n',
      'engine/processors/p.cpp': '#include "engine/processors/channel/eq/e.h"\n',
      'engine/live/engine/CMakeLists.txt': 'add_library(zent_e STATIC e.cpp)\n'
                                           'target_link_libraries(zent_e PUBLIC zent_r)\n',
      'engine/live/engine/ring/CMakeLists.txt': 'add_library(zent_r STATIC r.cpp)\n'
                                                'target_link_libraries(zent_r PUBLIC zent_e)\n'},
     ['engine/live/engine: a circle of engine/live/engine, engine/live/engine/ring',
      '  engine/live/engine -> engine/live/engine/ring: 0 includes, 1 links',
      '  engine/live/engine/ring -> engine/live/engine: 0 includes, 1 links',
      'engine/processors/channel: a circle of engine/processors/channel, engine/processors/channel/eq',
      '  engine/processors/channel -> engine/processors/channel/eq: 1 includes, 0 links',
      '  engine/processors/channel/eq -> engine/processors/channel: 1 includes, 0 links',
      'host/formats: a circle of host/formats, host/formats/clap',
      '  host/formats -> host/formats/clap: 1 includes, 0 links',
      '  host/formats/clap -> host/formats: 1 includes, 0 links']),
]


def self_test():
    failures = 0
    for report, cases in ((check, SELF_TEST_CASES), (circles, SELF_TEST_CIRCLES)):
        for files, expected in cases:
            with tempfile.TemporaryDirectory() as root:
                for path, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                    with open(os.path.join(root, path), 'w') as out:
                        out.write(text)
                got = report(root)
            if got != expected:
                failures += 1
                print(f'self-test: {report.__name__} of {sorted(files)} gave {got}, not {expected}')
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    arguments = argv[1:]
    report = {'--counts': counts, '--circles': circles}.get(arguments[0] if arguments else None)
    arguments = arguments[1:] if report else arguments
    root = arguments[0] if arguments else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    lines = (report or check)(root)
    for line in lines:
        print(line)
    return 1 if lines and not report else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
