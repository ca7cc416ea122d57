#!/usr/bin/env python3
"""Adds the few most useful inputs of a fuzz campaign to a checked-in corpus.

    pick_corpus.py CONTROL_FILE CORPUS_FOLDER COUNT

CONTROL_FILE comes from a libFuzzer set-cover merge of CORPUS_FOLDER and the
campaign's corpus (scripts/fuzz.sh makes it with FUZZ_PICK). Every input
already in CORPUS_FOLDER stays; then, one at a time, the campaign input that
reaches the most code the chosen ones do not is copied in under its SHA-1,
until COUNT were added or nothing new is left. The checked-in corpora are
replayed as unit tests, so they stay at tens of inputs: a full merge keeps
hundreds, most of which only hit known code a different number of times.

libFuzzer numbers an edge's hit-count features edge * 8 + bucket, so a
feature divided by 8 is the edge; edges decide, features break ties.
"""
import hashlib
import os
import sys


def read_control_file(path):
    lines = open(path, encoding="utf-8", errors="surrogateescape").read().split("\n")
    count = int(lines[0])
    files = lines[2:2 + count]
    features = {}
    for line in lines[2 + count:]:
        parts = line.split()
        if parts and parts[0] == "FT":
            features[int(parts[1])] = {int(f) for f in parts[2:]}
    return files, features


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    control, corpus, count = sys.argv[1], os.path.realpath(sys.argv[2]), int(sys.argv[3])
    files, features = read_control_file(control)
    edges = {i: {f // 8 for f in fs} for i, fs in features.items()}

    chosen = [i for i, f in enumerate(files) if os.path.dirname(os.path.realpath(f)) == corpus]
    seen_edges = set().union(*(edges.get(i, set()) for i in chosen))
    seen_features = set().union(*(features.get(i, set()) for i in chosen))
    candidates = [i for i in range(len(files)) if i not in chosen]

    def gain(i):
        return (len(edges.get(i, set()) - seen_edges), len(features.get(i, set()) - seen_features),
                -os.path.getsize(files[i]))

    added = 0
    while added < count and candidates:
        best = max(candidates, key=gain)
        new_edges, new_features, _ = gain(best)
        if new_edges == 0 and new_features == 0:
            break
        data = open(files[best], "rb").read()
        with open(os.path.join(corpus, hashlib.sha1(data).hexdigest()), "wb") as out:
            out.write(data)
        seen_edges |= edges.get(best, set())
        seen_features |= features.get(best, set())
        candidates.remove(best)
        added += 1
    all_edges = set().union(*edges.values()) if edges else set()
    print(f"{os.path.basename(corpus)}: {added} inputs added, {len(chosen) + added} in all, "
          f"reaching {len(seen_edges)} of the {len(all_edges)} edges the campaign reached")


if __name__ == "__main__":
    main()
