#!/usr/bin/env python3
"""Writes inputs that stress the suffix match model, and ordinary text to
compare them with.

    bench/worst_case_inputs.py <directory> <size in bytes>

Files written (each exactly <size> bytes):
  text        ordinary English: the licence and copyright texts the system
              ships under /usr/share, concatenated (repeated if short)
  zeros       one long run of a single byte
  period-P    a random block of P bytes repeated, for several P
  sorted-M    contexts that arrive in ascending order for a comparison
              length of M + 1 bytes: blocks "d_M .. d_1 FF" where (d_1 .. d_M)
              counts upwards in base 255; every new FF position compares
              greater than all earlier ones, so they form one chain in the
              tree and each descent walks all of it
  falling-M   the same blocks counting downwards (the mirrored chain)
"""
import glob
import os
import random
import sys

PERIODS = [2, 5, 9, 17, 33, 65, 66, 256, 4099, 65537]
MATCH_LENGTHS = [4, 8, 16, 32, 64]  # match modes 1 to 5


def ordinary_text(size):
    parts = []
    for pattern in ("/usr/share/common-licenses/*", "/usr/share/doc/*/copyright"):
        for path in sorted(glob.glob(pattern)):
            try:
                with open(path, "rb") as f:
                    parts.append(f.read())
            except OSError:
                pass
    data = b"".join(parts) or b"the quick brown fox jumps over the lazy dog\n"
    while len(data) < size:
        data += data
    return data[:size]


def repeated(block, size):
    return (block * (size // len(block) + 1))[:size]


def counting(m, size, step):
    out = bytearray()
    i = 0 if step > 0 else 255 ** min(m, 3) - 1
    while len(out) < size:
        digits = []
        v = i
        for _ in range(m):
            digits.append(v % 255)
            v //= 255
        # digits[0] is the least significant; d_1 (most significant) must be
        # the byte right before FF, so the block is written least significant
        # first.
        out += bytes(digits) + b"\xff"
        i += step
    return bytes(out[:size])


def main():
    directory, size = sys.argv[1], int(sys.argv[2])
    os.makedirs(directory, exist_ok=True)
    rng = random.Random(1)
    files = {"text": ordinary_text(size), "zeros": bytes(size)}
    for p in PERIODS:
        files["period-%d" % p] = repeated(bytes(rng.randrange(256) for _ in range(p)), size)
    for m in MATCH_LENGTHS:
        files["sorted-%d" % m] = counting(m, size, 1)
        files["falling-%d" % m] = counting(m, size, -1)
    for name, data in files.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
