#!/usr/bin/env python3
"""How vdsoinfo behaves as a command-line tool.

Usage: check_command_line.py VDSOINFO VERSION SAMPLE_SO NAMES_SO

Exit statuses and first lines for a table of command lines, a failed write
of the output, --dump-vdso's refusals and its all-or-nothing replacement,
and the --json document (its one shape, and symbol names that are UTF-8 or
not) read back through Python's json module. Cases that need a vDSO are
skipped when the process has none, as under valgrind.
"""

import json
import os
import resource
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

TOOL = VERSION = SAMPLE = NAMES = None
TOP_LEVEL = ["schema_version", "image", "lookup", "getcpu", "readable"]
IMAGE_MEMBERS = ["source", "path", "present", "absent_reason", "base",
                 "symbols"]
SYMBOL_MEMBERS = ["index", "name", "version", "address", "value", "size",
                  "type", "bind", "shndx"]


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
        # (arguments, status, first line of stdout on success or of stderr
        # on failure, or its start when it ends in "...")
        cases = [
            (["--help"], 0, "Usage: vdsoinfo [OPTION]... [FILE] [ADDRESS]"),
            (["-h"], 0, "Usage: vdsoinfo [OPTION]... [FILE] [ADDRESS]"),
            (["--json", "--help"], 0, "Usage: vdsoinfo ..."),
            (["--version"], 0, f"vdsoinfo {VERSION}"),
            ([SAMPLE], 0, f"Symbol table of {SAMPLE} at 0x..."),
            ([SAMPLE, "--json"], 0, '{"schema_version":1,...'),
            (["--", SAMPLE], 0, f"Symbol table of {SAMPLE} at 0x..."),
            (["--", "--json"], 1,
             "vdsoinfo: --json: cannot open: No such file or directory"),
            ([missing], 1,
             f"vdsoinfo: {missing}: cannot open: No such file or directory"),
            (["--bogus"], 2, "vdsoinfo: unknown option --bogus (try --help)"),
            (["-x"], 2, "vdsoinfo: unknown option -x (try --help)"),
            (["--json=yes"], 2,
             "vdsoinfo: option --json takes no value (try --help)"),
            (["--dump-vdso"], 2,
             "vdsoinfo: option --dump-vdso needs a file (try --help)"),
            (["--dump-vdso="], 2,
             "vdsoinfo: option --dump-vdso needs a file (try --help)"),
            (["0xZZ"], 2, "vdsoinfo: bad ADDRESS 0xZZ ..."),
            (["0x"], 2, "vdsoinfo: bad ADDRESS 0x ..."),
            (["0x10000000000000000"], 2, "vdsoinfo: bad ADDRESS ..."),
            (["0x10", "0x20"], 2,
             "vdsoinfo: more than one ADDRESS (try --help)"),
            (["a", "b"], 2, "vdsoinfo: more than one FILE (try --help)"),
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
                if first_line.endswith("..."):
                    self.assertTrue(line.startswith(first_line[:-3]), line)
                else:
                    self.assertEqual(line, first_line)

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

    def test_replaces_the_target_whole(self):
        self.write("vdso.so", b"old contents")
        os.symlink("elsewhere.so", self.path("link.so"))
        for target in ["vdso.so", "new.so", "link.so"]:
            with self.subTest(target=target):
                status, _, err = run(f"--dump-vdso={self.path(target)}",
                                     SAMPLE)
                self.assertEqual(status, 0, err)
                mode = os.lstat(self.path(target)).st_mode
                self.assertTrue(stat.S_ISREG(mode), target)
                umask = os.umask(0)
                os.umask(umask)
                self.assertEqual(stat.S_IMODE(mode), 0o644 & ~umask)
                dump = self.read(target)
                self.assertEqual(dump[:4], b"\x7fELF")
                self.assertEqual(len(dump) % resource.getpagesize(), 0)
        self.assertFalse(os.path.exists(self.path("elsewhere.so")))
        self.assertEqual(sorted(os.listdir(self.dir.name)),
                         ["link.so", "new.so", "vdso.so"])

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
        self.assertIn(b" caf\xc3\xa9\n", out)
        self.assertIn(b" bad\xffname\n", out)

    def test_a_path_that_is_not_utf8(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(os.fsencode(tmp), b"lib\xff.so")
            os.symlink(os.fsencode(NAMES), path)
            image = run_json(path)["image"]
        self.assertTrue(image["path"].endswith("/lib\ufffd.so"))
        self.assertEqual(bytes.fromhex(image["path_hex"]), path)


def main():
    global TOOL, VERSION, SAMPLE, NAMES
    TOOL, VERSION, SAMPLE, NAMES = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
