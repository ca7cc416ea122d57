"""Processes: starting helpers so that none outlives its test.

Every helper (Xvfb, the window manager, buses, watchers, the program) runs in
a process group of its own, started with `spawn` and ended with `kill_group`;
`die_with_parent` takes it along when the test process is killed outright,
and a SIGTERM or SIGHUP to the test kills every group still alive and removes
every folder from `temp_dir`. Also `run` (a short command with a scaled time
limit), `process_tree` (a pid and all its descendants) and
`write_executable` (a stand-in program for a test).
"""

import contextlib
import ctypes
import os
import resource
import shutil
import signal
import subprocess
import tempfile

from .waiting import scaled

# Process groups and folders this test made, for the SIGTERM handler below.
_live_groups = set()
_temp_dirs = set()


def spawn(cmd, **kwargs):
    """Popen in a session of its own, remembered until `kill_group`."""
    proc = subprocess.Popen(cmd, start_new_session=True, **kwargs)
    _live_groups.add(proc.pid)
    return proc


def temp_dir(prefix):
    """A new folder, removed also when the test is terminated."""
    path = tempfile.mkdtemp(prefix=prefix)
    _temp_dirs.add(path)
    return path


def _on_terminate(signum, frame):
    # A test stopped from outside (a ctest time-out, Ctrl+C in a shell script)
    # still takes its display, buses and programs with it.
    for pgid in list(_live_groups):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(pgid, signal.SIGKILL)
    for path in list(_temp_dirs):
        shutil.rmtree(path, ignore_errors=True)
    os._exit(128 + signum)


for _signal in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(_signal, _on_terminate)


def kill_group(proc, grace=3.0):
    """Ends a process started in its own session and everything in its group."""
    if proc is None:
        return
    _live_groups.discard(proc.pid)
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 10.0)):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(proc.pid, sig)
        try:
            proc.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            continue
        # The leader is gone; stragglers in its group get no grace.
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(proc.pid, signal.SIGKILL)
        return


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def die_with_parent():
    """preexec_fn: the child gets SIGKILL when the test process dies."""
    # If the test itself is killed (a ctest time-out), its helpers must not
    # outlive it: Xvfb, buses and programs all run in sessions of their own.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def no_core_dumps():
    """preexec_fn for the program: no core file, and `die_with_parent`."""
    # Fatal paths abort on purpose; a core file per test only costs time.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    die_with_parent()


def run(cmd, env=None, timeout=30, check=True):
    return subprocess.run(cmd, env=env, timeout=scaled(timeout), check=check,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)


def process_tree(pid):
    """`pid` and the pids of all its descendants, read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            ppid = int(stat.rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def write_executable(path, text):
    """A program at `path` with the text `text` (a script with its #! line)."""
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
