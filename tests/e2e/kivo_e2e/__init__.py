"""End-to-end test support for kivo-desktop, one module per concern.

Every e2e test runs the real program the way a desktop would, but inside a
world of its own. Where things live, and where a new helper goes:

- waiting.py      the one wait: `wait_until` on a condition, limits `scaled`
- processes.py    spawn in a group of its own, kill the group, die with parent, run
- locations.py    source and build folders, tests/e2e, Debian's Python
- certificates.py the test certificate authority and its "localhost" certificate
- hosts.py        https test servers (hosted and update hosts), private network
- display.py      Xvfb with openbox; reading and driving windows, screenshots;
                  `new_display`, the desktop of the run's lane (KIVO_E2E_LANE)
- gnome.py        the same interface on a headless GNOME Shell on Wayland
- bus.py          `Session`: fresh HOME and XDG folders, a private session bus
- tray.py         status-notifier watcher, tray items and their dbusmenus
- program.py      `KivoProcess`: the program in a private mount namespace
- testcase.py     `KivoTestCase` and `main` (exit 77 when a case was skipped)

A concern none of these covers (say, a notification server on the session
bus) gets a module of its own beside them, waiting through waiting.py and
starting processes through processes.py.

Importing the package moves the test into a network namespace of its own
(loopback only), so the fixed ports of the test hosts never clash with
another run on the same machine.
"""

from .hosts import enter_private_network

# Here, on the first import of any module of the package: the process has a
# single thread and has started nothing yet, and Xvfb's abstract socket must
# be created inside the namespace the program will run in.
PRIVATE_NETWORK = enter_private_network()
