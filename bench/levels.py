#!/usr/bin/env python3
"""Measure every setting on files of four size classes: the figures behind vzip's levels.

The levels must fall with size on every kind of file, small ones included,
and the corpus (bench/corpus) holds only large files. So this script makes
a sample for each size class: under 64 KiB, under 1 MiB, under 16 MiB and
larger. The samples are cuts of the corpus files at several offsets and
sizes, and real files every Debian machine has (licences, copyright files,
man pages, executables, libraries, the package log, Python and Perl
sources), some of them gathered in tar files, and a tar of this
repository's sources. Each sample is recorded in bench/levels.json by its
source, offset, size and SHA-256, so the measurement can be repeated
(--repeat), and a file that has changed on the machine is reported.

For each of the 84 settings (context 0..6, match mode 0..5, one or two
passes) and each sample, it runs build/vozidu-bench --full, which
compresses and restores the whole file in memory, checks the round trip and
reports the compressed size and both speeds. Several runs go on at once
(--jobs), so the speeds are those of a busy machine: good for ordering the
settings, not as absolute figures. The sizes do not depend on the machine.
gzip -1 to -9 are measured on every sample too, for the comparison.

Then it checks the levels: for each class the settings each level takes at
that size, as `vozidu-bench --levels` prints them from the library, and
whether each level is no larger than the level below it on the class's
median file (by input size) and on at least 9 files of 10.

    bench/levels.py                         make the samples and measure (--jobs 6)
    bench/levels.py --repeat bench/levels.json   measure the recorded samples again
    bench/levels.py --summary bench/levels.json  print the tables from saved results
    bench/levels.py --choose bench/levels.json   the ladders chosen from them
    bench/levels.py --levels-only bench/levels.json   check the library's levels on them
    bench/levels.py --advisor bench/levels.json  time vozidu-bench's search and check its pick

The ladders in src/api/levels.cpp are those --choose prints; --levels-only
then records, per class, what they give against gzip -1 to -9. --advisor
runs vozidu-bench without lists on the corpus files, the package log and
the sources, and records its time and how much larger its pick is than the
smallest of all 84 settings.
"""

import argparse
import concurrent.futures
import datetime
import gzip
import hashlib
import json
import math
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import make_corpus  # noqa: E402

KIB = 1024
MIB = 1024 * 1024
# The classes, by the largest size in each (None: no bound).
CLASSES = [("under 64 KiB", 64 * KIB), ("under 1 MiB", MIB), ("under 16 MiB", 16 * MIB), ("larger", None)]
CONTEXTS = range(0, 7)
MATCH_MODES = range(0, 6)
PASSES = (1, 2)
LEVELS = range(1, 10)
# Large samples are cut to this, so that 84 settings on ten of them stay
# within minutes.
LARGE_CAP = 20 * MIB
# Where the corpus files are (--corpus).
CORPUS = make_corpus.DEFAULT_DIR

# A row of vozidu-bench's table:
# "* -c4 -m0 -p1      1234567  0.287  2.2976  30.123  40.456  66.0"
ROW = re.compile(r"^[ *] -c(\d) -m(\d) -p(\d)\s+(\d+)\s+\S+\s+\S+\s+([\d.]+)\s+([\d.]+)\s+(\S+)$")
# A line of `vozidu-bench --levels SIZE`: "-6 -c5 -m0 -p1".
LEVEL_ROW = re.compile(r"^-(\d) -c(\d) -m(\d) -p(\d)$")


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def class_of(size):
    for name, limit in CLASSES:
        if limit is None or size < limit:
            return name
    raise AssertionError


# ---- The samples

def spread(items, count):
    """`count` items evenly spread over the sorted list `items`."""
    if len(items) <= count:
        return list(items)
    return [items[(len(items) - 1) * i // (count - 1)] for i in range(count)]


def files_sized(paths, low, high):
    """The regular files of `paths` with low <= size < high, sorted by size then name."""
    found = []
    for path in paths:
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        size = os.path.getsize(path)
        if low <= size < high:
            found.append((size, path))
    return [p for _, p in sorted(found)]


def listdir(top):
    return [os.path.join(top, n) for n in sorted(os.listdir(top))] if os.path.isdir(top) else []


def plan(commit):
    """The samples: dicts of name, source, offset and size. A source is a path,
    "corpus:NAME" (a corpus file), "gunzip:PATH", "tar:DIR[:SUFFIX]" (a tar of
    the files under DIR, sorted, with neutral metadata, up to LARGE_CAP bytes),
    "git:COMMIT" (git archive of src, tests and docs) or "cat:A+B" (two sources
    one after the other)."""
    samples = []

    def add(name, source, size=None, offset=0):
        samples.append({"name": name, "source": source, "offset": offset, "size": size})

    corpus = ["book.txt", "words.txt", "headers.tar", "executables.tar", "html.tar", "random.bin", "runs.bin"]
    corpus_sizes = {n: os.path.getsize(os.path.join(CORPUS, n)) for n in corpus}
    # Cuts of the corpus: each file at several sizes, from places that move
    # along the file with the size so that no two cuts share bytes.
    cut_sizes = {
        "under 64 KiB": [12, 200, 2000, 8000, 24000, 60000],
        "under 1 MiB": [100000, 300000, 900000],
    }
    for cls, sizes in cut_sizes.items():
        for i, size in enumerate(sizes):
            for j, n in enumerate(corpus):
                if cls == "under 64 KiB" and n in ("random.bin", "runs.bin", "words.txt") and size not in (2000, 24000):
                    continue  # fewer of the synthetic and word-list cuts, which are alike at every size
                offset = (corpus_sizes[n] - size) * ((i * 3 + j) % 7) // 7
                add("%s@%d+%d" % (n, offset, size), "corpus:" + n, size, offset)
    # Small real files.
    for path in listdir("/usr/share/common-licenses"):
        add(os.path.basename(path), path)
    copyrights = [os.path.join(d, "copyright") for d in listdir("/usr/share/doc")]
    for path in spread(files_sized(copyrights, 1000, 64 * KIB), 8):
        add(path.split("/")[-2] + ".copyright", path)
    man_pages = listdir("/usr/share/man/man1")
    for path in spread(files_sized(man_pages, 1500, 16 * KIB), 6):
        add(os.path.basename(path)[:-3], "gunzip:" + path)
    for path in spread(files_sized(man_pages, 40 * KIB, 300 * KIB), 2):
        add(os.path.basename(path)[:-3], "gunzip:" + path)
    executables = listdir("/usr/bin")
    for path in spread(files_sized(executables, 4 * KIB, 64 * KIB), 5):
        add(os.path.basename(path), path)
    for path in spread(files_sized(executables, 64 * KIB, MIB), 5):
        add(os.path.basename(path), path)
    for path in ("/etc/services", "/etc/protocols", "/var/log/dpkg.log"):
        add(os.path.basename(path), path)
    libraries = listdir("/usr/lib/x86_64-linux-gnu")
    for path in spread(files_sized(libraries, 64 * KIB, MIB), 3):
        add(os.path.basename(path), path)
    for path in spread(files_sized(libraries, MIB, 16 * MIB), 3):
        add(os.path.basename(path), path)
    sources = listdir("/usr/lib/python3.11")
    for path in spread(files_sized(sources, 8 * KIB, 64 * KIB), 3) + spread(files_sized(sources, 64 * KIB, MIB), 3):
        add(os.path.basename(path), path)
    # This repository's sources, whole and cut.
    repo_tar = "git:" + commit
    add("sources.tar", repo_tar)
    add("sources.tar+512K", repo_tar, 512 * KIB)
    # The corpus files between 1 and 16 MiB, whole, and cuts of the larger one.
    for n in corpus:
        if corpus_sizes[n] < 16 * MIB:
            add(n, "corpus:" + n)
    add("executables.tar@0+2M", "corpus:executables.tar", 2 * MIB)
    add("executables.tar@9M+8M", "corpus:executables.tar", 8 * MIB, 9 * MIB)
    add("python3.11-6M.tar", "tar:/usr/lib/python3.11:.py", 6 * MIB)
    add("doc-4M.tar", "tar:/usr/share/doc", 4 * MIB)
    # Large: 16 MiB and more, cut at LARGE_CAP.
    add("executables.tar", "corpus:executables.tar")
    add("libjvm.so", "/usr/lib/jvm/java-17-openjdk-amd64/lib/server/libjvm.so", LARGE_CAP)
    add("libLLVM-14.so@8M", "/usr/lib/llvm-14/lib/libLLVM-14.so.1", LARGE_CAP, 8 * MIB)
    add("jvm-modules@32M", "/usr/lib/jvm/java-17-openjdk-amd64/lib/modules", LARGE_CAP, 32 * MIB)
    add("python3.tar", "tar:/usr/lib/python3:.py", LARGE_CAP)
    add("perl.tar", "tar:/usr/lib/x86_64-linux-gnu/perl", LARGE_CAP)
    add("doc.tar", "tar:/usr/share/doc", LARGE_CAP)
    add("include.tar", "tar:/usr/include", LARGE_CAP)
    add("man.tar", "tar:/usr/share/man", LARGE_CAP)
    add("cc1plus@4M", "/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus", LARGE_CAP, 4 * MIB)
    add("book+html.tar", "cat:corpus:book.txt+corpus:html.tar")
    return samples


_source_cache = {}


def source_bytes(source):
    if source in _source_cache:
        return _source_cache[source]
    if source.startswith("corpus:"):
        with open(os.path.join(CORPUS, source[7:]), "rb") as f:
            data = f.read()
    elif source.startswith("gunzip:"):
        with gzip.open(source[7:], "rb") as f:
            data = f.read()
    elif source.startswith("tar:"):
        parts = source[4:].split(":")
        top, suffix = parts[0], parts[1] if len(parts) > 1 else None
        data = make_corpus.deterministic_tar(make_corpus.regular_files_under(top, suffix), top, LARGE_CAP)
    elif source.startswith("git:"):
        data = subprocess.run(["git", "-C", ROOT, "archive", "--format=tar", source[4:], "src", "tests", "docs"],
                              check=True, stdout=subprocess.PIPE).stdout
    elif source.startswith("cat:"):
        data = b"".join(source_bytes(part) for part in source[4:].split("+"))
    else:
        with open(source, "rb") as f:
            data = f.read()
    _source_cache[source] = data
    return data


def materialise(samples, directory):
    """Writes each sample into `directory` and fills in its size, class and
    SHA-256; a sample whose bytes differ from a recorded checksum is
    reported. Samples whose source is missing are dropped."""
    os.makedirs(directory, exist_ok=True)
    kept = []
    for s in samples:
        try:
            data = source_bytes(s["source"])
        except (OSError, subprocess.CalledProcessError) as e:
            print("levels.py: leaving out %s: %s" % (s["name"], e), file=sys.stderr)
            continue
        size = s["size"] if s["size"] is not None else len(data) - s["offset"]
        piece = data[s["offset"]:s["offset"] + size]
        if len(piece) != size:
            print("levels.py: leaving out %s: source too short" % s["name"], file=sys.stderr)
            continue
        digest = hashlib.sha256(piece).hexdigest()
        if s.get("sha256") not in (None, digest):
            print("levels.py: %s differs from the recorded sample" % s["name"], file=sys.stderr)
        s = dict(s, size=size, sha256=digest, cls=class_of(size))
        with open(os.path.join(directory, s["name"]), "wb") as f:
            f.write(piece)
        kept.append(s)
    names = [s["name"] for s in kept]
    if len(names) != len(set(names)):
        sys.exit("levels.py: two samples of one name")
    return kept


# ---- Measuring

def measure(bench, path, match_modes, passes):
    """All context lengths at the given match modes and pass counts on one file."""
    command = [bench, "--full", "--jobs=1", "-c0-6", "-m" + match_modes, "-p" + passes, path]
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(command), run.stderr.strip()))
    rows = {}
    for line in run.stdout.splitlines():
        m = ROW.match(line)
        if m:
            key = (int(m.group(1)), int(m.group(2)), int(m.group(3)))
            rows[key] = {"context": key[0], "match": key[1], "passes": key[2], "bytes": int(m.group(4)),
                         "compress_mib_s": float(m.group(5)), "restore_mib_s": float(m.group(6))}
    return list(rows.values())


def gzip_sizes(path):
    return [len(subprocess.run(["gzip", "-%d" % level, "-c", path], check=True, stdout=subprocess.PIPE).stdout)
            for level in LEVELS]


def level_table(bench, size):
    """The settings of each level for an input of `size` bytes, from the library."""
    out = subprocess.run([bench, "--levels", str(size)], check=True, stdout=subprocess.PIPE, text=True).stdout
    table = {}
    for line in out.splitlines():
        m = LEVEL_ROW.match(line)
        if m:
            table[int(m.group(1))] = (int(m.group(2)), int(m.group(3)), int(m.group(4)))
    if sorted(table) != list(LEVELS):
        raise RuntimeError("vozidu-bench --levels %d: no table" % size)
    return table


def run(args):
    if args.repeat or args.resume:
        # The samples as recorded: a file on the machine may have changed
        # since (the package log grows), and its recorded cut is measured.
        with open(args.repeat or args.resume) as f:
            samples = [{k: s[k] for k in ("name", "source", "offset", "size", "sha256")} for s in json.load(f)["samples"]]
    else:
        if CORPUS == make_corpus.DEFAULT_DIR:
            make_corpus.make_corpus(CORPUS, quiet=True)
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], check=True,
                                stdout=subprocess.PIPE, text=True).stdout.strip()
        samples = plan(commit)
    samples = materialise(samples, args.dir)
    if not os.access(args.bench, os.X_OK):
        sys.exit("levels.py: no program %s (build it first)" % args.bench)

    # Small files in one run of all 84 settings, first; larger ones split by
    # match mode and passes, the slowest first so that the pool does not end
    # on one long run.
    jobs = []
    for s in samples:
        if s["size"] < MIB:
            jobs.append((s, "0-5", "1-2", 1e12 - s["size"]))
        else:
            for m in MATCH_MODES:
                for p in PASSES:
                    jobs.append((s, str(m), str(p), s["size"] * (1 + 3 * m)))
    jobs.sort(key=lambda j: -j[3])
    results = []
    if args.resume:
        # The rows of an interrupted run: jobs that measured all their rows
        # are not run again.
        with open(args.resume) as f:
            results = json.load(f)["results"]
        have = {(r["file"], r["context"], r["match"], r["passes"]) for r in results}

        def measured(s, m, p):
            modes = MATCH_MODES if m == "0-5" else [int(m)]
            counts = PASSES if p == "1-2" else [int(p)]
            return all((s["name"], c, mm, pp) in have for c in CONTEXTS for mm in modes for pp in counts)
        jobs = [j for j in jobs if not measured(j[0], j[1], j[2])]
    started = datetime.datetime.now(datetime.timezone.utc)
    load_start = load()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(measure, args.bench, os.path.join(args.dir, s["name"]), m, p): s
                   for s, m, p, _ in jobs}
        gzips = {pool.submit(gzip_sizes, os.path.join(args.dir, s["name"])): s for s in samples}
        done = 0
        for future in concurrent.futures.as_completed(futures):
            s = futures[future]
            for row in future.result():
                row["file"] = s["name"]
                results.append(row)
            done += 1
            with open(args.out + ".partial", "w") as f:
                json.dump({"samples": samples, "results": results}, f)
            print("[%d/%d] %s" % (done, len(jobs), s["name"]), file=sys.stderr, flush=True)
        for future, s in gzips.items():
            s["gzip"] = future.result()
    # vozidu-bench adds vzip's default to a list that leaves it out: one row
    # per file and setting.
    unique = {(r["file"], r["context"], r["match"], r["passes"]): r for r in results}
    order = {s["name"]: i for i, s in enumerate(samples)}
    results = sorted(unique.values(), key=lambda r: (order[r["file"]], r["context"], r["match"], r["passes"]))
    head = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h %s"], stdout=subprocess.PIPE,
                          text=True).stdout.strip()
    data = {
        "date": started.strftime("%Y-%m-%d %H:%M UTC"),
        "command": " ".join(sys.argv),
        "commit": head,
        "jobs": args.jobs,
        "load_start": load_start,
        "load_end": load(),
        "samples": samples,
        "results": results,
    }
    try:
        data["levels"] = check_levels(data, args.bench)
    except (RuntimeError, KeyError, subprocess.CalledProcessError) as e:
        print("levels.py: the levels not checked: %s" % e, file=sys.stderr)
    save(args.out, data)
    summary(data)


# ---- The levels

def check_levels(data, bench):
    """Per class: the settings of each level (from the library, at the size of
    the class's median file), the sizes of every level and of gzip's on the
    median file, and on how many files each level is no larger than the one
    below it."""
    sizes = {(r["file"], r["context"], r["match"], r["passes"]): r["bytes"] for r in data["results"]}
    tables = {}
    out = []
    for cls, _ in CLASSES:
        files = sorted((s for s in data["samples"] if s["cls"] == cls), key=lambda s: (s["size"], s["name"]))
        if not files:
            continue
        median = files[(len(files) - 1) // 2]

        def table(size):
            if size not in tables:
                tables[size] = level_table(bench, size)
            return tables[size]

        def level_bytes(s, level):
            return sizes[(s["name"],) + table(s["size"])[level]]

        steps = []
        for level in LEVELS[1:]:
            held = [s["name"] for s in files if level_bytes(s, level) <= level_bytes(s, level - 1)]
            steps.append({"level": level, "files_held": len(held), "files": len(files),
                          "not_held": sorted(set(s["name"] for s in files) - set(held))})
        out.append({
            "class": cls,
            "files": len(files),
            "median_file": median["name"],
            "median_size": median["size"],
            "settings": {str(l): "-c%d -m%d -p%d" % table(median["size"])[l] for l in LEVELS},
            "median_bytes": [level_bytes(median, l) for l in LEVELS],
            "median_gzip_bytes": median["gzip"],
            "class_bytes": [sum(level_bytes(s, l) for s in files) for l in LEVELS],
            "class_gzip_bytes": [sum(s["gzip"][l - 1] for s in files) for l in LEVELS],
            "steps": steps,
        })
    return out


# The ladders of the library, by the size below which each holds (None:
# no bound): the classes, and below 4 KiB a ladder of its own, as the
# symbol order of two passes pays from about 4 KiB on. Each is chosen on
# its own files and must hold on the median file of the class it is part of
# when that file is among them.
LADDER_BOUNDS = [4 * KIB, 64 * KIB, MIB, 16 * MIB, None]


# The kinds of setting each level may take for inputs of 1 MiB and more,
# where the match model costs seconds: 1 to 6 one pass without the match
# model (output starts at once, nothing is held), 7 without the match
# model, 8 and 9 anything. Smaller inputs take any setting at any level
# but the first, one pass without the match model for every size, ordered
# by speed only as far as their costs say.
def allowed_small(level, setting):
    c, m, p = setting
    return level > 1 or (m == 0 and p == 1)


def allowed_large(level, setting):
    c, m, p = setting
    if level <= 6:
        return m == 0 and p == 1
    if level == 7:
        return m == 0
    return True


def median_file(files):
    """The median file of `files` by input size (the lower of two)."""
    return sorted(files, key=lambda f: (f["size"], f["name"]))[(len(files) - 1) // 2]


def choose_ladder(files, sizes, speeds, allowed=None, share=0.9, medians=None):
    """A ladder of nine settings for `files`: each no larger than the one
    before on the median file (by input size; or on each of `medians`, the
    names of the class medians among them, when given) and on `share` of
    the files,
    never cheaper to run than 0.8 of the one before (the speeds are those of
    a busy machine), ending on the smallest setting such a ladder can reach
    (by the geometric mean of the ratios, so that every file counts alike).
    Between the ends, the levels are spread evenly in that mean, and a
    level repeats the one below it only where no other setting will do.
    sizes[(name, setting)] are bytes, speeds[(name, setting)] MiB/s."""
    settings = sorted({k[1] for k in sizes})
    names = [f["name"] for f in files]
    must_hold = medians if medians is not None else [median_file(files)["name"]]
    score = {s: statistics.geometric_mean([(sizes[(f["name"], s)] + 1.0) / (f["size"] + 1.0) for f in files])
             for s in settings}
    cost = {s: sum(f["size"] / MIB / max(speeds[(f["name"], s)], 1e-6) for f in files) for s in settings}
    need = -(-len(files) * share // 1)

    def holds(a, b):
        if any(sizes[(m, b)] > sizes[(m, a)] for m in must_hold):
            return False
        return sum(sizes[(n, b)] <= sizes[(n, a)] for n in names) >= need

    ok = allowed or (lambda level, s: True)
    edges = {a: [b for b in settings if b != a and score[b] < score[a] and cost[b] >= 0.8 * cost[a] and holds(a, b)]
             for a in settings}
    cheapest = min(cost[s] for s in settings if ok(1, s))
    best = None
    for first in [s for s in settings if ok(1, s) and cost[s] <= 1.15 * cheapest]:
        # Every setting a ladder from `first` can end on, then the smallest.
        reach = {first}
        for level in range(2, 10):
            reach |= {b for a in reach for b in edges[a] if ok(level, b)}
        for end in sorted(reach, key=lambda s: score[s]):
            low, high = math.log(score[first]), math.log(score[end])
            # paths[s] = (error, ladder so far) of the best ladder whose
            # latest level is s.
            paths = {first: (0.0, [first])}
            for i in range(1, 9):
                target = low + (high - low) * i / 8
                step = {}
                for a, (error, ladder) in paths.items():
                    for b in edges[a] + [a]:
                        if not ok(i + 1, b) or (i == 8 and b != end):
                            continue
                        e = error + (math.log(score[b]) - target) ** 2 + (1.0 if b == a else 0.0)
                        if b not in step or e < step[b][0]:
                            step[b] = (e, ladder + [b])
                paths = step
            if end in paths:
                candidate = (score[end], paths[end][0], paths[end][1])
                if best is None or candidate[:2] < best[:2]:
                    best = candidate
                break
    return best[2], score, cost


def choose(data):
    """Prints a ladder for each class, as choose_ladder makes it."""
    sizes, speeds = {}, {}
    for r in data["results"]:
        key = (r["file"], (r["context"], r["match"], r["passes"]))
        sizes[key] = r["bytes"]
        speeds[key] = r["compress_mib_s"]
    medians = [median_file([s for s in data["samples"] if s["cls"] == cls])["name"] for cls, _ in CLASSES]
    low = 0
    for high in LADDER_BOUNDS:
        files = [s for s in data["samples"] if s["size"] >= low and (high is None or s["size"] < high)]
        names = {f["name"] for f in files}
        ladder, score, cost = choose_ladder(files, sizes, speeds,
                                            allowed_large if high is None or high > MIB else allowed_small,
                                            medians=[m for m in medians if m in names])
        print("%d to %s bytes: %s" % (low, high if high else "more", " ".join("{%d, %d, %d}," % s for s in ladder)))
        low = high
        for level, s in enumerate(ladder, 1):
            print("  -%d -c%d -m%d -p%d  geometric mean ratio %.4f, %.2f s" % ((level,) + s + (score[s], cost[s])))


# The files the advisor is timed on: the corpus, the package log, this
# repository's sources, 8 MiB of executables and a licence text.
ADVISOR_FILES = ["book.txt", "words.txt", "headers.tar", "executables.tar", "html.tar", "random.bin", "runs.bin",
                 "dpkg.log", "sources.tar", "executables.tar@9M+8M", "GPL-3"]
ADVICE = re.compile(r"^Recommended: smallest vozidu -c(\d) -m(\d) -p(\d) .*?, (\d+) bytes;")


def time_advisor(data, bench, directory, jobs):
    """Runs vozidu-bench's search on each of ADVISOR_FILES (as written in
    `directory`) with `jobs` settings at once, and sets against the
    smallest of all 84 settings measured there what it recommends and how
    long it took."""
    best = {}
    for r in data["results"]:
        if r["file"] not in best or r["bytes"] < best[r["file"]]["bytes"]:
            best[r["file"]] = r
    out = []
    for name in ADVISOR_FILES:
        path = os.path.join(directory, name)
        if name not in best or not os.path.isfile(path):
            continue
        load_before = load()
        started = datetime.datetime.now()
        run = subprocess.run([bench, "--jobs=%d" % jobs, path], check=True, stdout=subprocess.PIPE, text=True)
        seconds = (datetime.datetime.now() - started).total_seconds()
        advice = [ADVICE.match(line) for line in run.stdout.splitlines()]
        advice = [m for m in advice if m]
        searched = re.search(r"^Searched (\d+) of", run.stdout, re.M)
        if not advice:
            raise RuntimeError("vozidu-bench %s: no advice" % path)
        m = advice[-1]
        b = best[name]
        out.append({"file": name, "size": os.path.getsize(path), "seconds": round(seconds, 2), "jobs": jobs,
                    "load": load_before, "settings_measured": int(searched.group(1)) if searched else None,
                    "pick": "-c%s -m%s -p%s" % m.group(1, 2, 3), "pick_bytes": int(m.group(4)),
                    "best": "-c%d -m%d -p%d" % (b["context"], b["match"], b["passes"]), "best_bytes": b["bytes"],
                    "larger_percent": round(100.0 * (int(m.group(4)) - b["bytes"]) / b["bytes"], 3)})
        print("advisor: %s %.1f s, %s" % (name, seconds, out[-1]), file=sys.stderr, flush=True)
    return out


def summary(data):
    results = data["results"]
    print("%d samples, %s, %d jobs at once, load %.1f to %.1f" %
          (len(data["samples"]), data["date"], data["jobs"], data["load_start"], data["load_end"]))
    by_class = {}
    for s in data["samples"]:
        by_class.setdefault(s["cls"], []).append(s)
    sizes = {}
    for r in results:
        sizes.setdefault((r["context"], r["match"], r["passes"]), {})[r["file"]] = r
    for cls, _ in CLASSES:
        files = by_class.get(cls, [])
        if not files:
            continue
        names = {s["name"] for s in files}
        print("\n%s: %d files, %d bytes" % (cls, len(files), sum(s["size"] for s in files)))
        # Every setting: its total, the geometric mean of its ratio (each file
        # counts alike) and the compression speed over the class.
        rows = []
        for setting, per_file in sizes.items():
            got = [per_file[n] for n in names if n in per_file]
            if len(got) != len(names):
                continue
            total = sum(r["bytes"] for r in got)
            size_of = {s["name"]: s["size"] for s in files}
            logs = [((r["bytes"] + 1.0) / (size_of[r["file"]] + 1.0)) for r in got]
            gmean = statistics.geometric_mean(logs)
            seconds = sum(size_of[r["file"]] / MIB / max(r["compress_mib_s"], 1e-9) for r in got)
            rows.append((gmean, setting, total, seconds))
        rows.sort()
        print("  %-12s %12s %8s %9s" % ("setting", "total", "gm ratio", "comp s"))
        for gmean, (c, m, p), total, seconds in rows[:12]:
            print("  -c%d -m%d -p%d %12d %8.4f %9.3f" % (c, m, p, total, gmean, seconds))
    if data.get("advisor"):
        print("\nThe advisor (vozidu-bench's search) against the smallest of all 84 settings:")
        print("  %-16s %10s %8s %5s %6s  %-13s %10s  %-13s %10s %8s" %
              ("file", "bytes", "seconds", "jobs", "load", "pick", "bytes", "best", "bytes", "larger"))
        for a in data["advisor"]:
            print("  %-16s %10d %8.1f %5d %6.1f  %-13s %10d  %-13s %10d %7.3f%%" %
                  (a["file"], a["size"], a["seconds"], a["jobs"], a["load"], a["pick"], a["pick_bytes"], a["best"],
                   a["best_bytes"], a["larger_percent"]))
    for entry in data.get("levels", []):
        print("\n%s: %d files; median file %s (%d bytes)" % (entry["class"], entry["files"], entry["median_file"],
                                                              entry["median_size"]))
        print("  level  settings        median file      gzip   files where not larger than the level below")
        for i, level in enumerate(LEVELS):
            step = "" if i == 0 else "%d of %d" % (entry["steps"][i - 1]["files_held"], entry["files"])
            print("  -%d     %-14s %12d %9d   %s" % (level, entry["settings"][str(level)], entry["median_bytes"][i],
                                                     entry["median_gzip_bytes"][i], step))


def save(path, data):
    """Writes `data` as JSON with one line for each entry of its lists, so
    that eleven thousand results stay readable and small."""
    with open(path, "w") as f:
        f.write("{\n")
        for i, (key, value) in enumerate(data.items()):
            f.write(" %s: " % json.dumps(key))
            if isinstance(value, list):
                f.write("[\n" + ",\n".join("  " + json.dumps(item, separators=(",", ":")) for item in value) + "\n ]")
            else:
                f.write(json.dumps(value))
            f.write(",\n" if i + 1 < len(data) else "\n")
        f.write("}\n")


def update_saved(path, key, make):
    """Sets `key` of the saved results in `path` to make(results), saves
    them and prints the summary."""
    with open(path) as f:
        data = json.load(f)
    data[key] = make(data)
    save(path, data)
    summary(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "vozidu-bench"),
                        help="the vozidu-bench program (default %(default)s)")
    parser.add_argument("--corpus", help="directory of the corpus files (default: bench/corpus, made if missing)")
    parser.add_argument("--dir", default="/tmp/vozidu-levels", help="where the samples are written (default %(default)s)")
    parser.add_argument("--jobs", type=int, default=6, help="runs at once (default %(default)s)")
    parser.add_argument("--out", default=os.path.join(HERE, "levels.json"), help="results (default %(default)s)")
    parser.add_argument("--repeat", metavar="FILE", help="measure the samples recorded in FILE again")
    parser.add_argument("--resume", metavar="FILE", help="keep the rows of an interrupted run (its .partial file)")
    parser.add_argument("--levels-only", metavar="FILE",
                        help="check the library's levels again on the measurements in FILE, and save them there")
    parser.add_argument("--summary", metavar="FILE", help="only print the summary of saved results")
    parser.add_argument("--choose", metavar="FILE", help="print the ladders chosen from the saved results")
    parser.add_argument("--advisor", metavar="FILE",
                        help="time vozidu-bench's search on the corpus, the package log and the sources against the "
                             "results in FILE, and save the figures there (the samples must be in --dir)")
    args = parser.parse_args()
    global CORPUS
    if args.corpus:
        CORPUS = args.corpus
    if args.summary:
        with open(args.summary) as f:
            summary(json.load(f))
    elif args.advisor:
        update_saved(args.advisor, "advisor", lambda data: time_advisor(data, args.bench, args.dir, args.jobs))
    elif args.choose:
        with open(args.choose) as f:
            choose(json.load(f))
    elif args.levels_only:
        update_saved(args.levels_only, "levels", lambda data: check_levels(data, args.bench))
    else:
        run(args)


if __name__ == "__main__":
    main()
