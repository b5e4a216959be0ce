#!/usr/bin/env python3
"""Cross-checks vdsoinfo --json against readelf over the same bytes.

Usage: check_against_readelf.py VDSOINFO READELF SAMPLE_SO
           [OBJECT|DIR|--programs=DIR]...

Compares every dynamic symbol (name, version, run-time address relative to
the image's base, size, type, binding, section index) that vdsoinfo walks
with what readelf reads from a file: the vDSO as the tool's own process has
it mapped (dumped by --dump-vdso in the same run), that dump mapped by the
tool as a file, and a shared object built for the tests. For a file, the
text listing's values are readelf's link-time values too. Each further
OBJECT, and every 64-bit ELF shared object of each DIR that readelf reads,
is listed with readelf's names, values and versions (@@ for a default
definition, @ for a hidden one or a needed version: an import's, or that of
a definition copied into a program), in the text listing and in the JSON;
so is a sample of the PIE programs of each --programs=DIR that have copy
relocations, whose copied definitions (stdout, __progname) carry a needed
version. Exits 77 (skipped) when the process has no vDSO, as under
valgrind.
"""

import concurrent.futures
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

SKIP = 77
SPECIAL_SECTIONS = {"UND": 0, "ABS": 0xFFF1, "COM": 0xFFF2}


def run_json(tool, *args):
    out = subprocess.run([tool, "--json", *args], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def readelf(binary, *args):
    return subprocess.run([binary, "-W", *args], check=True,
                          capture_output=True, text=True).stdout


class ElfOracle:
    """What readelf says about one file."""

    def __init__(self, binary, path):
        self.symbols = self._symbols(readelf(binary, "--dyn-syms", path))
        versions = readelf(binary, "-V", path)
        self.versym = self._versym(versions)
        self.verdef = {int(index): name for index, name in re.findall(
            r"Index: (\d+)\s+Cnt: \d+\s+Name: (\S+)", versions)}
        loads = re.findall(r"^\s*LOAD\s+0x[0-9a-f]+\s+0x([0-9a-f]+)",
                           readelf(binary, "-l", path), re.M)
        self.link_base = int(loads[0], 16)

    @staticmethod
    def _symbols(text):
        rows = []
        # A binding readelf cannot name is "<OS specific>: 10".
        for m in re.finditer(r"^\s*(\d+): ([0-9a-f]+)\s+(\S+) (\S+)\s+"
                             r"(<[^>]*>: \d+|\S+)\s+\S+\s+(\S+) ?(.*)$",
                             text, re.M):
            num, value, size, kind, bind, ndx, name = m.groups()
            # readelf writes an import's version index after it: " (2)".
            shown = re.sub(r" \(\d+\)$", "", name)
            name = shown.split("@")[0]
            rows.append({"index": int(num), "value": int(value, 16),
                         "shown": shown,
                         "size": int(size, 0), "type": kind, "bind": bind,
                         "ndx": SPECIAL_SECTIONS.get(ndx) if ndx in
                         SPECIAL_SECTIONS else int(ndx), "name": name})
        return rows

    @staticmethod
    def _versym(text):
        section = text.split("Version symbols section", 1)
        entries = {}
        if len(section) < 2:
            return entries
        for line in section[1].split("\n\n", 1)[0].splitlines()[2:]:
            m = re.match(r"^\s*([0-9a-f]+):(.*)$", line)
            if not m:
                continue
            for i, index in enumerate(re.findall(r"(\d+)h?\s*\(", m.group(2))):
                entries[int(m.group(1), 16) + i] = int(index)
        return entries

    def expected_version(self, row):
        if row["ndx"] == 0:
            return ""  # The view reads no version for undefined symbols.
        return self.verdef.get(self.versym.get(row["index"], 0), "")

    def relocated(self, row):
        return (row["ndx"] != 0 and row["ndx"] < 0xFF00
                and row["type"] != "TLS")


def compare(what, image, oracle):
    failures = []
    symbols = image["symbols"]
    if len(symbols) != len(oracle.symbols):
        return [f"{what}: {len(symbols)} symbols, readelf has "
                f"{len(oracle.symbols)}"]
    base = int(image["base"], 16)
    for ours, theirs in zip(symbols, oracle.symbols):
        address = int(ours["address"], 16)
        if oracle.relocated(theirs):
            expected_address = base + theirs["value"] - oracle.link_base
        else:
            expected_address = theirs["value"]
        expected = {"index": theirs["index"], "name": theirs["name"],
                    "version": oracle.expected_version(theirs),
                    "address": expected_address, "size": theirs["size"],
                    "type": theirs["type"], "bind": theirs["bind"],
                    "shndx": theirs["ndx"]}
        got = dict(ours, address=address)
        for key, value in expected.items():
            if got[key] != value:
                failures.append(f"{what}: symbol {theirs['index']} "
                                f"({theirs['name']}): {key} is {got[key]!r}, "
                                f"readelf says {value!r}")
    return failures


def compare_text_values(what, tool, path, oracle):
    """A file's text listing shows readelf's link-time values."""
    out = subprocess.run([tool, path], check=True, capture_output=True,
                         text=True, errors="surrogateescape").stdout
    rows = re.findall(r"^\s*(\d+): ([0-9a-f]{16}) ", out, re.M)
    if len(rows) != len(oracle.symbols):
        return [f"{what}: {len(rows)} text rows, readelf has "
                f"{len(oracle.symbols)}"]
    return [f"{what}: text row {index} shows value 0x{value}, readelf says "
            f"{theirs['value']:#x}"
            for (index, value), theirs in zip(rows, oracle.symbols)
            if int(value, 16) != theirs["value"]]


def check_getcpu(report, image, oracle):
    """GetCPU's routine, when in the vDSO, is __vdso_getcpu's address."""
    getcpu = report["getcpu"]
    if getcpu["routine"] != "vdso":
        return []
    rows = [r for r in oracle.symbols if r["name"] == "__vdso_getcpu"
            and oracle.expected_version(r) == "LINUX_2.6"
            and r["type"] == "FUNC"]
    if not rows:
        return ["getcpu_fn_ points into the vDSO, which readelf says has no "
                "__vdso_getcpu@LINUX_2.6 function"]
    expected = int(image["base"], 16) + rows[0]["value"] - oracle.link_base
    if int(getcpu["address"], 16) != expected:
        return [f"getcpu_fn_ is {getcpu['address']}, __vdso_getcpu is at "
                f"{expected:#x}"]
    return []


def shown_name(symbol):
    """The name as readelf shows it, from vdsoinfo's JSON members; the
    symbol that names a version definition stays bare."""
    if symbol["needed_version"] is not None:
        return f"{symbol['name']}@{symbol['needed_version']}"
    if symbol.get("version_table") == "DT_VERNEED":
        return f"{symbol['name']}@{symbol['version']}"
    if symbol["version"] and symbol["version"] != symbol["name"]:
        return (f"{symbol['name']}{'@' if symbol['hidden'] else '@@'}"
                f"{symbol['version']}")
    return symbol["name"]


# Enough programs to meet the usual copied definitions, few enough to stay
# quick on a small machine.
MAX_PROGRAMS = 120


def is_elf64_dyn(path):
    """A 64-bit little-endian ELF file of type ET_DYN."""
    with open(path, "rb") as f:
        head = f.read(18)
    return len(head) == 18 and head[:6] == b"\x7fELF\x02\x01" and \
        struct.unpack_from("<H", head, 16)[0] == 3


def dyn_files(directory, keep):
    """The ET_DYN files of `directory` whose name `keep` accepts, symbolic
    links left out."""
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if keep(name) and not os.path.islink(path) and \
                os.path.isfile(path) and is_elf64_dyn(path):
            yield path


def shared_objects(directory):
    return dyn_files(directory, lambda name: ".so" in name)


def has_copy_relocations(readelf_binary, path):
    done = subprocess.run([readelf_binary, "-W", "-r", path],
                          capture_output=True, text=True, check=False,
                          errors="surrogateescape")
    return re.search(r"\bR_\w+_COPY\b", done.stdout) is not None


def pie_programs_with_copies(readelf_binary, directory):
    """Up to MAX_PROGRAMS PIE programs of `directory` with copy relocations,
    spread evenly over them by name."""
    programs = list(dyn_files(directory, lambda name: ".so" not in name))
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        copies = [path for path, copied in zip(programs, pool.map(
            lambda p: has_copy_relocations(readelf_binary, p), programs))
            if copied]
    step = max(1, -(-len(copies) // MAX_PROGRAMS))
    return copies[::step]


def compare_shared_object(tool, readelf_binary, path):
    """Failures for one object; none when readelf cannot read it."""
    done = subprocess.run([readelf_binary, "-W", "--dyn-syms", path],
                          capture_output=True, text=True, check=False,
                          errors="surrogateescape")
    theirs = ElfOracle._symbols(done.stdout)
    if done.returncode != 0 or not theirs:
        return None
    out = subprocess.run([tool, "--json", path], capture_output=True,
                         check=False)
    if out.returncode != 0:
        return [f"{path}: status {out.returncode}: "
                f"{out.stderr.decode(errors='replace').strip()}"]
    image = json.loads(out.stdout)["image"]
    if not image["present"]:
        return [f"{path}: absent: {image['absent_reason']}"]
    ours = image["symbols"]
    # A GNU hash table counts up to the last symbol its chains reach (its
    # symoffset when every bucket is empty); readelf counts the section,
    # whose undefined symbols after that no chain lists.
    extra = theirs[len(ours):]
    if len(ours) > len(theirs) or any(row["ndx"] != 0 for row in extra):
        return [f"{path}: {len(ours)} symbols, readelf has {len(theirs)}"]
    text = subprocess.run([tool, path], capture_output=True, check=False,
                          text=True, errors="surrogateescape").stdout
    listed = re.findall(r"^\s*\d+: ([0-9a-f]{16}) +\d+ \S+ +\S+ +\S+ (.*)$",
                        text, re.M)
    if len(listed) != len(ours):
        return [f"{path}: {len(listed)} text rows, {len(ours)} in JSON"]
    failures = []
    for symbol, (value, name), row in zip(ours, listed, theirs):
        if not row["shown"].isascii():
            continue  # readelf does not show such bytes as they are.
        expected = (row["shown"], row["value"])
        for what, got in [("JSON", (shown_name(symbol),
                                    int(symbol["value"], 16))),
                          ("text", (name, int(value, 16)))]:
            if got != expected and len(failures) < 3:
                failures.append(f"{path}: symbol {row['index']} in {what}: "
                                f"{got}, readelf says {expected}")
    return failures


def check_library_dir(tool, readelf_binary, directory):
    return check_objects(tool, readelf_binary, directory,
                         list(shared_objects(directory)), "shared objects")


def check_program_dir(tool, readelf_binary, directory):
    return check_objects(tool, readelf_binary, directory,
                         pie_programs_with_copies(readelf_binary, directory),
                         "PIE programs with copy relocations")


def check_objects(tool, readelf_binary, directory, paths, kind):
    failures = []
    read = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for result in pool.map(
                lambda p: compare_shared_object(tool, readelf_binary, p),
                paths):
            if result is not None:
                read += 1
                failures += result
    print(f"{directory}: {read} of {len(paths)} {kind} read by readelf, "
          "each compared")
    if read == 0:
        failures.append(f"{directory}: none of its {kind} read by readelf")
    return failures


def main():
    tool, readelf_binary, sample = sys.argv[1:4]
    first = run_json(tool)
    if not first["image"]["present"]:
        print(f"SKIP: no usable vDSO: {first['image']['absent_reason']}")
        return SKIP
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "vdso.so")
        report = run_json(tool, "--dump-vdso", dump)
        vdso_oracle = ElfOracle(readelf_binary, dump)
        failures += compare("vDSO", report["image"], vdso_oracle)
        failures += check_getcpu(report, report["image"], vdso_oracle)
        failures += compare("vDSO dump as a file",
                            run_json(tool, dump)["image"], vdso_oracle)
        failures += compare_text_values("vDSO dump as a file", tool, dump,
                                        vdso_oracle)
    sample_image = run_json(tool, sample)["image"]
    if not sample_image["present"]:
        failures.append(f"sample: absent: {sample_image['absent_reason']}")
    else:
        sample_oracle = ElfOracle(readelf_binary, sample)
        failures += compare("sample", sample_image, sample_oracle)
        failures += compare_text_values("sample", tool, sample, sample_oracle)
    for path in sys.argv[4:]:
        if path.startswith("--programs="):
            failures += check_program_dir(tool, readelf_binary,
                                          path[len("--programs="):])
            continue
        if os.path.isdir(path):
            failures += check_library_dir(tool, readelf_binary, path)
            continue
        result = compare_shared_object(tool, readelf_binary, path)
        failures += [f"{path}: readelf cannot read it"] if result is None \
            else result
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("vdsoinfo agrees with readelf on every symbol")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
