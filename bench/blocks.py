#!/usr/bin/env python3
"""Block files: the size they cost against one stream, and the speed they buy.

Size: every corpus file (see make_corpus.py) is compressed by build/vzip at
-9 and -6 as one stream and as block files of 1 to 64 MiB; the table gives,
per block size, the sum of the sizes over the sum of one stream's, as the
share lost. The sizes do not depend on the machine or the thread count.

The curve is also taken on book.txt, executables.tar, headers.tar,
html.tar and words.txt one after another, once.

Speed: a file of text, executables and sources (the same files, repeated
to --mixed-mb) at -9 as one
stream and in 4 MiB blocks: the wall clock of restoring each (vzip -dc), on
all cores and on two (taskset -c 0,1), beside bzip2 -9 -d of the same file,
and of compressing each with vzip's default threads. One run each, in
turn, on a machine that may be busy: the load average is recorded beside.
Every output is compared with the input.

The results go to bench/blocks.json and to the section "Block files" of
docs/benchmarks.md, between its two marker lines (run.py keeps it).

    bench/blocks.py                  both parts
    bench/blocks.py --sizes-only     the size curve only
    bench/blocks.py --speed-only     the speed again, the sizes kept
    bench/blocks.py --render         the section again from the JSON
"""

import argparse
import datetime
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import run  # noqa: E402

BLOCK_SIZES_MIB = [1, 2, 4, 8, 16, 32, 64]
LEVELS = [9, 6]
MIXED_FILES = ["book.txt", "executables.tar", "headers.tar", "html.tar", "words.txt"]
SPEED_BLOCK = "4M"
BEGIN = "<!-- blocks: written by bench/blocks.py -->"
END = "<!-- end of blocks -->"


def say(text):
    print(text, file=sys.stderr, flush=True)


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def compressed_size(vzip, path, level, block):
    args = [vzip, "-c", "-%d" % level, "-T", "0"] + (["-B", block] if block else []) + [path]
    out = subprocess.run(args, stdout=subprocess.PIPE, check=True).stdout
    return len(out)


def measure_sizes(vzip, files):
    curve = {}
    for level in LEVELS:
        one = sum(compressed_size(vzip, f, level, None) for f in files)
        row = {"one_stream": one}
        for mib in BLOCK_SIZES_MIB:
            size = sum(compressed_size(vzip, f, level, "%dM" % mib) for f in files)
            row["%d" % mib] = size
            say("-%d %2d MiB: %.2f%% larger than one stream" % (level, mib, 100.0 * (size / one - 1)))
        curve["-%d" % level] = row
    return {"files": [os.path.basename(f) for f in files], "input": sum(os.path.getsize(f) for f in files),
            "curve": curve}



def wall(argv, stdin_path, stdout_path, pin=None):
    cmd = (["taskset", "-c", pin] if pin else []) + argv
    with open(stdin_path, "rb") as i, open(stdout_path, "wb") as o:
        start = time.perf_counter()
        subprocess.run(cmd, stdin=i, stdout=o, check=True)
        return time.perf_counter() - start


def make_mixed(corpus, mixed_mb, scratch, name="mixed"):
    """The files of MIXED_FILES one after another, repeated up to mixed_mb
    (None: once)."""
    mixed = os.path.join(scratch, name)
    with open(mixed, "wb") as out:
        written = 0
        target = mixed_mb * 1000000 if mixed_mb else sum(os.path.getsize(os.path.join(corpus, n)) for n in MIXED_FILES)
        while written < target:
            for name in MIXED_FILES:
                with open(os.path.join(corpus, name), "rb") as f:
                    data = f.read()[:target - written]
                out.write(data)
                written += len(data)
                if written >= target:
                    break
    return mixed


def measure_speed(vzip, mixed):
    one, blocks, bz = mixed + ".vz", mixed + ".blocks.vz", mixed + ".bz2"
    back = mixed + ".back"
    result = {"input": os.path.getsize(mixed), "load": {}}
    result["load"]["start"] = load()
    result["compress_one"] = wall([vzip, "-c", "-9"], mixed, one)
    result["compress_blocks"] = wall([vzip, "-c", "-9", "-B", SPEED_BLOCK], mixed, blocks)
    result["compress_default_blocks"] = wall([vzip, "-c", "-9", "--blocks"], mixed, back)
    subprocess.run(["bzip2", "-9", "-k", "-f", mixed], check=True)
    result["sizes"] = {"one": os.path.getsize(one), "blocks": os.path.getsize(blocks), "bzip2": os.path.getsize(bz)}
    for pin, key in ((None, "all"), ("0,1", "two")):
        result["load"][key] = load()
        times = {}
        times["one"] = wall([vzip, "-dc"], one, back, pin)
        run.same_content(mixed, back) or sys.exit("one stream restored wrong")
        times["blocks"] = wall([vzip, "-dc"], blocks, back, pin)
        run.same_content(mixed, back) or sys.exit("block file restored wrong")
        times["bzip2"] = wall(["bzip2", "-d", "-c"], bz, back, pin)
        run.same_content(mixed, back) or sys.exit("bzip2 restored wrong")
        result[key] = times
        say("%s: one stream %.1f s, blocks %.1f s, bzip2 -d %.1f s" % (key, times["one"], times["blocks"],
                                                                      times["bzip2"]))
    result["load"]["end"] = load()
    return result


def render(data):
    lines = [BEGIN, "", "## Block files", ""]
    sizes, mixed = data["sizes"], data.get("mixed_sizes")
    lines.append("Size lost against one stream by block files (`vzip -B SIZE`) at -9 and -6: the sum of "
                 "the sizes over one stream's, on the whole corpus (%s; %.1f MB, files of 3.5 to 18 MB, so "
                 "that blocks of 16 MiB and more hold most files whole)%s. The default block size of "
                 "`--blocks` is 32 MiB: the smallest of these sizes that keeps the loss within 1%% at -9 "
                 "and 1.5%% at -6 with room to spare on both files (16 MiB comes close to the bounds on "
                 "the files one after another)." % (
                     ", ".join(sizes["files"]), sizes["input"] / 1e6,
                     " and on %s one after another (%.1f MB, each once)" %
                     (", ".join(MIXED_FILES), mixed["input"] / 1e6) if mixed else ""))
    lines.append("")
    columns = [("corpus", sizes)] + ([("mixed", mixed)] if mixed else [])
    lines.append("| block size | " + " | ".join("%s %s lost" % (name, lv) for name, part in columns
                                                for lv in part["curve"]) + " |")
    lines.append("|---|" + "---|" * sum(len(part["curve"]) for _, part in columns))
    for mib in BLOCK_SIZES_MIB:
        cells = []
        for _, part in columns:
            for row in part["curve"].values():
                cells.append("%.2f%%" % (100.0 * (row["%d" % mib] / row["one_stream"] - 1)))
        lines.append("| %d MiB | %s |" % (mib, " | ".join(cells)))
    lines.append("")
    speed = data.get("speed")
    if speed:
        lines.append("Speed: %.0f MB of text, executables and sources at -9, as one stream and in %siB blocks, "
                     "wall clock, one run each (load average %s at the start, %s on all cores, %s on two, "
                     "%s at the end; the machine is shared). Sizes: one stream %d, blocks %d (%.2f%% more), "
                     "bzip2 -9 %d bytes." % (
                         speed["input"] / 1e6, SPEED_BLOCK, speed["load"]["start"], speed["load"]["all"],
                         speed["load"]["two"], speed["load"]["end"], speed["sizes"]["one"],
                         speed["sizes"]["blocks"], 100.0 * (speed["sizes"]["blocks"] / speed["sizes"]["one"] - 1),
                         speed["sizes"]["bzip2"]))
        lines.append("")
        lines.append("| restoring | one stream | blocks | bzip2 -9 -d | blocks vs one stream | blocks vs bzip2 |")
        lines.append("|---|---|---|---|---|---|")
        for key, name in (("all", "all %d cores" % data.get("cores", 0)), ("two", "2 cores (taskset -c 0,1)")):
            t = speed[key]
            lines.append("| %s | %.1f s | %.1f s | %.1f s | %.1fx | %.1fx |" % (
                name, t["one"], t["blocks"], t["bzip2"], t["one"] / t["blocks"], t["bzip2"] / t["blocks"]))
        lines.append("")
        lines.append("Compressing at -9 with the default threads (one run each): one stream %.1f s, %siB "
                     "blocks %.1f s, the default 32 MiB blocks %.1f s." % (
                         speed["compress_one"], SPEED_BLOCK, speed["compress_blocks"],
                         speed.get("compress_default_blocks", float("nan"))))
        lines.append("")
    lines.append("Measured %s by `bench/blocks.py`." % data["date"])
    lines.append("")
    lines.append(END)
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--vzip", default=os.path.join(ROOT, "build", "vzip"))
    parser.add_argument("--corpus", default=os.path.join(HERE, "corpus"))
    parser.add_argument("--mixed-mb", type=int, default=128)
    parser.add_argument("--sizes-only", action="store_true")
    parser.add_argument("--speed-only", action="store_true", help="keep the sizes of bench/blocks.json")
    parser.add_argument("--render", action="store_true")
    args = parser.parse_args()
    json_path = os.path.join(HERE, "blocks.json")
    md_path = os.path.join(ROOT, "docs", "benchmarks.md")
    if args.render:
        with open(json_path) as f:
            data = json.load(f)
    else:
        data = {"date": datetime.date.today().isoformat(), "cores": os.cpu_count()}
        if args.speed_only:
            with open(json_path) as f:
                old = json.load(f)
            data["sizes"], data["mixed_sizes"] = old["sizes"], old["mixed_sizes"]
        else:
            files = [os.path.join(args.corpus, n) for n in sorted(os.listdir(args.corpus))
                     if not n.startswith("MANIFEST")]
            data["sizes"] = measure_sizes(args.vzip, files)
        with tempfile.TemporaryDirectory() as scratch:
            # The curve on the files once, one after another: repeated, the
            # later copies would find the earlier in one stream's tables.
            if not args.speed_only:
                data["mixed_sizes"] = measure_sizes(args.vzip, [make_mixed(args.corpus, None, scratch, "once")])
            if not args.sizes_only:
                data["speed"] = measure_speed(args.vzip, make_mixed(args.corpus, args.mixed_mb, scratch))
        with open(json_path, "w") as f:
            json.dump(data, f, indent=1)
    run.write_marked_section(md_path, render(data), BEGIN, END)
    say("wrote %s and %s" % (json_path, md_path))


if __name__ == "__main__":
    main()
