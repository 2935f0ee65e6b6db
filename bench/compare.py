#!/usr/bin/env python3
"""Compares two figures files of `make bench` and names every figure that moved.

Usage: bench/compare.py OLD NEW [--threshold 0.15] [--values]

A figure is a line "bench: <name> <value> <unit> [ratio <r> vs <baseline>] [(...)]". Figures
are matched by name and baseline. A figure with a ratio is judged by its ratio, which is
measured against a baseline of its own run and so holds across machines and loads: r > 1 means
ahead, so a larger ratio is better, unless the line's note says "lower is better". A figure
without a ratio is judged by its value, by its unit: rates ("/s") higher is better; times,
sizes, CPU shares and counts of reads or tokens lower is better; other units are only named as
changed. With --values the values of ratio figures are judged as well.

Each figure that moved by more than the threshold (a fraction of the old value) is printed as
  behind|ahead|changed  <name> [vs <baseline>]: <what> <old> -> <new> (<+-percent>)
and figures found in only one file as "gone" or "new". The exit status is 1 when a figure is
behind, 2 on a file that cannot be read, else 0.
"""
import argparse
import re
import sys

LINE = re.compile(r"^bench: (\S+) (-?[0-9.]+(?:e[+-]?\d+)?) ?(.*)$")
RATIO = re.compile(r"\bratio (-?[0-9.]+(?:e[+-]?\d+)?) vs (\S+)")

HIGHER = "higher"
LOWER = "lower"

# Units by what is better; the first word of the unit decides.
LOWER_UNITS = {"ns", "us", "ms", "s", "ms/query", "us/request", "us/call", "MiB", "MB", "KiB",
               "GiB", "bytes", "cpu-s/s", "reads", "tokens", "%"}


def unit_direction(unit):
    word = unit.split(" ")[0] if unit else ""
    if word in LOWER_UNITS:
        return LOWER
    if word.endswith("/s"):
        return HIGHER
    return None


class Figure:
    def __init__(self, name, value, unit, ratio, baseline, lower_ratio):
        self.name = name
        self.value = value
        self.unit = unit
        self.ratio = ratio
        self.baseline = baseline
        self.lower_ratio = lower_ratio

    @property
    def key(self):
        return f"{self.name} vs {self.baseline}" if self.baseline else self.name


def parse(path):
    figures = {}
    with open(path, encoding="utf-8") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            name, value, rest = m.group(1), float(m.group(2)), m.group(3)
            ratio = baseline = None
            r = RATIO.search(rest)
            if r:
                ratio, baseline = float(r.group(1)), r.group(2)
                unit = rest[: r.start()].strip()
            else:
                unit = rest.split("(")[0].strip()
            fig = Figure(name, value, unit, ratio, baseline, "lower is better" in rest)
            key = fig.key
            n = 2
            while key in figures:  # the same figure twice in one run: keep both
                key = f"{fig.key} #{n}"
                n += 1
            figures[key] = fig
    return figures


def moved(old, new, threshold):
    if old == 0:
        return (new != 0), None
    change = new / old - 1
    return abs(change) > threshold, change


def number(v):
    return f"{v:.0f}" if abs(v) >= 1000 else f"{v:g}"


def verdict(direction, change):
    if direction is None or change is None:
        return "changed"
    better = change > 0 if direction == HIGHER else change < 0
    return "ahead" if better else "behind"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--threshold", type=float, default=0.15,
                    help="the fraction a figure must move by to be named (default 0.15)")
    ap.add_argument("--values", action="store_true",
                    help="judge the values of figures that have a ratio as well")
    args = ap.parse_args()
    try:
        old, new = parse(args.old), parse(args.new)
    except OSError as e:
        print(f"compare.py: {e}", file=sys.stderr)
        return 2

    behind = 0
    lines = []
    for key, o in old.items():
        n = new.get(key)
        if n is None:
            lines.append(f"gone     {key}")
            continue
        checks = []
        if o.ratio is not None and n.ratio is not None:
            checks.append(("ratio", o.ratio, n.ratio, LOWER if n.lower_ratio else HIGHER, ""))
        if o.ratio is None or n.ratio is None or args.values:
            checks.append(("value", o.value, n.value, unit_direction(n.unit), f" {n.unit}"))
        for what, a, b, direction, unit in checks:
            is_moved, change = moved(a, b, args.threshold)
            if not is_moved:
                continue
            v = verdict(direction, change)
            behind += v == "behind"
            pct = "from 0" if change is None else f"{change * 100:+.1f}%"
            lines.append(f"{v:<8} {key}: {what} {number(a)} -> {number(b)}{unit} ({pct})")
    for key in new:
        if key not in old:
            lines.append(f"new      {key}")
    for line in lines:
        print(line)
    print(f"compare.py: {len(lines)} figures moved past {args.threshold * 100:g}% or came and "
          f"went, {behind} behind ({len(old)} figures before, {len(new)} after)")
    return 1 if behind else 0


if __name__ == "__main__":
    sys.exit(main())
