#!/usr/bin/python3
"""What the .deb and the .rpm made by the package fixture hold, read with the
package tools themselves: the files, the marker of the packaged program, the
launcher entry, the icons and the dependencies of the libraries the program
links. Runs without root: nothing is installed.

Environment (set by ctest): KIVO_PACKAGE_DIR (the fixture's packages),
KIVO_PACKAGE_KIND_TOOL, KIVO_BINARY (the program of the build folder) and
KIVO_SOURCE_DIR.
"""

import glob
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest


def environment(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError("%s is not set (ctest sets it)" % name)
    return value


PACKAGE_DIR = environment("KIVO_PACKAGE_DIR")
TOOL = environment("KIVO_PACKAGE_KIND_TOOL")
BUILT_PROGRAM = environment("KIVO_BINARY")
with open(os.path.join(environment("KIVO_SOURCE_DIR"), "src", "app", "config", "identity.json")) as f:
    IDENTITY = json.load(f)

EXECUTABLE = os.path.basename(BUILT_PROGRAM)
PACKAGE = IDENTITY["packageName"]
DOC = "/usr/share/doc/" + PACKAGE
ENTRY = "/usr/share/applications/%s.desktop" % EXECUTABLE
ICON_SIZES = (32, 128, 256, 512)
ICONS = ["/usr/share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, EXECUTABLE) for size in ICON_SIZES]
# Every file either package holds; anything else (a test program, a stray
# build file) is a packaging fault.
FILES = sorted(["/usr/bin/" + EXECUTABLE, ENTRY, DOC + "/copyright", DOC + "/changelog.gz",
                "/usr/share/man/man1/%s.1.gz" % EXECUTABLE] + ICONS)
# Run-time needs the linker cannot see, by the package names of each system.
EXTRA_DEPENDS = {
    "deb": ["libayatana-appindicator3-1", "desktop-file-utils", "xdg-utils"],
    "rpm": ["libayatana-appindicator-gtk3", "desktop-file-utils", "xdg-utils"],
}


def run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), done.returncode, done.stdout, done.stderr))
    return done.stdout


def only_package(extension):
    found = glob.glob(os.path.join(PACKAGE_DIR, "*." + extension))
    if len(found) != 1:
        raise AssertionError("expected one .%s in %s, found %s" % (extension, PACKAGE_DIR, found))
    return found[0]


def deb_listing(deb):
    """Paths of the regular files in the .deb (tar lines: mode ... ./path)."""
    paths = []
    for line in run(["dpkg-deb", "--contents", deb]).splitlines():
        mode, name = line.split()[0], line.split()[-1]
        if mode.startswith("-"):
            paths.append(name[1:] if name.startswith("./") else name)
    return sorted(paths)


def rpm_listing(rpm):
    return sorted(run(["rpm", "-qpl", rpm]).split())


def extract_deb(deb, folder):
    run(["dpkg-deb", "--extract", deb, folder])


def extract_rpm(rpm, folder):
    archive = subprocess.run(["rpm2cpio", rpm], capture_output=True, check=True, timeout=300).stdout
    done = subprocess.run(["cpio", "--extract", "--make-directories", "--quiet"], input=archive, cwd=folder,
                          capture_output=True, timeout=300)
    if done.returncode != 0:
        raise AssertionError("cpio failed: %s" % done.stderr.decode(errors="replace"))


def needed_libraries(program):
    """The sonames the program links directly (its DT_NEEDED entries)."""
    return re.findall(r"^\s*NEEDED\s+(\S+)$", run(["objdump", "-p", program]), re.MULTILINE)


def owning_packages(sonames):
    """The Debian package that holds the library the program loads, for each
    of `sonames`: one ldd and one dpkg-query for all of them (each run of
    dpkg-query reads the whole package database)."""
    resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", run(["ldd", BUILT_PROGRAM]), re.MULTILINE))
    candidates = {}
    for soname in sonames:
        if soname not in resolved:
            raise AssertionError("ldd does not resolve %s" % soname)
        path = resolved[soname]
        # With merged /usr the loader may name either spelling of the folder.
        spellings = [path, os.path.realpath(path)]
        spellings += [p[len("/usr"):] if p.startswith("/usr/") else "/usr" + p for p in list(spellings)]
        candidates[soname] = spellings
    # dpkg-query answers "package: path" for each path a package holds and
    # fails as a whole when any path has no owner, which the other spellings
    # of that path are there for; so only the lines count, not the status.
    every = sorted({p for spellings in candidates.values() for p in spellings})
    done = subprocess.run(["dpkg-query", "--search"] + every, capture_output=True, text=True)
    owners = {}
    for line in done.stdout.splitlines():
        package, _, path = line.partition(": ")
        if path:
            owners[path] = package.split(":")[0]
    found = {}
    for soname, spellings in candidates.items():
        owner = next((owners[p] for p in spellings if p in owners), None)
        if owner is None:
            raise AssertionError("no package holds %s (%s)" % (soname, spellings[0]))
        found[soname] = owner
    return found


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError("%s is not a PNG" % path)
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    values = {}
    with open(path) as f:
        for line in f:
            if "=" in line and not line.startswith(("#", "[")):
                key, value = line.rstrip("\n").split("=", 1)
                values[key] = value
    return values


# kind, package file extension, listing, extraction, marker code
KINDS = [
    ("deb", "deb", deb_listing, extract_deb, "DEB"),
    ("rpm", "rpm", rpm_listing, extract_rpm, "RPM"),
]


class PackageContentsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.packages = {}
        cls.trees = {}
        for kind, extension, _, extract, _ in KINDS:
            package = only_package(extension)
            tree = tempfile.mkdtemp(prefix="kivo-package-%s-" % kind)
            cls.addClassCleanup(shutil.rmtree, tree, True)
            extract(package, tree)
            cls.packages[kind] = package
            cls.trees[kind] = tree

    def test_files(self):
        for kind, _, listing, _, _ in KINDS:
            with self.subTest(kind):
                listed = listing(self.packages[kind])
                if kind == "rpm":
                    # rpm lists the folders a package owns too: only its own
                    # documentation folder, never one of the system's; and
                    # rpmbuild adds the program's build-id links.
                    listed = [p for p in listed if p != DOC and not p.startswith("/usr/lib/.build-id")]
                    self.assertIn(DOC, rpm_listing(self.packages[kind]))
                self.assertEqual(listed, FILES)

    def test_program_marker(self):
        for kind, _, _, _, code in KINDS:
            with self.subTest(kind):
                program = self.trees[kind] + "/usr/bin/" + EXECUTABLE
                self.assertTrue(os.access(program, os.X_OK), "%s is not executable" % program)
                self.assertEqual(run([TOOL, program]).strip(), code)
        # The packaging patched staged copies, never the program of the build.
        self.assertEqual(run([TOOL, BUILT_PROGRAM]).strip(), "UNK")

    def test_launcher_entry(self):
        for kind, _, _, _, _ in KINDS:
            with self.subTest(kind):
                path = self.trees[kind] + ENTRY
                # desktop-file-validate prints its findings; a clean entry gives none.
                done = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
                self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
                entry = desktop_entry(path)
                self.assertEqual(entry["Name"], IDENTITY["productName"])
                self.assertEqual(entry["Icon"], EXECUTABLE)
                self.assertTrue(os.access(self.trees[kind] + "/usr/bin/" + entry["Exec"].split()[0], os.X_OK),
                                entry["Exec"])
                # The link handler role stays with the entry the program writes
                # for each user at start-up.
                self.assertNotIn("MimeType", entry)

    def test_icons_match_their_folders(self):
        for kind, _, _, _, _ in KINDS:
            for size, icon in zip(ICON_SIZES, ICONS):
                with self.subTest(kind=kind, size=size):
                    self.assertEqual(png_size(self.trees[kind] + icon), (size, size))

    def test_changelog_names_the_version(self):
        changelog = subprocess.run(["gzip", "-dc", self.trees["deb"] + DOC + "/changelog.gz"], capture_output=True,
                                   text=True, check=True).stdout
        self.assertTrue(changelog.startswith("%s (%s) " % (PACKAGE, IDENTITY["version"])), changelog[:80])

    def test_dependencies(self):
        fields = run(["dpkg-deb", "--field", self.packages["deb"], "Depends"])
        deb_depends = {re.split(r"[\s(]", item.strip())[0] for group in fields.split(",") for item in group.split("|")}
        rpm_requires = set(run(["rpm", "-qp", "--requires", self.packages["rpm"]]).splitlines())
        rpm_suffix = "()(64bit)" if struct.calcsize("P") == 8 else "()"
        libraries = needed_libraries(BUILT_PROGRAM)
        self.assertIn("libgtk-3.so.0", libraries)
        owners = owning_packages(libraries)
        for soname in libraries:
            with self.subTest(soname):
                self.assertIn(owners[soname], deb_depends)
                self.assertIn(soname + rpm_suffix, rpm_requires)
        for name in EXTRA_DEPENDS["deb"]:
            with self.subTest(deb=name):
                self.assertIn(name, deb_depends)
        for name in EXTRA_DEPENDS["rpm"]:
            with self.subTest(rpm=name):
                self.assertIn(name, rpm_requires)


if __name__ == "__main__":
    result = unittest.main(verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() and result.testsRun and not result.skipped else 1)
