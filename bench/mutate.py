#!/usr/bin/env python3
"""Changes a benchmark tree the way a day of work does, deterministically.

For a given tree state and seed the result is always the same: about --frac
of the regular files get new contents (half with a new length, half with the
same length and only a new mtime second), some files are deleted and some
added, a few files are exchanged by name, a few files become directories and
a few small directories become files, and one new directory with files
appears while one small directory tree goes away.

Usage: mutate.py DIR --seed S [--frac F]
Prints one JSON line with the counts of what it changed.
"""

import argparse
import json
import os
import random
import shutil
import stat

MUTATION_EPOCH = 1780000000  # 2026-05-28, after every generated mtime


def scan(root):
    """Regular files, symlinks and directories below root, sorted for determinism."""
    files, links, dirs = [], [], []
    for top, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(top, name)
            (links if os.path.islink(path) else files).append(path)
        for name in dirnames:
            dirs.append(os.path.join(top, name))
    return files, links, dirs


def stamp(path, seed, i):
    when = MUTATION_EPOCH + seed * 100000 + i
    os.utime(path, (when, when), follow_symlinks=False)


def fill(path, size, seed, i):
    line = b"mutation %d of entry %d\n" % (seed, i)
    data = (line * (size // len(line) + 1))[:size]
    with open(path, "wb") as out:
        out.write(data)


def rewrite(path, rng, seed, i):
    size = os.lstat(path).st_size
    if i % 2 == 0:
        size = max(0, size + rng.randint(-size // 4, size // 4 + 64))
    fill(path, size, seed, i)
    stamp(path, seed, i)


def unused_name(directory, base):
    for n in range(1000000):
        path = os.path.join(directory, b"%s_%d" % (base, n))
        if not os.path.lexists(path):
            return path
    raise RuntimeError("no free name")


def small_leaf_dirs(dirs):
    leaves = []
    for d in dirs:
        with os.scandir(d) as it:
            entries = list(it)
        if len(entries) <= 8 and not any(e.is_dir(follow_symlinks=False) for e in entries):
            leaves.append(d)
    return leaves


def mutate(root, seed, frac):
    rng = random.Random(seed)
    files, links, dirs = scan(os.path.normpath(os.path.abspath(os.fsencode(root))))
    n = len(files)
    counts = dict(modified=0, deleted=0, added=0, exchanged=0, file_to_dir=0, dir_to_file=0,
                  dirs_added=0, dirs_removed=0)
    # Files that links point to stay, so no link dangles: a dangling link
    # cannot be copied and would show up as a change on every run.
    # The tree has no links to directories, so resolving a link is a join.
    targets = {os.path.normpath(os.path.join(os.path.dirname(link), os.readlink(link)))
               for link in links}
    movable = [f for f in files if f not in targets]
    step = 0
    picks = rng.sample(movable, min(len(movable), max(1, int(n * frac)) + 2 * max(1, n // 500) + 4))
    modify = picks[: max(1, int(n * frac))]
    rest = picks[len(modify) :]
    delete = rest[: max(1, n // 500)]
    rest = rest[len(delete) :]
    exchange = rest[: max(1, n // 500)]
    rest = rest[len(exchange) :]
    to_dir = rest[:4]
    for path in modify:
        step += 1
        rewrite(path, rng, seed, step)
        counts["modified"] += 1
    for path in delete:
        os.unlink(path)
        counts["deleted"] += 1
    for a, b in zip(exchange[0::2], exchange[1::2]):
        tmp = a + b".swap"
        os.rename(a, tmp)
        os.rename(b, a)
        os.rename(tmp, b)
        counts["exchanged"] += 2
    for path in to_dir:
        os.unlink(path)
        os.mkdir(path)
        for k in range(2):
            step += 1
            child = os.path.join(path, b"part_%d.txt" % k)
            fill(child, rng.randrange(100, 20000), seed, step)
            stamp(child, seed, step)
        counts["file_to_dir"] += 1
    target_dirs = {os.path.dirname(t) for t in targets}
    leaves = [d for d in small_leaf_dirs(dirs) if d not in target_dirs]
    rng.shuffle(leaves)
    for path in leaves[:3]:
        shutil.rmtree(path)
        step += 1
        fill(path, rng.randrange(100, 5000), seed, step)
        stamp(path, seed, step)
        counts["dir_to_file"] += 1
    for path in leaves[3:4]:
        shutil.rmtree(path)
        counts["dirs_removed"] += 1
    homes = [d for d in dirs if os.path.isdir(d) and not os.path.islink(d)] or [os.fsencode(root)]
    for k in range(max(1, n // 500)):
        step += 1
        path = unused_name(rng.choice(homes), b"added-%d" % seed)
        fill(path, int(rng.lognormvariate(7.3, 1.6)), seed, step)
        os.chmod(path, 0o644)
        stamp(path, seed, step)
        counts["added"] += 1
    new_dir = unused_name(rng.choice(homes), b"newdir-%d" % seed)
    os.mkdir(new_dir)
    counts["dirs_added"] += 1
    for k in range(5):
        step += 1
        child = os.path.join(new_dir, b"file_%d.dat" % k)
        fill(child, rng.randrange(0, 50000), seed, step)
        stamp(child, seed, step)
        counts["added"] += 1
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir")
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--frac", type=float, default=0.01)
    args = parser.parse_args()
    print(json.dumps(mutate(args.dir, args.seed, args.frac)))


if __name__ == "__main__":
    main()
