#!/usr/bin/env python3
"""Benchmark vozidu against gzip, bzip2, xz, zstd and lz4.

For every corpus file (see make_corpus.py) and every program or setting it
records the compressed size, bits per byte, compression and decompression
speed (median CPU time of --runs repetitions, wall-clock time beside it) and
peak memory (maximum resident set size), both read by the small program rusage.c.
Every vozidu setting runs at the default thread count, and the match settings
in BOTH_THREAD_SETTINGS also on one thread; wall-clock speeds stand beside
the CPU ones wherever a threaded row is shown, since CPU time sums the threads.
Every repetition decompresses what it compressed and compares the result with
the input before any time is kept; a failed round trip stops the run.  Within a repetition the programs take turns
file by file, the starting program rotating from one repetition to the next,
so that drift on a shared machine falls on all of them alike.

The results go to a JSON file, and from it to docs/benchmarks.md and the chart
docs/benchmarks.svg (bits per byte against speed, log scale), both rendered
here without any plotting library.

    bench/run.py --build          configure and build Release, then measure
    bench/run.py --quick          a small subset, one repetition (bench/work/)
    bench/run.py --render FILE    only render the report from saved results
"""

import argparse
import concurrent.futures
import datetime
import json
import math
import os
import platform
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The first, straightforward version of the codec: every later version must
# produce the same streams, and its speed is what the speed-ups are measured
# against. A commit rather than a tag, so that every clone has it.
PLAIN_VERSION = "4a8e29f"
sys.path.insert(0, HERE)
import make_corpus  # noqa: E402

MB = 1e6            # speeds are in MB/s of uncompressed data, 1 MB = 10^6 bytes
MIB = 1024 * 1024

VOZIDU_SETTINGS = ["-c4 -m0", "-c4 -m0 -p2", "-c3 -m0", "-c4 -m3", "-c4 -m5 -p2", "-c6 -m5 -p2"]
# Every setting runs at the default thread count (VOZIDU_THREADS unset, as a
# user runs it); these also on one thread (VOZIDU_THREADS=1), the match modes
# being where the parallel encoder changes the speed most.
BOTH_THREAD_SETTINGS = ["-c4 -m3", "-c4 -m5 -p2"]
# These also at the default thread count on two cores only (taskset -c 0,1):
# the default must not lose to one thread on a small machine.
TWO_CORES = "0,1"

# name, compress arguments, decompress arguments; both write to standard output.
PEERS = [
    ("gzip -6", ["gzip", "-6", "-c"], ["gzip", "-d", "-c"]),
    ("gzip -9", ["gzip", "-9", "-c"], ["gzip", "-d", "-c"]),
    ("bzip2 -9", ["bzip2", "-9", "-c"], ["bzip2", "-d", "-c"]),
    ("xz -6", ["xz", "-6", "-T1", "-c"], ["xz", "-d", "-T1", "-c"]),
    ("zstd -3", ["zstd", "-3", "-T1", "-q", "-c"], ["zstd", "-d", "-q", "-c"]),
    ("zstd -19", ["zstd", "-19", "-T1", "-q", "-c"], ["zstd", "-d", "-q", "-c"]),
    ("lz4 -1", ["lz4", "-1", "-q", "-c"], ["lz4", "-d", "-q", "-c"]),
]
PEER_PACKAGES = {"gzip": "gzip", "bzip2": "bzip2", "xz": "xz-utils", "zstd": "zstd", "lz4": "lz4"}

DESCRIPTIONS = {
    "book.txt": "English prose: a public-domain book",
    "words.txt": "English word list, one word a line",
    "headers.tar": "C and C++ headers",
    "executables.tar": "x86-64 executables",
    "html.tar": "HTML documentation",
    "random.bin": "seeded pseudo-random bytes",
    "runs.bin": "long runs and short repeated patterns",
}
GROUPS = [
    ("whole corpus", None),
    ("text (book, words, headers, html)", ["book.txt", "words.txt", "headers.tar", "html.tar"]),
    ("executables", ["executables.tar"]),
    ("synthetic (random, runs)", ["random.bin", "runs.bin"]),
]
QUICK_FILES = ["book.txt", "executables.tar", "runs.bin"]
QUICK_BYTES = 1 << 20
SMALL_FILE_BYTES = 1024


def fail(message):
    print("\nrun.py: ERROR: " + message, file=sys.stderr, flush=True)
    sys.stdout.flush()
    os._exit(2)  # at once, also from a worker thread


def say(*parts):
    print(*parts, flush=True)


def slug(name):
    return re.sub(r"[^A-Za-z0-9]+", "_", name).strip("_")


# ---------------------------------------------------------------------------
# Tools and programs

def ensure_tool(path_or_name, package):
    if shutil.which(path_or_name):
        return True
    if os.geteuid() != 0:
        return False
    say("installing %s" % package)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    cmd = ["apt-get", "install", "-y", "-qq", package]
    if subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL).returncode != 0:
        subprocess.run(["apt-get", "update", "-qq"], env=env, stdout=subprocess.DEVNULL)
        subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL)
    return shutil.which(path_or_name) is not None


def build_vozidu(source_dir, build_dir):
    say("building %s (Release) in %s" % (source_dir, build_dir))
    steps = [
        ["cmake", "-S", source_dir, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"],
        ["cmake", "--build", build_dir, "-j6", "--target", "vozidu"],
    ]
    for step in steps:
        if subprocess.run(step, stdout=subprocess.DEVNULL).returncode != 0:
            fail("build step failed: " + " ".join(step))
    return os.path.join(build_dir, "vozidu")


def build_baseline(ref, work):
    """Build vozidu as of git ref `ref` from an exported tree in the work dir."""
    top = os.path.join(work, "baseline-" + slug(ref))
    src = os.path.join(top, "src")
    shutil.rmtree(top, ignore_errors=True)
    os.makedirs(src)
    archive = subprocess.run(["git", "-C", ROOT, "archive", ref], stdout=subprocess.PIPE)
    if archive.returncode != 0:
        fail("git archive %s failed" % ref)
    subprocess.run(["tar", "-x", "-C", src], input=archive.stdout, check=True)
    build = os.path.join(top, "build")
    say("building baseline %s" % ref)
    for step in (["cmake", "-S", src, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                  "-DVOZIDU_BUILD_TESTS=OFF"],
                 ["cmake", "--build", build, "-j6", "--target", "vozidu"]):
        if subprocess.run(step, stdout=subprocess.DEVNULL).returncode != 0:
            fail("baseline build step failed: " + " ".join(step))
    return os.path.join(build, "vozidu")


THREAD_SUFFIX = {"1": " (1 thread)", "default": " (default threads)"}


def vozidu_program(binary, setting, label=None, kind="vozidu", threads=None, cpus=None):
    """threads: "1" runs with VOZIDU_THREADS=1; "default" and None with the
    variable unset, "default" marking a row whose threads the page names
    (None: a build without threads, such as the baseline).  cpus: the
    processors the command may run on (a taskset list), None for any."""
    flags = setting.split()
    suffix = THREAD_SUFFIX.get(threads, "")
    if cpus is not None:
        suffix = suffix[:-1] + ", %d cores)" % len(cpus.split(","))
    return {
        "name": (label or "vozidu") + " " + setting + suffix,
        "kind": kind,
        "setting": setting,
        "threads": threads,
        "cpus": cpus,
        "compress": [binary] + flags + ["{in}", "{out}"],
        "decompress": [binary, "-d", "{in}", "{out}"],
        "stdout": False,
    }


def vozidu_programs(binary):
    """This build's rows, a one-thread row right before its default twin."""
    programs = []
    for setting in VOZIDU_SETTINGS:
        if setting in BOTH_THREAD_SETTINGS:
            programs.append(vozidu_program(binary, setting, threads="1"))
        programs.append(vozidu_program(binary, setting, threads="default"))
        if setting in BOTH_THREAD_SETTINGS:
            programs.append(vozidu_program(binary, setting, threads="default", cpus=TWO_CORES))
    return programs


def threads_env(threads):
    """The environment of a measured command: the caller's, with
    VOZIDU_THREADS set to `threads`, or removed for None and "default", so
    that a variable left in the shell cannot change what a row measures."""
    env = dict(os.environ)
    env.pop("VOZIDU_THREADS", None)
    if threads not in (None, "default"):
        env["VOZIDU_THREADS"] = str(threads)
    return env


def peer_program(name, compress, decompress):
    return {
        "name": name,
        "kind": "peer",
        "compress": compress + ["{in}"],
        "decompress": decompress + ["{in}"],
        "stdout": True,
    }


def tool_version(argv):
    try:
        p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    text = p.stdout.decode(errors="replace")
    found = re.search(r"v?\d+\.\d+(\.\d+)?", text)
    return "%s %s" % (argv[0], found.group(0).lstrip("v")) if found else argv[0] + " ?"


# ---------------------------------------------------------------------------
# Running one command

def pick_cpu():
    """The allowed CPU that was least busy over a short sample."""
    allowed = sorted(os.sched_getaffinity(0))

    def sample():
        busy = {}
        with open("/proc/stat") as f:
            for line in f:
                m = re.match(r"cpu(\d+) (.*)", line)
                if m:
                    v = [int(x) for x in m.group(2).split()]
                    busy[int(m.group(1))] = (sum(v) - v[3] - v[4], sum(v))
        return busy

    a = sample()
    time.sleep(1.0)
    b = sample()

    def load(cpu):
        used = b[cpu][0] - a[cpu][0]
        total = b[cpu][1] - a[cpu][1]
        return used / total if total else 1.0

    return min((load(c), -c) for c in allowed if c in a and c in b)[1] * -1


def build_rusage(work):
    """Compile the measuring program (bench/rusage.c) into the work directory."""
    source = os.path.join(HERE, "rusage.c")
    binary = os.path.join(work, "rusage")
    if os.path.exists(binary) and os.path.getmtime(binary) >= os.path.getmtime(source):
        return binary
    for flags in (["-static"], []):  # static keeps its memory, counted in the child's, small
        cmd = ["cc", "-O2", "-Wall", "-Wextra"] + flags + ["-o", binary, source]
        if subprocess.run(cmd, stderr=subprocess.DEVNULL).returncode == 0:
            return binary
    fail("cannot compile %s (is a C compiler installed?)" % source)


RUSAGE = None  # path of the measuring program, set in main


def run_timed(argv, stdout_path, cpu, scratch, env=None):
    """Run argv once in `env` (None: this process's environment), its standard
    output into stdout_path (or a log); returns (wall seconds, CPU seconds,
    peak KiB) and stops the benchmark if it fails.

    CPU time (user + system) and peak resident set size are what the kernel
    accounts to the command alone, read by the rusage program: the figures of
    /usr/bin/time -f "%U %S %M", to the microsecond, and without the start-up
    of a wrapper process (a millisecond, as much as a tiny run).  On a machine
    whose every core is busy the wall-clock time also counts the slices that
    other processes took; the CPU time does not."""
    log = os.path.join(scratch, "command.log")
    report = os.path.join(scratch, "rusage.out")
    cmd = (["taskset", "-c", str(cpu)] if cpu is not None else []) + [RUSAGE, report] + argv
    with open(stdout_path or log, "wb") as out, open(log + ".err", "wb") as err:
        start = time.perf_counter()
        p = subprocess.run(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
        wall = time.perf_counter() - start
    if p.returncode != 0:
        detail = ""
        for path in ([] if stdout_path else [log]) + [log + ".err"]:
            with open(path, "rb") as f:
                detail += f.read()[-2000:].decode(errors="replace")
        fail("command failed (exit %d): %s\n%s" % (p.returncode, shlex.join(argv), detail))
    with open(report) as f:
        user, system, peak = f.read().split()
    return wall, float(user) + float(system), int(peak)


def same_content(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x = fa.read(1 << 20)
            if x != fb.read(1 << 20):
                return False
            if not x:
                return True


def file_digest(path):
    return make_corpus.sha256_file(path)


def expand(template, src, dst):
    return [a.replace("{in}", src).replace("{out}", dst) for a in template]


def measure_once(prog, src, scratch, cpu):
    """Compress, decompress, check the round trip; returns the measurements."""
    packed = os.path.join(scratch, "packed")
    unpacked = os.path.join(scratch, "unpacked")
    for path in (packed, unpacked):
        if os.path.exists(path):
            os.remove(path)
    env = threads_env(prog.get("threads"))
    if prog.get("cpus"):
        cpu = prog["cpus"]  # the row's own processors, compression and decompression
    if prog["stdout"]:
        c = run_timed(expand(prog["compress"], src, ""), packed, cpu, scratch, env)
        d = run_timed(expand(prog["decompress"], packed, ""), unpacked, cpu, scratch, env)
    else:
        c = run_timed(expand(prog["compress"], src, packed), None, cpu, scratch, env)
        d = run_timed(expand(prog["decompress"], packed, unpacked), None, cpu, scratch, env)
    if not same_content(src, unpacked):
        keep = os.path.join(scratch, "FAILED-" + slug(prog["name"]) + "-" + os.path.basename(src))
        os.replace(packed, keep)
        fail("ROUND TRIP FAILED: %s on %s: the decompressed output differs from the "
             "input (compressed stream kept as %s)" % (prog["name"], src, keep))
    result = {"size": os.path.getsize(packed), "digest": file_digest(packed),
              "c": c, "d": d}
    os.remove(packed)
    os.remove(unpacked)
    return result


# ---------------------------------------------------------------------------
# The large-file benchmark

def run_benchmark(programs, files, runs, cpu, scratch, checkpoint, jobs=1, beside=False):
    """Measure every program on every file, `runs` times (a program with
    "max_runs" fewer times), and call checkpoint(data, repetitions done)
    after each repetition.  With jobs > 1 that many files are measured at a
    time within a repetition, each by one command at a time.  With jobs > 1
    or `beside`, the baseline takes its turns on workers of its own, beside
    the other programs' repetitions."""
    data = {f: {p["name"]: {"size": None, "digest": None, "c_wall": [], "c_cpu": [],
                            "c_mem": [], "d_wall": [], "d_cpu": [], "d_mem": []}
                for p in programs} for f in files}
    total_steps = len(files) * sum(min(runs, p.get("max_runs", runs)) for p in programs)
    progress = {"step": 0}
    lock = threading.Lock()
    separate = jobs > 1 or beside  # the baseline measured apart from the rest
    started = time.time()

    def one_file(rep, fname, progs):
        path = files[fname]
        size = os.path.getsize(path)
        own = os.path.join(scratch, slug(fname) + ("_" + progs[0]["kind"]) * separate)
        os.makedirs(own, exist_ok=True)
        shift = rep % len(progs)
        for prog in progs[shift:] + progs[:shift]:
            if rep >= prog.get("max_runs", runs):
                continue
            r = measure_once(prog, path, own, cpu)
            with lock:
                cell = data[fname][prog["name"]]
                if cell["size"] is None:
                    cell["size"], cell["digest"] = r["size"], r["digest"]
                elif cell["digest"] != r["digest"]:
                    cell["varies"] = True
                for side in ("c", "d"):
                    wall, cpu_s, mem = r[side]
                    cell[side + "_wall"].append(wall)
                    cell[side + "_cpu"].append(cpu_s)
                    cell[side + "_mem"].append(mem)
                progress["step"] += 1
                say("[%4d/%d %6.0fs] run %d %-16s %-30s %10d B  c %8.2f MB/s  d %8.2f MB/s "
                    "(CPU time)" % (progress["step"], total_steps, time.time() - started,
                                    rep + 1, fname, prog["name"], r["size"],
                                    size / r["c"][1] / MB, size / r["d"][1] / MB))

    # Largest files first, so that the last one to finish is a short one.
    order = sorted(files, key=lambda f: -os.path.getsize(files[f]))
    main = [p for p in programs if p["kind"] != "baseline"]
    side = [p for p in programs if p["kind"] == "baseline"] if separate else []
    if not side:
        main = programs
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool, \
            concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs // 2)) as side_pool:
        # With --jobs or --baseline-beside, the baseline (slow, and often
        # measured fewer times) has workers of its own and takes its turns on each file apart from the
        # rest, so that it does not hold up the repetitions of the others.
        side_runs = min(runs, max(p.get("max_runs", runs) for p in side)) if side else 0
        pending = [side_pool.submit(lambda r=r, f=f: one_file(r, f, side))
                   for r in range(side_runs) for f in order]
        for rep in range(runs):
            for future in [pool.submit(one_file, rep, f, main) for f in order]:
                future.result()
            checkpoint(data, rep + 1)
        for future in pending:
            future.result()
    return data


# ---------------------------------------------------------------------------
# Small files: whole-process time and memory

def run_small_files(vozidu, cpu, scratch, runs, source):
    small = os.path.join(scratch, "small")
    shutil.rmtree(small, ignore_errors=True)
    os.makedirs(small)
    inputs = {"empty": os.path.join(small, "empty"), "1 KB": os.path.join(small, "one_kb")}
    open(inputs["empty"], "wb").close()
    with open(source, "rb") as f, open(inputs["1 KB"], "wb") as out:
        out.write(f.read(SMALL_FILE_BYTES))
    hyperfine = shutil.which("hyperfine") or (ensure_tool("hyperfine", "hyperfine")
                                              and shutil.which("hyperfine"))
    env = threads_env(None)  # the default thread count, as a user runs it
    rows = []
    for label, path in inputs.items():
        stream1 = path + ".p1.vz"
        stream2 = path + ".p2.vz"
        gz_copy = os.path.join(small, "copy_" + os.path.basename(path))
        shutil.copy(path, gz_copy)
        subprocess.run(["gzip", "-k", "-f", gz_copy], check=True)
        commands = [
            ("vozidu -p1", [vozidu, "-p1", path, stream1]),
            ("vozidu -p2", [vozidu, "-p2", path, stream2]),
            ("vozidu -c4 -m5 -p2", [vozidu, "-c4", "-m5", "-p2", path, path + ".m5.vz"]),
            ("vozidu -d (of -p1)", [vozidu, "-d", stream1, path + ".p1.out"]),
            ("vozidu -d (of -p2)", [vozidu, "-d", stream2, path + ".p2.out"]),
            ("gzip -k", ["gzip", "-k", "-f", path]),
            ("gzip -d -k", ["gzip", "-d", "-k", "-f", gz_copy + ".gz"]),
        ]
        for name, argv in commands:
            # Creates the inputs of -d.
            subprocess.run(argv, stdout=subprocess.DEVNULL, check=True, env=env)
            measured = [run_timed(argv, None, cpu, small, env) for _ in range(runs)]
            if hyperfine:
                j = os.path.join(small, "hf.json")
                cmd = (["taskset", "-c", str(cpu)] if cpu is not None else []) + \
                      [hyperfine, "-N", "--runs", str(runs), "--warmup", "5", "--style", "none",
                       "--export-json", j, shlex.join(argv)]
                subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               check=True, env=env)
                with open(j) as f:
                    times = json.load(f)["results"][0]["times"]
            else:
                times = []
                for _ in range(runs):
                    start = time.perf_counter()
                    subprocess.run(argv, stdout=subprocess.DEVNULL, env=env)
                    times.append(time.perf_counter() - start)
            rows.append({"file": label, "command": name, "argv": argv,
                         "median_ms": statistics.median(times) * 1000,
                         "min_ms": min(times) * 1000,
                         "cpu_ms": statistics.median(m[1] for m in measured) * 1000,
                         "peak_kib": statistics.median(m[2] for m in measured)})
            say("small %-6s %-20s %7.2f ms wall %7.2f ms CPU %6.1f MiB"
                % (label, name, rows[-1]["median_ms"], rows[-1]["cpu_ms"],
                   rows[-1]["peak_kib"] / 1024))
    return {"tool": "hyperfine -N" if hyperfine else "Python timing loop", "runs": runs,
            "rows": rows}


# ---------------------------------------------------------------------------
# Machine description

def git_out(*args):
    p = subprocess.run(["git", "-C", ROOT] + list(args), stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    return p.stdout.decode().strip() if p.returncode == 0 else ""


def sources_commit(rev):
    """The last commit up to rev that changed the codec's sources or build."""
    return git_out("log", "-1", "--format=%h %s", rev, "--", "src", "CMakeLists.txt")


def tags_with_same_sources():
    """Tags whose src/ and CMakeLists.txt equal the working tree's."""
    if git_out("status", "--porcelain", "--", "src", "CMakeLists.txt"):
        return []
    mine = (git_out("rev-parse", "HEAD:src"), git_out("rev-parse", "HEAD:CMakeLists.txt"))
    return [t for t in git_out("tag").split()
            if (git_out("rev-parse", t + ":src"), git_out("rev-parse", t + ":CMakeLists.txt"))
            == mine]


def machine_info(vozidu):
    info = {"cpu": "?", "cores": os.cpu_count(), "kernel": platform.release()}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            info["memory_gib"] = round(int(f.readline().split()[1]) / MIB, 1)
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    info["os"] = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    compiler = subprocess.run(["g++", "--version"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    info["compiler"] = (compiler.stdout.decode(errors="replace").splitlines() or ["?"])[0]
    cache = os.path.join(os.path.dirname(vozidu), "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            for line in f:
                m = re.match(r"(CMAKE_BUILD_TYPE|VOZIDU_NATIVE):\w+=(.*)", line)
                if m:
                    info[m.group(1).lower()] = m.group(2).strip()
    commit = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty", "--abbrev=10"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    info["vozidu_commit"] = commit.stdout.decode().strip() or "?"
    info["same_sources_as"] = tags_with_same_sources()
    info["sources_commit"] = sources_commit("HEAD")
    info["peers"] = {
        "gzip": tool_version(["gzip", "--version"]),
        "bzip2": tool_version(["bzip2", "--help"]),
        "xz": tool_version(["xz", "--version"]),
        "zstd": tool_version(["zstd", "--version"]),
        "lz4": tool_version(["lz4", "--version"]),
    }
    return info


# ---------------------------------------------------------------------------
# Rendering

def median(values):
    return statistics.median(values) if values else float("nan")


def summarize(results, names=None):
    """Per program: sizes and summed median times over the chosen files."""
    files = [f for f in results["files"] if names is None or f in names]
    out = {}
    for prog in results["programs"]:
        name = prog["name"]
        cells = [results["data"][f][name] for f in files]
        original = sum(results["files"][f]["bytes"] for f in files)
        packed = sum(c["size"] for c in cells)
        # Speeds come from CPU time; the wall-clock ones are kept beside them.
        c_time = sum(median(c["c_cpu"]) for c in cells)
        d_time = sum(median(c["d_cpu"]) for c in cells)
        c_wall = sum(median(c["c_wall"]) for c in cells)
        d_wall = sum(median(c["d_wall"]) for c in cells)
        out[name] = {
            "original": original, "packed": packed,
            "bpb": 8.0 * packed / original, "ratio": original / packed,
            "c_time": c_time, "d_time": d_time,
            "c_speed": original / c_time / MB, "d_speed": original / d_time / MB,
            "c_wall_speed": original / c_wall / MB, "d_wall_speed": original / d_wall / MB,
            "c_mem": max(median(c["c_mem"]) for c in cells) / 1024,
            "d_mem": max(median(c["d_mem"]) for c in cells) / 1024,
            "varies": any(c.get("varies") for c in cells),
        }
    return out


def fmt_speed(v):
    return "%.1f" % v if v >= 10 else "%.2f" % v


def fmt_int(n):
    return "{:,}".format(n)


def table(header, rows, align):
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join(":---" if a == "l" else "---:" for a in align) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def program_table(summary, programs, wall=False):
    rows = []
    for prog in programs:
        s = summary[prog["name"]]
        row = ["`%s`" % prog["name"], fmt_int(s["packed"]), "%.3f" % s["bpb"],
               "%.2f" % s["ratio"], fmt_speed(s["c_speed"]), fmt_speed(s["d_speed"])]
        if wall:
            row += [fmt_speed(s["c_wall_speed"]), fmt_speed(s["d_wall_speed"])]
        rows.append(row + ["%.1f" % s["c_mem"], "%.1f" % s["d_mem"]])
    head = ["program", "compressed bytes", "bits/byte", "ratio", "compress MB/s",
            "decompress MB/s"]
    if wall:
        head += ["compress MB/s (wall)", "decompress MB/s (wall)"]
    head += ["peak MiB (c)", "peak MiB (d)"]
    return table(head, rows, "lrrr" + "r" * (len(head) - 4))


def ratio_table(summary, programs):
    """Each vozidu row's speed over a peer's, from CPU time, and for
    compression also from wall-clock time, which is what a threaded
    encoder gains."""
    g6, b9 = summary.get("gzip -6"), summary.get("bzip2 -9")
    rows = []
    for prog in programs:
        if prog["kind"] != "vozidu":
            continue
        s = summary[prog["name"]]
        row = ["`%s`" % prog["name"], "%.3f" % s["bpb"]]
        for peer in (g6, b9):
            if peer is None:
                row += ["-"] * 4
                continue
            row += ["%.2fx" % (peer["c_time"] / s["c_time"]),
                    "%.2fx" % (s["c_wall_speed"] / peer["c_wall_speed"]),
                    "%.2fx" % (peer["c_time"] / s["d_time"]),
                    "%.2fx" % (peer["d_time"] / s["d_time"])]
        rows.append(row)
    head = ["setting", "bits/byte"]
    for peer in ("gzip -6", "bzip2 -9"):
        head += ["compress / %s compress" % peer, "compress / %s compress (wall)" % peer,
                 "decompress / %s compress" % peer, "decompress / %s decompress" % peer]
    return table(head, rows, "l" + "r" * (len(head) - 1))


def baseline_table(summary, programs):
    by_setting = {}
    for prog in programs:
        if prog["kind"] not in ("vozidu", "baseline"):
            continue
        pair = by_setting.setdefault(prog["setting"], {})
        # The straightforward version has one thread: where this build has a
        # one-thread row, that is the one it is compared with.
        if prog["kind"] not in pair or prog.get("threads") == "1":
            pair[prog["kind"]] = prog["name"]
    rows = []
    for setting, pair in by_setting.items():
        if len(pair) != 2:
            continue
        new, old = summary[pair["vozidu"]], summary[pair["baseline"]]
        rows.append(["`%s`" % pair["vozidu"].split(" ", 1)[1],
                     fmt_speed(old["c_speed"]), fmt_speed(new["c_speed"]),
                     "%.2fx" % (old["c_time"] / new["c_time"]),
                     "%.2fx" % (new["c_wall_speed"] / old["c_wall_speed"]),
                     fmt_speed(old["d_speed"]), fmt_speed(new["d_speed"]),
                     "%.2fx" % (old["d_time"] / new["d_time"]),
                     "%.2fx" % (new["d_wall_speed"] / old["d_wall_speed"]),
                     "%.1f / %.1f" % (old["c_mem"], new["c_mem"])])
    # A threaded row's gain is in its wall-clock time; its CPU time is its cost.
    return table(["setting", "compress MB/s before", "after", "speed-up", "speed-up (wall)",
                  "decompress MB/s before", "after", "speed-up", "speed-up (wall)",
                  "peak MiB before / after"], rows, "lrrrrrrrrr")


def stream_differences(results, kinds):
    """Rows of the given kinds whose stream for a file differs from the
    stream of the first row of the same setting: 'A and B on FILE' each."""
    first = {}
    differ = []
    for p in results["programs"]:
        if p["kind"] not in kinds:
            continue
        other = first.setdefault(p["setting"], p["name"])
        for f in results["files"]:
            if results["data"][f][p["name"]]["digest"] != results["data"][f][other]["digest"]:
                differ.append("`%s` and `%s` on %s" % (other, p["name"], f))
    return differ


def render_markdown(results, svg_name):
    m = results["machine"]
    progs = results["programs"]
    out = []
    w = out.append
    w("# Benchmarks")
    w("")
    w("Vozidu against the compressors people use, on the corpus that `bench/make_corpus.py` "
      "assembles. This page, its chart and `bench/results.json` are written by `bench/run.py` "
      "from one run, the sections Threads and Decoder at its end by `bench/threads.py` and "
      "`bench/decoder.py`, and the section Match prediction stage from `build/vozidu-stage-bench` "
      "(see `bench/README.md`); do not edit them by hand.")
    w("")
    w("- Date: %s" % results["date"])
    same = m.get("same_sources_as")
    if m.get("sources_commit"):
        code, _, subject = m["sources_commit"].partition(" ")
        w("- Vozidu sources as of commit `%s` (%s)" % (code, subject))
    w("- Vozidu: commit `%s`%s, build type %s%s" % (
        m.get("vozidu_commit"),
        " (sources identical to tag %s)" % ", ".join("`%s`" % t for t in same) if same else "",
        m.get("cmake_build_type", "?"),
        ", -march=native" if m.get("vozidu_native", "OFF").upper() in ("ON", "1", "TRUE") else ""))
    w("- Machine: %s, %s cores, %s GiB; %s; kernel %s; %s" % (
        m["cpu"], m["cores"], m.get("memory_gib", "?"), m.get("os", "?"), m["kernel"],
        m["compiler"]))
    w("- Peers: " + "; ".join(m["peers"].values()))
    w("- Method: %d repetition%s; every time is the median over the repetitions of one whole "
      "process (start-up, reading, writing included); %s. Every repetition decompressed and "
      "compared its output with the input before its times were kept. Speeds come from the "
      "process's CPU time (user + system); the tables of the whole corpus and of each file "
      "also give the wall-clock speeds, and the ratio tables the wall-clock ratio of "
      "compression. CPU time and peak memory (maximum resident set size) are the kernel's "
      "accounting of the command alone, the figures `/usr/bin/time -f \"%%U %%S %%M\"` "
      "prints, read to the microsecond by a small static program (`bench/rusage.c`). MB/s "
      "counts uncompressed bytes, 1 MB = 10^6 bytes, both ways."
      % (results["runs"], "" if results["runs"] == 1 else "s",
         ("each command pinned with `taskset` to CPU %s" % results["cpu"]
          if results["cpu"] is not None else "not pinned to a CPU")
         + ("; %d files measured at a time, one command per file" % results["jobs"]
            if results.get("jobs", 1) > 1 else "")
         + ("; the straightforward version measured beside the others, one command at a "
            "time on a worker of its own" if results.get("baseline_beside") else "")))
    threaded = any(p.get("threads") for p in progs)
    if threaded:
        w("- Threads: the rows marked *(1 thread)* ran with `VOZIDU_THREADS=1` in the command's "
          "environment, the rows marked *(default threads)* with the variable unset: the "
          "default, which uses every core (%s here) with no more match models at a time than "
          "the memory rule of the man page allows, and one thread for files too small to "
          "split. A threaded run's CPU time adds up the time of all its threads, so a speed "
          "from CPU time understates what the run gains in wall-clock time: judge the "
          "*(default threads)* rows by their wall-clock columns, beside their CPU ones, and "
          "the *(1 thread)* rows by either. The chart draws the *(default threads)* rows at "
          "their wall-clock speed, as rings.%s The peers ran on one thread%s."
          % (m["cores"],
             "".join(" The rows marked *(default threads, %d cores)* ran the default under "
                     "`taskset -c %s`, which it counts as %d processors, compression and "
                     "decompression alike." % (len(c.split(",")), c, len(c.split(",")))
                     for c in sorted({p["cpus"] for p in progs if p.get("cpus")})),
             ", and so did the straightforward version, which has no threads"
             if any(p["kind"] == "baseline" for p in progs) else ""))
    w("- The machine is shared with other builds, tests and fuzzers, so timings are noisy "
      "(load average %.1f at the start, %.1f at the end of the run, on %s cores). With every "
      "core busy, wall-clock time also counts the time slices other processes take, and a "
      "command pinned to one CPU cannot move away from a CPU another process shares; that "
      "is why speeds are taken from CPU time, which cache and memory contention still "
      "disturb. The ratios below compare programs measured side by side in the same run, "
      "which is what the noise hurts least."
      % (results["load_start"], results["load_end"], m["cores"]))
    w("")
    w("Reproduce with one command (builds Release first, then writes this page):")
    w("")
    w("```sh")
    w("bench/run.py --build")
    w("```")
    w("")
    if results.get("command"):
        w("This page came from `%s`." % results["command"])
        w("")
    w("`bench/run.py --quick` measures a 1 MiB slice of three files once, for a fast check "
      "(output in `bench/work/`); `--runs N`, `--jobs N`, `--cpu N`, `--only REGEX` and "
      "`--baseline [REF]` "
      "(also measure vozidu as of a git revision, by default the straightforward version, "
      "commit `%s`) are described by `bench/run.py --help`." % PLAIN_VERSION)
    w("")
    w("## Corpus")
    w("")
    rows = [[f, fmt_int(i["bytes"]), DESCRIPTIONS.get(f, ""), "`%s`" % i["sha256"][:16]]
            for f, i in results["files"].items()]
    w(table(["file", "bytes", "content", "SHA-256 (first 16 digits)"], rows, "lrll"))
    w("")
    total = sum(i["bytes"] for i in results["files"].values())
    w("Total %s bytes. The tar files depend on the packages installed on the machine; "
      "`bench/corpus/MANIFEST.sha256` holds the full checksums." % fmt_int(total))
    w("")
    whole = summarize(results)
    w("## Whole corpus")
    w("")
    w(program_table(whole, progs, wall=True))
    w("")
    if any(p.get("threads") == "1" for p in progs):
        differ = stream_differences(results, ("vozidu",))
        w("Compressed streams identical, byte for byte, on one thread and at the default "
          "threads, on every file: %s."
          % ("yes" if not differ else "NO (" + ", ".join(differ) + ")"))
        w("")
    w("![bits per byte against speed](%s)" % svg_name)
    w("")
    w("## Vozidu against gzip -6 and bzip2 -9")
    w("")
    w("Speed of each vozidu setting divided by the speed of the peer in the same run "
      "(above 1x: vozidu is faster).")
    for title, names in GROUPS:
        present = [n for n in (names or results["files"]) if n in results["files"]]
        if not present:
            continue
        w("")
        w("### %s" % title.capitalize())
        w("")
        w(ratio_table(summarize(results, present), progs))
    if any(p["kind"] == "baseline" for p in progs):
        w("")
        w("## Against the straightforward version (`%s`)" % results.get("baseline", "?"))
        w("")
        limited = [p.get("max_runs") for p in progs if p["kind"] == "baseline"]
        w("Whole corpus, same run. Before: vozidu built from `%s`%s; after: this build%s."
          % (results.get("baseline", "?"),
             " (measured in the first %s only)" % (
                 "repetition" if limited[0] == 1 else "%d repetitions" % limited[0])
             if limited and limited[0] and limited[0] < results["runs"] else "",
             ", on one thread where it has a one-thread row (the straightforward version "
             "has no threads)" if threaded else ""))
        w("")
        w(baseline_table(whole, progs))
        w("")
        differ = stream_differences(results, ("vozidu", "baseline"))
        w("Compressed streams identical, byte for byte, on every file and setting: %s."
          % ("yes" if not differ else "NO (" + ", ".join(differ) + ")"))
    w("")
    w("## Per file")
    for f in results["files"]:
        w("")
        w("### %s (%s bytes, %s)" % (f, fmt_int(results["files"][f]["bytes"]),
                                     DESCRIPTIONS.get(f, "")))
        w("")
        w(program_table(summarize(results, [f]), progs, wall=True))
    varying = [n for n, s in whole.items() if s["varies"]]
    if varying:
        w("")
        w("Output that differed between repetitions: " + ", ".join(varying) + ".")
    small = results.get("small")
    if small:
        w("")
        w("## Small files")
        w("")
        w("Whole process on an empty file and on a 1 KB file (the first 1,024 bytes of "
          "book.txt), %d runs of each command: the median CPU time (user + system) and peak "
          "memory, and the median and fastest wall-clock time (%s). The ratios divide by gzip "
          "in the same direction (`gzip -k` or `gzip -d -k`) on the same file."
          % (small["runs"], small["tool"]))
        w("")
        ref = {(r["file"], r["command"]): r for r in small["rows"]}
        rows = []
        for r in small["rows"]:
            g = ref.get((r["file"], "gzip -d -k" if " -d" in r["command"] else "gzip -k"))
            rows.append([r["file"], "`%s`" % r["command"], "%.2f" % r["cpu_ms"],
                         "%.2f" % r["median_ms"], "%.2f" % r["min_ms"],
                         "%.1f" % (r["peak_kib"] / 1024),
                         "%.1fx" % (r["cpu_ms"] / g["cpu_ms"]) if g else "-",
                         "%.1fx" % (r["median_ms"] / g["median_ms"]) if g else "-"])
        w(table(["file", "command", "CPU ms", "wall ms", "fastest wall ms", "peak MiB",
                 "CPU / gzip", "wall / gzip"], rows, "llrrrrrr"))
    w("")
    return "\n".join(out)


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def nice_ticks(lo, hi):
    """1-2-5 ticks covering [lo, hi] for a log axis."""
    ticks = []
    e = math.floor(math.log10(lo))
    while 10 ** e <= hi * 10:
        for m in (1, 2, 5):
            v = m * 10 ** e
            if lo <= v <= hi:
                ticks.append(v)
        e += 1
    return ticks


def chart_speed(prog, summary, key):
    """The speed a program is drawn at: from CPU time, but from wall-clock
    time for a row at the default threads, whose CPU time adds up every
    thread's."""
    wall = prog.get("threads") == "default"
    return summary[prog["name"]][key.replace("_speed", "_wall_speed") if wall else key], wall


def chart_label(prog):
    if prog["kind"] == "peer":
        return prog["name"]
    # The colour tells vozidu from its peers, and a ring the default threads
    # drawn at their wall-clock speed; the labels carry the setting only.
    return prog["setting"] + (" (1 thread)" if prog.get("threads") == "1" else "") + \
        (" (%d cores)" % len(prog["cpus"].split(",")) if prog.get("cpus") else "")


def render_svg(results):
    summary = summarize(results)
    progs = results["programs"]
    colours = {"vozidu": "#1f5fbf", "baseline": "#8fa8cf", "peer": "#c0392b"}
    panel_w, panel_h = 520, 420
    left, right, top, bottom = 60, 20, 50, 50
    width = 2 * panel_w + 20
    height = panel_h + 40
    bpbs = [summary[p["name"]]["bpb"] for p in progs]
    y_lo = max(0.0, math.floor(min(bpbs) * 2) / 2 - 0.25)
    y_hi = math.ceil(max(bpbs) * 2) / 2 + 0.25
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
             'viewBox="0 0 %d %d" font-family="sans-serif" font-size="11">' % (
                 width, height, width, height),
             '<rect width="100%" height="100%" fill="white"/>',
             '<text x="%d" y="20" font-size="14" text-anchor="middle">Whole corpus: bits per '
             'byte against speed (MB/s, log scale); up and right is better</text>'
             % (width // 2)]
    for panel, (key, title) in enumerate((("c_speed", "compression"),
                                          ("d_speed", "decompression"))):
        x0 = panel * (panel_w + 20)
        speeds = [chart_speed(p, summary, key)[0] for p in progs]
        x_lo = 10 ** (math.floor(math.log10(min(speeds) / 1.3) * 4) / 4)
        x_hi = 10 ** (math.ceil(math.log10(max(speeds) * 1.3) * 4) / 4)
        pw = panel_w - left - right
        ph = panel_h - top - bottom

        def px(v):
            return x0 + left + pw * (math.log10(v) - math.log10(x_lo)) / (
                math.log10(x_hi) - math.log10(x_lo))

        def py(v):
            return top + ph * (v - y_lo) / (y_hi - y_lo) + 10

        parts.append('<text x="%.1f" y="%d" font-size="13" text-anchor="middle">%s</text>'
                     % (x0 + left + pw / 2, top, title))
        parts.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#333"/>'
                     % (x0 + left, top + 10, pw, ph))
        for t in nice_ticks(x_lo, x_hi):
            x = px(t)
            parts.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>'
                         % (x, top + 10, x, top + 10 + ph))
            parts.append('<text x="%.1f" y="%d" text-anchor="middle">%g</text>'
                         % (x, top + 10 + ph + 15, t))
        parts.append('<text x="%.1f" y="%d" text-anchor="middle">MB/s</text>'
                     % (x0 + left + pw / 2, top + 10 + ph + 32))
        step = 0.5 if y_hi - y_lo > 2 else 0.25
        v = math.ceil(y_lo / step) * step
        while v <= y_hi:
            y = py(v)
            parts.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>'
                         % (x0 + left, y, x0 + left + pw, y))
            parts.append('<text x="%d" y="%.1f" text-anchor="end">%.2f</text>'
                         % (x0 + left - 5, y + 4, v))
            v += step
        parts.append('<text x="%d" y="%.1f" text-anchor="middle" transform="rotate(-90 %d %.1f)">'
                     'bits per byte</text>' % (x0 + 15, top + 10 + ph / 2, x0 + 15,
                                               top + 10 + ph / 2))
        points = []
        for p in sorted(progs, key=lambda p: chart_speed(p, summary, key)[0]):
            speed, wall = chart_speed(p, summary, key)
            points.append((p, px(speed), py(summary[p["name"]]["bpb"]), wall))
        # Labels go beside their point where they hit no other label or point;
        # one moved further away gets a thin line back to its point.
        placed = [(x - 5, y - 5, x + 5, y + 5) for _, x, y, _ in points]
        for p, x, y, wall in points:
            colour = colours[p["kind"]]
            if wall:
                parts.append('<circle cx="%.1f" cy="%.1f" r="4" fill="white" stroke="%s" '
                             'stroke-width="2"/>' % (x, y, colour))
            else:
                parts.append('<circle cx="%.1f" cy="%.1f" r="4" fill="%s"/>' % (x, y, colour))
        for p, x, y, _ in points:
            colour = colours[p["kind"]]
            label = chart_label(p)
            lw = 6.2 * len(label)
            candidates = [(dx, dy) for dy in (4, -8, 16, -20, 28, -32, 40, -44)
                          for dx in (7, -7 - lw)]
            fallback = None
            for dx, dy in candidates:
                box = (x + dx, y + dy - 10, x + dx + lw, y + dy + 2)
                inside = x0 + left <= box[0] and box[2] <= x0 + left + pw
                if inside and fallback is None:
                    fallback = (dx, dy, box)
                if inside and not any(box[0] < b[2] and b[0] < box[2] and box[1] < b[3]
                                      and b[1] < box[3] for b in placed):
                    break
            else:
                # Nowhere free: overlap rather than leave the plot.
                dx, dy, box = fallback or (dx, dy, box)
            placed.append(box)
            if abs(dy) > 16:
                edge = box[0] if dx > 0 else box[2]
                parts.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" '
                             'stroke-width="0.6"/>' % (x, y, edge, (box[1] + box[3]) / 2, colour))
            # A label on the left ends at its box's right edge, so that it
            # stays beside its point however much narrower the font draws
            # than the width reckoned for it.
            parts.append('<text x="%.1f" y="%.1f" fill="%s"%s>%s</text>'
                         % (box[0] if dx > 0 else box[2], box[3] - 2, colour,
                            "" if dx > 0 else ' text-anchor="end"', esc(label)))
    legend_y = height - 12
    if any(p.get("threads") == "default" for p in progs):
        entries = [("vozidu", False, "vozidu, one thread"),
                   ("vozidu", True, "vozidu, default threads, wall clock")]
    else:
        entries = [("vozidu", False, "vozidu (this build)")]
    entries.append(("peer", False, "peers"))
    if any(p["kind"] == "baseline" for p in progs):
        entries.append(("baseline", False, "vozidu, straightforward version"))
    for i, (kind, ring, text) in enumerate(entries):
        x = 80 + i * 240
        fill = 'fill="white" stroke="%s" stroke-width="2"' % colours[kind] if ring else \
            'fill="%s"' % colours[kind]
        parts.append('<circle cx="%d" cy="%d" r="4" %s/>' % (x, legend_y - 4, fill))
        parts.append('<text x="%d" y="%d">%s</text>' % (x + 8, legend_y, esc(text)))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def write_outputs(results, md_path, svg_path):
    with open(svg_path, "w") as f:
        f.write(render_svg(results))
    svg_ref = os.path.relpath(svg_path, os.path.dirname(os.path.abspath(md_path)))
    # The sections that bench/threads.py, bench/decoder.py and
    # bench/blocks.py write, and the one of the match prediction stage and
    # the figures of build/match_bench, are kept as they stand.
    kept = ""
    if os.path.exists(md_path):
        with open(md_path) as f:
            old = f.read()
        for begin, end in (("<!-- threads: written by bench/threads.py -->", "<!-- end of threads -->"),
                           ("<!-- decoder: written by bench/decoder.py -->", "<!-- end of decoder -->"),
                           ("<!-- blocks: written by bench/blocks.py -->", "<!-- end of blocks -->"),
                           ("<!-- stage: measured with build/vozidu-stage-bench -->", "<!-- end of stage -->"),
                           ("<!-- match model: measured with build/match_bench -->",
                            "<!-- end of match model -->")):
            if begin in old and end in old:
                kept += "\n" + old[old.index(begin):old.index(end) + len(end)] + "\n"
    with open(md_path, "w") as f:
        f.write(render_markdown(results, svg_ref) + kept)
    say("wrote %s and %s" % (md_path, svg_path))


# ---------------------------------------------------------------------------


def write_marked_section(md_path, section, begin, end):
    """Puts `section` (which starts with `begin` and ends with `end`) in
    place of the part of md_path between those two markers, or at its end
    when the markers are not there yet."""
    text = open(md_path).read() if os.path.exists(md_path) else ""
    if begin in text and end in text:
        before = text[:text.index(begin)]
        after = text[text.index(end) + len(end):].lstrip("\n")
        text = before + section + ("\n" + after if after else "")
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(md_path, "w") as f:
        f.write(text)

def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="Benchmark numbers from a shared machine are noisy; compare within one run.")
    parser.add_argument("--build", action="store_true", help="configure and build Release first")
    parser.add_argument("--quick", action="store_true",
                        help="1 MiB of three files, one repetition, output in bench/work/")
    parser.add_argument("--runs", type=int, help="repetitions (default 3, 1 with --quick)")
    parser.add_argument("--small-runs", type=int, help="runs per small-file command (default 50)")
    parser.add_argument("--no-small", action="store_true", help="skip the small-file section")
    parser.add_argument("--vozidu", default=os.path.join(ROOT, "build", "vozidu"))
    parser.add_argument("--baseline", metavar="REF", nargs="?", const=PLAIN_VERSION,
                        help="also measure vozidu built from this git revision "
                             "(without REF: the straightforward version, %s)" % PLAIN_VERSION)
    parser.add_argument("--baseline-runs", type=int, metavar="K",
                        help="measure the baseline in the first K repetitions only")
    parser.add_argument("--baseline-beside", action="store_true",
                        help="measure the baseline one command at a time beside the others "
                             "instead of in turn with them (one more busy core; the run takes "
                             "about as long as the longer of the two)")
    parser.add_argument("--only", metavar="REGEX", help="measure only programs whose name matches")
    parser.add_argument("--files", nargs="+", metavar="NAME", help="corpus files to use")
    parser.add_argument("--cpu", default="none",
                        help="CPU to pin each command to, 'auto' (the least busy one) or "
                             "'none' (default: on a machine whose cores are all busy a pinned "
                             "command cannot move away from a CPU another process shares)")
    parser.add_argument("--jobs", type=int, default=1,
                        help="files measured at the same time (default 1)")
    parser.add_argument("--corpus", default=make_corpus.DEFAULT_DIR)
    parser.add_argument("--work", default=os.path.join(HERE, "work"), help="scratch directory")
    parser.add_argument("--json", help="results file (default bench/results.json)")
    parser.add_argument("--out", help="report (default docs/benchmarks.md)")
    parser.add_argument("--svg", help="chart (default docs/benchmarks.svg)")
    parser.add_argument("--render", metavar="JSON", help="only render the report from saved results")
    args = parser.parse_args()

    if args.quick:
        default_json = os.path.join(args.work, "quick.json")
        default_md = os.path.join(args.work, "quick.md")
        default_svg = os.path.join(args.work, "quick.svg")
    else:
        default_json = os.path.join(HERE, "results.json")
        default_md = os.path.join(ROOT, "docs", "benchmarks.md")
        default_svg = os.path.join(ROOT, "docs", "benchmarks.svg")
    json_path = args.json or default_json
    md_path = args.out or default_md
    svg_path = args.svg or default_svg
    for path in (json_path, md_path, svg_path):
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)

    if args.render:
        with open(args.render) as f:
            write_outputs(json.load(f), md_path, svg_path)
        return

    os.makedirs(args.work, exist_ok=True)
    global RUSAGE
    RUSAGE = build_rusage(args.work)
    for tool, package in PEER_PACKAGES.items():
        if not ensure_tool(tool, package):
            fail("%s is missing (apt-get install %s)" % (tool, package))
    vozidu = args.vozidu
    if args.build:
        vozidu = build_vozidu(ROOT, os.path.dirname(os.path.abspath(vozidu)))
    if not os.access(vozidu, os.X_OK):
        fail("%s not found: build it, or pass --build" % vozidu)
    vozidu = os.path.abspath(vozidu)

    programs = vozidu_programs(vozidu)
    if args.baseline:
        old = build_baseline(args.baseline, args.work)
        programs += [vozidu_program(old, s, "vozidu@" + args.baseline, "baseline")
                     for s in VOZIDU_SETTINGS]
        if args.baseline_runs:
            for p in programs:
                if p["kind"] == "baseline":
                    p["max_runs"] = args.baseline_runs
    programs += [peer_program(*p) for p in PEERS]
    if args.only:
        programs = [p for p in programs if re.search(args.only, p["name"])]
        if not programs:
            fail("--only %s matches no program" % args.only)

    digests = make_corpus.make_corpus(args.corpus, quiet=True)
    names = args.files or (QUICK_FILES if args.quick else make_corpus.NAMES)
    for n in names:
        if n not in digests:
            fail("unknown corpus file %s (have: %s)" % (n, ", ".join(make_corpus.NAMES)))
    files = {n: os.path.join(args.corpus, n) for n in names}
    if args.quick:
        qdir = os.path.join(args.work, "quick-corpus")
        os.makedirs(qdir, exist_ok=True)
        for n in names:
            with open(files[n], "rb") as f, open(os.path.join(qdir, n), "wb") as out:
                out.write(f.read(QUICK_BYTES))
            files[n] = os.path.join(qdir, n)

    cpu = None
    if args.cpu == "auto":
        cpu = pick_cpu() if shutil.which("taskset") else None
    elif args.cpu != "none":
        cpu = int(args.cpu)
    runs = args.runs or (1 if args.quick else 3)
    if (args.jobs > 1 or args.baseline_beside) and cpu is not None:
        fail("--jobs and --baseline-beside run commands side by side; they cannot pin "
             "them all to one CPU")
    results_jobs = args.jobs
    # A directory of its own, so that runs side by side do not share files.
    scratch = tempfile.mkdtemp(prefix="scratch-", dir=args.work)

    results = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "command": shlex.join(["bench/run.py"] + sys.argv[1:]),
        "machine": machine_info(vozidu), "runs": runs, "cpu": cpu, "jobs": results_jobs,
        "baseline": args.baseline, "baseline_beside": bool(args.baseline and args.baseline_beside),
        "load_start": os.getloadavg()[0],
        "files": {n: {"bytes": os.path.getsize(files[n]),
                      "sha256": file_digest(files[n]) if args.quick else digests[n]}
                  for n in names},
        "programs": programs,
    }
    say("vozidu %s, %d programs, %d files, %d repetitions, CPU %s"
        % (results["machine"]["vozidu_commit"], len(programs), len(files), runs, cpu))
    if not args.no_small:
        results["small"] = run_small_files(vozidu, cpu, scratch,
                                           args.small_runs or (10 if args.quick else 50),
                                           files[names[0]])

    def checkpoint(data, done):
        # After each repetition the results so far, renderable with --render.
        partial = dict(results, data=data, runs=done, load_end=os.getloadavg()[0])
        with open(json_path + ".partial", "w") as f:
            json.dump(partial, f, indent=1)

    results["data"] = run_benchmark(programs, files, runs, cpu, scratch, checkpoint, args.jobs,
                                    args.baseline_beside)
    results["load_end"] = os.getloadavg()[0]
    shutil.rmtree(scratch)
    with open(json_path, "w") as f:
        json.dump(results, f, indent=1)
    os.remove(json_path + ".partial")
    say("wrote " + json_path)
    write_outputs(results, md_path, svg_path)


if __name__ == "__main__":
    main()
