#!/usr/bin/env python3
"""Runs vdsoprof briefly and checks what can be checked for sure.

Usage: check_vdsoprof.py VDSOPROF VDSOINFO READELF

- its options parse as getopt_long's do (--seconds=S and --seconds S; a bad
  value or an unknown option is status 2 with a message; --help is 0);
- it exits 0 and took samples;
- every symbol it names is a defined dynamic symbol of that object with that
  version, as readelf lists it: for the vDSO over a dump that vdsoinfo
  writes (the kernel maps the same image into every process), where it is
  also one of the routines the loop calls; for any other object over its
  file;
- samples were named in the vDSO (when the process has one) and in another
  object (the C library's own calls);
- every CPU it recorded is one this process may run on;
- the per-symbol, per-CPU and frame counts add up to the totals.
"""

import os
import re
import subprocess
import sys
import tempfile

CALLED = re.compile(r"^(__vdso_)?(clock_gettime|gettimeofday|getcpu)$")
VDSO = "linux-vdso.so.1"


def defined_symbols(readelf, path):
    """{(name, version)} of the defined dynamic symbols of the file at path,
    with their types; version is "-" for an unversioned symbol."""
    table = subprocess.run([readelf, "-W", "--dyn-syms", path], check=True,
                           capture_output=True, text=True).stdout
    symbols = {}
    for line in table.splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].rstrip(":").isdigit():
            continue
        if fields[6] == "UND":
            continue
        name, _, version = fields[7].replace("@@", "@").partition("@")
        symbols[(name, version or "-")] = fields[3]
    return symbols


def vdso_symbols(vdsoinfo, readelf):
    """The vDSO's defined symbols, or None without a vDSO."""
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "vdso.so")
        if subprocess.run([vdsoinfo, "--dump-vdso", dump],
                          capture_output=True).returncode != 0:
            return None
        return defined_symbols(readelf, dump)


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
        (["--seconds", "0.2", "--top=3"], 0, "Top symbols"),
    ]
    for args, status, text in cases:
        run = subprocess.run([vdsoprof, *args], capture_output=True,
                             text=True, timeout=30)
        if run.returncode != status or text not in run.stdout + run.stderr:
            failures.append(f"vdsoprof {' '.join(args)}: status "
                            f"{run.returncode}, output {run.stdout!r} "
                            f"{run.stderr!r}; expected {status} and {text!r}")
    return failures


def check_symbols(facts, vdso, readelf):
    failures = []
    tables = {}
    in_vdso = in_others = 0
    for count, path, name, version in facts["symbol"]:
        if name == "-":
            continue
        if path == VDSO:
            in_vdso += int(count)
            table = vdso
            if table is None:
                failures.append(f"named {name} although there is no vDSO")
                continue
            if not CALLED.match(name):
                failures.append(f"{name} is not a routine that the loop calls")
        else:
            in_others += int(count)
            if path not in tables:
                tables[path] = (defined_symbols(readelf, path)
                                if os.path.isfile(path) else None)
            table = tables[path]
            if table is None:
                failures.append(f"{path} is not a file")
                continue
        if (name, version) not in table:
            failures.append(f"{name}@{version} is not a defined dynamic "
                            f"symbol of {path}")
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


def main():
    vdsoprof, vdsoinfo, readelf = sys.argv[1:4]
    failures = check_options(vdsoprof)
    # The loop spends a small share of its time in the C library's own code
    # and the profiling timer counts CPU time, so a short run on a busy
    # machine may meet none of it: a run that named nothing outside the vDSO
    # is repeated for longer, and the last run is checked.
    for seconds in (1.5, 3, 6):
        run = subprocess.run([vdsoprof, f"--seconds={seconds}", "--lines"],
                             capture_output=True, text=True, timeout=50)
        if run.returncode != 0:
            print(run.stdout, run.stderr)
            return f"vdsoprof exited with {run.returncode}"
        facts = parse(run.stdout)
        if any(path != VDSO and name != "-"
               for _, path, name, _ in facts["symbol"]):
            break
    print(run.stdout, end="")
    if facts["samples"] == 0:
        failures.append("no samples were taken")
    failures += check_symbols(facts, vdso_symbols(vdsoinfo, readelf), readelf)
    failures += check_counts(facts)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
