#!/usr/bin/env python3
"""Holds src/ to its layering: each folder includes only from the layers below
it, and the Part folders do not include each other.

    common  <-  core  <-  bridge, integration, update, state  <-  app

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


def violations(src):
    found = []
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
            for included in INCLUDE.findall(text):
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
            # The faults the check exists for:
            "core/bad.h": '#include "app/shell_app.h"\n',
            "integration/bad.cpp": '  #  include "bridge/transport/page_bridge.h"\n',
        }
        for rel, text in files.items():
            os.makedirs(os.path.join(tree, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(tree, rel), "w", encoding="utf-8") as f:
                f.write(text)
        got = violations(tree)
        want = [
            "core/bad.h: includes app/shell_app.h from a layer above it",
            "integration/bad.cpp: includes bridge/transport/page_bridge.h from another folder of its layer",
        ]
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
