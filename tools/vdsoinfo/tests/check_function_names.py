#!/usr/bin/env python3
"""vdsoinfo FILE ADDRESS names a file's functions, static ones included.

Usage: check_function_names.py VDSOINFO FIXTURE FIXTURE_WITHOUT_BUILD_ID

FIXTURE is a program built with -g and without -rdynamic, so its dynamic
symbols name none of its functions. Over the first, last and middle byte of
each of its functions, --lookup and the text and JSON reports must name the
function that nm lists there, as addr2line -f names it; so must a stripped
copy whose debug file lies under --debug-root by its build-id, and the
build without a build-id, which the library matches with the file by its
segments. The stripped copy without its debug file names none of them.
Skipped (77) without nm, addr2line and objcopy.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = FIXTURE = FIXTURE_WITHOUT_BUILD_ID = None
BINUTILS = ["nm", "addr2line", "objcopy", "readelf"]


def output(*command):
    return subprocess.run(command, check=True, capture_output=True,
                          text=True).stdout


def run(*args):
    """(status, stdout, stderr) of the tool."""
    done = subprocess.run([TOOL, *args], capture_output=True, text=True,
                          timeout=30, check=False)
    return done.returncode, done.stdout, done.stderr


def fixture_functions(path):
    """[(mangled, demangled, start, size)] of the fixture's own functions,
    as nm lists them."""
    mangled = output("nm", "-S", "--defined-only", path).splitlines()
    demangled = output("nm", "-S", "--defined-only", "-C", path).splitlines()
    functions = []
    for raw, readable in zip(mangled, demangled):
        fields = raw.split()
        if len(fields) != 4 or fields[2] not in "tTW":
            continue
        name = fields[3]
        if "Fixture" in name or "fixture" in name or name == "main":
            functions.append((name, readable.split(None, 3)[3],
                              int(fields[0], 16), int(fields[1], 16)))
    return functions


def probes(functions):
    """(address, mangled, demangled, offset) at each function's first,
    middle and last byte."""
    for mangled, demangled, start, size in functions:
        for offset in sorted({0, size // 2, size - 1}):
            yield start + offset, mangled, demangled, offset


def build_id(path):
    for line in output("readelf", "-n", path).splitlines():
        if "Build ID:" in line:
            return line.split()[-1]
    return None


class FunctionNamesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.functions = fixture_functions(FIXTURE)
        cls.dir = tempfile.TemporaryDirectory()
        cls.stripped = os.path.join(cls.dir.name, "stripped")
        cls.debug_root = os.path.join(cls.dir.name, "debug")
        cls.empty_root = os.path.join(cls.dir.name, "empty")
        os.mkdir(cls.empty_root)
        output("objcopy", "--strip-all", FIXTURE, cls.stripped)
        identity = build_id(FIXTURE)
        debug = os.path.join(cls.debug_root, ".build-id", identity[:2],
                             identity[2:] + ".debug")
        os.makedirs(os.path.dirname(debug))
        output("objcopy", "--only-keep-debug", FIXTURE, debug)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_the_fixture_is_what_the_cases_need(self):
        names = {demangled for _, demangled, _, _ in self.functions}
        for name in ["FixtureStaticHelper(int)",
                     "(anonymous namespace)::FixtureInternalHelper(int)",
                     "fixture::Exported(int)", "fixture_c_function", "main"]:
            self.assertIn(name, names)
        dynamic = output("nm", "-D", "--defined-only", FIXTURE)
        self.assertNotIn("Fixture", dynamic)
        self.assertIsNone(build_id(FIXTURE_WITHOUT_BUILD_ID))
        self.assertNotIn("Fixture", output("nm", "-D", self.stripped))

    def assert_names(self, path, *options, source):
        """Every probe of every function named through --lookup, the text
        report and the JSON report, by addr2line -f as well."""
        cases = list(probes(self.functions))
        addresses = [f"{address:#x}" for address, _, _, _ in cases]
        oracle = output("addr2line", "-f", "-e", path, *addresses)
        oracle_names = oracle.splitlines()[::2]
        for (address, mangled, demangled, offset), theirs in zip(
                cases, oracle_names):
            with self.subTest(path=path, address=hex(address), name=mangled):
                if path == FIXTURE:
                    self.assertEqual(theirs, mangled)
                status, out, err = run(*options, "--lookup", path,
                                       f"{address:#x}")
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out, f"{demangled} + {offset:#x}\n")
                status, out, err = run(*options, path, f"{address:#x}")
                self.assertEqual(status, 0, err)
                self.assertIn(f"\nValue {address:#x} (offset {address:#x}): ",
                              out)
                function = out.splitlines()[-1]
                self.assertTrue(function.startswith(
                    f"Function: {demangled} + {offset:#x} ("), function)
                report = json.loads(run("--json", *options, path,
                                        f"{address:#x}")[1])["function"]
                self.assertEqual(report["source"], source)
                self.assertEqual(report["name"], mangled)
                self.assertEqual(int(report["start"], 16), address - offset)

    def test_names_static_functions_from_the_symtab(self):
        self.assert_names(FIXTURE, f"--debug-root={self.empty_root}",
                          source="symtab")

    def test_names_a_build_without_build_id_by_its_segments(self):
        self.functions = fixture_functions(FIXTURE_WITHOUT_BUILD_ID)
        self.assert_names(FIXTURE_WITHOUT_BUILD_ID,
                          f"--debug-root={self.empty_root}", source="symtab")

    def test_names_a_stripped_file_from_its_debug_file(self):
        self.assert_names(self.stripped, f"--debug-root={self.debug_root}",
                          source="debug")

    def test_a_stripped_file_without_its_debug_file_names_none(self):
        for address, _, _, _ in probes(self.functions):
            with self.subTest(address=hex(address)):
                status, out, _ = run(f"--debug-root={self.empty_root}",
                                     "--lookup", self.stripped,
                                     f"{address:#x}")
                self.assertEqual((status, out), (0, "??\n"))
                report = json.loads(run(f"--debug-root={self.empty_root}",
                                        "--json", self.stripped,
                                        f"{address:#x}")[1])["function"]
                self.assertEqual((report["source"], report["found"]),
                                 ("dynamic", False))

    def test_lookup_prints_one_line_and_nothing_else(self):
        # The ELF header: no function covers it, in any table.
        self.assertEqual(run("--lookup", FIXTURE, "0x0"), (0, "??\n", ""))
        by_name = {demangled: (mangled, start)
                   for mangled, demangled, start, _ in self.functions}
        # (function, what the report's line adds in parentheses)
        for demangled, detail in [
                ("(anonymous namespace)::FixtureInternalHelper(int)",
                 "_ZN12_GLOBAL__N_121FixtureInternalHelperEi, "),
                ("fixture_c_function", "")]:
            with self.subTest(function=demangled):
                mangled, start = by_name[demangled]
                self.assertEqual(run("-l", FIXTURE, f"{start:#x}"),
                                 (0, f"{demangled} + 0x0\n", ""))
                status, out, _ = run(FIXTURE, f"{start:#x}")
                self.assertEqual(status, 0)
                self.assertTrue(out.endswith(
                    f"\nValue {start:#x} (offset {start:#x}): no symbol "
                    f"covers it\nFunction: {demangled} + 0x0 ({detail}from "
                    "the file's .symtab)\n"), out)

def main():
    global TOOL, FIXTURE, FIXTURE_WITHOUT_BUILD_ID
    TOOL, FIXTURE, FIXTURE_WITHOUT_BUILD_ID = sys.argv[1:4]
    missing = [tool for tool in BINUTILS if shutil.which(tool) is None]
    if missing:
        print(f"SKIP: no {', '.join(missing)}")
        return 77
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
