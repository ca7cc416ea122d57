"""Waiting: the one way the tests and benchmarks wait for something.

Every wait is on a condition with a generous limit, through `wait_until`;
limits go through `scaled`, so a slow machine can stretch all of them at once
with KIVO_E2E_TIMEOUT_SCALE. A fixed sleep is never how a test learns that
something happened. A new kind of wait (for a notification, a menu, an
update request) is a condition handed to `wait_until`, not a loop of its own.
"""

import contextlib
import os
import time

TIMEOUT_SCALE = float(os.environ.get("KIVO_E2E_TIMEOUT_SCALE", "1"))


def scaled(seconds):
    return seconds * TIMEOUT_SCALE


def wait_until(condition, timeout, what, interval=0.05, lock=None, detail=None):
    """Calls `condition` until it returns something truthy and returns that.

    Raises AssertionError naming `what` once `timeout` (scaled) has passed;
    `detail`, if given, is called then and its text added to the message, to
    show what was seen instead.

    With `lock` (a threading.Condition), `condition` runs while holding it
    and the pause between calls ends as soon as another thread notifies it:
    a wait for something another thread records (a page report, a watcher
    event) returns the moment it is there, and `interval` only bounds how
    long a change without a notification goes unseen.
    """
    limit = scaled(timeout)
    deadline = time.monotonic() + limit
    with lock if lock is not None else contextlib.nullcontext():
        while True:
            value = condition()
            if value:
                return value
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                message = "timed out after %.0f s waiting for %s" % (limit, what)
                if detail is not None:
                    message += "; " + detail()
                raise AssertionError(message)
            if lock is not None:
                lock.wait(min(remaining, interval))
            else:
                time.sleep(min(remaining, interval))
