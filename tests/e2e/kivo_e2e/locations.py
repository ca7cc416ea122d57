"""Where things are: the source tree, the build folder, the helper scripts
next to the tests, and the Python that runs them.

Paths come from the environment ctest sets (KIVO_SOURCE_DIR, KIVO_BUILD_DIR)
and fall back to the layout of the source tree, so a benchmark or a test run
by hand finds the same places.
"""

import os
import tempfile

# tests/e2e: the test files, the helper scripts they start (sni_watcher.py,
# fake_instance.py) and the window manager's configuration.
E2E_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.environ.get("KIVO_SOURCE_DIR") or os.path.abspath(os.path.join(E2E_DIR, "..", ".."))
BUILD_DIR = os.environ.get("KIVO_BUILD_DIR") or os.path.join(tempfile.gettempdir(), "kivo-e2e")

# Debian's Python: it has the dbus and gi modules the helper scripts need,
# whichever Python runs the test itself.
PYTHON = "/usr/bin/python3"
