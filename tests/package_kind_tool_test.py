#!/usr/bin/env python3
"""kivo-package-kind on copies of files.

    package_kind_tool_test.py files TOOL PROBE
        made-up files (no marker, two markers, one) and copies of the probe
        program, which prints the kind it reads from its own marker
    package_kind_tool_test.py program TOOL PROGRAM
        a copy of the built kivo-desktop

The marker is looked for here on its own terms (the prefix and three capital
letters), not with the tool's code, so the two check each other."""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

PREFIX = b"__LUMEN_BUNDLE_TYPE_VAR_"
MARKER = re.compile(re.escape(PREFIX) + b"[A-Z]{3}")
CODES = {"DEB": "deb", "RPM": "rpm", "APP": "appimage", "MSI": "msi", "NSS": "nsis"}

TOOL = None
PROBE = None
PROGRAM = None


def markers(data):
    return [m.start() for m in MARKER.finditer(data)]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def changed_offsets(before, after):
    assert len(before) == len(after), (len(before), len(after))
    return [i for i, (a, b) in enumerate(zip(before, after)) if a != b]


class ToolCase(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kivo-package-kind-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def file(self, name, data, mode=0o644):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    def copy(self, source, name):
        path = os.path.join(self.dir, name)
        shutil.copy2(source, path)
        return path

    def tool(self, *args):
        return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)

    def assertRefused(self, path, code, message, status=1):
        before = read(path)
        result = self.tool(path, *([] if code is None else [code]))
        self.assertEqual(result.returncode, status, result)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn(message, lines[0])
        self.assertEqual(read(path), before, "a refused file was changed")
        self.assertLeftNothing()

    def assertLeftNothing(self):
        leftovers = [n for n in os.listdir(self.dir) if ".XXXXXX" in n or re.search(r"\.[A-Za-z0-9]{6}$", n)]
        self.assertEqual(leftovers, [], "temporary files left behind")

    def assertReads(self, path, code):
        result = self.tool(path)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, code + "\n", ""))

    def patch(self, path, code):
        """Patches `path` to `code` and checks that only the three code bytes
        changed and the mode stayed."""
        before = read(path)
        mode = stat.S_IMODE(os.stat(path).st_mode)
        (at,) = markers(before)
        result = self.tool(path, code)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        after = read(path)
        expected = before[:at + len(PREFIX)] + code.encode() + before[at + len(PREFIX) + 3:]
        # Equal to the old bytes with the code replaced: nothing else moved or changed.
        self.assertTrue(after == expected, "bytes other than the code changed")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)
        self.assertLeftNothing()
        self.assertReads(path, code)


class Files(ToolCase):

    def test_refuses_a_file_without_marker(self):
        for name, data in [("empty", b""),
                           ("text", b"just some bytes\n"),
                           ("bare prefix", b"\x7fELF\0" + PREFIX + b"\0XY"),
                           ("lower-case code", PREFIX + b"deb"),
                           ("cut short", b"ab" + PREFIX + b"DE")]:
            with self.subTest(name):
                path = self.file("no-marker", data)
                self.assertRefused(path, "DEB", "no package marker")
                self.assertRefused(path, None, "no package marker")

    def test_refuses_a_file_with_several_markers(self):
        for name, data, count in [("two", PREFIX + b"UNK\0" + b"x" * 100 + PREFIX + b"UNK", 2),
                                  ("two different", PREFIX + b"DEB" + PREFIX + b"APP\0", 2),
                                  ("three", (PREFIX + b"UNK\0") * 3, 3)]:
            with self.subTest(name):
                path = self.file("markers", data)
                self.assertRefused(path, "APP", "%d package markers" % count)
                self.assertRefused(path, None, "%d package markers" % count)

    def test_refuses_a_wrong_code(self):
        path = self.file("one", b"head\0" + PREFIX + b"UNK\0tail")
        for code in ["deb", "UNK", "XYZ", "DEBS", "", "appimage"]:
            with self.subTest(code):
                self.assertRefused(path, code, "usage", status=2)

    def test_refuses_a_missing_file(self):
        result = self.tool(os.path.join(self.dir, "not-there"), "DEB")
        self.assertEqual(result.returncode, 1)
        self.assertIn("not-there", result.stderr)

    def test_patches_the_one_marker_in_place(self):
        data = bytes(range(256)) * 4 + PREFIX + b"UNK\0" + bytes(range(255, -1, -1)) * 4
        for mode in [0o755, 0o600, 0o4751]:
            with self.subTest(mode=oct(mode)):
                path = self.file("program", data, mode)
                self.assertReads(path, "UNK")
                for code in ["DEB", "RPM", "APP", "MSI", "NSS", "NSS", "DEB"]:
                    self.patch(path, code)
                code_at = 1024 + len(PREFIX)
                self.assertEqual(changed_offsets(data, read(path)), [code_at, code_at + 1, code_at + 2])

    def test_patches_through_a_symbolic_link(self):
        target = self.file("program", b"x" + PREFIX + b"UNK", 0o755)
        link = os.path.join(self.dir, "link")
        os.symlink("program", link)
        self.patch(link, "RPM")
        self.assertTrue(os.path.islink(link))
        self.assertEqual(read(target), b"x" + PREFIX + b"RPM")

    def test_a_patched_program_reads_its_new_kind(self):
        # The probe is optimised like the real program; a kind folded in at
        # compile time instead of read from memory would show here.
        original = read(PROBE)
        self.assertEqual(len(markers(original)), 1)
        self.assertEqual(original.count(PREFIX + b"UNK"), 1)
        probe = self.copy(PROBE, "probe")
        self.assertReads(probe, "UNK")
        self.assertEqual(subprocess.run([probe], capture_output=True, text=True, timeout=60).stdout, "none\n")
        for code, name in CODES.items():
            with self.subTest(code):
                self.patch(probe, code)
                run = subprocess.run([probe], capture_output=True, text=True, timeout=60)
                self.assertEqual((run.returncode, run.stdout), (0, name + "\n"), run.stderr)
        # A code the program does not know, written by other means.
        data = bytearray(read(probe))
        (at,) = markers(bytes(data))
        data[at + len(PREFIX):at + len(PREFIX) + 3] = b"ZIP"
        with open(probe, "wb") as f:
            f.write(data)
        run = subprocess.run([probe], capture_output=True, text=True, timeout=60)
        self.assertEqual((run.returncode, run.stdout), (0, "none\n"))


class Program(ToolCase):

    def test_program_holds_one_marker_and_takes_a_patch(self):
        original = read(PROGRAM)
        self.assertEqual(len(markers(original)), 1, "markers in %s" % PROGRAM)
        self.assertEqual(original.count(PREFIX + b"UNK"), 1)
        program = self.copy(PROGRAM, "kivo-desktop")
        self.assertReads(program, "UNK")
        self.patch(program, "DEB")
        self.assertTrue(os.access(program, os.X_OK))
        self.assertEqual(read(PROGRAM), original, "the built program itself was changed")


def main():
    global TOOL, PROBE, PROGRAM
    if len(sys.argv) != 4 or sys.argv[1] not in ("files", "program"):
        sys.exit(__doc__)
    mode, TOOL, target = sys.argv[1:]
    for path in (TOOL, target):
        if not os.access(path, os.X_OK):
            sys.exit("not an executable: %s" % path)
    if mode == "files":
        PROBE, cases = target, Files
    else:
        PROGRAM, cases = target, Program
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(cases)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful() or result.testsRun == 0 or result.skipped:
        sys.exit(1)


if __name__ == "__main__":
    main()
