"""Program: the kivo-desktop binary under test and how it is started.

`kivo_binary` is the program ctest names in KIVO_BINARY. `KivoProcess` runs a
program in a session through a private mount namespace (`namespace_command`),
so bind mounts can add the test authority to the system trust bundle or hide
libraries without touching the machine; its output goes to files in the
session's folder.
"""

import os
import shlex
import shutil
import signal
import subprocess
import time

from .processes import kill_group, no_core_dumps, process_tree, spawn
from .waiting import scaled


def kivo_binary():
    return os.environ.get("KIVO_BINARY") or ""


def marked_copy(binary, code, folder):
    """A copy of `binary` in `folder` whose package marker says `code` (APP,
    DEB, RPM, ...), patched by kivo-package-kind as the packaging step does."""
    tool = os.environ.get("KIVO_PACKAGE_KIND_TOOL") or ""
    if not os.access(tool, os.X_OK):
        raise RuntimeError("KIVO_PACKAGE_KIND_TOOL not set or not executable: %r" % tool)
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, os.path.basename(binary))
    shutil.copy2(binary, copy)
    done = subprocess.run([tool, copy, code], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError("kivo-package-kind %s failed: %s" % (code, done.stderr))
    return copy


class KivoProcess:
    """The program under test, run through a private mount namespace.

    `mounts` are (source, target) bind mounts applied before exec (a source
    "tmpfs:<options>" mounts a new tmpfs at the target instead); the process
    id is the program's own (unshare and sh both exec), so exit status and
    signals are the program's.
    """

    def __init__(self, session, binary, args=(), env=None, mounts=(), cwd=None, name="kivo"):
        self.session = session
        self.binary = binary
        self.args = list(args)
        logdir = os.path.join(session.root, "logs")
        os.makedirs(logdir, exist_ok=True)
        stamp = "%s-%d" % (name, len(session.processes))
        self.stdout_path = os.path.join(logdir, stamp + ".out")
        self.stderr_path = os.path.join(logdir, stamp + ".err")
        self.started = time.monotonic()
        cmd = namespace_command(mounts) + [binary] + self.args
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = spawn(
                cmd, env=env, cwd=cwd or session.home, stdin=subprocess.DEVNULL,
                stdout=out, stderr=err, preexec_fn=no_core_dumps)
        self.pid = self.proc.pid
        session.track(self)

    def poll(self):
        return self.proc.poll()

    @property
    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout=60):
        """Waits for the program to end and returns its status (negative: signal)."""
        try:
            return self.proc.wait(timeout=scaled(timeout))
        except subprocess.TimeoutExpired:
            raise AssertionError("%s still running after %.0f s; stderr:\n%s"
                                 % (os.path.basename(self.binary), scaled(timeout),
                                    self.stderr()[-3000:]))

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def stdout(self):
        with open(self.stdout_path, errors="replace") as f:
            return f.read()

    def describe_status(self, status=None):
        status = self.proc.returncode if status is None else status
        if status is None:
            return "still running"
        if status < 0:
            return "killed by %s" % signal.Signals(-status).name
        return "exit status %d" % status

    def kill(self):
        kill_group(self.proc, grace=2.0)

    def descendants(self):
        """The program's pid and those of all its descendants (e.g. WebKit's)."""
        return process_tree(self.pid)


def namespace_command(mounts):
    """argv prefix that runs the rest in a private mount namespace with binds."""
    script = "set -e\n"
    for source, target in mounts:
        if source.startswith("tmpfs:"):
            # A fresh file system of its own, e.g. "tmpfs:size=256k".
            script += "mount -t tmpfs -o %s tmpfs %s\n" % (shlex.quote(source[len("tmpfs:"):]),
                                                            shlex.quote(target))
        else:
            script += "mount --bind %s %s\n" % (shlex.quote(source), shlex.quote(target))
    if os.geteuid() == 0:
        script += 'exec "$@"\n'
        return ["unshare", "--mount", "--propagation", "private", "--",
                "/bin/sh", "-c", script, "kivo-namespace"]
    # Without root: mount as root of a user namespace, then run the program in
    # a nested one that maps back to the real ids, so that the session bus
    # (which checks the caller's uid) still accepts it.
    script += 'exec unshare --user --map-user=%d --map-group=%d -- "$@"\n' % (
        os.getuid(), os.getgid())
    return ["unshare", "--map-root-user", "--mount", "--propagation", "private", "--",
            "/bin/sh", "-c", script, "kivo-namespace"]

