#!/usr/bin/env python3
"""How vdsoinfo behaves as a command-line tool.

Usage: check_command_line.py VDSOINFO VERSION SAMPLE_SO NAMES_SO GNU_SAMPLE_SO

Exit statuses and first lines for a table of command lines, a failed write
of the output, --dump-vdso's refusals and its all-or-nothing replacement,
and the --json document (its one shape, and symbol names that are UTF-8 or
not) read back through Python's json module. Cases that need a vDSO are
skipped when the process has none, as under valgrind.
"""

import json
import os
import re
import resource
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

TOOL = VERSION = SAMPLE = NAMES = GNU_SAMPLE = None
MAN_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                        "vdsoinfo.1.in")
TOP_LEVEL = ["schema_version", "image", "lookup", "getcpu", "readable",
             "function"]
# Schema version 1's members, then those added since.
IMAGE_MEMBERS = ["source", "path", "present", "absent_reason", "base",
                 "symbols", "elf_mem_image", "elf_mem_image_reason"]
SYMBOL_MEMBERS = ["index", "name", "version", "address", "value", "size",
                  "type", "bind", "shndx", "hidden", "needed_version",
                  "version_table"]


def run(*args, stdout=subprocess.PIPE, preexec_fn=None):
    """Runs the tool; returns (status, stdout bytes, stderr text)."""
    done = subprocess.run([TOOL, *args], stdout=stdout,
                          stderr=subprocess.PIPE, preexec_fn=preexec_fn,
                          timeout=30, check=False)
    return done.returncode, done.stdout or b"", done.stderr.decode()


def run_json(*args):
    status, out, err = run("--json", *args)
    assert status == 0, err
    # Strict decoding first: the document must be valid UTF-8 as a whole.
    return json.loads(out.decode("utf-8"))


def has_vdso():
    return run_json()["image"]["present"]


class CommandLineTest(unittest.TestCase):
    def test_statuses_and_first_lines(self):
        missing = "/nonexistent/file.so"
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        text = os.path.join(tmp.name, "notes.txt")
        with open(text, "wb") as f:
            f.write(b"hello\n")
        # (arguments, status, first line of stdout on success or of stderr
        # on failure, or its start when it ends in "...")
        cases = [
            (["--help"], 0, "Usage: vdsoinfo [OPTION]... [FILE] [ADDRESS]"),
            (["-h"], 0, "Usage: vdsoinfo [OPTION]... [FILE] [ADDRESS]"),
            (["--json", "--help"], 0, "Usage: vdsoinfo ..."),
            (["--version"], 0, f"vdsoinfo {VERSION}"),
            # (A sanitizer's runtime adds imports to the count.)
            ([SAMPLE], 0, f"Symbol table of {SAMPLE} contains ..."),
            ([SAMPLE], 0, "... entries:"),
            ([SAMPLE, "--json"], 0, '{"schema_version":1,...'),
            (["--", SAMPLE], 0, f"Symbol table of {SAMPLE} contains ..."),
            ([SAMPLE, "--max-memory=1G"], 0, f"Symbol table of {SAMPLE} ..."),
            ([text], 1, f"vdsoinfo: {text}: not an ELF file (bad magic)"),
            ([SAMPLE, "--max-memory=4K"], 1,
             f"vdsoinfo: {SAMPLE}: the loadable segments' span would take "
             "0x..."),
            ([SAMPLE, "--max-memory=4K"], 1, "... bytes, more than the memory "
             "budget of 4096 bytes (see --max-memory)"),
            (["--", "--json"], 1,
             "vdsoinfo: --json: cannot open: No such file or directory"),
            ([missing], 1,
             f"vdsoinfo: {missing}: cannot open: No such file or directory"),
            (["--bogus"], 2, "vdsoinfo: unknown option --bogus (try --help)"),
            (["-x"], 2, "vdsoinfo: unknown option -x (try --help)"),
            (["--json=yes"], 2,
             "vdsoinfo: option --json takes no argument (try --help)"),
            (["--help=3"], 2,
             "vdsoinfo: option --help takes no argument (try --help)"),
            (["--version=1"], 2,
             "vdsoinfo: option --version takes no argument (try --help)"),
            (["--dump-vdso"], 2,
             "vdsoinfo: option --dump-vdso needs a file (try --help)"),
            (["--dump-vdso="], 2,
             "vdsoinfo: option --dump-vdso needs a file (try --help)"),
            (["0xZZ"], 2, "vdsoinfo: bad ADDRESS 0xZZ ..."),
            (["0x"], 2, "vdsoinfo: bad ADDRESS 0x ..."),
            (["0x10000000000000000"], 2, "vdsoinfo: bad ADDRESS ..."),
            (["0x10", "0x20"], 2,
             "vdsoinfo: more than one ADDRESS (try --help)"),
            (["a", "b"], 2,
             "vdsoinfo: more than one FILE (a and b) (try --help)"),
            ([SAMPLE, "12"], 2, "vdsoinfo: ADDRESS 12 needs a 0x prefix "
             "(0x12), or write ./12 for a file (try --help)"),
            (["1f40", SAMPLE], 2, "vdsoinfo: ADDRESS 1f40 needs a 0x prefix "
             "(0x1f40), or write ./1f40 for a file (try --help)"),
            ([""], 2,
             'vdsoinfo: FILE "" is empty: name a file (try --help)'),
            ([SAMPLE, ""], 2,
             'vdsoinfo: FILE "" is empty: name a file (try --help)'),
            (["--dump-vdso=a", "--dump-vdso", "b"], 2,
             "vdsoinfo: option --dump-vdso given twice (a and b) "
             "(try --help)"),
            (["--dump-vdso=-", SAMPLE], 2,
             "vdsoinfo: --dump-vdso=- writes the vDSO to standard output, so "
             "it takes no FILE, ADDRESS or --json (try --help)"),
            (["--dump-vdso=-", "--json"], 2,
             "vdsoinfo: --dump-vdso=- writes the vDSO to standard output, so "
             "it takes no FILE, ADDRESS or --json (try --help)"),
            (["--lookup", SAMPLE], 2, "vdsoinfo: --lookup names the function "
             "at a FILE's ADDRESS: give both (try --help)"),
            (["-l", "0x10"], 2, "vdsoinfo: --lookup names the function at a "
             "FILE's ADDRESS: give both (try --help)"),
            (["-l", "--json", SAMPLE, "0x10"], 2, "vdsoinfo: --lookup prints "
             "one line, so it takes no --json or --dump-vdso (try --help)"),
            (["--lookup", SAMPLE, "0x10"], 0, "??"),
            (["--debug-root="], 2,
             "vdsoinfo: option --debug-root needs a directory (try --help)"),
            (["--debug-root"], 2,
             "vdsoinfo: option --debug-root needs a directory (try --help)"),
            (["--max-memory"], 2, "vdsoinfo: option --max-memory needs a "
             "number of bytes (try --help)"),
            (["--max-memory=lots"], 2, "vdsoinfo: bad --max-memory value lots "
             "(want bytes, such as 268435456 or 512M) (try --help)"),
            (["--max-memory=0"], 2, "vdsoinfo: bad --max-memory value 0 ..."),
            (["--max-memory=99999999999999999G"], 2,
             "vdsoinfo: bad --max-memory value ..."),
        ]
        for args, status, first_line in cases:
            with self.subTest(args=args):
                got_status, out, err = run(*args)
                self.assertEqual(got_status, status, err)
                if status == 0:
                    self.assertEqual(err, "")
                    text = out.decode()
                else:
                    self.assertEqual(out, b"")
                    self.assertEqual(err.count("\n"), 1, err)
                    text = err
                line = text.split("\n", 1)[0]
                if first_line.startswith("..."):
                    self.assertTrue(line.endswith(first_line[3:]), line)
                elif first_line.endswith("..."):
                    self.assertTrue(line.startswith(first_line[:-3]), line)
                else:
                    self.assertEqual(line, first_line)

    def test_help_and_man_page_agree(self):
        status, out, _ = run("--help")
        self.assertEqual(status, 0)
        help_text = " ".join(out.decode().split())
        # The budget and the exit status of every failure.
        for phrase in ["--max-memory=BYTES", "default 256M",
                       "when the dump fails or is refused",
                       "when the output cannot be written", "2 on bad"]:
            self.assertIn(phrase, help_text)
        with open(MAN_PAGE, encoding="utf-8") as f:
            man = f.read().replace("\\-", "-")
        for option in set(re.findall(r"--[a-z][a-z-]+", help_text)):
            with self.subTest(option=option):
                self.assertIn(option, man)
        self.assertIn("256 MiB", man)

    def test_a_failed_write_of_the_output_is_an_error(self):
        cases = [[], ["--json"], [SAMPLE], ["--json", SAMPLE], ["--help"],
                 ["--version"]]
        with open("/dev/full", "wb") as full:
            for args in cases:
                with self.subTest(args=args, stdout="/dev/full"):
                    status, _, err = run(*args, stdout=full)
                    self.assertEqual(status, 1)
                    self.assertEqual(err, "vdsoinfo: cannot write the "
                                     "output: No space left on device\n")
        with self.subTest(stdout="closed"):
            status, _, err = run(SAMPLE, stdout=None,
                                 preexec_fn=lambda: os.close(1))
            self.assertEqual(status, 1)
            self.assertEqual(err, "vdsoinfo: cannot write the output: "
                             "Bad file descriptor\n")


class DumpTest(unittest.TestCase):
    def setUp(self):
        if not has_vdso():
            self.skipTest("no usable vDSO")
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as out:
            out.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def assert_fails(self, status, err, line):
        self.assertEqual(status, 1, err)
        self.assertEqual(err, line + "\n")

    def test_refuses_to_overwrite_its_input(self):
        with open(SAMPLE, "rb") as f:
            sample = f.read()
        self.write("input.so", sample)
        os.symlink("input.so", self.path("symlink.so"))
        os.link(self.path("input.so"), self.path("hardlink.so"))
        for target in ["input.so", "symlink.so", "hardlink.so"]:
            with self.subTest(target=target):
                status, out, err = run("--dump-vdso", self.path(target),
                                       self.path("input.so"))
                self.assert_fails(status, err, f"vdsoinfo: {self.path(target)}"
                                  ": is the input file; refusing to "
                                  "overwrite it")
                self.assertEqual(out, b"")
                self.assertEqual(self.read("input.so"), sample)

    def assert_dump(self, name):
        dump = self.read(name)
        self.assertEqual(dump[:4], b"\x7fELF")
        self.assertEqual(len(dump) % resource.getpagesize(), 0)

    def test_replaces_a_regular_file_whole_through_its_links(self):
        self.write("vdso.so", b"old contents")
        os.symlink("vdso.so", self.path("link.so"))
        os.symlink("link.so", self.path("chain.so"))
        os.symlink("sub/elsewhere.so", self.path("dangling.so"))
        os.mkdir(self.path("sub"))
        umask = os.umask(0)
        os.umask(umask)
        # (OUT, the file that must hold the dump)
        for target, written in [("vdso.so", "vdso.so"), ("new.so", "new.so"),
                                ("chain.so", "vdso.so"),
                                ("dangling.so", "sub/elsewhere.so")]:
            with self.subTest(target=target):
                self.write("vdso.so", b"old contents")
                status, _, err = run(f"--dump-vdso={self.path(target)}",
                                     SAMPLE)
                self.assertEqual(status, 0, err)
                mode = os.lstat(self.path(written)).st_mode
                self.assertTrue(stat.S_ISREG(mode), written)
                self.assertEqual(stat.S_IMODE(mode), 0o644 & ~umask)
                self.assert_dump(written)
        for link in ["link.so", "chain.so", "dangling.so"]:
            self.assertTrue(os.path.islink(self.path(link)), link)
        self.assertEqual(sorted(os.listdir(self.dir.name)),
                         ["chain.so", "dangling.so", "link.so", "new.so",
                          "sub", "vdso.so"])
        self.assertEqual(os.listdir(self.path("sub")), ["elsewhere.so"])

    def test_dash_is_standard_output_and_the_dump_alone(self):
        status, out, err = run("--dump-vdso=-")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out[:4], b"\x7fELF")
        self.assertEqual(len(out) % resource.getpagesize(), 0)
        self.assertNotIn(b"Symbol table", out)

    def test_standard_output_through_a_link(self):
        # As /dev/stdout is, without risking the system's own link.
        link = self.path("stdout")
        os.symlink("/proc/self/fd/1", link)
        with self.subTest(stdout="pipe"):
            status, out, err = run(f"--dump-vdso={link}")
            self.assertEqual(status, 0, err)
            self.assertEqual(out[:4], b"\x7fELF")
            # The listing follows the dump in the same pipe.
            self.assertTrue(b"Symbol table of the vDSO at 0x" in out)
        with self.subTest(stdout="regular file"):
            self.write("listing", b"")
            before = os.stat(self.path("listing"))
            with open(self.path("listing"), "wb") as listing:
                status, _, err = run(f"--dump-vdso={link}", stdout=listing)
            self.assert_fails(status, err, f"vdsoinfo: {link}: is this "
                              "tool's standard output, which the "
                              "replacement would orphan; --dump-vdso=- "
                              "writes the dump there")
            self.assertEqual(os.stat(self.path("listing")).st_ino,
                             before.st_ino)
            self.assertEqual(self.read("listing"), b"")
        self.assertEqual(os.readlink(link), "/proc/self/fd/1")

    def test_writes_into_a_character_device_and_refuses_a_directory(self):
        status, out, err = run("--dump-vdso=/dev/null")
        self.assertEqual(status, 0, err)
        self.assertIn(b"Symbol table of the vDSO", out)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
        status, out, err = run("--dump-vdso", self.dir.name)
        self.assert_fails(status, err, f"vdsoinfo: {self.dir.name}: is a "
                          "directory; the dump goes only to a regular file, "
                          "a character device or a FIFO")
        self.assertEqual(out, b"")

    def test_a_failed_dump_leaves_the_target_as_it_was(self):
        self.write("vdso.so", b"old contents")

        def small_file_size_limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        status, out, err = run("--dump-vdso", self.path("vdso.so"),
                               preexec_fn=small_file_size_limit)
        self.assert_fails(status, err, f"vdsoinfo: {self.path('vdso.so')}: "
                          "cannot write: File too large")
        self.assertEqual(out, b"")
        self.assertEqual(self.read("vdso.so"), b"old contents")
        self.assertEqual(os.listdir(self.dir.name), ["vdso.so"])

        target = self.path("no/such/dir/vdso.so")
        status, _, err = run("--dump-vdso", target)
        self.assert_fails(status, err, f"vdsoinfo: {target}: cannot create a "
                          "temporary file beside it: No such file or "
                          "directory")

    def test_writes_into_a_pipe_and_refuses_one_without_reader(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        status, _, err = run("--dump-vdso", fifo)
        self.assert_fails(status, err, f"vdsoinfo: {fifo}: cannot open: no "
                          "process reads the pipe")
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        status, _, err = run("--dump-vdso", fifo)
        self.assertEqual(status, 0, err)
        self.assertEqual(os.read(reader, 4), b"\x7fELF")
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))


class JsonTest(unittest.TestCase):
    def assert_shape(self, document, source):
        self.assertEqual(list(document), TOP_LEVEL)
        self.assertEqual(document["schema_version"], 1)
        image = document["image"]
        self.assertEqual([k for k in image if not k.endswith("_hex")],
                         IMAGE_MEMBERS)
        self.assertEqual(image["source"], source)
        for symbol in image["symbols"]:
            self.assertEqual([k for k in symbol if not k.endswith("_hex")],
                             SYMBOL_MEMBERS)

    def test_one_shape_in_both_modes(self):
        vdso = run_json("0x0")
        self.assert_shape(vdso, "vdso")
        self.assertIsNone(vdso["image"]["path"])
        self.assertIsInstance(vdso["readable"], list)
        self.assertIn(vdso["getcpu"]["routine"], ["vdso", "syscall", "other"])

        sample = run_json(SAMPLE, "0x0")
        self.assert_shape(sample, "file")
        self.assertEqual(sample["image"]["path"], SAMPLE)
        self.assertIsNone(sample["image"]["absent_reason"])
        self.assertEqual(sample["lookup"]["coverage"], "none")
        self.assertIsNone(sample["lookup"]["symbol"])
        self.assertIsNone(sample["getcpu"])
        self.assertIsNone(sample["readable"])
        self.assertEqual(list(sample["function"]),
                         ["link_address", "source", "found", "name",
                          "demangled", "start", "size"])
        self.assertFalse(sample["function"]["found"])
        self.assertIsNone(sample["function"]["name"])
        self.assertIsNone(vdso["function"])
        self.assertIsNone(run_json(SAMPLE)["function"])

        with tempfile.NamedTemporaryFile(suffix=".so") as not_elf64:
            not_elf64.write(b"\x7fELF\x01\x01\x01" + bytes(57))
            not_elf64.flush()
            absent = run_json(not_elf64.name)
        self.assert_shape(absent, "file")
        self.assertFalse(absent["image"]["present"])
        self.assertEqual(absent["image"]["absent_reason"],
                         "not a 64-bit little-endian ELF file")
        self.assertIsNone(absent["image"]["base"])
        self.assertEqual(absent["image"]["symbols"], [])
        self.assertIsNone(absent["lookup"])

    def test_names_pass_as_utf8_or_carry_their_bytes(self):
        symbols = {s["name"]: s for s in run_json(NAMES)["image"]["symbols"]}
        self.assertIn("café", symbols)
        self.assertNotIn("name_hex", symbols["café"])
        self.assertEqual(symbols["café"]["version"], "NAMES_1.0")
        invalid = symbols.get("bad\ufffdname")
        self.assertIsNotNone(invalid, sorted(symbols))
        self.assertEqual(bytes.fromhex(invalid["name_hex"]), b"bad\xffname")
        self.assertNotIn("version_hex", invalid)

        status, out, _ = run(NAMES)
        self.assertEqual(status, 0)
        self.assertIn(b" caf\xc3\xa9@@NAMES_1.0\n", out)
        self.assertIn(b" bad\xffname@@NAMES_1.0\n", out)

    def test_hidden_versions_and_imports(self):
        symbols = run_json(NAMES)["image"]["symbols"]
        versioned = {(s["version"], s["hidden"]) for s in symbols
                     if s["name"] == "names_versioned"}
        self.assertEqual(versioned, {("NAMES_0.9", True),
                                     ("NAMES_1.0", False)})
        self.assertTrue(all(s["needed_version"] is None for s in symbols
                            if s["shndx"] != 0))
        imports = {s["name"]: s for s in run_json(GNU_SAMPLE)["image"]
                   ["symbols"]}
        self.assertEqual(imports["getpid"]["needed_version"], "GLIBC_2.2.5")
        self.assertEqual(imports["getpid"]["version"], "")
        self.assertIsNone(imports["gnu_sample_pid"]["needed_version"])
        self.assertEqual(imports["gnu_sample_pid"]["version"], "")
        self.assertTrue(all(s["version_table"] == "DT_VERDEF" for s in symbols
                            if s["name"] == "names_versioned"))
        self.assertEqual(imports["getpid"]["version_table"], "DT_VERNEED")
        self.assertIsNone(imports["gnu_sample_pid"]["version_table"])

    def test_definitions_copied_into_a_program(self):
        """The tool is a PIE program: the C library's stdout, copied into
        it, is a definition whose version names a needed one."""
        symbols = {s["name"]: s for s in run_json(TOOL)["image"]["symbols"]}
        copied = symbols.get("stdout")
        if copied is None or copied["shndx"] == 0:
            self.skipTest("the tool does not copy stdout into itself")
        self.assertEqual(copied["version"], "GLIBC_2.2.5")
        self.assertIsNone(copied["needed_version"])
        self.assertEqual(copied["version_table"], "DT_VERNEED")
        text = run(TOOL)[1].decode()
        self.assertRegex(text, r" stdout@GLIBC_2\.2\.5\n")

    def test_a_path_that_is_not_utf8(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(os.fsencode(tmp), b"lib\xff.so")
            os.symlink(os.fsencode(NAMES), path)
            image = run_json(path)["image"]
        self.assertTrue(image["path"].endswith("/lib\ufffd.so"))
        self.assertEqual(bytes.fromhex(image["path_hex"]), path)


def main():
    global TOOL, VERSION, SAMPLE, NAMES, GNU_SAMPLE
    TOOL, VERSION, SAMPLE, NAMES, GNU_SAMPLE = sys.argv[1:6]
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
