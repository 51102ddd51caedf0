#!/usr/bin/env python3
"""Writes a deterministic, realistic source tree for the benchmarks.

The same arguments always give the same tree, byte for byte, with the same
modes and modification times: nested directories of uneven fan-out and depth,
a log-normal file-size mix (many small files, a long tail of large ones),
some relative symbolic links to files, a few names with spaces, UTF-8 and
bytes that are not UTF-8, and mtimes spread over ten years.

Usage: gentree.py DIR --files N --dirs D [--bytes TOTAL] [--median SIZE]
                  [--sigma S] [--seed S]
Prints one JSON line with the counts of what it wrote.
"""

import argparse
import json
import math
import os
import random
import sys

WORDS = (
    "alpha beta gamma delta notes draft final report photo scan invoice letter "
    "backup config build cache docs src lib test data img video music album "
    "track chapter scene model mesh shader paper thesis budget plan sketch "
    "archive old new tmp misc projects work home family trip summer winter "
    "readme license main util core net io index table chart slide memo"
).split()
EXTENSIONS = (
    ".txt .md .c .h .cpp .py .json .jpg .png .pdf .mp3 .ogg .tar .gz .csv "
    ".html .css .js .log .xml .doc .odt .svg .bin"
).split() + [""]
ODD_NAMES = ["résumé", "Übersicht", "日本語", "naïve café", "ελληνικά"]

START_TIME = 1451606400  # 2016-01-01
END_TIME = 1767225600  # 2026-01-01
FILE_MODES = [0o644] * 80 + [0o600] * 8 + [0o755] * 8 + [0o444] * 4
DIR_MODES = [0o755] * 90 + [0o750] * 6 + [0o700] * 4
BLOCK_SIZE = 1 << 20


class NameSource:
    """Unique, realistic-looking names within one directory."""

    def __init__(self, rng):
        self.rng = rng

    def make(self, taken, is_dir):
        while True:
            name = self._candidate(is_dir)
            if name not in taken:
                taken.add(name)
                return name

    def _candidate(self, is_dir):
        rng = self.rng
        roll = rng.random()
        if roll < 0.004:
            stem = rng.choice(ODD_NAMES).encode()
        elif roll < 0.0045:
            stem = b"latin1-\xe9t\xe9"  # not UTF-8, as old archives have
        else:
            stem = rng.choice(WORDS).encode()
            if rng.random() < 0.03:
                stem += b" " + rng.choice(WORDS).encode()
        stem += b"_%d" % rng.randrange(100000)
        if is_dir:
            return stem
        return stem + rng.choice(EXTENSIONS).encode()


def build_directories(rng, count, names):
    """Parent index and name of every directory; entry 0 is the root.

    New directories hang preferably below recent ones, which gives deep
    chains as well as wide levels, capped at depth 12."""
    parents = [None]
    depths = [0]
    dir_names = [b""]
    taken = [set()]
    for i in range(1, count):
        while True:
            if rng.random() < 0.6:
                parent = rng.randrange(max(0, i - 20), i)
            else:
                parent = rng.randrange(0, i)
            if depths[parent] < 12:
                break
        parents.append(parent)
        depths.append(depths[parent] + 1)
        dir_names.append(names.make(taken[parent], True))
        taken.append(set())
    return parents, dir_names, taken


def directory_paths(root, parents, dir_names):
    paths = [root]
    for i in range(1, len(parents)):
        paths.append(os.path.join(paths[parents[i]], dir_names[i]))
    return paths


def file_sizes(rng, count, median, sigma, total):
    mu = math.log(median)
    sizes = [min(int(rng.lognormvariate(mu, sigma)), 256 << 20) for _ in range(count)]
    for i in range(count):
        if rng.random() < 0.02:
            sizes[i] = 0
    if total:
        scale = total / max(1, sum(sizes))
        sizes = [int(s * scale) for s in sizes]
    return sizes


def write_content(path, size, block, salt):
    with open(path, "wb") as out:
        header = b"%d\n" % salt
        out.write(header[:size])
        left = size - min(size, len(header))
        offset = salt % BLOCK_SIZE
        while left > 0:
            chunk = block[offset : offset + left]
            out.write(chunk)
            left -= len(chunk)
            offset = 0


def generate(root, files, dirs, total, median, sigma, seed):
    rng = random.Random(seed)
    block = random.Random(seed ^ 0x5EED).randbytes(BLOCK_SIZE)
    names = NameSource(rng)
    os.makedirs(root, exist_ok=False)
    parents, dir_names, taken = build_directories(rng, dirs, names)
    dpaths = directory_paths(os.fsencode(root), parents, dir_names)
    for path in dpaths[1:]:
        os.mkdir(path)
    # Uneven fan-out: a few directories hold many files, most hold a few.
    weights = [rng.paretovariate(1.2) for _ in range(dirs)]
    homes = rng.choices(range(dirs), weights=weights, k=files)
    sizes = file_sizes(rng, files, median, sigma, total)
    symlinks = max(1, files // 100) if files >= 100 else 0
    written = []  # (dir index, path) of regular files, as symlink targets
    counts = {"files": 0, "symlinks": 0, "dirs": dirs - 1, "bytes": 0}
    for i in range(files):
        home = homes[i]
        path = os.path.join(dpaths[home], names.make(taken[home], False))
        if i >= files - symlinks and written:
            target_dir, target = rng.choice(written)
            os.symlink(os.path.relpath(target, dpaths[home]), path)
            counts["symlinks"] += 1
        else:
            write_content(path, sizes[i], block, i)
            os.chmod(path, rng.choice(FILE_MODES))
            written.append((home, path))
            counts["files"] += 1
            counts["bytes"] += sizes[i]
        when = rng.uniform(START_TIME, END_TIME)
        os.utime(path, (when, when), follow_symlinks=False)
    for path in reversed(dpaths):
        os.chmod(path, rng.choice(DIR_MODES) if path != dpaths[0] else 0o755)
        when = rng.uniform(START_TIME, END_TIME)
        os.utime(path, (when, when))
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir")
    parser.add_argument("--files", type=int, required=True)
    parser.add_argument("--dirs", type=int, required=True)
    parser.add_argument("--bytes", type=int, default=0, help="scale sizes to this total")
    parser.add_argument("--median", type=int, default=1536)
    parser.add_argument("--sigma", type=float, default=1.6)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if args.dirs < 1 or args.files < 0:
        sys.exit("gentree: need --dirs >= 1 and --files >= 0")
    counts = generate(args.dir, args.files, args.dirs, args.bytes, args.median, args.sigma, args.seed)
    print(json.dumps(counts))


if __name__ == "__main__":
    main()
