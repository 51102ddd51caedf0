#!/usr/bin/env python3
"""Checks that a backup equals its source: same entries, contents and permission bits.

--links keep: symbolic links must be symbolic links with the same target
(cp -a, rsync -a). --links follow: a link must have become a regular file with
the contents and permission bits of the file it points to (dorvex copies what
a link points to). With --index IDX the index tree must mirror the source: a
directory for every directory and, for every other entry, a file whose Len
line holds the entry's own length (for a link to a regular file, that file's:
what its copy holds). Nothing else may stand in the backup or
the index.

Usage: verify.py SOURCE BACKUP --links keep|follow [--index IDX]
Exits 0 and prints "ok ..." when equal, else prints the first differences
and exits 1.
"""

import argparse
import os
import stat
import sys

CHUNK = 1 << 20


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x = fa.read(CHUNK)
            if x != fb.read(CHUNK):
                return False
            if not x:
                return True


def recorded_length(path, st):
    """The length a source entry is recorded by: its own, a linked file's."""
    if stat.S_ISLNK(st.st_mode):
        try:
            target = os.stat(path)
        except OSError:
            return st.st_size
        if stat.S_ISREG(target.st_mode):
            return target.st_size
    return st.st_size


class Checker:
    def __init__(self, links, index):
        self.links = links
        self.index = index
        self.problems = []
        self.entries = 0

    def problem(self, text, path):
        self.problems.append("%s: %s" % (text, os.fsdecode(path)))

    def walk(self, src, dst, idx, rel):
        names = sorted(os.listdir(src))
        self.expect_same_names(names, dst, rel, "backup")
        if idx is not None:
            self.expect_same_names(names, idx, rel, "index")
        for name in names:
            self.entries += 1
            s = os.path.join(src, name)
            d = os.path.join(dst, name)
            i = os.path.join(idx, name) if idx is not None else None
            r = os.path.join(rel, name)
            st = os.lstat(s)
            if stat.S_ISDIR(st.st_mode):
                if not os.path.isdir(d) or os.path.islink(d):
                    self.problem("not a directory in backup", r)
                    continue
                if i is not None and (not os.path.isdir(i) or os.path.islink(i)):
                    self.problem("not a directory in index", r)
                    continue
                self.walk(s, d, i, r)
                continue
            self.check_entry(s, d, st, r)
            if i is not None:
                self.check_index_file(s, i, st, r)

    def expect_same_names(self, names, other, rel, which):
        if not os.path.isdir(other):
            return
        extra = set(os.listdir(other)) - set(names)
        for name in sorted(extra):
            self.problem("extra entry in " + which, os.path.join(rel, name))

    def check_entry(self, s, d, st, r):
        if stat.S_ISLNK(st.st_mode) and self.links == "keep":
            if not os.path.islink(d) or os.readlink(d) != os.readlink(s):
                self.problem("link differs", r)
            return
        if os.path.islink(d) or not os.path.isfile(d):
            self.problem("not a regular file in backup", r)
            return
        want = os.stat(s)  # a link's own bits never count, the file's do
        if stat.S_IMODE(want.st_mode) != stat.S_IMODE(os.stat(d).st_mode):
            self.problem("permission bits differ", r)
        if want.st_size != os.stat(d).st_size or not same_bytes(s, d):
            self.problem("contents differ", r)

    def check_index_file(self, s, i, st, r):
        if os.path.islink(i) or not os.path.isfile(i):
            self.problem("no index file", r)
            return
        with open(i, "rb") as f:
            lines = f.read().splitlines()
        if b"Len=%d" % recorded_length(s, st) not in lines:
            self.problem("index file holds another length", r)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source")
    parser.add_argument("backup")
    parser.add_argument("--links", choices=["keep", "follow"], required=True)
    parser.add_argument("--index")
    args = parser.parse_args()
    checker = Checker(args.links, os.fsencode(args.index) if args.index else None)
    src, dst = os.fsencode(args.source), os.fsencode(args.backup)
    if not os.path.isdir(dst):
        sys.exit("verify: no backup at %s" % args.backup)
    checker.walk(src, dst, checker.index, b"")
    if checker.problems:
        for line in checker.problems[:20]:
            print(line)
        print("verify: %d differences in %s" % (len(checker.problems), args.backup))
        sys.exit(1)
    print("ok %d entries equal in %s" % (checker.entries, args.backup))


if __name__ == "__main__":
    main()
