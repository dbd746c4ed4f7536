# SPDX-License-Identifier: BSD-3-Clause
"""Runs geoshift and graytint on models fuzzed by zzuf for a bounded time
and counts what must never happen; see bench/fuzz."""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time


def run(command, cwd, timeout):
    """(status, stdout) of a run; status is -signal for a signal, None for a hang."""
    try:
        done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL, timeout=timeout)
        return done.returncode, done.stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return None, ""


def seeds(root, build, work):
    """The samples and the test fixtures, each also in binary, with the
    directory they come from: a case is run beside copies of the files there,
    so that the files a model names are found."""
    names = sorted(glob.glob(os.path.join(root, "samples", "*.iv")))
    for pattern in ("*.iv", "*.wrl"):
        names += sorted(glob.glob(os.path.join(root, "tests", "fixtures", "**", pattern), recursive=True))
    geoshift = os.path.join(build, "geoshift", "geoshift")
    found = []
    for index, name in enumerate(names):
        home = os.path.dirname(name)
        with open(name, "rb") as f:
            found.append((os.path.relpath(name, root), f.read(), home))
        binary = os.path.join(work, "seed%d.bin" % index)
        status, _ = run([geoshift, name, "-b", "-o", binary], work, 60)
        if status == 0:
            with open(binary, "rb") as f:
                found.append((os.path.relpath(name, root) + " (binary)", f.read(), home))
    return found


def fuzzed(data, seed, ratio):
    done = subprocess.run(["zzuf", "-s", str(seed), "-r", str(ratio)], input=data, stdout=subprocess.PIPE,
                          check=True)
    return done.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--seconds", type=float, default=180)
    parser.add_argument("--ratios", default="0.0002,0.001,0.004")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--keep", default=None)
    args = parser.parse_args()
    keep = args.keep or os.path.join(args.build, "fuzz-found")
    os.makedirs(keep, exist_ok=True)
    ratios = [float(r) for r in args.ratios.split(",") if r]
    programs = {
        "geoshift": (os.path.join(args.build, "geoshift", "geoshift"),
                     lambda i, o: ["-r", "10", "20", "30", "-c", i, "-o", o], {0, 255}),
        "graytint": (os.path.join(args.build, "graytint", "graytint"), lambda i, o: [i, o], {0, 3}),
    }
    baseline = os.path.join(args.build, "bench", "ivbaseline")
    counts = {"cases": 0, "runs": 0, "reader crashes": 0, "reader hangs": 0, "signal deaths": 0, "hangs": 0,
              "outputs despite an error": 0, "undocumented statuses": 0, "read errors": 0}
    kept = []
    with tempfile.TemporaryDirectory() as work:
        corpus = seeds(args.root, args.build, work)
        print("fuzz: %d seeds, ratios %s, %g s" % (len(corpus), args.ratios, args.seconds), flush=True)
        start = time.monotonic()
        number = 0
        while time.monotonic() - start < args.seconds:
            name, data, home = corpus[number % len(corpus)]
            ratio = ratios[(number // len(corpus)) % len(ratios)]
            case = fuzzed(data, number, ratio)
            number += 1
            counts["cases"] += 1
            faults = []
            with tempfile.TemporaryDirectory(dir=work) as dir:
                shutil.copytree(home, dir, dirs_exist_ok=True, symlinks=True)
                model = os.path.join(dir, "fuzzed-model.iv")
                with open(model, "wb") as f:
                    f.write(case)
                status, _ = run([baseline, model, os.path.join(dir, "fuzzed-baseline.iv")], dir, args.timeout)
                if status is None:
                    counts["reader hangs"] += 1
                elif status < 0:
                    counts["reader crashes"] += 1
                    faults.append("reader-crash")
                for short, (binary, arguments, statuses) in programs.items():
                    out = os.path.join(dir, "fuzzed-result.iv")
                    status, said = run([binary] + arguments(model, out), dir, args.timeout)
                    counts["runs"] += 1
                    if status is None:
                        counts["hangs"] += 1
                        faults.append(short + "-hang")
                    elif status < 0:
                        counts["signal deaths"] += 1
                        faults.append(short + "-signal")
                    elif status not in statuses:
                        counts["undocumented statuses"] += 1
                        faults.append(short + "-status%d" % status)
                    elif status != 0:
                        counts["read errors"] += 1
                        if os.path.exists(out):
                            counts["outputs despite an error"] += 1
                            faults.append(short + "-output")
                    if os.path.exists(out):
                        os.remove(out)
            if faults:
                stem = "case%05d-%s" % (number - 1, "-".join(faults))
                with open(os.path.join(keep, stem + ".iv"), "wb") as f:
                    f.write(case)
                kept.append("%s (from %s, zzuf -s %d -r %g)" % (stem, name, number - 1, ratio))
    for key, value in counts.items():
        print("%-26s %d" % (key + ":", value))
    for line in kept:
        print("kept: " + line)
    if kept:
        print("fuzz: kept in " + keep)
    bad = counts["signal deaths"] + counts["hangs"] + counts["outputs despite an error"] + counts["undocumented statuses"]
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
