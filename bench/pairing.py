"""Paired rounds, the way every benchmark here compares two sides.

Each pair runs every side once, one right after the other, and the order
flips from one pair to the next, so that neither side always runs first or
right after the other. The machines these run on are shared: background load
drifts over a run by more than the differences measured, and within a pair
it hits both sides alike. A figure is then the median over the pairs.

    pairs = run_pairs(10, ("kivo", "bare"), bench.run_once,
                      lambda index, side, ms: print("pair %d %s: %.0f ms" % (index + 1, side, ms)))
    print("paired ratio " + spread([p["kivo"] / p["bare"] for p in pairs]))
"""

import statistics


def median(values):
    return statistics.median(list(values))


def pair_order(index, sides):
    """The sides in the order pair `index` runs them: as given in even pairs,
    reversed in odd ones."""
    sides = tuple(sides)
    return sides if index % 2 == 0 else sides[::-1]


def run_pairs(count, sides, run_one, show=None):
    """Runs `run_one(side)` once for each side in each of `count` pairs, in
    pair_order; returns one {side: result} a pair. `show(index, side, result)`
    hears of each round as it ends."""
    pairs = []
    for index in range(count):
        pair = {}
        for side in pair_order(index, sides):
            pair[side] = run_one(side)
            if show:
                show(index, side, pair[side])
        pairs.append(pair)
    return pairs


def run_builds(bench, builds, count, launch=None):
    """Pairs of launches of several builds of the program through one
    startup_bench.Bench, whose "kivo" program each build stands in for in
    turn; prints each launch's times to DOMContentLoaded and to the shell's
    tray icon. `builds` maps a side's name to its program; `launch(bench,
    side)` (default: one bench.run_once) is a launch. Each build is launched
    once, unmeasured, first: the page cache then holds both."""
    width = max(len(side) for side in builds)

    def one(side):
        bench.kivo = builds[side]
        return launch(bench, side) if launch else bench.run_once("kivo")

    def show(index, side, launched):
        print("run %2d %-*s DOMContentLoaded %6.0f ms  tray %6.0f ms"
              % (index + 1, width, side, launched["startup"] * 1000, launched["tray"] * 1000), flush=True)
    for side in builds:
        one(side)
    return run_pairs(count, tuple(builds), one, show)


def medians(pairs, side, against, key):
    """The medians of figure `key` on both sides, and the first's over the
    second's."""
    mine = median(pair[side][key] for pair in pairs)
    theirs = median(pair[against][key] for pair in pairs)
    return mine, theirs, mine / theirs


def spread(values, digits=2):
    """The median of per-pair figures with the least and the greatest:
    "median 1.02 (min 0.97, max 1.10)"."""
    figure = "%%.%df" % digits
    return ("median %s (min %s, max %s)" % (figure, figure, figure)) % (median(values), min(values), max(values))
