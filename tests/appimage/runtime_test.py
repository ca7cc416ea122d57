#!/usr/bin/env python3
"""The AppImage runtime on small AppImages made here with make_appimage.sh.

    KIVO_APPIMAGE_RUNTIME=build/appimage/kivo-appimage-runtime runtime_test.py

Each AppImage holds an AppRun shell script that writes what it was given
(arguments, environment, working folder, a file read through APPDIR) into the
folder named by APPRUN_REPORT, then exits with APPRUN_EXIT, or waits for a
signal (APPRUN_MODE). Every case has its own TMPDIR and folder; mounts left
under it are detached in the clean-up, also after a failure.

A case that cannot run here (no usable FUSE, not root for the sandbox) is
skipped with its reason, and the run then exits 77 so ctest shows it."""

import errno
import os
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

# The one wait of the tests: on a condition, with a limit a slow machine can
# stretch (KIVO_E2E_TIMEOUT_SCALE).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from kivo_e2e.waiting import wait_until  # noqa: E402

RUNTIME = os.path.abspath(os.environ.get("KIVO_APPIMAGE_RUNTIME", ""))
VERSION = os.environ.get("KIVO_PROJECT_VERSION", "")
MAKE_APPIMAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "appimage", "make_appimage.sh")
PREFIX = "AppImage runtime: "
TIMEOUT = 20

APPRUN = r"""#!/bin/sh
out="$APPRUN_REPORT"
if [ -n "$out" ]; then
  printf '%s\0' "$@" > "$out/args"
  env -0 > "$out/env"
  pwd > "$out/cwd"
  cat "$APPDIR/usr/share/kivo-test/data.txt" > "$out/data"
fi
case "$APPRUN_MODE" in
  wait)
    echo $$ > "$out/pid.tmp" && mv "$out/pid.tmp" "$out/pid"
    exec sleep 600 ;;
  trap)
    for name in TERM INT HUP QUIT USR1 USR2; do
      trap "echo $name > \"\$out/trapped\"; kill \$child; exit 42" $name
    done
    sleep 600 & child=$!
    echo $child > "$out/child"
    echo $$ > "$out/pid.tmp" && mv "$out/pid.tmp" "$out/pid"
    wait $child ;;
  linger)
    (cd "$APPDIR" && exec sleep 600) </dev/null >/dev/null 2>&1 &
    echo $! > "$out/lingerer" ;;
esac
exit "${APPRUN_EXIT:-0}"
"""

# The AppDir of every test AppImage: path -> (mode, contents); contents None
# for a folder, ("link", target) for a symbolic link.
APPDIR_TREE = {
    "AppRun": (0o755, APPRUN),
    "kivo-test.desktop": (0o644, "[Desktop Entry]\nType=Application\nName=Kivo Test\nExec=tool\nIcon=kivo-test\n"),
    "usr": (0o755, None),
    "usr/bin": (0o755, None),
    "usr/bin/tool": (0o755, "#!/bin/sh\necho tool\n"),
    "usr/share": (0o755, None),
    "usr/share/kivo-test": (0o750, None),
    "usr/share/kivo-test/data.txt": (0o640, "data read through the mount\n"),
    "usr/share/kivo-test/nested.desktop": (0o600, "[Desktop Entry]\nName=nested\n"),
    "usr/share/kivo-test/locked": (0o555, None),
    "usr/share/kivo-test/locked/inside.txt": (0o444, "inside a read-only folder\n"),
    "data-link": (0o777, ("link", "usr/share/kivo-test/data.txt")),
}

FUSE_REASON = None
WORK = None
IMAGE = None


def fuse_problem():
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as error:
        return "FUSE cannot be used on this machine (/dev/fuse: %s)" % error.strerror
    if os.geteuid() != 0 and shutil.which("fusermount3") is None:
        return "FUSE cannot be used on this machine (no fusermount3 for a non-root user)"
    return None


def needs_fuse(test):
    def run(self, *args):
        if FUSE_REASON:
            self.skipTest(FUSE_REASON)
        return test(self, *args)
    run.__name__ = test.__name__
    run.__doc__ = test.__doc__
    return run


def write_tree(root, tree):
    os.makedirs(root)
    for relative, (mode, contents) in sorted(tree.items()):
        path = os.path.join(root, relative)
        if contents is None:
            os.makedirs(path, exist_ok=True)
        elif isinstance(contents, tuple):
            os.symlink(contents[1], path)
        else:
            with open(path, "w") as f:
                f.write(contents)
    # modes last, deepest first, so read-only folders still took their files
    for relative, (mode, contents) in sorted(tree.items(), reverse=True):
        if not isinstance(contents, tuple):
            os.chmod(os.path.join(root, relative), mode)


def read_tree(root):
    """path -> (mode, contents) like APPDIR_TREE, read from a folder."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                found[relative] = (0o777, ("link", os.readlink(path)))
            elif stat.S_ISDIR(info.st_mode):
                found[relative] = (stat.S_IMODE(info.st_mode), None)
            else:
                with open(path) as f:
                    found[relative] = (stat.S_IMODE(info.st_mode), f.read())
    return found


def make_appimage(appdir, output):
    subprocess.run(["sh", MAKE_APPIMAGE, RUNTIME, appdir, output], check=True, timeout=60)
    return output


def decode_mount_field(field):
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def mount_points_under(folder):
    with open("/proc/self/mountinfo") as f:
        points = [decode_mount_field(line.split()[4]) for line in f]
    return [p for p in points if p == folder or p.startswith(folder + "/")]


def detach(mount_point):
    if os.geteuid() == 0:
        subprocess.run(["umount", "-l", mount_point], stderr=subprocess.DEVNULL)
    else:
        subprocess.run(["fusermount3", "-u", "-z", mount_point], stderr=subprocess.DEVNULL)


def elf_sections(path):
    """name -> (file offset, size) of an ELF64 file's sections."""
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names_offset, names_size = headers[shstrndx][4], headers[shstrndx][5]
    names = data[names_offset:names_offset + names_size]
    sections = {}
    for name_at, _, _, _, offset, size in headers:
        name = names[name_at:names.index(b"\0", name_at)].decode()
        sections[name] = (offset, size)
    return sections


def elf_end(path):
    with open(path, "rb") as f:
        head = f.read(64)
    shoff, = struct.unpack_from("<Q", head, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", head, 0x3A)
    return shoff + shentsize * shnum


def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def setUpModule():
    global FUSE_REASON, WORK, IMAGE
    FUSE_REASON = fuse_problem()
    WORK = tempfile.mkdtemp(prefix="kivo-appimage-runtime-images-")
    unittest.addModuleCleanup(remove_work)
    appdir = os.path.join(WORK, "AppDir")
    write_tree(appdir, APPDIR_TREE)
    IMAGE = make_appimage(appdir, os.path.join(WORK, "Kivo_Test-1.0-x86_64.AppImage"))


def remove_work():
    for folder, dirs, _ in os.walk(WORK):
        for name in dirs:
            os.chmod(os.path.join(folder, name), 0o755)
    shutil.rmtree(WORK, True)


class RuntimeCase(unittest.TestCase):
    """A private folder with TMPDIR, a report folder and a working folder."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="kivo-appimage-runtime-")
        self.tmp = os.path.join(self.base, "tmp")
        self.report = os.path.join(self.base, "report")
        self.cwd = os.path.join(self.base, "work")
        for folder in (self.tmp, self.report, self.cwd):
            os.mkdir(folder)
        self.processes = []
        self.payload_pids = []  # every payload process seen, killed in the clean-up
        self.addCleanup(self.clean_up)

    def clean_up(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
            if process.stdout:
                process.stdout.close()
        for pid in self.payload_pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for mount_point in reversed(mount_points_under(self.base)):
            detach(mount_point)
        for folder, dirs, _ in os.walk(self.base):
            for name in dirs:
                try:
                    os.chmod(os.path.join(folder, name), 0o755)
                except OSError:
                    pass
        shutil.rmtree(self.base, True)

    def env(self, **extra):
        env = dict(os.environ)
        env.pop("APPIMAGE_EXTRACT_AND_RUN", None)
        env.pop("TARGET_APPIMAGE", None)
        env.update(TMPDIR=self.tmp, APPRUN_REPORT=self.report)
        env.update(extra)
        return env

    def run_image(self, args, image=None, cwd=None, env=None, argv0=None):
        image = image or IMAGE
        return subprocess.run([argv0 or image] + list(args), executable=image, cwd=cwd or self.cwd, env=env or self.env(),
                              capture_output=True, text=True, timeout=TIMEOUT, preexec_fn=no_core_dumps)

    def start_image(self, args, image=None, env=None, **popen):
        process = subprocess.Popen([image or IMAGE] + list(args), cwd=self.cwd, env=env or self.env(), text=True,
                                   preexec_fn=no_core_dumps, **popen)
        self.processes.append(process)
        return process

    def reported(self, name):
        path = os.path.join(self.report, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def reported_env(self):
        text = self.reported("env")
        self.assertIsNotNone(text, "AppRun did not run")
        return dict(entry.split("=", 1) for entry in text.split("\0") if "=" in entry)

    def reported_args(self):
        text = self.reported("args")
        self.assertIsNotNone(text, "AppRun did not run")
        return text.split("\0")[:-1]

    def wait_for_payload(self, process):
        def ready():
            if process.poll() is not None:
                raise AssertionError("the runtime ended (%s) before AppRun was ready" % process.returncode)
            return self.reported("pid")
        pid = int(wait_until(ready, TIMEOUT, "AppRun to start"))
        self.payload_pids.append(pid)
        if self.reported("child"):
            self.payload_pids.append(int(self.reported("child")))
        return pid

    def assert_nothing_left(self):
        self.assertEqual(mount_points_under(self.base), [], "mounts left behind")
        self.assertEqual(os.listdir(self.tmp), [], "folders left in TMPDIR")

    def assert_one_line_error(self, result, *words):
        self.assertNotEqual(result.returncode, 0)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith(PREFIX), lines[0])
        for word in words:
            self.assertIn(word, lines[0])
        self.assertIsNone(self.reported("args"), "AppRun ran")


class RunTest(RuntimeCase):

    @needs_fuse
    def test_environment_arguments_and_working_folder(self):
        args = ["plain", "with space", "it's \"quoted\"", "", "--appimage-extract", "ünïcode", "*"]
        result = self.run_image(args, argv0="kivo-name-given")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.reported_args(), args)
        env = self.reported_env()
        self.assertEqual(env["APPIMAGE"], os.path.realpath(IMAGE))
        self.assertEqual(env["ARGV0"], "kivo-name-given")
        self.assertEqual(env["OWD"], self.cwd)
        self.assertEqual(self.reported("cwd").strip(), self.cwd)
        self.assertRegex(env["APPDIR"], "^" + re.escape(self.tmp) + r"/\.mount_Kivo_T[A-Za-z0-9]{6}$")
        self.assertEqual(self.reported("data"), APPDIR_TREE["usr/share/kivo-test/data.txt"][1])
        self.assert_nothing_left()

    @needs_fuse
    def test_exit_status_is_the_payloads(self):
        for status in (0, 1, 3, 42, 126, 255):
            with self.subTest(status=status):
                result = self.run_image([], env=self.env(APPRUN_EXIT=str(status)))
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stderr, "")
        self.assert_nothing_left()

    @needs_fuse
    def test_paths_with_spaces_and_a_link_to_the_file(self):
        folder = os.path.join(self.base, "folder with space")
        os.mkdir(folder)
        image = os.path.join(folder, "Kivo Test.AppImage")
        shutil.copy(IMAGE, image)
        cwd = os.path.join(self.base, "work dir")
        tmp = os.path.join(self.base, "tmp dir")
        os.mkdir(cwd)
        os.mkdir(tmp)
        os.symlink(image, os.path.join(cwd, "link to kivo"))
        for invoked in ("../folder with space/Kivo Test.AppImage", "./link to kivo"):
            with self.subTest(invoked=invoked):
                result = subprocess.run([invoked, "an arg"], cwd=cwd, env=self.env(TMPDIR=tmp), capture_output=True, text=True,
                                        timeout=TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stderr)
                env = self.reported_env()
                self.assertEqual(env["APPIMAGE"], image)
                self.assertEqual(env["ARGV0"], invoked)
                self.assertEqual(env["OWD"], cwd)
                self.assertTrue(env["APPDIR"].startswith(tmp + "/.mount_Kivo_T"), env["APPDIR"])
                self.assertEqual(self.reported_args(), ["an arg"])
                self.assertEqual(self.reported("data"), APPDIR_TREE["usr/share/kivo-test/data.txt"][1])
        self.assertEqual(os.listdir(tmp), [])
        self.assert_nothing_left()

    @needs_fuse
    def test_target_appimage_names_the_image_to_run(self):
        result = subprocess.run([RUNTIME, "x"], cwd=self.cwd, env=self.env(TARGET_APPIMAGE=IMAGE), capture_output=True, text=True,
                                timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.reported_env()["APPIMAGE"], os.path.realpath(IMAGE))
        self.assertEqual(self.reported_args(), ["x"])
        self.assert_nothing_left()

    @needs_fuse
    def test_twenty_start_and_quit_cycles_leave_nothing(self):
        for cycle in range(20):
            result = self.run_image([str(cycle)])
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(self.reported_args(), [str(cycle)])
        self.assert_nothing_left()

    @needs_fuse
    def test_payload_ended_by_a_signal_from_outside(self):
        # (signal, status of the runtime): a signal without core dump ends
        # the runtime the same way, one with a core dump gives 128 + N
        for sig, status in ((signal.SIGKILL, -signal.SIGKILL), (signal.SIGTERM, -signal.SIGTERM), (signal.SIGQUIT, 128 + signal.SIGQUIT)):
            with self.subTest(signal=sig.name):
                os.makedirs(self.report, exist_ok=True)
                runtime = self.start_image([], env=self.env(APPRUN_MODE="wait"))
                os.kill(self.wait_for_payload(runtime), sig)
                self.assertEqual(runtime.wait(TIMEOUT), status)
                self.assert_nothing_left()
                shutil.rmtree(self.report)

    @needs_fuse
    def test_runtime_passes_signals_on_to_the_payload(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2):
            with self.subTest(signal=sig.name):
                os.makedirs(self.report, exist_ok=True)
                runtime = self.start_image([], env=self.env(APPRUN_MODE="trap"))
                self.wait_for_payload(runtime)
                runtime.send_signal(sig)
                self.assertEqual(runtime.wait(TIMEOUT), 42)
                self.assertEqual(self.reported("trapped").strip(), sig.name[3:])
                self.assert_nothing_left()
                shutil.rmtree(self.report)

    @needs_fuse
    def test_a_user_left_in_the_mount_does_not_keep_it(self):
        result = self.run_image([], env=self.env(APPRUN_MODE="linger"))
        self.assertEqual(result.returncode, 0, result.stderr)
        lingerer = int(self.reported("lingerer"))
        self.payload_pids.append(lingerer)
        self.assertTrue(os.path.exists("/proc/%d" % lingerer), "the lingering process is already gone")
        self.assert_nothing_left()

    @needs_fuse
    def test_stale_mount_of_a_killed_runtime_is_cleared_at_the_next_start(self):
        # beside it: an empty folder (another runtime just starting) and a
        # live mount of another runtime, both to be left alone
        starting = os.path.join(self.tmp, ".mount_OtherAAAAAA")
        os.mkdir(starting)
        live = self.start_image(["--appimage-mount"], stdout=subprocess.PIPE)
        live_point = live.stdout.readline().strip()
        killed = self.start_image([], env=self.env(APPRUN_MODE="wait"))
        self.wait_for_payload(killed)
        stale = self.reported_env()["APPDIR"]
        killed.kill()
        killed.wait(TIMEOUT)

        def dead():
            try:
                os.stat(stale)
            except OSError as error:
                return error.errno == errno.ENOTCONN
            return False
        wait_until(dead, TIMEOUT, "the killed runtime's mount to lose its endpoint")

        shutil.rmtree(self.report)
        os.mkdir(self.report)
        result = self.run_image([])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(stale, mount_points_under(self.base))
        self.assertFalse(os.path.lexists(stale))
        self.assertTrue(os.path.isdir(starting))
        self.assertIn(live_point, mount_points_under(self.base))
        self.assertTrue(os.path.exists(os.path.join(live_point, "AppRun")))
        live.send_signal(signal.SIGTERM)
        self.assertEqual(live.wait(TIMEOUT), 0)
        os.rmdir(starting)
        self.assert_nothing_left()


class OptionTest(RuntimeCase):

    def test_offset_is_the_elf_end_where_the_image_starts(self):
        result = self.run_image(["--appimage-offset"])
        self.assertEqual(result.returncode, 0, result.stderr)
        offset = int(result.stdout)
        self.assertEqual(offset, elf_end(IMAGE))
        self.assertEqual(offset, os.path.getsize(RUNTIME))
        with open(IMAGE, "rb") as f:
            f.seek(offset)
            self.assertEqual(f.read(4), b"hsqs")
        self.assertIsNone(self.reported("args"))

    def test_version_and_help(self):
        version = self.run_image(["--appimage-version"])
        self.assertEqual(version.returncode, 0)
        self.assertEqual(len(version.stdout.splitlines()), 1, version.stdout)
        self.assertIn("kivo-appimage-runtime", version.stdout)
        self.assertIn(VERSION, version.stdout)
        usage = self.run_image(["--appimage-help"])
        self.assertEqual(usage.returncode, 0)
        for option in ("--appimage-extract", "--appimage-extract-and-run", "APPIMAGE_EXTRACT_AND_RUN=1", "--appimage-mount",
                       "--appimage-offset", "--appimage-updateinformation", "--appimage-signature", "--appimage-version"):
            self.assertIn(option, usage.stdout)
        self.assertIsNone(self.reported("args"))

    def test_update_information_and_signature_sections(self):
        for option, section, text in (("--appimage-updateinformation", ".upd_info", "gh-releases-zsync|kivo|desktop|latest|Kivo-*.zsync"),
                                      ("--appimage-signature", ".sha256_sig", "-----BEGIN PGP SIGNATURE-----")):
            with self.subTest(option=option):
                self.assertEqual(self.run_image([option]).stdout, "\n", "zero-filled in the runtime as built")
                offset, size = elf_sections(IMAGE)[section]
                self.assertGreaterEqual(size, 512)
                image = os.path.join(self.base, "written" + section + ".AppImage")
                shutil.copy(IMAGE, image)
                with open(image, "r+b") as f:
                    f.seek(offset)
                    f.write(text.encode() + b"\0trailing bytes after the NUL")
                result = self.run_image([option], image=image)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, text + "\n")

    def test_unknown_option_is_refused_and_not_passed_on(self):
        result = self.run_image(["--appimage-frobnicate", "x"])
        self.assertEqual(result.returncode, 2)
        self.assert_one_line_error(result, "--appimage-frobnicate", "--appimage-help")
        self.assertEqual(result.stdout, "")

    @needs_fuse
    def test_mount_prints_the_mount_point_until_asked_to_stop(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                runtime = self.start_image(["--appimage-mount"], stdout=subprocess.PIPE)
                mount_point = runtime.stdout.readline().strip()
                self.assertRegex(mount_point, "^" + re.escape(self.tmp) + r"/\.mount_Kivo_T")
                self.assertEqual(mount_points_under(self.base), [mount_point])
                self.assertEqual(read_tree(mount_point), APPDIR_TREE)
                with self.assertRaises(OSError) as refused:
                    open(os.path.join(mount_point, "new-file"), "w")
                self.assertIn(refused.exception.errno, (errno.EROFS, errno.EACCES, errno.EPERM))
                runtime.send_signal(sig)
                self.assertEqual(runtime.wait(TIMEOUT), 0)
                self.assertEqual(runtime.stdout.read(), "")
                self.assert_nothing_left()
        self.assertIsNone(self.reported("args"))

    def test_extract_writes_files_folders_links_and_modes(self):
        result = self.run_image(["--appimage-extract"])
        self.assertEqual(result.returncode, 0, result.stderr)
        root = os.path.join(self.cwd, "squashfs-root")
        self.assertEqual(read_tree(root), APPDIR_TREE)
        self.assertEqual(sorted(result.stdout.splitlines()), sorted("squashfs-root/" + p for p in APPDIR_TREE))
        again = self.run_image(["--appimage-extract"])
        self.assertEqual(again.returncode, 0, "a second extraction over the first: " + again.stderr)
        self.assertEqual(read_tree(root), APPDIR_TREE)
        self.assertIsNone(self.reported("args"))
        self.assertEqual(os.listdir(self.tmp), [])

    def test_extract_with_a_pattern(self):
        cases = {
            "usr/bin/*": {"usr/bin/tool"},
            "*.desktop": {"kivo-test.desktop", "usr/share/kivo-test/nested.desktop"},
            "usr/share/kivo-test/locked": {"usr/share/kivo-test/locked", "usr/share/kivo-test/locked/inside.txt"},
            "data-link": {"data-link"},
            "nothing-matches-*": set(),
        }
        for pattern, expected in cases.items():
            with self.subTest(pattern=pattern):
                cwd = tempfile.mkdtemp(dir=self.base)
                result = self.run_image(["--appimage-extract", pattern], cwd=cwd)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(set(result.stdout.splitlines()), {"squashfs-root/" + p for p in expected})
                written = read_tree(os.path.join(cwd, "squashfs-root"))
                for path in expected:
                    self.assertEqual(written[path], APPDIR_TREE[path])
                # what else is there are only the folders above a match
                for path in set(written) - expected:
                    self.assertTrue(any(e.startswith(path + "/") for e in expected), path)

    def test_extract_and_run_by_option_and_by_environment(self):
        ways = {"option": (["--appimage-extract-and-run", "a b", ""], {}),
                "environment": (["a b", ""], {"APPIMAGE_EXTRACT_AND_RUN": "1"})}
        for way, (args, extra) in ways.items():
            with self.subTest(way=way):
                os.makedirs(self.report, exist_ok=True)
                result = self.run_image(args, env=self.env(APPRUN_EXIT="9", **extra))
                self.assertEqual(result.returncode, 9, result.stderr)
                self.assertEqual(self.reported_args(), ["a b", ""])
                env = self.reported_env()
                self.assertTrue(env["APPDIR"].startswith(self.tmp + "/"), env["APPDIR"])
                self.assertEqual(env["APPIMAGE"], os.path.realpath(IMAGE))
                self.assertEqual(env["OWD"], self.cwd)
                self.assertEqual(self.reported("data"), APPDIR_TREE["usr/share/kivo-test/data.txt"][1])
                self.assert_nothing_left()
                shutil.rmtree(self.report)

    def test_extract_and_run_cleans_up_after_a_killed_payload(self):
        runtime = self.start_image(["--appimage-extract-and-run"], env=self.env(APPRUN_MODE="wait"))
        os.kill(self.wait_for_payload(runtime), signal.SIGKILL)
        self.assertEqual(runtime.wait(TIMEOUT), -signal.SIGKILL)
        self.assert_nothing_left()


class BadInputTest(RuntimeCase):

    def test_without_fuse_one_line_names_the_way_out(self):
        if os.geteuid() != 0:
            self.skipTest("hiding /dev/fuse in a private mount namespace needs root")
        if shutil.which("unshare") is None:
            self.skipTest("no unshare program to hide /dev/fuse with")
        sandbox = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount --bind /dev/null /dev/fuse && exec "$@"', "sandbox", IMAGE]
        result = subprocess.run(sandbox + ["arg"], cwd=self.cwd, env=self.env(), capture_output=True, text=True, timeout=TIMEOUT)
        self.assert_one_line_error(result, "FUSE", "--appimage-extract-and-run", "APPIMAGE_EXTRACT_AND_RUN=1")
        self.assert_nothing_left()
        # and the way out works in the same place
        result = subprocess.run(sandbox + ["--appimage-extract-and-run", "arg"], cwd=self.cwd, env=self.env(), capture_output=True,
                                text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.reported_args(), ["arg"])
        self.assert_nothing_left()

    def test_damaged_files_give_one_line_and_never_hang(self):
        with open(IMAGE, "rb") as f:
            good = f.read()
        offset = elf_end(IMAGE)
        bytes_used, = struct.unpack_from("<Q", good, offset + 40)
        lz4_image = os.path.join(self.base, "lz4.squashfs")
        subprocess.run(["mksquashfs", os.path.join(WORK, "AppDir"), lz4_image, "-quiet", "-no-progress", "-comp", "lz4",
                        "-all-root"], check=True, stdout=subprocess.DEVNULL, timeout=60)
        with open(lz4_image, "rb") as f:
            lz4 = good[:offset] + f.read()
        shoff, = struct.unpack_from("<Q", good, 0x28)
        cases = {
            "cut short": (good[:offset + bytes_used // 2], "cut short"),
            "damaged section header offset": (good[:0x28] + struct.pack("<Q", shoff + 4096) + good[0x30:], "no SquashFS image"),
            "section header offset past the end": (good[:0x28] + struct.pack("<Q", 1 << 40) + good[0x30:], "no SquashFS image"),
            "no AppImage magic": (good[:8] + b"\0\0\0" + good[11:], "AI\\x02"),
            "runtime without an image": (good[:offset], "no SquashFS image"),
            "unsupported compression": (lz4, "lz4"),
        }
        for name, (data, words) in cases.items():
            with self.subTest(name):
                path = os.path.join(self.base, name + ".AppImage")
                with open(path, "wb") as f:
                    f.write(data)
                os.chmod(path, 0o755)
                result = self.run_image(["arg"], image=path)
                self.assert_one_line_error(result, words, path)
                self.assert_nothing_left()
        for name, data in (("not ELF", b"#!/bin/sh\nexit 0\n" + b"\0" * 100), ("empty", b"")):
            with self.subTest(name):
                path = os.path.join(self.base, name + ".AppImage")
                with open(path, "wb") as f:
                    f.write(data)
                result = subprocess.run([RUNTIME], env=self.env(TARGET_APPIMAGE=path), capture_output=True, text=True, timeout=TIMEOUT)
                self.assert_one_line_error(result, "not an AppImage", path)
                self.assert_nothing_left()


def main():
    if not os.environ.get("KIVO_APPIMAGE_RUNTIME") or not os.access(RUNTIME, os.X_OK):
        print("KIVO_APPIMAGE_RUNTIME must name the built runtime (got %r)" % RUNTIME, file=sys.stderr)
        return 1
    for tool in ("mksquashfs",):
        if shutil.which(tool) is None:
            print("SKIP: %s is missing; scripts/install-deps.sh installs squashfs-tools" % tool)
            return 77
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        for test, reason in result.skipped:
            print("SKIPPED %s: %s" % (test.id(), reason))
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
