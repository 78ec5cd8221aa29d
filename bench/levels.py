#!/usr/bin/env python3
"""Measure every setting on whole corpus files: the figures behind vzip's levels.

For each of the 84 settings (context 0..6, match mode 0..5, one or two
passes) and each of the files text (book.txt, words.txt), sources
(headers.tar), executables (executables.tar) and HTML (html.tar), it runs
build/vozidu-bench --full, which compresses and restores the whole file in
memory, checks the round trip and reports the compressed size and both
speeds. Several runs go on at once (--jobs), so the speeds are those of a
busy machine: good for ordering the settings, not as absolute figures. The
sizes do not depend on the machine.

The results go to bench/levels.json; a summary (every setting's total size
and speed, the smallest per file) is printed, and --summary FILE prints it
again from saved results.

    bench/levels.py                    measure (about 10 minutes on 8 cores)
    bench/levels.py --jobs 4 --corpus DIR
    bench/levels.py --summary bench/levels.json
"""

import argparse
import concurrent.futures
import datetime
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import make_corpus  # noqa: E402

FILES = ["book.txt", "words.txt", "headers.tar", "executables.tar", "html.tar"]
CONTEXTS = range(0, 7)
MATCH_MODES = range(0, 6)
PASSES = (1, 2)

# A row of vozidu-bench's table:
# "* -c4 -m0 -p1      1234567  0.287  2.2976  30.123  40.456  66.0"
ROW = re.compile(r"^[ *] -c(\d) -m(\d) -p(\d)\s+(\d+)\s+\S+\s+\S+\s+([\d.]+)\s+([\d.]+)\s+(\S+)$")


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def measure(bench, path, match_mode, passes):
    """All context lengths at one match mode and pass count on one file."""
    command = [bench, "--full", "-c0-6", "-m%d" % match_mode, "-p%d" % passes, path]
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(command), run.stderr.strip()))
    rows = []
    for line in run.stdout.splitlines():
        m = ROW.match(line)
        if not m:
            continue
        c, mode, p = int(m.group(1)), int(m.group(2)), int(m.group(3))
        if mode != match_mode or p != passes:
            continue  # the default setting, which vozidu-bench adds for its comparison
        rows.append({"context": c, "match": mode, "passes": p, "bytes": int(m.group(4)),
                     "compress_mib_s": float(m.group(5)), "restore_mib_s": float(m.group(6))})
    if len(rows) != len(CONTEXTS):
        raise RuntimeError("%s: expected %d rows, got %d" % (" ".join(command), len(CONTEXTS), len(rows)))
    return rows


def run(args):
    corpus = args.corpus
    if corpus is None:
        corpus = make_corpus.DEFAULT_DIR
        make_corpus.make_corpus(corpus, quiet=True)
    paths = {name: os.path.join(corpus, name) for name in FILES}
    for path in paths.values():
        if not os.path.isfile(path):
            sys.exit("levels.py: no file %s" % path)
    if not os.access(args.bench, os.X_OK):
        sys.exit("levels.py: no program %s (build it first)" % args.bench)

    # The slowest jobs (large files, the widest match windows) first, so the
    # pool does not end on one long run.
    jobs = [(name, m, p) for name in FILES for m in MATCH_MODES for p in PASSES]
    jobs.sort(key=lambda j: -(os.path.getsize(paths[j[0]]) * (1 + 3 * j[1])))
    started = datetime.datetime.now(datetime.timezone.utc)
    load_start = load()
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(measure, args.bench, paths[n], m, p): (n, m, p) for n, m, p in jobs}
        done = 0
        for future in concurrent.futures.as_completed(futures):
            name, m, p = futures[future]
            for row in future.result():
                row["file"] = name
                results.append(row)
            done += 1
            print("[%d/%d] %s -m%d -p%d" % (done, len(jobs), name, m, p), file=sys.stderr, flush=True)
    results.sort(key=lambda r: (FILES.index(r["file"]), r["context"], r["match"], r["passes"]))
    commit = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h %s"], stdout=subprocess.PIPE,
                            text=True).stdout.strip()
    data = {
        "date": started.strftime("%Y-%m-%d %H:%M UTC"),
        "command": " ".join(sys.argv),
        "commit": commit,
        "jobs": args.jobs,
        "load_start": load_start,
        "load_end": load(),
        "files": {name: os.path.getsize(paths[name]) for name in FILES},
        "results": results,
    }
    with open(args.out, "w") as f:
        json.dump(data, f, indent=1)
        f.write("\n")
    summary(data)


def summary(data):
    files = list(data["files"])
    total_input = sum(data["files"].values())
    by_setting = {}
    for r in data["results"]:
        by_setting.setdefault((r["context"], r["match"], r["passes"]), {})[r["file"]] = r
    print("%d settings on %s (%d bytes), %s, %d jobs at once, load %.1f to %.1f" %
          (len(by_setting), ", ".join(files), total_input, data["date"], data["jobs"], data["load_start"],
           data["load_end"]))
    print("Speeds are MiB/s of a busy machine: compare them with each other only.")
    header = "%-12s %10s %7s %8s %8s" % ("setting", "total", "bpb", "comp", "restore")
    header += "".join(" %12s" % name for name in files)
    print(header)
    rows = []
    for setting, per_file in by_setting.items():
        if len(per_file) != len(files):
            continue
        size = sum(r["bytes"] for r in per_file.values())
        # The speed over the whole corpus: its bytes over the summed seconds.
        comp = total_input / sum(data["files"][n] / per_file[n]["compress_mib_s"] for n in files)
        restore = total_input / sum(data["files"][n] / per_file[n]["restore_mib_s"] for n in files)
        rows.append((size, setting, comp, restore, per_file))
    rows.sort()
    for size, (c, m, p), comp, restore, per_file in rows:
        line = "-c%d -m%d -p%d %10d %7.4f %8.2f %8.2f" % (c, m, p, size, 8.0 * size / total_input, comp, restore)
        line += "".join(" %12d" % per_file[n]["bytes"] for n in files)
        print(line)
    print("Smallest per file:")
    for name in files:
        best = min((r for r in data["results"] if r["file"] == name), key=lambda r: r["bytes"])
        print("  %-16s -c%d -m%d -p%d %d bytes" % (name, best["context"], best["match"], best["passes"],
                                                  best["bytes"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--corpus", help="directory of the corpus files (default: bench/corpus, made if missing)")
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "vozidu-bench"),
                        help="the vozidu-bench program (default %(default)s)")
    parser.add_argument("--jobs", type=int, default=8, help="runs at once (default %(default)s)")
    parser.add_argument("--out", default=os.path.join(HERE, "levels.json"), help="results (default %(default)s)")
    parser.add_argument("--summary", metavar="FILE", help="only print the summary of saved results")
    args = parser.parse_args()
    if args.summary:
        with open(args.summary) as f:
            summary(json.load(f))
    else:
        run(args)


if __name__ == "__main__":
    main()
