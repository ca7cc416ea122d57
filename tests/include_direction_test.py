#!/usr/bin/env python3
"""Holds src/ to its layering: each folder includes only from the layers below
it, and the Part folders do not include each other.

    common  <-  core  <-  bridge, integration, update, state  <-  app

Two more rules keep the engine and the bridge's mechanism where a reader looks
for them:
- the page-facing services in bridge/services/ include nothing of the bridge's
  mechanism (transport, trust, events, channels, scripts); what they need of
  it reaches them through core's interfaces;
- GTK, GDK, WebKit and libsoup headers are included only by files named for
  their engine (*_gtk.cpp, *_webkit.cpp), by the few files of ENGINE_FILES,
  and in app/.

Run with the source folder as its argument; it first checks on a small made-up
tree that it does catch a wrong include, then checks the real one."""

import os
import re
import sys
import tempfile

LAYERS = {
    "common": 0,
    "core": 1,
    "bridge": 2,
    "integration": 2,
    "update": 2,
    "state": 2,
    "app": 3,
}
# Headers the build writes (embedded data), usable from any layer.
GENERATED = "generated"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# The bridge's mechanism, which its page-facing services do not include.
SERVICES = "bridge/services/"
MECHANISM = ("bridge/transport/", "bridge/trust/", "bridge/events/", "bridge/channels/", "bridge/scripts/")

# Headers of the engine: GTK, GDK, WebKit with its JavaScriptCore, libsoup.
# (gdk-pixbuf is an image library of its own, not GDK.)
ENGINE_INCLUDE = re.compile(r'^\s*#\s*include\s*<((?:gtk|gdk|webkit2|jsc|libsoup)/[^>]+)>', re.M)
ENGINE_SUFFIXES = ("_gtk.cpp", "_gtk.h", "_webkit.cpp", "_webkit.h")
ENGINE_FOLDERS = ("app",)
# Files that include the engine without its name in theirs, each with the
# reason it cannot do without.
ENGINE_FILES = {
    "core/tray_indicator.cpp": "the indicator library takes its menus as GTK menus, "
    "and this file is its binding for the shell's icon and the page's alike",
}


def engine_violations(rel, text, engine_files):
    used = ENGINE_INCLUDE.findall(text)
    if not used:
        return []
    if rel.split(os.sep)[0] in ENGINE_FOLDERS or rel.endswith(ENGINE_SUFFIXES) or rel in engine_files:
        return []
    return [f"{rel}: includes <{header}> but is not named for the engine" for header in used]


def violations(src, engine_files=None):
    engine_files = ENGINE_FILES if engine_files is None else engine_files
    found = []
    for rel in engine_files:
        path = os.path.join(src, rel)
        if not os.path.isfile(path):
            found.append(f"{rel}: listed as engine code, but there is no such file")
            continue
        with open(path, encoding="utf-8") as f:
            if not ENGINE_INCLUDE.search(f.read()):
                found.append(f"{rel}: listed as engine code, but includes no engine header")
    for root, _dirs, files in os.walk(src):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            folder = rel.split(os.sep)[0]
            if folder not in LAYERS:
                found.append(f"{rel}: folder {folder!r} has no place in the layers")
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            found += engine_violations(rel.replace(os.sep, "/"), text, engine_files)
            for included in INCLUDE.findall(text):
                if rel.replace(os.sep, "/").startswith(SERVICES) and included.startswith(MECHANISM):
                    found.append(f"{rel}: includes {included}, the bridge's mechanism, from a page-facing service")
                target = included.split("/")[0]
                if "/" not in included or target == GENERATED:
                    continue  # same-folder or generated header
                if target not in LAYERS:
                    found.append(f"{rel}: includes {included}, which is in no layer")
                elif LAYERS[target] > LAYERS[folder]:
                    found.append(f"{rel}: includes {included} from a layer above it")
                elif LAYERS[target] == LAYERS[folder] and target != folder:
                    found.append(f"{rel}: includes {included} from another folder of its layer")
    return sorted(found)


def self_check():
    with tempfile.TemporaryDirectory() as tree:
        files = {
            "common/a.h": '#include "common/b.h"\n',
            "core/service.h": '#include "common/a.h"\n',
            "bridge/x.cpp": '#include "core/service.h"\n#include "generated/page_data.h"\n',
            "app/main.cpp": '#include "bridge/x.h"\n#include "core/service.h"\n',
            "bridge/services/menu.cpp": '#include "bridge/services/icon.h"\n#include "core/channel.h"\n',
            "bridge/transport/page_bridge_webkit.cpp": '#include <libsoup/soup.h>\n#include <webkit2/webkit2.h>\n',
            "bridge/services/menu_gtk.cpp": '#include <gtk/gtk.h>\n',
            "bridge/services/menu_gtk.h": '#include <gdk/gdk.h>\n',
            "app/main_window.cpp": '#include <gtk/gtk.h>\n',
            "core/listed.cpp": '#include <gtk/gtk.h>\n',
            "core/image.cpp": '#include <gdk-pixbuf/gdk-pixbuf.h>\n#include <glib.h>\n',
            # The faults the check exists for:
            "core/bad.h": '#include "app/shell_app.h"\n',
            "integration/bad.cpp": '  #  include "bridge/transport/page_bridge.h"\n',
            "bridge/services/window.cpp": '#include "bridge/scripts/page_scripts.h"\n#include "bridge/trust/documents.h"\n',
            "bridge/services/webview.cpp": '#  include <gtk/gtk.h>\n',
            "core/soup_user.h": '#include <libsoup/soup.h>\n',
            "bridge/events/window_events.cpp": '#include <jsc/jsc.h>\n',
            "integration/gtk_helpers.cpp": '#include <webkit2/webkit2.h>\n',
            "state/stale.cpp": "#include <glib.h>\n",
        }
        listed = {"core/listed.cpp": "test", "state/stale.cpp": "test", "update/gone_gtk.cpp": "test"}
        for rel, text in files.items():
            os.makedirs(os.path.join(tree, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(tree, rel), "w", encoding="utf-8") as f:
                f.write(text)
        got = violations(tree, listed)
        want = sorted([
            "core/bad.h: includes app/shell_app.h from a layer above it",
            "integration/bad.cpp: includes bridge/transport/page_bridge.h from another folder of its layer",
            "bridge/services/window.cpp: includes bridge/scripts/page_scripts.h, the bridge's mechanism, "
            "from a page-facing service",
            "bridge/services/window.cpp: includes bridge/trust/documents.h, the bridge's mechanism, "
            "from a page-facing service",
            "bridge/services/webview.cpp: includes <gtk/gtk.h> but is not named for the engine",
            "core/soup_user.h: includes <libsoup/soup.h> but is not named for the engine",
            "bridge/events/window_events.cpp: includes <jsc/jsc.h> but is not named for the engine",
            "integration/gtk_helpers.cpp: includes <webkit2/webkit2.h> but is not named for the engine",
            "state/stale.cpp: listed as engine code, but includes no engine header",
            "update/gone_gtk.cpp: listed as engine code, but there is no such file",
        ])
        if got != want:
            print("the include check itself is broken; on the made-up tree it found:", *got, sep="\n  ")
            return False
    return True


def main():
    if len(sys.argv) != 2 or not os.path.isdir(sys.argv[1]):
        print("usage: include_direction_test.py SRC_DIR")
        return 2
    if not self_check():
        return 1
    found = violations(sys.argv[1])
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the layering")
        return 1
    print("includes follow the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
