#!/usr/bin/env python3
"""Interleaved pairs of two measuring processes, for comparison scripts whose baseline is
another program (the counterpart of bench/paired.h for in-process figures).

Each side is a long-lived worker that speaks lines on its standard streams:
  - at start it prints "ready <check>" (what it worked out, e.g. a token count);
  - for every line it reads it measures one round and prints one number (a rate or a time);
  - it ends at the end of its input.
The rounds run ours, baseline, then baseline, ours, ..., after one warm-up round; every round
gives a ratio, and the summary line shows the median pair with the spread:
  bench: <name> <value> <unit> ratio <r> vs <baseline> (median of N pairs, <low> to <high>)
Usage:
  paired.py --name N --unit U --baseline B [--pairs 9] [--lower-is-better] [--same-check]
            [--note TEXT] --ours 'cmd args' --base 'cmd args'
With --same-check both workers must print the same check, else the script fails.
"""
import argparse
import os
import select
import shlex
import statistics
import subprocess
import sys


# How long a worker may take to start or to answer one round.
ANSWER_SECONDS = 120


class Worker:
    def __init__(self, label, command):
        self.label = label
        # A session of its own, so that a worker that does not end is ended with its children.
        self.proc = subprocess.Popen(shlex.split(command), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1,
                                     start_new_session=True)
        line = self.readline().split()
        if len(line) < 1 or line[0] != "ready":
            raise RuntimeError(f"{label}: no ready line (got {line!r})")
        self.check = " ".join(line[1:])

    def readline(self):
        ready, _, _ = select.select([self.proc.stdout], [], [], ANSWER_SECONDS)
        if not ready:
            raise RuntimeError(f"{self.label}: no answer in {ANSWER_SECONDS} s")
        return self.proc.stdout.readline()

    def measure(self):
        self.proc.stdin.write("round\n")
        self.proc.stdin.flush()
        line = self.readline()
        try:
            value = float(line)
        except ValueError:
            raise RuntimeError(f"{self.label}: not a measurement: {line!r}") from None
        if value <= 0:
            raise RuntimeError(f"{self.label}: measurement {value} is not positive")
        return value

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            try:
                os.killpg(self.proc.pid, 9)
            except OSError:
                pass
            self.proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--name", required=True)
    ap.add_argument("--unit", required=True)
    ap.add_argument("--baseline", required=True)
    ap.add_argument("--ours", required=True)
    ap.add_argument("--base", required=True)
    ap.add_argument("--pairs", type=int, default=9)
    ap.add_argument("--decimals", type=int, default=0)
    ap.add_argument("--lower-is-better", action="store_true",
                    help="the measurements are times: a pair's ratio is baseline / ours")
    ap.add_argument("--same-check", action="store_true")
    ap.add_argument("--note", default="", help="said in the summary line after the spread")
    args = ap.parse_args()

    workers = []
    try:
        ours = Worker("ours", args.ours)
        workers.append(ours)
        base = Worker("baseline", args.base)
        workers.append(base)
        print(f"{args.name}: ours ready {ours.check}; {args.baseline} ready {base.check}")
        if args.same_check and ours.check != base.check:
            print(f"paired.py: {args.name}: the two sides differ ({ours.check} vs {base.check})",
                  file=sys.stderr)
            return 1
        pairs = []
        for r in range(args.pairs + 1):
            if r % 2 == 0:
                a = ours.measure()
                b = base.measure()
            else:
                b = base.measure()
                a = ours.measure()
            if r == 0:
                continue  # warm-up
            ratio = b / a if args.lower_is_better else a / b
            pairs.append((ratio, a, b))
            print(f"{args.name}: pair {r}: ours {a:.{args.decimals}f} baseline "
                  f"{b:.{args.decimals}f} ratio {ratio:.2f}")
    except (OSError, RuntimeError) as e:
        print(f"paired.py: {args.name}: {e}", file=sys.stderr)
        return 1
    finally:
        for w in workers:
            w.close()
    pairs.sort()
    ratio, a, _ = pairs[len(pairs) // 2]
    spread = f"median of {len(pairs)} pairs, {pairs[0][0]:.2f} to {pairs[-1][0]:.2f}"
    if args.note:
        spread += f"; {args.note}"
    print(f"bench: {args.name} {a:.{args.decimals}f} {args.unit} ratio {ratio:.2f} vs "
          f"{args.baseline} ({spread})")
    # The median of each side alone, for a reader who wants the raw figures.
    print(f"{args.name}: median ours {statistics.median(p[1] for p in pairs):.{args.decimals}f}, "
          f"median baseline {statistics.median(p[2] for p in pairs):.{args.decimals}f} {args.unit}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
