#!/usr/bin/env python3
"""Writes the seed corpus of the match target (fuzz/corpus/match/).

Each file: two bytes choosing the window size, one the match mode, then the
data: words, crafted counting blocks (rising and falling), runs, short
periods and random bytes, each a few KiB, so that small windows slide
several times. Seeded, so the files are the same on every run.

    fuzz/make_match_corpus.py [directory]
"""
import os
import random
import sys


def window_bytes(window):
    v = (window - 16) // 2
    return bytes([v & 0xFF, v >> 8])


def words(rng, size):
    vocab = [b"the ", b"of ", b"match ", b"model ", b"tree ", b"a ", b"byte ", b"\n"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(vocab)
    return bytes(out[:size])


def counting(digits, size, falling):
    out = bytearray()
    span = 255 ** min(digits, 2)
    i = span - 1 if falling else 0
    while len(out) < size:
        v = i
        for _ in range(digits):
            out.append(v % 255)
            v //= 255
        out.append(0xFF)
        i = i - 1 if falling else i + 1
    return bytes(out[:size])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus", "match")
    os.makedirs(directory, exist_ok=True)
    rng = random.Random(16)
    files = {
        "words-w256-m1": (256, 0, words(rng, 3000)),
        "words-w1024-m3": (1024, 2, words(rng, 6000)),
        "falling4-w512-m1": (512, 0, counting(4, 4000, True)),
        "sorted4-w512-m1": (512, 0, counting(4, 4000, False)),
        "falling8-w2048-m2": (2048, 1, counting(8, 7000, True)),
        "sorted16-w1024-m3": (1024, 2, counting(16, 5000, False)),
        "runs-w128-m4": (128, 3, bytes(rng.choice(b"ab\x00") for _ in range(200)) * 10),
        "period5-w64-m5": (64, 4, b"abcde" * 300),
        "random-w4096-m5": (4096, 4, bytes(rng.randrange(4) for _ in range(8000))),
        "random-w16-m2": (16, 1, bytes(rng.randrange(3) for _ in range(500))),
    }
    for name, (window, mode, data) in files.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(window_bytes(window) + bytes([mode]) + data)


if __name__ == "__main__":
    main()
