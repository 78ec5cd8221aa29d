#!/usr/bin/env python3
"""Speed of the encoder against its thread count, beside gzip -6 and bzip2 -9.

For each setting and each thread count (VOZIDU_THREADS = 1, 2, 4, 8, the
machine's cores, and unset, the program's default) it compresses every
corpus file (see make_corpus.py) with build/vozidu and records the summed
wall-clock and CPU time and the largest peak memory; the decoder is
measured once per setting, with the variable unset. The peers compress and
decompress the same files in the same run. Every stream is checked to be
byte for byte the one of one thread, and every setting's streams are
decompressed and compared with the input.

The results go to bench/threads.json, to the chart docs/threads.svg and to
the section "Threads" of docs/benchmarks.md, between its two marker lines
(run.py keeps the section when it rewrites the page).

    bench/threads.py                 the default settings, one repetition
    bench/threads.py --runs 3        the median of three
    bench/threads.py --settings "-c4 -m0"
    bench/threads.py --render        the page and chart again from the JSON
"""

import argparse
import datetime
import json
import math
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

SVG_NAME = "threads.svg"  # beside the page
SETTINGS = ["-c4 -m0", "-c4 -m3", "-c4 -m5 -p2"]
PEERS = [
    ("gzip -6", ["gzip", "-6", "-c"], ["gzip", "-d", "-c"]),
    ("bzip2 -9", ["bzip2", "-9", "-c"], ["bzip2", "-d", "-c"]),
]
BEGIN = "<!-- threads: written by bench/threads.py -->"
END = "<!-- end of threads -->"


def timed(argv, stdout_path, scratch, threads):
    """(wall s, CPU s, peak KiB) of one run with VOZIDU_THREADS = threads (None: unset)."""
    return run.run_timed(argv, stdout_path, None, scratch, run.threads_env(threads))


def total(samples):
    """Sums per file of the medians over the repetitions: (wall, CPU, peak)."""
    wall = sum(statistics.median(s[0] for s in f) for f in samples)
    cpu = sum(statistics.median(s[1] for s in f) for f in samples)
    peak = max(max(s[2] for s in f) for f in samples)
    return wall, cpu, peak


def measure(vozidu, files, settings, counts, runs, scratch):
    results = {"peers": {}, "vozidu": {}}
    packed = os.path.join(scratch, "packed")
    unpacked = os.path.join(scratch, "unpacked")
    for name, comp, decomp in PEERS:
        c, d = [], []
        for f in files:
            c.append([timed(comp + [f], packed, scratch, None) for _ in range(runs)])
            d.append([timed(decomp + [packed], unpacked, scratch, None) for _ in range(runs)])
            if not run.same_content(f, unpacked):
                run.fail("round trip failed: %s on %s" % (name, f))
        results["peers"][name] = {"c": total(c), "d": total(d)}
        run.say("%-10s compress %.2f s wall" % (name, results["peers"][name]["c"][0]))
    for setting in settings:
        flags = setting.split()
        entry = {"counts": {}, "size": 0}
        reference = {}
        for count in counts:
            c = []
            for f in files:
                c.append([timed([vozidu] + flags + [f, packed], None, scratch, count) for _ in range(runs)])
                digest = run.file_digest(packed)
                if count == 1:
                    reference[f] = digest
                    entry["size"] += os.path.getsize(packed)
                elif reference.get(f) != digest:
                    run.fail("%s with %s threads wrote another stream for %s" % (setting, count, f))
            key = "default" if count is None else str(count)
            entry["counts"][key] = total(c)
            run.say("%-12s threads %-7s %.2f s wall, %.2f s CPU, %d KiB" % ((setting, key) + entry["counts"][key]))
        d = []
        for f in files:
            timed([vozidu] + flags + [f, packed], None, scratch, 1)
            d.append([timed([vozidu, "-d", packed, unpacked], None, scratch, None) for _ in range(runs)])
            if not run.same_content(f, unpacked):
                run.fail("round trip failed: %s on %s" % (setting, f))
        entry["d"] = total(d)
        results["vozidu"][setting] = entry
    return results


def render(results):
    mb = results["bytes"] / 1e6
    gzip_c = mb / results["peers"]["gzip -6"]["c"][0]
    bzip2_c = mb / results["peers"]["bzip2 -9"]["c"][0]
    lines = [BEGIN, "## Threads", "",
             "The encoder on 1 to %d threads (`VOZIDU_THREADS`; *default* is the variable unset, "
             "one thread per processor the run may use, 8 at most without the match model, with no more "
             "match models than a quarter of the memory holds, as the man page says) against gzip -6 and "
             "bzip2 -9 compressing the same files in the same run: the whole corpus, each file one "
             "process, times summed over the files (median of %d run%s), speeds in MB/s of "
             "uncompressed data from the **wall-clock** time, CPU time (user + system) beside it; "
             "peak is the largest resident set of any file's run. Every stream was checked to be "
             "byte for byte the one-thread stream. The decoder runs with the variable unset: streams without the match model decode on one thread, and with it the match window's keys are sorted on two threads at each slide."
             % (results["cores"], results["runs"], "" if results["runs"] == 1 else "s"), "",
             "- Date: %s; vozidu at commit `%s`; %d cores; load average %.1f at the start, %.1f at the end."
             % (results["date"], results["commit"], results["cores"], results["load"][0], results["load"][1]),
             "",
             "| setting | threads | compress MB/s (wall) | CPU s | peak MiB | / gzip -6 compress | / bzip2 -9 compress |",
             "|:---|---:|---:|---:|---:|---:|---:|"]
    for setting, entry in results["vozidu"].items():
        for key, (wall, cpu, peak) in entry["counts"].items():
            speed = mb / wall
            lines.append("| `vozidu %s` | %s | %.1f | %.2f | %.1f | %.2fx | %.2fx |"
                         % (setting, key, speed, cpu, peak / 1024, speed / gzip_c, speed / bzip2_c))
    for name, entry in results["peers"].items():
        wall, cpu, peak = entry["c"]
        lines.append("| `%s` | 1 | %.1f | %.2f | %.1f | %.2fx | %.2fx |"
                     % (name, mb / wall, cpu, peak / 1024, mb / wall / gzip_c, mb / wall / bzip2_c))
    lines += ["", "![compress speed against threads](%s)" % SVG_NAME, "",
              "Decompression (the variable unset):", "",
              "| program | decompress MB/s (wall) | CPU s | peak MiB | / gzip -6 compress | / bzip2 -9 compress |",
              "|:---|---:|---:|---:|---:|---:|"]
    rows = [("vozidu -d (of %s)" % s, e["d"]) for s, e in results["vozidu"].items()]
    rows += [(name, e["d"]) for name, e in results["peers"].items()]
    for name, (wall, cpu, peak) in rows:
        lines.append("| `%s` | %.1f | %.2f | %.1f | %.2fx | %.2fx |"
                     % (name, mb / wall, cpu, peak / 1024, mb / wall / gzip_c, mb / wall / bzip2_c))
    lines += ["", END]
    return "\n".join(lines) + "\n"


def render_svg(results):
    """Compress speed (wall clock, log scale) against thread count: one line
    per setting, the default thread count as a ring at the right, and the
    peers as dashed levels across."""
    mb = results["bytes"] / 1e6
    width, height, left, right, top, bottom = 640, 380, 60, 150, 30, 45
    settings = list(results["vozidu"].items())
    counts = [k for k in settings[0][1]["counts"] if k != "default"]
    columns = counts + ["default"]
    speeds = [mb / e["counts"][k][0] for _, e in settings for k in columns]
    speeds += [mb / e["c"][0] for e in results["peers"].values()]
    low = 10 ** math.floor(math.log10(min(speeds)))
    high = 10 ** math.ceil(math.log10(max(speeds)))

    def x(i):
        return left + (width - left - right) * i / (len(columns) - 1)

    def y(v):
        span = math.log10(high) - math.log10(low)
        return top + (height - top - bottom) * (1 - (math.log10(v) - math.log10(low)) / span)

    colours = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e"]
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="12">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="18">compress speed, MB/s (wall clock, log scale), against threads</text>' % left]
    decade = low
    while decade <= high:
        for step in (1, 2, 5):
            v = decade * step
            if low <= v <= high:
                out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>'
                           % (left, y(v), width - right, y(v)))
                out.append('<text x="%d" y="%.1f" text-anchor="end">%g</text>' % (left - 6, y(v) + 4, v))
        decade *= 10
    for i, k in enumerate(columns):
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>' % (x(i), height - bottom + 18, k))
    out.append('<text x="%.1f" y="%d" text-anchor="middle">threads (VOZIDU_THREADS)</text>'
               % ((left + width - right) / 2, height - 8))
    for n, (name, e) in enumerate(results["peers"].items()):
        v = mb / e["c"][0]
        out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#555" stroke-dasharray="5,4"/>'
                   % (left, y(v), width - right, y(v)))
        out.append('<text x="%d" y="%.1f">%s</text>' % (width - right + 6, y(v) + 4, name))
    for n, (setting, e) in enumerate(settings):
        colour = colours[n % len(colours)]
        points = " ".join("%.1f,%.1f" % (x(i), y(mb / e["counts"][k][0])) for i, k in enumerate(counts))
        out.append('<polyline points="%s" fill="none" stroke="%s" stroke-width="2"/>' % (points, colour))
        for i, k in enumerate(counts):
            out.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' % (x(i), y(mb / e["counts"][k][0]), colour))
        v = mb / e["counts"]["default"][0]
        out.append('<circle cx="%.1f" cy="%.1f" r="5" fill="none" stroke="%s" stroke-width="2"/>'
                   % (x(len(columns) - 1), y(v), colour))
        out.append('<text x="%d" y="%.1f" fill="%s">%s</text>' % (width - right + 6, y(v) + 4, colour, setting))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def write_section(md_path, section):
    run.write_marked_section(md_path, section, BEGIN, END)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vozidu", default=os.path.join(ROOT, "build", "vozidu"))
    ap.add_argument("--corpus", default=make_corpus.DEFAULT_DIR)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--settings", action="append", help="a setting such as \"-c4 -m0\" (repeatable)")
    ap.add_argument("--json", default=os.path.join(HERE, "threads.json"))
    ap.add_argument("--markdown", default=os.path.join(ROOT, "docs", "benchmarks.md"))
    ap.add_argument("--render", action="store_true",
                    help="measure nothing: draw the page's section and the chart again from --json")
    args = ap.parse_args()
    if args.render:
        with open(args.json) as f:
            write_outputs(json.load(f), args.markdown)
        return
    work = os.path.join(HERE, "work")
    os.makedirs(work, exist_ok=True)
    run.RUSAGE = run.build_rusage(work)
    files = sorted(os.path.join(args.corpus, f) for f in os.listdir(args.corpus) if f != make_corpus.MANIFEST)
    cores = len(os.sched_getaffinity(0))
    counts = sorted({1, 2, 4, 8, cores}) + [None]
    load = [os.getloadavg()[0]]
    with tempfile.TemporaryDirectory(dir=work) as scratch:
        results = measure(args.vozidu, files, args.settings or SETTINGS, counts, args.runs, scratch)
    load.append(os.getloadavg()[0])
    results.update({
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                 text=True).stdout.strip(),
        "cores": cores, "runs": args.runs, "load": load,
        "bytes": sum(os.path.getsize(f) for f in files),
    })
    with open(args.json, "w") as f:
        json.dump(results, f, indent=1)
    write_outputs(results, args.markdown)


def write_outputs(results, md_path):
    svg_path = os.path.join(os.path.dirname(md_path), SVG_NAME)
    with open(svg_path, "w") as f:
        f.write(render_svg(results))
    write_section(md_path, render(results))
    run.say("wrote %s and %s" % (md_path, svg_path))


if __name__ == "__main__":
    main()
