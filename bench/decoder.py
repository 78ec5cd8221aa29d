#!/usr/bin/env python3
"""Decompression speed of every match mode, on one thread and at the default,
beside the peers' decompression of the same files in the same run.

For each setting it compresses each file of a group once (on one thread)
and decompresses the stream with VOZIDU_THREADS=1 and with the variable
unset (the program's default), each process timed whole, and checks every
output against the input. The peers (bzip2 -9, xz -6, gzip -6, zstd -3)
compress each file once and decompress it as often. Two groups: text
(book.txt and html.tar) and executables (executables.tar).

The results go to bench/decoder.json and to the section "Decoder" of
docs/benchmarks.md, between its two marker lines (run.py keeps the section
when it rewrites the page).

    bench/decoder.py                 one repetition
    bench/decoder.py --runs 3        the median of three
    bench/decoder.py --settings "-c4 -m0"
    bench/decoder.py --render        the section again from the JSON
"""

import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import make_corpus  # noqa: E402
import run  # noqa: E402

SETTINGS = ["-c4 -m0", "-c4 -m1", "-c4 -m2", "-c4 -m3", "-c4 -m4", "-c4 -m5", "-c4 -m5 -p2"]
GROUPS = [("text", ["book.txt", "html.tar"]), ("executables", ["executables.tar"])]
PEERS = [
    ("bzip2 -9", ["bzip2", "-9", "-c"], ["bzip2", "-d", "-c"]),
    ("xz -6", ["xz", "-6", "-c"], ["xz", "-d", "-c"]),
    ("gzip -6", ["gzip", "-6", "-c"], ["gzip", "-d", "-c"]),
    ("zstd -3", ["zstd", "-3", "-q", "-c"], ["zstd", "-d", "-q", "-c"]),
]
THREADS = [("1", "1"), ("default", None)]
BEGIN = "<!-- decoder: written by bench/decoder.py -->"
END = "<!-- end of decoder -->"


def timed(argv, stdout_path, scratch, threads):
    """(wall s, CPU s, peak KiB) of one run with VOZIDU_THREADS = threads (None: unset)."""
    return run.run_timed(argv, stdout_path, None, scratch, run.threads_env(threads))


def group_total(per_file):
    """Sums over a group's files of the medians over the repetitions: (wall, CPU, peak)."""
    wall = sum(statistics.median(s[0] for s in f) for f in per_file)
    cpu = sum(statistics.median(s[1] for s in f) for f in per_file)
    peak = max(max(s[2] for s in f) for f in per_file)
    return [wall, cpu, peak]


def measure(vozidu, corpus, settings, runs, scratch):
    packed = os.path.join(scratch, "packed")
    unpacked = os.path.join(scratch, "unpacked")
    results = {"groups": {}, "vozidu": {}, "peers": {}}
    for group, names in GROUPS:
        files = [os.path.join(corpus, n) for n in names]
        results["groups"][group] = {"files": names, "bytes": sum(os.path.getsize(f) for f in files)}
        for name, comp, decomp in PEERS:
            per_file = []
            for f in files:
                timed(comp + [f], packed, scratch, None)
                per_file.append([timed(decomp + [packed], unpacked, scratch, None) for _ in range(runs)])
                if not run.same_content(f, unpacked):
                    run.fail("round trip failed: %s on %s" % (name, f))
            results["peers"].setdefault(name, {})[group] = group_total(per_file)
            run.say("%-10s %-12s decompress %.2f s wall" % (name, group, results["peers"][name][group][0]))
        for setting in settings:
            flags = setting.split()
            per_count = {key: [] for key, _ in THREADS}
            for f in files:
                timed([vozidu] + flags + [f, packed], None, scratch, "1")
                # The thread counts take turns, so that a drift of the
                # machine's load falls on both alike.
                samples = {key: [] for key, _ in THREADS}
                for _ in range(runs):
                    for key, value in THREADS:
                        samples[key].append(timed([vozidu, "-d", packed, unpacked], None, scratch, value))
                        if not run.same_content(f, unpacked):
                            run.fail("round trip failed: %s (threads %s) on %s" % (setting, key, f))
                for key, _ in THREADS:
                    per_count[key].append(samples[key])
            entry = results["vozidu"].setdefault(setting, {})
            entry[group] = {key: group_total(per_count[key]) for key, _ in THREADS}
            run.say("%-12s %-12s decompress %s" % (setting, group, ", ".join(
                "%s: %.2f s wall, %.2f s CPU" % (key, v[0], v[1]) for key, v in entry[group].items())))
    return results


def render(results):
    groups = list(results["groups"].items())
    header = "| program |"
    align = "|:---|"
    for group, info in groups:
        header += " %s, 1 thread | %s, default | default / 1 thread | %s, 1 thread (CPU) |" % (group, group, group)
        align += "---:|---:|---:|---:|"
    lines = [BEGIN, "## Decoder", "",
             "Decompression of every match mode at `-c4` with `VOZIDU_THREADS=1` and with the variable "
             "unset (the default), beside the peers' decompression of the same files in the same run. "
             "Speeds in MB/s of uncompressed data (1 MB = 10^6 bytes) from the **wall-clock** time of "
             "each process, start-up, reading and writing included, summed over a group's files "
             "(median of %d run%s); the third column of each group is the ratio of the wall-clock "
             "times, below 1 where the default is faster, and the fourth the one-thread speed from the CPU "
             "time (user + system), which the time slices that other processes take on a busy machine "
             "do not disturb. Every output was compared with the input."
             % (results["runs"], "" if results["runs"] == 1 else "s"), ""]
    for group, info in groups:
        lines.append("- %s: %s, %s bytes." % (group, ", ".join(info["files"]), "{:,}".format(info["bytes"])))
    lines += ["- Date: %s; vozidu at commit `%s`; %d cores; load average %.1f at the start, %.1f at the end."
              % (results["date"], results["commit"], results["cores"], results["load"][0], results["load"][1]),
              "", header, align]
    for setting, entry in results["vozidu"].items():
        row = "| `vozidu -d` (of `%s`) |" % setting
        for group, info in groups:
            one, default = entry[group]["1"], entry[group]["default"]
            mb = info["bytes"] / 1e6
            row += " %.1f | %.1f | %.2f | %.1f |" % (mb / one[0], mb / default[0], default[0] / one[0], mb / one[1])
        lines.append(row)
    for name, entry in results["peers"].items():
        row = "| `%s` |" % name
        for group, info in groups:
            mb = info["bytes"] / 1e6
            row += " %.1f | | | %.1f |" % (mb / entry[group][0], mb / entry[group][1])
        lines.append(row)
    lines += ["", END]
    return "\n".join(lines) + "\n"


def write_section(md_path, section):
    run.write_marked_section(md_path, section, BEGIN, END)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vozidu", default=os.path.join(ROOT, "build", "vozidu"))
    ap.add_argument("--corpus", default=make_corpus.DEFAULT_DIR)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--settings", action="append", help="a setting such as \"-c4 -m0\" (repeatable)")
    ap.add_argument("--json", default=os.path.join(HERE, "decoder.json"))
    ap.add_argument("--markdown", default=os.path.join(ROOT, "docs", "benchmarks.md"))
    ap.add_argument("--render", action="store_true", help="measure nothing: write the section again from --json")
    args = ap.parse_args()
    if args.render:
        with open(args.json) as f:
            write_section(args.markdown, render(json.load(f)))
        return
    for _, compress, _ in PEERS:
        run.ensure_tool(compress[0], compress[0])
    work = os.path.join(HERE, "work")
    os.makedirs(work, exist_ok=True)
    run.RUSAGE = run.build_rusage(work)
    load = [os.getloadavg()[0]]
    # The sources as the run starts, which the program measured is built from.
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    with tempfile.TemporaryDirectory(dir=work) as scratch:
        results = measure(args.vozidu, args.corpus, args.settings or SETTINGS, args.runs, scratch)
    load.append(os.getloadavg()[0])
    results.update({
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": commit,
        "cores": len(os.sched_getaffinity(0)), "runs": args.runs, "load": load,
    })
    with open(args.json, "w") as f:
        json.dump(results, f, indent=1)
    write_section(args.markdown, render(results))
    run.say("wrote %s" % args.markdown)


if __name__ == "__main__":
    main()
