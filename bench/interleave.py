#!/usr/bin/env python3
"""Interleaved timing of whole processes, and their peak RSS, for bench/run.sh.

  interleave.py time [options] (--cmd NAME COMMAND | --sh NAME COMMAND)...
      Runs every command RUNS times, one run of each per round, in an order shuffled afresh each
      round (seeded), so a slow or fast spell of the machine falls on all of them alike instead
      of on one block of runs. --cmd COMMAND is split like a shell word list (shlex) and started
      directly with posix_spawn, no shell in between; --sh COMMAND runs under /bin/sh -c (for
      pipelines), and the median time of `/bin/sh -c :`, interleaved with the rest, is taken off
      each of its runs. Prints JSON: per command its median, p10, p90, min, max and mean in
      seconds; per pair of commands compared, the ratio of their medians, a bootstrap 95 %
      interval of that ratio, and the ratio within each fifth of the rounds (a drift check).

  interleave.py rss [options] -- ARGV...
      Runs ARGV RUNS times under GNU time (/usr/bin/time -f %M) and prints JSON: the largest
      peak resident set size seen (peak_kib, KiB) and the wall times of the runs as above (GNU
      time's own start included, about a millisecond). GNU time forks a small process to run
      the command; a spawn from this Python process would add the interpreter's own resident
      set to the child's figure (Linux records the memory image an exec replaces).

Options: --runs N (default 300 for time, 3 for rss), --warmup N rounds not counted (default 3),
--limit SECONDS for any single run (default 60; the run's whole process group is killed and the
tool fails), --rm PATH to delete before every run (outside the timed part), --seed N.
Every run must exit with status 0, or the tool stops with an error. Standard input, output and
error of the commands are /dev/null. --ratio NUM DEN (repeatable) names the pairs of
commands whose ratio is wanted; by default the first command over each of the others.
"""
import argparse
import gc
import json
import os
import random
import shlex
import signal
import statistics
import sys
import tempfile
import time

current = None      # process group of the run in progress
timed_out = False


def kill_current():
    if current is not None:
        try:
            os.killpg(current, signal.SIGKILL)
        except ProcessLookupError:
            pass


def on_alarm(signum, frame):
    global timed_out
    timed_out = True
    kill_current()


def on_term(signum, frame):
    kill_current()
    sys.exit(128 + signum)


class Runner:
    def __init__(self, limit, rm):
        self.limit = limit
        self.rm = rm
        self.devnull = os.open(os.devnull, os.O_RDWR)
        self.actions = [(os.POSIX_SPAWN_DUP2, self.devnull, fd) for fd in (0, 1, 2)]
        self.env = dict(os.environ)

    def run(self, argv, name):
        """Seconds from spawn to reaping; fails unless the process exits with 0 in time."""
        global current, timed_out
        if self.rm:
            try:
                os.unlink(self.rm)
            except FileNotFoundError:
                pass
        timed_out = False
        signal.setitimer(signal.ITIMER_REAL, self.limit)
        t0 = time.perf_counter_ns()
        pid = os.posix_spawnp(argv[0], argv, self.env, file_actions=self.actions, setpgroup=0)
        current = pid
        _, status, _ = os.wait4(pid, 0)
        t1 = time.perf_counter_ns()
        signal.setitimer(signal.ITIMER_REAL, 0)
        current = None
        if timed_out:
            sys.exit(f"interleave.py: {name} ran past the limit of {self.limit} s")
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            # Only the program: the arguments may hold the bench's key.
            sys.exit(f"interleave.py: {name} ({argv[0]}) failed with status {code}")
        return (t1 - t0) / 1e9


def quantile(sorted_xs, q):
    """Linear interpolation between closest ranks."""
    if len(sorted_xs) == 1:
        return sorted_xs[0]
    pos = q * (len(sorted_xs) - 1)
    lo = int(pos)
    hi = min(lo + 1, len(sorted_xs) - 1)
    return sorted_xs[lo] + (sorted_xs[hi] - sorted_xs[lo]) * (pos - lo)


def summary(xs):
    s = sorted(xs)
    return {"runs": len(s), "median": quantile(s, 0.5), "p10": quantile(s, 0.1),
            "p90": quantile(s, 0.9), "min": s[0], "max": s[-1], "mean": statistics.fmean(s)}


def bootstrap_ratio(a, b, rng, reps=1000):
    """95 % interval of median(a) / median(b), resampling each side."""
    ratios = []
    for _ in range(reps):
        ra = statistics.median(rng.choices(a, k=len(a)))
        rb = statistics.median(rng.choices(b, k=len(b)))
        ratios.append(ra / rb)
    ratios.sort()
    return [quantile(ratios, 0.025), quantile(ratios, 0.975)]


def cmd_time(args):
    commands = []   # (name, argv, shell?)
    for kind, name, text in args.commands:
        if kind == "sh":
            commands.append((name, ["/bin/sh", "-c", text], True))
        else:
            commands.append((name, shlex.split(text), False))
    if not commands:
        sys.exit("interleave.py: no command given")
    calibrate = any(shell for _, _, shell in commands)
    jobs = list(range(len(commands)))
    if calibrate:
        commands.append(("(sh -c :)", ["/bin/sh", "-c", ":"], False))
        jobs.append(len(commands) - 1)
    runner = Runner(args.limit, args.rm)
    order_rng = random.Random(args.seed)
    samples = [[] for _ in commands]
    gc.disable()
    for round_no in range(args.warmup + args.runs):
        order_rng.shuffle(jobs)
        for j in jobs:
            t = runner.run(commands[j][1], commands[j][0])
            if round_no >= args.warmup:
                samples[j].append(t)
    gc.enable()
    shell_cost = statistics.median(samples[-1]) if calibrate else 0.0
    result = {"runs": args.runs, "shell_start_s": shell_cost if calibrate else None,
              "commands": []}
    real = len(commands) - 1 if calibrate else len(commands)
    for (name, argv, shell), xs in zip(commands[:real], samples[:real]):
        if shell:
            xs[:] = [x - shell_cost for x in xs]
        entry = {"name": name, "program": argv[0], "shell": shell}
        entry.update(summary(xs))
        result["commands"].append(entry)
    names = [entry["name"] for entry in result["commands"]]
    pairs = args.ratios or [(names[0], names[k]) for k in range(1, len(names))]
    stats_rng = random.Random(args.seed + 1)
    blocks = 5 if args.runs >= 25 else 1
    size = args.runs // blocks
    result["ratios"] = []
    for num, den in pairs:
        if num not in names or den not in names:
            sys.exit(f"interleave.py: --ratio {num} {den}: no such command")
        a, b = samples[names.index(num)], samples[names.index(den)]
        result["ratios"].append({
            "num": num, "den": den,
            "ratio": statistics.median(a) / statistics.median(b),
            "ci95": bootstrap_ratio(a, b, stats_rng),
            "blocks": [statistics.median(a[i * size:(i + 1) * size])
                       / statistics.median(b[i * size:(i + 1) * size]) for i in range(blocks)]})
    json.dump(result, sys.stdout, indent=1)
    print()


def cmd_rss(args):
    if not args.argv:
        sys.exit("interleave.py: rss needs a command")
    runner = Runner(args.limit, args.rm)
    peak = 0
    times = []
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "rss")
        for _ in range(args.runs):
            times.append(runner.run(["/usr/bin/time", "-f", "%M", "-o", out] + args.argv,
                                    args.argv[0]))
            with open(out) as f:
                peak = max(peak, int(f.read().split()[-1]))
    result = {"peak_kib": peak}
    result.update(summary(times))
    json.dump(result, sys.stdout)
    print()


class AppendCommand(argparse.Action):
    """--cmd and --sh into one list, in the order given: the first is the reference."""

    def __call__(self, parser, namespace, values, option_string=None):
        kind = "sh" if option_string == "--sh" else "cmd"
        getattr(namespace, self.dest).append((kind, values[0], values[1]))


def main():
    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    for mode in ("time", "rss"):
        p = sub.add_parser(mode)
        p.add_argument("--runs", type=int, default=300 if mode == "time" else 3)
        p.add_argument("--limit", type=float, default=60.0)
        p.add_argument("--rm", default=None)
        if mode == "time":
            p.add_argument("--warmup", type=int, default=3)
            p.add_argument("--seed", type=int, default=1)
            p.add_argument("--ratio", nargs=2, action="append", dest="ratios", default=[],
                           metavar=("NUM", "DEN"))
            for flag in ("--cmd", "--sh"):
                p.add_argument(flag, nargs=2, action=AppendCommand, dest="commands", default=[],
                               metavar=("NAME", "COMMAND"))
        else:
            p.add_argument("argv", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.runs < 1:
        sys.exit("interleave.py: --runs must be at least 1")
    if args.mode == "time":
        cmd_time(args)
    else:
        if args.argv and args.argv[0] == "--":
            args.argv = args.argv[1:]
        cmd_rss(args)


if __name__ == "__main__":
    main()
