#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Times geoshift and graytint against a plain read-and-write baseline.

Each command runs several times on grid models of three sizes, geoshift
also on a hierarchical model of many parts under transformations of their
own (some placed twice), and every command on a model sharing one small part
2^depth times (at two depths), each run
paired with a baseline run right beside it, so that a busy machine slows
both alike and the ratio still holds. Wall time is taken around the child,
peak resident memory from the child's own rusage (wait4's ru_maxrss).
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

GEOSHIFT_ARGS = ["-r", "10", "20", "30", "-s", "2", "2", "2", "-t", "1", "2", "3"]

# (label, program, extra arguments, baseline kind, allowed ratio of times).
# The baseline is the plain program: it reads with openFile and writes to a
# FILE, whose position costs a system call for every binary value.
COMMANDS = [
    ("geoshift -r -s -t", "geoshift", GEOSHIFT_ARGS, "ascii", 0.90),
    ("geoshift -r -s -t -c", "geoshift", GEOSHIFT_ARGS + ["-c"], "ascii", 1.10),
    ("geoshift -r -s -t -b", "geoshift", GEOSHIFT_ARGS + ["-b"], "binary", 0.35),
    ("graytint", "graytint", [], "ascii", 0.90),
]
# Allowed ratio of peak memory, for every command.
MEMORY_LIMIT = 1.10
PER_VERTEX_LIMIT = 1.2

# The hierarchical model: parts, vertices in all, and what runs on it.
PARTS_VERTICES = 1000000
PARTS_COMMANDS = [
    ("geoshift -r -s -t", "geoshift", GEOSHIFT_ARGS, "ascii", 1.10),
]

# The deeply shared model: a small part used twice at each level, 2^depth
# copies over a few nodes per level. Its target is that doubling the depth at
# most doubles the time; the model is so small that the ratio to the baseline
# is mostly start-up, shown without a target.
DEEP_COMMANDS = [
    ("geoshift -r -s -t", "geoshift", GEOSHIFT_ARGS, "ascii", None),
    ("geoshift -r -s -t -c", "geoshift", GEOSHIFT_ARGS + ["-c"], "ascii", None),
    ("graytint", "graytint", [], "ascii", None),
]
DEPTH_LIMIT = 2.2

# A small model (the bundled house, under 2 KB): what a batch of many small
# files pays per file beyond the library's own start, read and write (the
# watched child, the checks on descriptors, syncing the new file). Its runs
# are short, so they are many.
SMALL_MODEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples", "house.iv")
SMALL_COMMANDS = [
    ("geoshift -r -s -t", "geoshift", GEOSHIFT_ARGS, "ascii", 1.20),
    ("graytint", "graytint", [], "ascii", 1.20),
]


def command_line(build, program, extra, model, out):
    if program == "geoshift":
        return [os.path.join(build, "geoshift", "geoshift")] + extra + [model, "-o", out]
    if program == "graytint":
        return [os.path.join(build, "graytint", "graytint"), model, out]
    baseline = [os.path.join(build, "bench", "ivbaseline")]
    return baseline + (["-b"] if program == "binary" else []) + [model, out]


def run_once(argv, out):
    """Runs one command; returns (wall seconds, peak RSS in KiB)."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit("bench: %s ended with status %d" % (" ".join(argv), child.returncode))
    if os.path.exists(out):
        os.unlink(out)
    return wall, usage.ru_maxrss


def ensure_generated(path, what, generator):
    """Runs `generator` (a command line missing only its output file) once; a
    run cut short leaves only a partial file, never a model taken as whole."""
    if not os.path.exists(path):
        print("generating %s (%s)..." % (path, what), flush=True)
        partial = path + ".partial"
        subprocess.run(generator + [partial], check=True)
        os.rename(partial, path)
    return path


def ensure_model(build, models, side):
    return ensure_generated(os.path.join(models, "grid-%d.iv" % side), "%d vertices" % (side * side),
                            [os.path.join(build, "bench", "gridgen"), str(side)])


def ensure_parts_model(build, models, parts):
    return ensure_generated(os.path.join(models, "parts-%d.iv" % parts),
                            "%d parts, %d vertices" % (parts, PARTS_VERTICES),
                            [os.path.join(build, "bench", "partsgen"), str(parts), str(PARTS_VERTICES)])


def ensure_deep_model(models, depth):
    path = os.path.join(models, "deep-%d.iv" % depth)
    if not os.path.exists(path):
        lines = ["#Inventor V2.1 ascii", "Separator {",
                 "DEF L0 Separator { Material { diffuseColor 0.5 0.5 0.5 }"
                 " Coordinate3 { point [ 0 0 0, 1 0 0, 0 1 0 ] } IndexedFaceSet { coordIndex [ 0, 1, 2, -1 ] } }"]
        for i in range(1, depth + 1):
            lines.append("DEF L%d Separator { Translation { translation 1 0 0 } USE L%d USE L%d }" % (i, i - 1, i - 1))
        lines.append("}")
        with open(path + ".partial", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(path + ".partial", path)
    return path


def measure(build, jobs, out, reps):
    """Runs every (key, model, commands) job `reps` times, each command beside
    a baseline run; returns {key: {label: (cmd time, cmd rss, base time,
    base rss)}} as medians. The runs go round by round (every command on
    every model once per round), so a machine that is slow for a minute slows
    one run of many commands, which the medians drop, rather than every run
    of one command."""
    samples = {key: {c[0]: ([], [], [], []) for c in commands} for key, _, commands in jobs}
    for rep in range(reps):
        for key, model, commands in jobs:
            for label, program, extra, baseline, _ in commands:
                cmd = command_line(build, program, extra, model, out)
                base = command_line(build, baseline, [], model, out)
                # Alternate which goes first, so neither always meets a warmer cache.
                pair = [(cmd, 0), (base, 2)] if rep % 2 == 0 else [(base, 2), (cmd, 0)]
                for argv, slot in pair:
                    wall, rss = run_once(argv, out)
                    samples[key][label][slot].append(wall)
                    samples[key][label][slot + 1].append(rss)
        print("  round %d of %d done" % (rep + 1, reps), flush=True)
    return {key: {label: tuple(statistics.median(x) for x in s) for label, s in per.items()}
            for key, per in samples.items()}


def print_row(size, label, samples, limit):
    t, rss, bt, brss = samples
    rt, rm = t / bt, rss / brss
    if limit is None:
        verdict = "-"
    else:
        verdict = "ok" if rt <= limit and rm <= MEMORY_LIMIT else "MISSED (<= %.2f, %.2f)" % (limit, MEMORY_LIMIT)
    print("%10s  %-22s %9.3f %9.3f %7.3f %9.1f %9.1f %7.3f  %s" % (
        size, label, t, bt, rt, rss / 1024, brss / 1024, rm, verdict))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build directory with the programs")
    parser.add_argument("--models", help="where generated models are kept (default BUILD/bench-models)")
    parser.add_argument("--reps", type=int, default=3, help="runs of each command and of its baseline")
    parser.add_argument("--sides", default="500,1000,2000",
                        help="grid sides, comma-separated (side*side vertices each); empty for none")
    parser.add_argument("--parts", type=int, default=1000,
                        help="parts of the hierarchical model (1 million vertices in all); 0 for none")
    parser.add_argument("--depths", default="30,60",
                        help="depths of the deeply shared model, comma-separated; empty for none")
    parser.add_argument("--small-reps", type=int, default=30,
                        help="runs of each command on the small model and of its baseline; 0 for none")
    parser.add_argument("--rows", default="models,events",
                        help="which tables: models (geoshift, graytint), events (remote events)")
    parser.add_argument("--events", type=int, default=20000,
                        help="events per throughput run of 64 bytes (a quarter of it for 4 KiB)")
    parser.add_argument("--layouts", default="site,per-host",
                        help="remote-event layouts, comma-separated: site (one site broker), per-host")
    parser.add_argument("--paced-seconds", type=int, default=30,
                        help="seconds of each paced run at 1000 events/s through the site broker")
    parser.add_argument("--outage", choices=("yes", "no"), default="yes",
                        help="whether to run the outage row (a stalled site broker)")
    args = parser.parse_args()
    if args.reps < 1:
        sys.exit("bench: --reps must be at least 1")
    if args.parts < 0:
        sys.exit("bench: --parts must not be negative")
    if args.small_reps < 0:
        sys.exit("bench: --small-reps must not be negative")
    rows = args.rows.split(",")
    if "events" in rows:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import eventbench
        layouts = [l for l in args.layouts.split(",") if l.strip()]
        unknown = [l for l in layouts if l not in eventbench.LAYOUTS]
        if unknown:
            sys.exit("bench: unknown layout %s; known: site, per-host" % unknown[0])
        if args.paced_seconds < 1:
            sys.exit("bench: --paced-seconds must be at least 1")
        eventbench.run(args.build, args.events, args.reps, layouts, args.outage == "yes", args.paced_seconds)
    if "models" not in rows:
        return
    sides = [int(s) for s in args.sides.split(",") if s.strip()]
    models = args.models or os.path.join(args.build, "bench-models")
    os.makedirs(models, exist_ok=True)
    out = os.path.join(models, "bench-output.iv")

    depths = [int(d) for d in args.depths.split(",") if d.strip()]
    jobs = [(("grid", side), ensure_model(args.build, models, side), COMMANDS) for side in sides]
    if args.parts:
        jobs.append((("parts",), ensure_parts_model(args.build, models, args.parts), PARTS_COMMANDS))
    jobs += [(("deep", depth), ensure_deep_model(models, depth), DEEP_COMMANDS) for depth in depths]
    results = measure(args.build, jobs, out, args.reps) if jobs else {}
    small_table = {}
    if args.small_reps:
        print("small model: %d runs of each command and of its baseline" % args.small_reps, flush=True)
        small_table = measure(args.build, [(("small",), SMALL_MODEL, SMALL_COMMANDS)], out,
                              args.small_reps)[("small",)]
    table = {side: results[("grid", side)] for side in sides}
    parts_table = results.get(("parts",), {})
    deep_table = {depth: results[("deep", depth)] for depth in depths}

    print()
    print("median of %d runs each; ratio = command / baseline run beside it" % (args.reps if jobs else args.small_reps))
    print("%10s  %-22s %9s %9s %7s %9s %9s %7s  %s" % (
        "vertices", "command", "time s", "base s", "ratio", "RSS MiB", "base MiB", "ratio", "target"))
    for side in sides:
        for label, _, _, _, limit in COMMANDS:
            print_row(str(side * side), label, table[side][label], limit)
    for label, _, _, _, limit in PARTS_COMMANDS if parts_table else []:
        print_row("%d parts" % args.parts, label, parts_table[label], limit)

    for depth in depths:
        for label, _, _, _, limit in DEEP_COMMANDS:
            print_row("2^%d shared" % depth, label, deep_table[depth][label], limit)
    for label, _, _, _, limit in SMALL_COMMANDS if small_table else []:
        print_row("house.iv", label, small_table[label], limit)
    if small_table and jobs:
        print("(the small model's rows: median of %d runs each)" % args.small_reps)

    if len(depths) > 1:
        print()
        print("deeply shared model: time at depth %d / time at depth %d (target: within %.2f)" % (
            depths[-1], depths[0], DEPTH_LIMIT))
        for label, _, _, _, _ in DEEP_COMMANDS:
            ratio = deep_table[depths[-1]][label][0] / deep_table[depths[0]][label][0]
            print("%-22s %7.3f  %s" % (label, ratio, "ok" if ratio <= DEPTH_LIMIT else "MISSED"))

    if len(sides) > 1:
        first, last = sides[0], sides[-1]
        print()
        print("time per vertex, ns (target: largest model within %.2f of smallest)" % PER_VERTEX_LIMIT)
        print("%-22s" % "command" + "".join("%12d" % (s * s) for s in sides) + "   ratio  target  beside")
        labels = [c[0] for c in COMMANDS] + ["baseline (ascii)"]
        for label in labels:
            key = label if label in table[first] else COMMANDS[0][0]
            slot = 0 if label in table[first] else 2
            per = [table[s][key][slot] / (s * s) * 1e9 for s in sides]
            ratio = per[-1] / per[0]
            verdict = "ok" if ratio <= PER_VERTEX_LIMIT else "MISSED"
            # The same growth measured against the baseline runs beside the
            # command: a machine that is slower while the largest model runs
            # slows both alike, and this figure keeps only what the command
            # adds to the library's own growth.
            beside = ""
            if slot == 0:
                growth = (table[last][key][0] / table[last][key][2]) / (table[first][key][0] / table[first][key][2])
                beside = "%8.3f" % growth
            print("%-22s" % label + "".join("%12.1f" % p for p in per) + "%8.3f  %-6s%s" % (ratio, verdict, beside))


if __name__ == "__main__":
    main()
