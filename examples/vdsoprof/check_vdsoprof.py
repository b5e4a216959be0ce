#!/usr/bin/env python3
"""Runs vdsoprof briefly and checks what can be checked for sure.

Usage: check_vdsoprof.py VDSOPROF VDSOINFO READELF

- it exits 0 and took samples;
- every vDSO symbol it names is a FUNC of the vDSO's table, at the index
  readelf gives it, and one of the routines the loop calls (clock_gettime,
  gettimeofday, getcpu, or their __vdso_ aliases);
- when the process has a vDSO, some samples landed in it;
- every CPU it recorded is one this process may run on;
- the per-symbol, per-CPU and frame counts add up to the totals.
The vDSO's table comes from readelf over a dump that vdsoinfo writes; the
kernel maps the same image into every process.
"""

import os
import re
import subprocess
import sys
import tempfile

CALLED = re.compile(r"^(__vdso_)?(clock_gettime|gettimeofday|getcpu)$")


def vdso_functions(vdsoinfo, readelf):
    """{index: name} of the vDSO's FUNC symbols, or None without a vDSO."""
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "vdso.so")
        if subprocess.run([vdsoinfo, "--dump-vdso", dump],
                          capture_output=True).returncode != 0:
            return None
        table = subprocess.run([readelf, "-W", "--dyn-syms", dump], check=True,
                               capture_output=True, text=True).stdout
    functions = {}
    for m in re.finditer(r"^\s*(\d+): [0-9a-f]+\s+\S+ FUNC\s+\S+\s+\S+\s+\S+ "
                         r"([^@\s]+)", table, re.M):
        functions[int(m.group(1))] = m.group(2)
    return functions


def parse(lines):
    facts = {"symbol": [], "cpu": []}
    for line in lines.splitlines():
        key, *values = line.split()
        if key in facts:
            facts[key].append(values)
        else:
            facts[key] = int(values[0])
    return facts


def main():
    vdsoprof, vdsoinfo, readelf = sys.argv[1:4]
    functions = vdso_functions(vdsoinfo, readelf)
    run = subprocess.run([vdsoprof, "--seconds", "1.5", "--lines"],
                         capture_output=True, text=True, timeout=50)
    failures = []
    if run.returncode != 0:
        print(run.stdout, run.stderr)
        return f"vdsoprof exited with {run.returncode}"
    facts = parse(run.stdout)
    print(run.stdout, end="")

    if facts["samples"] == 0:
        failures.append("no samples were taken")
    named = 0
    for index, name, version, count in facts["symbol"]:
        named += int(count)
        if functions is None:
            failures.append(f"named {name} although there is no vDSO")
        elif functions.get(int(index)) != name:
            failures.append(f"symbol {index} {name} is not the vDSO's FUNC "
                            f"{functions.get(int(index))!r}")
        elif not CALLED.match(name):
            failures.append(f"{name} is not a routine that the loop calls")
        if version != "LINUX_2.6":
            failures.append(f"{name} has version {version}")
    if named + facts["vdso_unnamed"] != facts["vdso_samples"]:
        failures.append("per-symbol counts do not add up to vdso_samples")
    if functions is not None and facts["vdso_samples"] == 0:
        failures.append("the process has a vDSO but no sample landed in it")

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

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
