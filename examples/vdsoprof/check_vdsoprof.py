#!/usr/bin/env python3
"""Runs vdsoprof briefly and checks what can be checked for sure.

Usage: check_vdsoprof.py VDSOPROF VDSOINFO READELF

- its options parse as getopt_long's do (--seconds=S and --seconds S; a bad
  value or an unknown option is status 2 with a message; --help is 0);
- it exits 0 and took samples;
- every function it names is a defined function symbol of the table it
  says it came from, as readelf lists it: for the vDSO its dynamic symbols
  over a dump that vdsoinfo writes (the kernel maps the same image into
  every process), where it is also one of the routines the loop calls; for
  any other object the dynamic symbols or the .symtab of its file, or the
  .symtab of its build-id debug file;
- samples were named in the vDSO (when the process has one) and in another
  object (the C library's own calls);
- the program's own functions, exported or not, are named: a stack runs
  from main through vdsoprof::BusyLoop and the internal CallClocks into a
  routine that the loop calls;
- every CPU it recorded is one this process may run on;
- the per-symbol, per-CPU and frame counts add up to the totals;
- the stacks it recorded, written with --folded and --svg, add up to the
  samples, and the SVG is well-formed XML whose frames are the folded
  stacks' merged prefixes: each one as wide as its samples, within its
  caller, those narrower than --svg-min-width left out.
"""

import math
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

CALLED = re.compile(r"^(__vdso_)?(clock_gettime|gettimeofday|getcpu)$")
VDSO = "linux-vdso.so.1"
INTERCEPTOR = re.compile(r"^(__interceptor_|___interceptor_|__tsan_|__asan_)")
SVG = "{http://www.w3.org/2000/svg}"
TOOLTIP = re.compile(r"^(.*) \((\d+) samples?, (\d+\.\d\d)%\)$")
MAX_FRAMES = 64
# Demangled, with an '&' for the SVG to escape.
BUSY_LOOP = "vdsoprof::BusyLoop(double const&)"
# In an anonymous namespace: named only from the program's .symtab.
CALL_CLOCKS = "(anonymous namespace)::CallClocks(timespec*)"
FUNCTION_TYPES = ("FUNC", "IFUNC")
# vdsoprof's word for each source, and the table of it that readelf lists.
TABLES = {"dynamic": ".dynsym", "symtab": ".symtab", "debug": ".symtab"}


def defined_functions(readelf, path, section):
    """The names of the defined function symbols of one symbol table of the
    file at path, as its strings spell them and (for .dynsym) as readelf
    shows them with their versions."""
    listing = subprocess.run([readelf, "-W", "--syms", path], check=True,
                             capture_output=True, text=True).stdout
    names = set()
    current = None
    for line in listing.splitlines():
        header = re.match(r"Symbol table '([^']+)'", line)
        if header:
            current = header.group(1)
            continue
        fields = line.split()
        if (current != section or len(fields) < 8
                or not fields[0].rstrip(":").isdigit()):
            continue
        if fields[6] != "UND" and fields[3] in FUNCTION_TYPES:
            names.add(fields[7])
            names.add(fields[7].split("@")[0])
    return names


def build_id_debug_file(readelf, path):
    """The build-id debug file of path under /usr/lib/debug, or None."""
    notes = subprocess.run([readelf, "-n", path], capture_output=True,
                           text=True).stdout
    found = re.search(r"Build ID: ([0-9a-f]{4,})", notes)
    if not found:
        return None
    build_id = found.group(1)
    debug = f"/usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug"
    return debug if os.path.isfile(debug) else None


def vdso_functions(vdsoinfo, readelf):
    """The vDSO's defined dynamic functions, or None without a vDSO."""
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "vdso.so")
        if subprocess.run([vdsoinfo, "--dump-vdso", dump],
                          capture_output=True).returncode != 0:
            return None
        return defined_functions(readelf, dump, ".dynsym")


def parse(lines):
    facts = {"symbol": [], "cpu": []}
    for line in lines.splitlines():
        key, *values = line.split()
        if key in facts:
            facts[key].append(values)
        else:
            facts[key] = int(values[0])
    return facts


def check_options(vdsoprof):
    failures = []
    cases = [
        (["--help"], 0, "--seconds=S"),
        (["--seconds=0"], 2, "bad duration '0'"),
        (["--seconds", "x"], 2, "bad duration 'x'"),
        (["--top=0"], 2, "bad count '0'"),
        (["--frobnicate"], 2, "unrecognized option"),
        (["extra"], 2, "unexpected argument 'extra'"),
        (["--svg-width=199"], 2, "bad width '199'"),
        (["--svg-width=12x"], 2, "bad width '12x'"),
        (["--svg-min-width=-1"], 2, "bad minimum width '-1'"),
        (["--folded"], 2, "requires an argument"),
        (["--max-stacks=0"], 2, "bad stack count '0'"),
        (["--max-stacks=4097"], 2, "bad stack count '4097'"),
        # Refused before sampling: the duration would be spent otherwise.
        (["--seconds=3000", "--folded=/nonexistent/dir/f"], 1,
         "cannot write '/nonexistent/dir/f'"),
        (["--seconds=3000", "--svg=/nonexistent/dir/g"], 1,
         "cannot write '/nonexistent/dir/g'"),
        (["--seconds", "0.2", "--top=3"], 0, "Top functions"),
    ]
    for args, status, text in cases:
        run = subprocess.run([vdsoprof, *args], capture_output=True,
                             text=True, timeout=30)
        if run.returncode != status or text not in run.stdout + run.stderr:
            failures.append(f"vdsoprof {' '.join(args)}: status "
                            f"{run.returncode}, output {run.stdout!r} "
                            f"{run.stderr!r}; expected {status} and {text!r}")
    return failures


def source_table(readelf, path, source, tables):
    """The function names of the table that `source` names for the object
    at path (cached in tables), or a failure message."""
    if (path, source) not in tables:
        if source not in TABLES:
            tables[(path, source)] = f"{path}: unknown source {source!r}"
        elif not os.path.isfile(path):
            tables[(path, source)] = f"{path} is not a file"
        else:
            file = path if source != "debug" else build_id_debug_file(
                readelf, path)
            tables[(path, source)] = (
                defined_functions(readelf, file, TABLES[source]) if file
                else f"{path}: named from a debug file that is not there")
    return tables[(path, source)]


def check_symbols(facts, vdso, readelf):
    failures = []
    tables = {}
    in_vdso = in_others = 0
    for count, path, name, source in facts["symbol"]:
        if name == "-":
            if source != "-":
                failures.append(f"{path}: no name, but source {source}")
            continue
        if path == VDSO:
            in_vdso += int(count)
            table = vdso
            if table is None:
                failures.append(f"named {name} although there is no vDSO")
                continue
            if not CALLED.match(name):
                failures.append(f"{name} is not a routine that the loop calls")
            if source != "dynamic":
                failures.append(f"the vDSO's {name} came from {source}")
        else:
            in_others += int(count)
            table = source_table(readelf, path, source, tables)
            if isinstance(table, str):
                failures.append(table)
                continue
        if name not in table:
            failures.append(f"{name} is not a defined function of {path}'s "
                            f"{source} table")
    if vdso is not None and in_vdso == 0:
        failures.append("the process has a vDSO but no symbol of it was named")
    if in_vdso > facts["vdso_samples"]:
        failures.append("more vDSO symbols than vdso_samples")
    if in_others == 0:
        failures.append("no symbol outside the vDSO was named")
    return failures


def check_counts(facts):
    failures = []
    counted = sum(int(values[0]) for values in facts["symbol"])
    if counted + facts["table_full"] != facts["named"] + facts["object_unnamed"]:
        failures.append("per-symbol counts do not add up to the named samples")
    if (facts["named"] + facts["object_unnamed"] + facts["outside_objects"]
            != facts["samples"]):
        failures.append("named, unnamed and outside do not add up to samples")
    allowed = os.sched_getaffinity(0)
    per_cpu = 0
    for cpu, count in facts["cpu"]:
        per_cpu += int(count)
        if int(cpu) not in allowed:
            failures.append(f"CPU {cpu} is not in the affinity mask {allowed}")
    if per_cpu + facts["cpu_failed"] != facts["samples"]:
        failures.append("per-CPU counts do not add up to the samples")
    if facts["cpu_failed"] != 0:
        failures.append(f"GetCPU() failed in {facts['cpu_failed']} samples")
    if facts["frames_readable"] + facts["frames_unreadable"] != facts["samples"]:
        failures.append("frame counts do not add up to the samples")
    if max(facts["frames_ascending"],
           facts["returns_readable"]) > facts["frames_readable"]:
        failures.append("more frames followed than were readable")
    return failures


def parse_folded(text):
    """[(frames, count)] of folded text, or a failure message."""
    stacks = []
    for line in text.splitlines():
        frames, _, count = line.rpartition(" ")
        if not frames or not count.isdigit() or int(count) == 0:
            return f"folded line {line!r} is not 'frame;...;frame COUNT'"
        stacks.append((tuple(frames.split(";")), int(count)))
    if not text.endswith("\n") and text:
        return "the folded text does not end with a newline"
    lines = text.splitlines()
    if lines != sorted(lines, key=lambda l: l.encode()):
        return "the folded lines are not sorted"
    if len({frames for frames, _ in stacks}) != len(stacks):
        return "a stack is written on two folded lines"
    return stacks


def prefix_counts(stacks):
    """{path: samples} over every prefix of the stacks; () is the root."""
    counts = {}
    for frames, count in stacks:
        for depth in range(len(frames) + 1):
            counts[frames[:depth]] = counts.get(frames[:depth], 0) + count
    return counts


def svg_frames(svg_path):
    """The drawn frames, {path: (count, percentage, x, width)}, their
    paths found by containment row by row, or a failure message."""
    try:
        root = ET.parse(svg_path).getroot()
    except ET.ParseError as error:
        return f"the SVG is not well-formed XML: {error}"
    if root.tag != SVG + "svg" or root.get("version") != "1.1":
        return "the document is not an SVG 1.1 <svg>"
    drawn = []
    for group in root.iter(SVG + "g"):
        match = TOOLTIP.match(group.findtext(SVG + "title") or "")
        rect = group.find(SVG + "rect")
        if match is None or rect is None:
            return f"a frame without tooltip or rectangle: {ET.tostring(group)}"
        drawn.append((float(rect.get("y")), match.group(1),
                      int(match.group(2)), float(match.group(3)),
                      float(rect.get("x")), float(rect.get("width"))))
    if not drawn:
        return "no frames drawn"
    bottom = max(y for y, *_ in drawn)
    rows = {}
    for y, name, count, percentage, x, width in drawn:
        depth = round((bottom - y) / 16)
        rows.setdefault(depth, []).append((name, count, percentage, x, width))
    frames = {}
    placed = {0: []}
    for depth in sorted(rows):
        placed[depth] = []
        for name, count, percentage, x, width in rows[depth]:
            path = ()
            if depth > 0:
                centre = x + width / 2
                callers = [p for p, px, pw in placed[depth - 1]
                           if px <= centre <= px + pw]
                if len(callers) != 1:
                    return f"{name} at row {depth} lies in {len(callers)} callers"
                path = callers[0] + (name,)
            elif name != "all":
                return f"row 0 is {name}, not all"
            if path in frames:
                return f"{path} is drawn twice"
            frames[path] = (count, percentage, x, width)
            placed[depth].append((path, x, width))
    return frames


def check_flame_graph(stacks, svg_path, min_width):
    """The SVG against the folded stacks of the same run."""
    frames = svg_frames(svg_path)
    if isinstance(frames, str):
        return [frames]
    failures = []
    counts = prefix_counts(stacks)
    total = counts.get((), 0)
    all_count, _, all_x, all_width = frames[()]
    if all_count != total:
        failures.append(f"the SVG counts {all_count} samples, folded {total}")
    scale = all_width / total
    for path, (count, percentage, x, width) in frames.items():
        if counts.get(path) != count:
            failures.append(f"{path}: {count} samples drawn, "
                            f"{counts.get(path)} folded")
        if abs(width - count * scale) > 0.002:
            failures.append(f"{path}: {width} pixels for {count} samples")
        if abs(percentage - 100 * count / total) > 0.0051:
            failures.append(f"{path}: {percentage}% of {total} for {count}")
        if path and width < min_width:
            failures.append(f"{path}: {width} pixels, under {min_width}")
        if path:
            # Callees side by side in name order (bytewise, as UTF-8 sorts
            # like code points), each after the samples of those before it,
            # drawn or not.
            _, _, caller_x, caller_width = frames[path[:-1]]
            before = sum(c for p, c in counts.items()
                         if len(p) == len(path) and p[:-1] == path[:-1]
                         and p[-1] < path[-1])
            if abs(x - (caller_x + before * scale)) > 0.002:
                failures.append(f"{path} starts at {x}, not after the "
                                f"{before} samples of the callees before it")
            if x + width > caller_x + caller_width + 0.002:
                failures.append(f"{path} lies outside its caller")
    # Every frame wide enough, with all its callers, is drawn; no other.
    expected = {path for path in counts
                if all(counts[path[:d]] * scale >= min_width
                       for d in range(1, len(path) + 1))}
    if set(frames) != expected:
        failures.append(f"drawn frames differ from the folded stacks': "
                        f"missing {sorted(expected - set(frames))[:5]}, "
                        f"extra {sorted(set(frames) - expected)[:5]}")
    # Each row adds up to at most the whole, the first to exactly it.
    for depth in range(1, max(map(len, frames)) + 1):
        row = sum(f[3] for p, f in frames.items() if len(p) == depth)
        if row > all_width + 0.01 or (depth == 1 and min_width == 0 and
                                      not math.isclose(row, all_width,
                                                       abs_tol=0.01)):
            failures.append(f"row {depth} is {row} pixels of {all_width}")
    return failures


def check_stacks(facts, folded_text, svg_path, min_width):
    failures = []
    if facts["stacks"] + facts["stacks_dropped"] != facts["samples"]:
        failures.append("recorded and dropped stacks do not add up to the "
                        "samples")
    stacks = parse_folded(folded_text)
    if isinstance(stacks, str):
        return failures + [stacks]
    if sum(count for _, count in stacks) != facts["stacks"]:
        failures.append("the folded counts do not add up to the stacks")
    if any(len(frames) > MAX_FRAMES for frames, _ in stacks):
        failures.append(f"a stack deeper than {MAX_FRAMES} frames")
    if not any(CALLED.match(frames[-1]) for frames, _ in stacks):
        failures.append("no stack ends in a routine that the loop calls")
    # The unwinder goes on past the vDSO into the program, whose functions
    # are named whether exported or not (nothing of it is).
    # A sanitizer's interceptor of the call may stand between.
    wanted = ("main", BUSY_LOOP, CALL_CLOCKS)

    def called_after(frames, i):
        rest = [f for f in frames[i + 3:] if not INTERCEPTOR.match(f)]
        return bool(rest) and CALLED.match(rest[0])

    if not any(frames[i:i + 3] == wanted and called_after(frames, i)
               for frames, _ in stacks for i in range(len(frames))):
        failures.append(f"no stack has main calling {BUSY_LOOP} calling "
                        f"{CALL_CLOCKS} calling a routine of the vDSO")
    return failures + check_flame_graph(stacks, svg_path, min_width)


def run_with_stacks(vdsoprof, tmp, seconds, min_width, *more):
    """Runs vdsoprof --lines with folded and SVG output: (run, folded
    text, SVG path)."""
    folded = os.path.join(tmp, f"stacks-{seconds}.folded")
    svg = os.path.join(tmp, f"stacks-{seconds}.svg")
    run = subprocess.run([vdsoprof, f"--seconds={seconds}", "--lines",
                          f"--folded={folded}", f"--svg={svg}",
                          "--svg-width=1000", f"--svg-min-width={min_width}",
                          *more],
                         capture_output=True, text=True, timeout=50)
    text = ""
    if run.returncode == 0:
        with open(folded, encoding="utf-8") as f:
            text = f.read()
    return run, text, svg


def main():
    vdsoprof, vdsoinfo, readelf = sys.argv[1:4]
    failures = check_options(vdsoprof)
    with tempfile.TemporaryDirectory() as tmp:
        failures += check_runs(vdsoprof, vdsoinfo, readelf, tmp)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


def check_runs(vdsoprof, vdsoinfo, readelf, tmp):
    failures = []
    # The loop spends a small share of its time in the C library's own code
    # and the profiling timer counts CPU time, so a short run on a busy
    # machine may meet none of it: a run that named nothing outside the vDSO
    # is repeated for longer, and the last run is checked.
    for seconds in (1.5, 3, 6):
        run, folded, svg = run_with_stacks(vdsoprof, tmp, seconds, 0)
        if run.returncode != 0:
            print(run.stdout, run.stderr)
            return [f"vdsoprof exited with {run.returncode}"]
        facts = parse(run.stdout)
        if any(path != VDSO and name != "-"
               for _, path, name, _ in facts["symbol"]):
            break
    print(run.stdout, end="")
    if facts["samples"] == 0:
        failures.append("no samples were taken")
    failures += check_symbols(facts, vdso_functions(vdsoinfo, readelf),
                              readelf)
    failures += check_counts(facts)
    failures += check_stacks(facts, folded, svg, 0)
    # Frames under 40 pixels left out (at 30 stacks over 1000 pixels, those
    # of one sample): their samples stay in their callers. And a buffer that
    # fills: the samples after the first 30 are counted.
    run, folded, svg = run_with_stacks(vdsoprof, tmp, 0.5, 40,
                                       "--max-stacks=30")
    if run.returncode != 0:
        return failures + [f"vdsoprof --svg-min-width=40 exited with "
                           f"{run.returncode}: {run.stderr}"]
    facts = parse(run.stdout)
    if facts["samples"] > 30 and facts["stacks"] != 30:
        failures.append(f"{facts['stacks']} stacks kept of "
                        f"{facts['samples']} samples, not the first 30")
    failures += check_stacks(facts, folded, svg, 40)
    return failures


if __name__ == "__main__":
    sys.exit(main())
