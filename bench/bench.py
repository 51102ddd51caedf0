#!/usr/bin/env python3
"""Measures dorvex against rsync, cp, find, fd and the machine's floor on generated trees.

Run through bench/run, which installs the tools and builds dorvex. Every
measured command runs with standard input on /dev/null (dorvex then confirms
at end of input), its output to files that are checked afterwards, and the
commands of one comparison take turns within each round, so a slow phase of
the machine hits all of them alike. Figures are medians. Every phase except
the cold-cache one runs with a warm page cache.

The floor is pfloor (built by bench/run from a C source kept outside the
repository): only the work of a no-change run or of a first backup, on all
cores, with a count and a checksum of what it did. Its rows take turns with
the others in the same rounds.
"""

import argparse
import hashlib
import json
import os
import platform
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
TREE_FORMAT = 3  # bump when gentree.py changes what it writes

PROFILES = {
    "full": {
        "nochange": dict(files=100000, dirs=2000, seed=1),
        "full": dict(files=5000, dirs=100, bytes=1 << 30, median=32768, sigma=2.0, seed=2),
        "scale": [dict(files=10000, dirs=200, seed=3), "nochange", dict(files=400000, dirs=8000, seed=4)],
        "durable": [dict(files=30000, dirs=600, seed=5),
                    dict(files=256, dirs=8, bytes=1 << 30, median=4 << 20, sigma=0.5, seed=6)],
        "busy_stream_mib": 4096,
        "runs": dict(nochange=11, strace=1, scale=7, full=5, incr=7, cold=9, hyperfine=10,
                     durable=5, busy=5),
    },
    "quick": {
        "nochange": dict(files=10000, dirs=200, seed=1),
        "full": dict(files=1000, dirs=20, bytes=64 << 20, median=32768, sigma=2.0, seed=2),
        "scale": [dict(files=1000, dirs=20, seed=3), "nochange", dict(files=20000, dirs=400, seed=4)],
        "durable": [dict(files=3000, dirs=60, seed=5),
                    dict(files=32, dirs=2, bytes=64 << 20, median=2 << 20, sigma=0.5, seed=6)],
        "busy_stream_mib": 512,
        "runs": dict(nochange=7, strace=1, scale=5, full=3, incr=3, cold=2, hyperfine=5,
                     durable=3, busy=3),
    },
}

TARGETS = {
    "nochange dorvex/rsync": 1.1,
    "nochange dorvex/find": 1.3,
    "nochange dorvex/fd": 1.5,
    "cold dorvex/rsync": 0.6,
    "cold dorvex/fd": 1.5,
    "full dorvex/cp": 1.25,
    "full dorvex/rsync": 0.5,
    "incr dorvex/rsync": 0.6,
    "scale largest/smallest": 1.3,
    "bytes_per_change": 120,
    # What the commit points cost: against the build without them, synced after.
    "durable small commits/none+sync": 1.1,
    "durable large commits/none+sync": 1.1,
    # First backups with durability on, against cp -a SRC DST && sync -f DST.
    "durable small commits/cp+sync": 0.8,
    "durable large commits/cp+sync": 1.0,
    "incr dorvex/previous": 1.1,
    # Against the machine's floor (pfloor), where it was built.
    "nochange dorvex/floor": 1.5,
    "cold dorvex/floor": 1.1,
    "full dorvex/floor": 1.5,
    "durable small commits/floor": 1.5,
    "durable large commits/floor": 1.5,
    # A first backup while another process streams onto the same file system.
    "busy busy/quiet": 1.3,
}


class BenchError(Exception):
    pass


def log(text):
    print("[bench] " + text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- running


class Sample:
    def __init__(self, seconds, status, user, system, stderr, maxrss=None):
        self.seconds = seconds
        self.status = status
        self.user = user
        self.system = system
        self.stderr = stderr
        self.maxrss = maxrss  # bytes, from GNU time, when asked for


GNU_TIME = "/usr/bin/time"


def timed(argv, scratch, stdout=os.devnull, measure_rss=False):
    """Runs argv once with stdin on /dev/null; wall time from spawn to reap.

    The kernel's max RSS of a child spawned from here starts at this
    process's own size, so peak memory comes from GNU time, which is small,
    and only where asked: it adds a process to the timed span."""
    err_path = os.path.join(scratch, "last.stderr")
    rss_path = os.path.join(scratch, "last.rss")
    if measure_rss:
        argv = [GNU_TIME, "-f", "%M", "-o", rss_path] + argv
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
        (os.POSIX_SPAWN_OPEN, 2, err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
    ]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    seconds = time.perf_counter() - start
    with open(err_path, "rb") as f:
        stderr = f.read()
    maxrss = None
    if measure_rss:
        with open(rss_path) as f:
            maxrss = int(f.read().split()[-1]) * 1024
    return Sample(seconds, os.waitstatus_to_exitcode(status), usage.ru_utime, usage.ru_stime,
                  stderr, maxrss)


def helper(script, *args):
    done = subprocess.run([sys.executable, os.path.join(BENCH_DIR, script), *map(str, args)],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        raise BenchError("%s %s failed:\n%s%s" % (script, " ".join(map(str, args)), done.stdout,
                                                   done.stderr))
    return done.stdout.strip()


def remove(*paths):
    for path in paths:
        if os.path.lexists(path):
            subprocess.run(["rm", "-rf", "--", path], check=True)


def sync():
    os.sync()


def drop_caches():
    sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


class Tool:
    """One command under test, with the check its output must pass."""

    def __init__(self, name, argv, check, stdout=os.devnull):
        self.name = name
        self.argv = argv
        self.check = check
        self.stdout = stdout  # where its timed runs write, for the check to read

    def run(self, scratch, stdout=None, measure_rss=False):
        sample = timed(self.argv, scratch, stdout or self.stdout, measure_rss)
        self.check(self, sample)
        self.last = sample
        return sample


def expect_quiet(tool, sample):
    if sample.status != 0 or sample.stderr:
        raise BenchError("%s exited %d: %s" % (tool.name, sample.status, sample.stderr[-2000:]))


def expect_no_changes(tool, sample):
    text = sample.stderr
    if sample.status != 0 or b"done! found no changes.\n" not in text:
        raise BenchError("%s: expected a no-change run, exit %d:\n%s" %
                         (tool.name, sample.status, text[-2000:].decode(errors="replace")))


def expect_applied(tool, sample):
    text = sample.stderr
    if sample.status != 0 or b"[warn]" in text or b"[WARN]" in text or b"changes:\n" not in text:
        raise BenchError("%s: expected a clean apply, exit %d:\n%s" %
                         (tool.name, sample.status, text[-2000:].decode(errors="replace")))


def regular_files(root):
    count = 0
    with os.scandir(root) as entries:
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                count += regular_files(entry.path)
            elif entry.is_file(follow_symlinks=False):
                count += 1
    return count


def check_fd_listing(fd, p, scratch):
    """fd's timed runs print to /dev/null, like find's; this untimed run
    prints to a file, which must list every regular file of both trees, so
    a filter that matches too little cannot pass for a fast walk."""
    listing = os.path.join(scratch, "fd.listing")
    fd.run(scratch, stdout=listing)
    with open(listing, "rb") as f:
        listed = f.read().count(b"\n")
    os.unlink(listing)
    wanted = regular_files(p["src"]) + regular_files(p["idx"])
    if listed == 0 or listed != wanted:
        raise BenchError("fd listed %d files, the trees hold %d" % (listed, wanted))


FLOOR_FIELDS = ("dirs", "files", "bytes", "sum", "mismatches", "walk", "sync", "threads")


def parse_floor(text):
    """The fields of pfloor's one output line."""
    lines = text.splitlines()
    fields = dict(p.split("=", 1) for p in lines[0].split() if "=" in p) if len(lines) == 1 else {}
    if any(name not in fields for name in FLOOR_FIELDS):
        raise BenchError("the floor printed no line of %s: %r" % (" ".join(FLOOR_FIELDS),
                                                                   text[-500:]))
    return fields


def expect_floor(expected, sums):
    """pfloor exits 0, prints nothing on standard error, and its line holds
    the expected counts; its checksum is the same in every run that does the
    same work (sums keeps the first one)."""
    def check(tool, sample):
        expect_quiet(tool, sample)
        with open(tool.stdout) as f:
            text = f.read()
        fields = parse_floor(text)
        for name, wanted in expected.items():
            if int(fields[name]) != wanted:
                raise BenchError("%s: %s=%s, expected %d: %s" % (tool.name, name, fields[name],
                                                                 wanted, text.strip()))
        first = sums.setdefault("sum", fields["sum"])
        if fields["sum"] != first:
            raise BenchError("%s: sum=%s, an earlier run of the same work gave %s: %s" % (
                tool.name, fields["sum"], first, text.strip()))
        sums["line"] = text.strip()
    return check


def read_record(path):
    """Len and Age of an index file as the floor reads them (None when absent)."""
    values = {}
    with open(path, "rb") as f:
        for line in f.read().split(b"\n"):
            key, _, value = line.partition(b"=")
            if key in (b"Len", b"Age") and value.isdigit():
                values[key] = int(value)
    return values.get(b"Len"), values.get(b"Age")


def link_mismatches(src, idx):
    """How many mismatches pfloor check reports on an up-to-date index: it
    takes a link's own status, where the index holds the status of the file
    the link points to (dorvex follows links). 0 on a tree without links."""
    count = 0
    with os.scandir(src) as entries:
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                count += link_mismatches(entry.path, os.path.join(idx, entry.name))
            elif entry.is_symlink():
                st = entry.stat(follow_symlinks=False)
                own = (st.st_size, st.st_mtime_ns // 10**9)
                count += read_record(os.path.join(idx, entry.name)) != own
    return count


def changes_listed(sample):
    found = re.search(rb"done! found (\d+) changes:", sample.stderr)
    return int(found.group(1)) if found else 0


def rounds(tools, count, scratch, before=None, after=None):
    """count rounds; in each, every tool runs once, in an order that rotates."""
    samples = {t.name: [] for t in tools}
    for r in range(count):
        order = tools[r % len(tools):] + tools[: r % len(tools)]
        for tool in order:
            if before:
                before(tool)
            samples[tool.name].append(tool.run(scratch))
            if after:
                after(tool)
    return samples


def under_way(process, path, size):
    """Waits until process has written size bytes to path, or ended."""
    while process.poll() is None:
        if os.path.exists(path) and os.path.getsize(path) >= size:
            return
        time.sleep(0.005)


def median(samples):
    return statistics.median(s.seconds for s in samples)


# ---------------------------------------------------------------- trees


def tree_key(shape):
    return "t%d_%d_%d_%s" % (shape["files"], shape["dirs"], shape["seed"], shape.get("bytes", 0))


def ensure_tree(out, shape):
    """The generated source tree for shape, reused while its parameters match."""
    key = tree_key(shape)
    root = os.path.join(out, "trees", key)
    manifest_path = root + ".json"
    wanted = dict(shape, format=TREE_FORMAT)
    if os.path.exists(manifest_path):
        with open(manifest_path) as f:
            manifest = json.load(f)
        if manifest.get("shape") == wanted and os.path.isdir(root):
            return root, manifest["counts"]
    remove(root, manifest_path)
    os.makedirs(os.path.dirname(root), exist_ok=True)
    log("generating %s" % key)
    args = [root, "--files", shape["files"], "--dirs", shape["dirs"], "--seed", shape["seed"]]
    for name in ("bytes", "median", "sigma"):
        if name in shape:
            args += ["--" + name, shape[name]]
    counts = json.loads(helper("gentree.py", *args))
    with open(manifest_path, "w") as f:
        json.dump({"shape": wanted, "counts": counts}, f)
    return root, counts


def entries_of(counts):
    return counts["files"] + counts["symlinks"] + counts["dirs"]


def verify(source, backup, links, index=None):
    args = [source, backup, "--links", links] + (["--index", index] if index else [])
    return helper("verify.py", *args)


# ---------------------------------------------------------------- phases


class Bench:
    def __init__(self, args):
        self.args = args
        self.profile = PROFILES["quick" if args.quick else "full"]
        self.runs = dict(self.profile["runs"])
        if args.runs:
            self.runs = {k: (v if k == "strace" else args.runs) for k, v in self.runs.items()}
        self.out = os.path.abspath(args.out)
        self.work = os.path.join(self.out, "work")
        self.dorvex = os.path.abspath(args.binary)
        # An earlier build that takes turns with this one in the incremental phase.
        self.previous = os.path.abspath(args.previous) if args.previous else None
        # The same build without commit points, which syncs nothing.
        self.without_commits = os.path.abspath(args.without_commits or os.path.join(
            os.path.dirname(self.dorvex), "dorvex_without_commit_points"))
        self.results = {}
        # Taken now: others may commit while the benchmark runs.
        self.revision = subprocess.run(["git", "-C", BENCH_DIR, "describe", "--always", "--dirty"],
                                       capture_output=True, text=True).stdout.strip() or "unknown"
        self.prepared = {}
        self.rsync = shutil.which("rsync")
        self.find = shutil.which("find")
        self.cp = shutil.which("cp")
        self.fd = shutil.which("fdfind")
        # The machine's floor, or why there is none.
        self.floor = os.path.abspath(args.floor) if args.floor else None
        self.floor_skipped = None if self.floor else (
            args.floor_skipped or "no --floor given (bench/run builds it)")
        self.floor_sums = {}  # the checksum and last line of each kind of floor run
        self.floor_stdout = os.path.join(self.work, "floor.stdout")

    def dorvex_tool(self, name, src, idx, dst, check):
        argv = [self.dorvex, src, idx] + ([dst] if dst else [])
        return Tool(name, argv, check)

    def prepare_nochange(self, shape, check=True, copy_for_rsync=True):
        """A source tree with an up-to-date index and target for dorvex and a
        cp -a copy for rsync; the dorvex run that makes them is a first
        backup, whose peak memory is kept."""
        key = tree_key(shape)
        if key in self.prepared:
            return self.prepared[key]
        src, counts = ensure_tree(self.out, shape)
        base = os.path.join(self.work, key)
        idx, dst, copy = base + "/idx", base + "/dst", base + "/copy"
        remove(base)
        os.makedirs(base)
        log("first backup of %s" % key)
        first = self.dorvex_tool("dorvex", src, idx, dst, expect_applied).run(self.work,
                                                                          measure_rss=True)
        if copy_for_rsync:
            Tool("cp", [self.cp, "-a", src, copy], expect_quiet).run(self.work)
        if check:
            verify(src, dst, "follow", idx)
            if copy_for_rsync:
                verify(src, copy, "keep")
        # Written out before any timed run, which would otherwise share the
        # machine with the write-back of these trees.
        sync()
        prepared = dict(src=src, idx=idx, dst=dst, copy=copy, counts=counts, first=first,
                        changes=changes_listed(first), key=key)
        self.prepared[key] = prepared
        return prepared

    def floor_check_tool(self, p, threads=None):
        """pfloor check over the up-to-date trees: every count as the tree's,
        no mismatch but the links'."""
        if "link_mismatches" not in p:
            p["link_mismatches"] = link_mismatches(p["src"], p["idx"])
        counts = p["counts"]
        expected = dict(dirs=counts["dirs"], files=counts["files"] + counts["symlinks"], bytes=0,
                        mismatches=p["link_mismatches"])
        if threads:
            expected["threads"] = threads
        options = ["check", "-u"] + (["-t", str(threads)] if threads else [])
        sums = self.floor_sums.setdefault(("check", p["key"]), {})
        tool = Tool("floor", [self.floor] + options + [p["src"], p["idx"]],
                    expect_floor(expected, sums), self.floor_stdout)
        tool.command = " ".join(["pfloor"] + options + ["SRC", "IDX"])
        return tool

    def floor_backup_tool(self, src, counts, idx, dst):
        """pfloor backup (IDX and DST made by it): every directory and
        regular file copied, every link refused (it does not follow them).
        copy_file_range fails between two file systems here, so across them
        the floor copies through a buffer (-r)."""
        expected = dict(dirs=counts["dirs"], files=counts["files"], bytes=counts["bytes"],
                        mismatches=counts["symlinks"])
        sums = self.floor_sums.setdefault(("backup", src), {})
        across = os.stat(src).st_dev != os.stat(os.path.dirname(dst)).st_dev
        options = ["backup"] + (["-r"] if across else [])
        tool = Tool("floor", [self.floor] + options + [src, idx, dst], expect_floor(expected, sums),
                    self.floor_stdout)
        tool.command = " ".join(["pfloor"] + options + ["SRC", "IDX", "DST"])
        return tool

    def floor_result(self, tools, kind, where):
        """What the report shows of the floor's runs in a phase."""
        floor = [t for t in tools if t.name == "floor"]
        if not floor:
            return {}
        return dict(floor_command=floor[0].command,
                    floor_line=self.floor_sums.get((kind, where), {}).get("line"))

    def nochange_tools(self, p, floor_threads=None):
        if not self.fd:
            raise BenchError("no fdfind on PATH (Debian package fd-find)")
        fd = Tool("fd", [self.fd, "-u", "-t", "f", "-S", "-1000000000k", ".", p["src"], p["idx"]],
                  expect_quiet)
        if not p.get("fd_listed"):
            check_fd_listing(fd, p, self.work)
            p["fd_listed"] = True
        return [
            self.dorvex_tool("dorvex", p["src"], p["idx"], p["dst"], expect_no_changes),
            Tool("rsync", [self.rsync, "-a", "--dry-run", p["src"] + "/", p["copy"] + "/"],
                 expect_quiet),
            Tool("find", [self.find, p["src"], p["idx"], "-printf", "%s %T@\\n"], expect_quiet),
            fd,
        ] + ([self.floor_check_tool(p, floor_threads)] if self.floor else [])

    def phase_nochange(self):
        p = self.prepare_nochange(self.profile["nochange"])
        tools = self.nochange_tools(p)
        rounds(tools, 2, self.work)  # warm-up
        samples = rounds(tools, self.runs["nochange"], self.work)
        self.results["nochange"] = dict(tree=p["counts"], samples=summarize(samples),
                                        **self.floor_result(tools, "check", p["key"]))

    def phase_strace(self):
        p = self.prepare_nochange(self.profile["nochange"])
        counts = p["counts"]
        per_tool = {}
        for tool in self.nochange_tools(p):
            trace = os.path.join(self.work, "strace.%s" % tool.name)
            traced = Tool(tool.name, [shutil.which("strace"), "-c", "-f", "-o", trace] + tool.argv,
                          tool.check, tool.stdout)
            traced.run(self.work)
            per_tool[tool.name] = parse_strace(trace)
        self.results["strace"] = dict(tree=counts, calls=per_tool,
                                      entries=entries_of(counts),
                                      nondirs=counts["files"] + counts["symlinks"],
                                      dirs=counts["dirs"] + 1)

    def phase_scale(self):
        prepared = []
        for shape in self.profile["scale"]:
            shape = self.profile["nochange"] if shape == "nochange" else shape
            # Made the same way as the no-change tree, which is verified.
            prepared.append(self.prepare_nochange(shape, check=False,
                                                  copy_for_rsync=shape is self.profile["nochange"]))
        tools = []
        for p in prepared:
            tools.append(self.dorvex_tool(str(entries_of(p["counts"])), p["src"], p["idx"],
                                          p["dst"], expect_no_changes))
        rounds(tools, 1, self.work)
        samples = rounds(tools, self.runs["scale"], self.work)
        points = []
        for p, tool in zip(prepared, tools):
            entries = entries_of(p["counts"])
            first = p["first"]
            points.append(dict(entries=entries, files=p["counts"]["files"] + p["counts"]["symlinks"],
                               median=median(samples[tool.name]),
                               per_entry=median(samples[tool.name]) / entries,
                               first_backup_seconds=first.seconds, first_backup_maxrss=first.maxrss,
                               first_backup_changes=p["changes"]))
        self.results["scale"] = points

    def phase_full(self):
        src, counts = ensure_tree(self.out, self.profile["full"])
        base = os.path.join(self.work, "full")
        remove(base)
        os.makedirs(base)
        idx, dst = base + "/idx", base + "/dst"
        tools = [
            self.dorvex_tool("dorvex", src, idx, dst, expect_applied),
            Tool("cp", [self.cp, "-a", src, dst], expect_quiet),
            Tool("rsync", [self.rsync, "-a", src + "/", dst + "/"], expect_quiet),
        ] + ([self.floor_backup_tool(src, counts, idx, dst)] if self.floor else [])
        checks = []

        def clear(tool):
            remove(idx, dst)
            sync()  # no write-back of the previous copy during this one

        def check(tool):
            if tool.name == "dorvex":
                checks.append(verify(src, dst, "follow", idx))
            elif tool.name != "floor":  # its counts were checked, it copies no link
                checks.append(verify(src, dst, "keep"))

        rounds(tools, 1, self.work, clear, check)  # warm-up, reads the source into the cache
        samples = rounds(tools, self.runs["full"], self.work, clear, check)
        remove(idx, dst)
        self.results["full"] = dict(tree=counts, samples=summarize(samples), verified=len(checks),
                                    **self.floor_result(tools, "backup", src))

    def phase_incr(self):
        p = self.prepare_nochange(self.profile["nochange"])
        base = os.path.join(self.work, "incr")
        remove(base)
        os.makedirs(base)
        src, idx, dst, copy = (base + "/" + n for n in ("src", "idx", "dst", "copy"))
        copies = [(p["src"], src), (p["idx"], idx), (p["dst"], dst), (p["copy"], copy)]
        if self.previous:
            copies += [(p["idx"], base + "/idx.previous"), (p["dst"], base + "/dst.previous")]
        for origin, to in copies:
            subprocess.run([self.cp, "-a", origin, to], check=True)
        tools = [
            self.dorvex_tool("dorvex", src, idx, dst, expect_applied),
            Tool("rsync", [self.rsync, "-a", "--delete", src + "/", copy + "/"], expect_quiet),
        ]
        if self.previous:
            tools.append(Tool("previous", [self.previous, src, base + "/idx.previous",
                                           base + "/dst.previous"], expect_applied))
        mutations = []
        samples = {t.name: [] for t in tools}
        for r in range(self.runs["incr"] + 1):
            mutations.append(json.loads(helper("mutate.py", src, "--seed", 1000 + r)))
            sync()
            order = tools[r % len(tools):] + tools[:r % len(tools)]
            for tool in order:
                # dorvex syncs what it wrote before it returns; the write-back
                # of the command before it must not be charged to it.
                sync()
                sample = tool.run(self.work)
                if r > 0:  # the first round warms up
                    samples[tool.name].append(sample)
        changes = changes_listed(samples["dorvex"][-1])
        verify(src, dst, "follow", idx)
        verify(src, copy, "keep")
        if self.previous:
            verify(src, base + "/dst.previous", "follow", base + "/idx.previous")
        self.dorvex_tool("dorvex", src, idx, dst, expect_no_changes).run(self.work)
        self.results["incr"] = dict(tree=p["counts"], samples=summarize(samples),
                                    mutation=mutations[-1], changes=changes)
        remove(base)

    def mount_ext4(self, base, size):
        """A local ext4 file system in an image on a loop device at base/ext4;
        None when it is up, else why it cannot be."""
        remove(base)
        os.makedirs(base + "/ext4")
        image = base + "/ext4.img"
        try:
            # Inode tables and journal written now: left to the kernel's lazy
            # initialisation, they are zeroed in the background while the
            # first rounds run, which spreads every command's times.
            subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                            image, size], check=True, capture_output=True)
            subprocess.run(["mount", "-o", "loop", image, base + "/ext4"], check=True,
                           capture_output=True)
        except (OSError, subprocess.CalledProcessError) as error:
            remove(base)
            return "cannot mount an ext4 image: %s" % error
        return None

    def unmount_ext4(self, base):
        subprocess.run(["umount", base + "/ext4"], check=False)
        remove(base)

    def phase_durable(self):
        """What the commit points cost: first backups onto a local ext4 file
        system (an image on a loop device), against the build without them
        followed by sync -f of both trees, and cp -a followed by sync -f."""
        base = os.path.join(self.work, "durable")
        refused = self.mount_ext4(base, "4G")
        if refused:
            self.results["durable"] = dict(skipped=refused)
            return
        try:
            self.results["durable"] = [self.durable_tree(shape, base + "/ext4")
                                       for shape in self.profile["durable"]]
        finally:
            self.unmount_ext4(base)

    def durable_tree(self, shape, disk):
        src, counts = ensure_tree(self.out, shape)
        idx, dst = disk + "/idx", disk + "/dst"
        if not os.path.exists(self.without_commits):
            raise BenchError("no build without commit points at " + self.without_commits)
        then_sync = '"$@" && sync -f "%s" && sync -f "%s"' % (dst, idx)
        tools = [
            self.dorvex_tool("dorvex", src, idx, dst, expect_applied),
            Tool("no commit points + sync -f",
                 ["/bin/sh", "-c", then_sync, "sh", self.without_commits, src, idx, dst],
                 expect_applied),
            Tool("cp -a + sync -f",
                 ["/bin/sh", "-c", '"$@" && sync -f "%s"' % dst, "sh", self.cp, "-a", src, dst],
                 expect_quiet),
        ] + ([self.floor_backup_tool(src, counts, idx, dst)] if self.floor else [])

        def clear(tool):
            remove(idx, dst)
            sync()

        def check(tool):
            if tool.name == "floor":  # its counts were checked, it copies no link
                return
            verify(src, dst, "keep" if tool.name.startswith("cp") else "follow",
                   None if tool.name.startswith("cp") else idx)

        rounds(tools, 1, self.work, clear, check)  # warm-up, reads the source into the cache
        samples = rounds(tools, self.runs["durable"], self.work, clear, check)
        remove(idx, dst)
        return dict(tree=counts, samples=summarize(samples),
                    **self.floor_result(tools, "backup", src))

    def phase_busy(self):
        """A first backup onto the durable phase's kind of ext4 image while
        another process streams onto the same file system, against the same
        backup on a quiet disk (and so for the previous build, when given)."""
        shape = self.profile["durable"][0]
        stream_mib = self.profile["busy_stream_mib"]
        base = os.path.join(self.work, "busy")
        refused = self.mount_ext4(base, "%dM" % (4096 + stream_mib))
        if refused:
            self.results["busy"] = dict(skipped=refused)
            return
        try:
            self.results["busy"] = self.busy_rounds(shape, base + "/ext4", stream_mib)
        finally:
            self.unmount_ext4(base)

    def busy_rounds(self, shape, disk, stream_mib):
        src, counts = ensure_tree(self.out, shape)
        idx, dst, stream_path = disk + "/idx", disk + "/dst", disk + "/stream"
        builds = [("dorvex", self.dorvex)] + ([("previous", self.previous)] if self.previous else [])
        tools = [Tool("%s %s" % (name, load), [binary, src, idx, dst], expect_applied)
                 for name, binary in builds for load in ("quiet", "busy")]
        # No conv=fsync: the stream's pages are left dirty for the kernel to
        # write back, as a download or a VM's disk leaves them, so every sync
        # of the whole file system in the backup meets them.
        dd = ["dd", "if=/dev/zero", "of=" + stream_path, "bs=1M", "count=%d" % stream_mib]
        stream = {}
        stream_seconds = []

        def before(tool):
            remove(idx, dst)
            sync()
            if tool.name.endswith(" busy"):
                stream["started"] = time.perf_counter()
                stream["process"] = subprocess.Popen(dd, stdin=subprocess.DEVNULL,
                                                     stdout=subprocess.DEVNULL,
                                                     stderr=subprocess.DEVNULL)
                under_way(stream["process"], stream_path, min(64, stream_mib // 2) << 20)

        def after(tool):
            process = stream.pop("process", None)
            if process:
                if process.wait() != 0:
                    raise BenchError("%s exited %d" % (" ".join(dd), process.returncode))
                stream_seconds.append(time.perf_counter() - stream["started"])
                remove(stream_path)
            log("%s: %.3f s" % (tool.name, tool.last.seconds))
            verify(src, dst, "follow", idx)

        try:
            rounds(tools, 1, self.work, before, after)  # warm-up, reads the source into the cache
            stream_seconds.clear()
            samples = rounds(tools, self.runs["busy"], self.work, before, after)
        finally:
            left = stream.pop("process", None)  # a failed run's stream keeps the disk mounted
            if left:
                left.kill()
                left.wait()
        remove(idx, dst)
        return dict(tree=counts, samples=summarize(samples), stream_mib=stream_mib,
                    stream_median=statistics.median(stream_seconds))

    def phase_cold(self):
        try:
            drop_caches()
        except OSError as error:
            self.results["cold"] = dict(skipped="cannot drop the page cache: %s" % error)
            return
        p = self.prepare_nochange(self.profile["nochange"])
        # The floor's fastest setting for cold caches: four threads a core.
        tools = self.nochange_tools(p, floor_threads=4 * os.cpu_count())
        samples = rounds(tools, self.runs["cold"], self.work, before=lambda t: drop_caches())
        self.results["cold"] = dict(tree=p["counts"], samples=summarize(samples),
                                    **self.floor_result(tools, "check", p["key"]))

    def phase_hyperfine(self):
        p = self.prepare_nochange(self.profile["nochange"])
        tools = self.nochange_tools(p)
        export = os.path.join(self.work, "hyperfine.json")
        argv = ["hyperfine", "-N", "--style", "basic", "--warmup", "2", "--runs",
                str(self.runs["hyperfine"]), "--export-json", export]
        argv += [shlex.join(t.argv) for t in tools]
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if done.returncode != 0:
            raise BenchError("hyperfine failed:\n" + done.stdout + done.stderr)
        with open(export) as f:
            data = json.load(f)
        self.results["hyperfine"] = {t.name: r["median"] for t, r in zip(tools, data["results"])}


def summarize(samples):
    return {name: dict(median=median(s), min=min(x.seconds for x in s),
                       max=max(x.seconds for x in s), n=len(s),
                       user=statistics.median(x.user for x in s),
                       system=statistics.median(x.system for x in s))
            for name, s in samples.items()}


def parse_strace(path):
    calls = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5 or not parts[0][0].isdigit() or parts[-1] == "total":
                continue
            calls[parts[-1]] = int(parts[3])
    return calls


# ---------------------------------------------------------------- report

STATUS_CALLS = ("newfstatat", "fstatat64", "statx", "lstat", "stat", "fstat")


def ratio(results, phase, a, b):
    s = results[phase]["samples"]
    return s[a]["median"] / s[b]["median"]


def syscall_verdict(st):
    """Per-entry syscall counts of dorvex's no-change run, and whether only
    the expected ones grow with the tree."""
    calls = st["calls"]["dorvex"]
    entries, nondirs, dirs = st["entries"], st["nondirs"], st["dirs"]
    status = sum(calls.get(n, 0) for n in STATUS_CALLS)
    opens = calls.get("openat", 0) + calls.get("open", 0)
    reads = calls.get("read", 0)
    closes = calls.get("close", 0)
    listings = calls.get("getdents64", 0)
    ring = calls.get("io_uring_enter", 0)
    total = sum(calls.values())
    other = total - status - opens - reads - closes - listings - ring
    slack = 0.01 * entries + 50
    if ring:
        # The index files are opened, read and closed on io_uring: one
        # io_uring_enter serves a batch of them, and no other call is made
        # per index file.
        files_ok = (opens <= 2 * dirs + slack and reads <= slack and ring <= nondirs)
    else:
        files_ok = (abs(opens - (nondirs + 2 * dirs)) <= slack
                    and abs(reads - nondirs) <= slack)
    ok = (abs(status - entries) <= slack
          and files_ok
          and abs(closes - opens) <= 50
          and listings <= 4 * dirs + 50
          and other <= 0.01 * entries + 100)
    return dict(total=total, per_entry=total / entries, status=status / entries,
                opens=opens / nondirs, reads=reads / nondirs, closes=closes / nondirs,
                ring=ring / nondirs, listings_per_dir=listings / dirs, other=other, ok=ok)


def fmt_s(x):
    return "%.3f" % x


def describe_tree(counts):
    return "%s files + %s links in %s dirs, %s MiB" % (
        f"{counts['files']:,}", f"{counts['symlinks']:,}", f"{counts['dirs'] + 1:,}",
        f"{counts['bytes'] / 2**20:,.0f}")


def verdict(value, target):
    return "yes" if value <= target else "**no**"


def report(bench):
    res = bench.results
    rows = []
    line = []
    missed = []

    def judge(value, key, unit=""):
        """The target column and the verdict for value against TARGETS[key]."""
        target = TARGETS.get(key) if key else None
        if target is None:
            return "none", "(no target)"
        if value > target:
            missed.append(key)
        shown = "%d" % target if target >= 10 else "%.2f" % target
        return "≤ %s%s" % (shown, unit), verdict(value, target)

    def compare(label, phase, a, b, key):
        r = ratio(res, phase, a, b)
        s = res[phase]["samples"]
        rows.append((label, describe_tree(res[phase]["tree"]), fmt_s(s[a]["median"]),
                     "%s %s" % (fmt_s(s[b]["median"]), b), "%.2f" % r) + judge(r, key))
        return r

    def has_floor(phase_result):
        return "floor" in phase_result["samples"]

    def compare_nochange(phase, heading):
        peers = [("rsync", "`rsync -a --dry-run`"), ("find", "`find SRC IDX -printf`"),
                 ("fd", "`fdfind -u -t f -S -1000000000k . SRC IDX`")]
        if has_floor(res[phase]):
            peers.append(("floor", "the floor, `%s`" % res[phase]["floor_command"]))
        line.append(phase + "".join(
            " dorvex/%s=%.2f" % (peer, compare("%s vs %s" % (heading, label), phase, "dorvex",
                                                peer, "%s dorvex/%s" % (phase, peer)))
            for peer, label in peers))

    if "nochange" in res:
        compare_nochange("nochange", "no-change")
    if "full" in res:
        a = compare("first full backup vs `cp -a` (cp without sync)", "full", "dorvex", "cp",
                    "full dorvex/cp")
        b = compare("first full backup vs `rsync -a`", "full", "dorvex", "rsync",
                    "full dorvex/rsync")
        line.append("full dorvex/cp=%.2f dorvex/rsync=%.2f" % (a, b))
        if has_floor(res["full"]):
            c = compare("first full backup vs the floor, `%s` (one syncfs)"
                        % res["full"]["floor_command"], "full", "dorvex", "floor",
                        "full dorvex/floor")
            line[-1] += " dorvex/floor=%.2f" % c
    if "incr" in res:
        a = compare("incremental (after mutate) vs `rsync -a --delete`", "incr", "dorvex",
                    "rsync", "incr dorvex/rsync")
        line.append("incr dorvex/rsync=%.2f" % a)
        if "previous" in res["incr"]["samples"]:
            b = compare("incremental (after mutate) vs the previous build", "incr", "dorvex",
                        "previous", "incr dorvex/previous")
            line.append("incr dorvex/previous=%.2f" % b)
    if "durable" in res:
        if "skipped" in res["durable"]:
            rows.append(("first backup onto ext4, commit points", "", "", "", "", "",
                         "not measured: " + res["durable"]["skipped"]))
        else:
            parts = []
            for which, name, tree in zip(("small", "large"), ("small-file tree", "large-file tree"),
                                         res["durable"]):
                s = tree["samples"]
                mine = s["dorvex"]["median"]
                none = s["no commit points + sync -f"]["median"]
                cp = s["cp -a + sync -f"]["median"]
                r = mine / none
                rows.append(("first backup onto ext4, commit points vs none + `sync -f` of both",
                             describe_tree(tree["tree"]), fmt_s(mine),
                             "%s none + sync" % fmt_s(none), "%.2f" % r)
                            + judge(r, "durable %s commits/none+sync" % which))
                rows.append(("first backup, %s, onto ext4 (durability on) vs "
                             "`cp -a SRC DST && sync -f DST`" % name,
                             describe_tree(tree["tree"]), fmt_s(mine), "%s cp + sync" % fmt_s(cp),
                             "%.2f" % (mine / cp))
                            + judge(mine / cp, "durable %s commits/cp+sync" % which))
                parts.append("%s commits/none+sync=%.2f commits/cp+sync=%.2f" %
                             (which, r, mine / cp))
                if "floor" in s:
                    floor = s["floor"]["median"]
                    rows.append(("first backup, %s, onto ext4 (durability on) vs the floor, "
                                 "`%s` (one syncfs)" % (name, tree["floor_command"]),
                                 describe_tree(tree["tree"]), fmt_s(mine),
                                 "%s floor" % fmt_s(floor), "%.2f" % (mine / floor))
                                + judge(mine / floor, "durable %s commits/floor" % which))
                    parts[-1] += " commits/floor=%.2f" % (mine / floor)
            line.append("durable " + " ".join(parts))
    if "busy" in res:
        busy = res["busy"]
        if "skipped" in busy:
            rows.append(("first backup onto ext4 while another process streams onto it", "", "",
                         "", "", "", "not measured: " + busy["skipped"]))
        else:
            s = busy["samples"]
            parts = []
            for build in ("dorvex", "previous"):
                if build + " busy" not in s:
                    continue
                loaded, quiet = s[build + " busy"]["median"], s[build + " quiet"]["median"]
                r = loaded / quiet
                rows.append(("first backup onto ext4 (durability on%s) while `dd` streams %d MiB "
                             "onto it (no fsync; `dd` %s s), vs the same on a quiet disk"
                             % ("" if build == "dorvex" else ", the previous build",
                                busy["stream_mib"], fmt_s(busy["stream_median"])),
                             describe_tree(busy["tree"]), fmt_s(loaded), "%s quiet" % fmt_s(quiet),
                             "%.2f" % r)
                            + (judge(r, "busy busy/quiet") if build == "dorvex" else ("", "")))
                parts.append("%sbusy/quiet=%.2f" % ("" if build == "dorvex" else "previous_", r))
            line.append("busy " + " ".join(parts))
    if "scale" in res:
        points = res["scale"]
        small, large = points[0], points[-1]
        for pt in points:
            growth = pt["per_entry"] / small["per_entry"]
            target, met = (judge(growth, "scale largest/smallest", " × smallest")
                           if pt is large else ("", ""))
            rows.append(("no-change time per entry", f"{pt['entries']:,} entries",
                         "%.2f µs/entry" % (pt["per_entry"] * 1e6), fmt_s(pt["median"]) + " s",
                         "%.2f" % growth, target, met))
        bpc = large["first_backup_maxrss"] / max(1, large["first_backup_changes"])
        rows.append(("peak memory of first backup (max RSS / changes)",
                     f"{large['entries']:,} entries, {large['first_backup_changes']:,} changes",
                     "%.1f MiB" % (large["first_backup_maxrss"] / 2**20), "",
                     "%.0f B/change" % bpc) + judge(bpc, "bytes_per_change", " B/change"))
        line.append("bytes_per_change=%.0f" % bpc)
        line.append("scale per_entry_largest/smallest=%.2f" % (large["per_entry"] / small["per_entry"]))
    if "strace" in res:
        v = syscall_verdict(res["strace"])
        st = res["strace"]
        others = ", ".join("%s %.2f" % (name, sum(c.values()) / st["entries"])
                           for name, c in st["calls"].items() if name != "dorvex")
        if not v["ok"]:
            missed.append("syscalls")
        rows.append(("syscalls per source entry, no-change (`strace -c -f`)",
                     describe_tree(st["tree"]), "%.2f" % v["per_entry"], others,
                     "status %.2f/entry, open %.2f read %.2f close %.2f io_uring_enter %.3f "
                     "per index file, %.1f listings/dir, %d other"
                     % (v["status"], v["opens"], v["reads"], v["closes"], v["ring"],
                        v["listings_per_dir"], v["other"]),
                     "only status, open/read/close, listings", "yes" if v["ok"] else "**no**"))
        line.append("syscalls_per_entry=%.2f" % v["per_entry"])
    if "cold" in res:
        if "skipped" in res["cold"]:
            rows.append(("no-change, cold page cache", "", "", "", "", "",
                         "not measured: " + res["cold"]["skipped"]))
        else:
            compare_nochange("cold", "no-change, cold page cache,")
    if "hyperfine" in res:
        h = res["hyperfine"]
        peers = [name for name in ("rsync", "find", "fd", "floor") if name in h]
        rows.append(("no-change, `hyperfine -N` cross-check (not interleaved)",
                     describe_tree(res["nochange"]["tree"]) if "nochange" in res else "",
                     fmt_s(h["dorvex"]), ", ".join("%s %s" % (fmt_s(h[n]), n) for n in peers),
                     " / ".join("%.2f" % (h["dorvex"] / h[n]) for n in peers), "", ""))
    if bench.floor_skipped and any(p in res for p in ("nochange", "cold", "full", "durable")):
        rows.append(("the machine's floor (`pfloor`)", "", "", "", "", "",
                     "not measured: " + bench.floor_skipped.replace("|", "\\|")))
    out = ["| measurement | tree | dorvex | other | ratio | target | met |",
           "|---|---|---|---|---|---|---|"]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    out.append("")
    out.append(detail_table(res))
    floor_lines = floor_output(res)
    if floor_lines:
        out += ["", "The floor's own line, last run of each phase:", "", "```"]
        out += floor_lines + ["```"]
    line.append("targets_missed=%s" % (",".join(m.replace(" ", ":") for m in missed) or "none"))
    return "\n".join(out), " ".join(line), missed


def detail_table(res):
    out = ["| phase | command | runs | median s | min s | max s | user s | sys s |",
           "|---|---|---|---|---|---|---|---|"]
    for phase in ("nochange", "full", "incr", "cold", "durable", "busy"):
        if phase not in res or "skipped" in res[phase]:
            continue
        parts = res[phase] if isinstance(res[phase], list) else [res[phase]]
        for part in parts:
            if "samples" not in part:
                continue
            label = phase if part is res[phase] else "%s (%s files)" % (
                phase, "{:,}".format(part["tree"]["files"]))
            for name, s in part["samples"].items():
                out.append("| %s | %s | %d | %.3f | %.3f | %.3f | %.3f | %.3f |" % (
                    label, name, s["n"], s["median"], s["min"], s["max"], s["user"],
                    s["system"]))
    return "\n".join(out)


def floor_output(res):
    lines = []
    for phase in ("nochange", "cold", "full", "durable"):
        parts = res.get(phase, {})
        for part in parts if isinstance(parts, list) else [parts]:
            if part.get("floor_line"):
                label = phase if part is parts else "%s (%s files)" % (
                    phase, "{:,}".format(part["tree"]["files"]))
                lines.append("%s: %s" % (label, part["floor_line"]))
    return lines


def floor_description(bench):
    if not bench.floor:
        return "floor not measured (%s)" % bench.floor_skipped
    source = bench.args.floor_source
    if not source or not os.path.exists(source):
        return "floor %s" % bench.floor
    with open(source, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:12]
    return "floor %s built from %s (sha256 %s)" % (bench.floor, os.path.abspath(source), digest)


def machine_description(bench):
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for l in f:
            if l.startswith("model name"):
                cpu = l.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    fs = subprocess.run(["stat", "-f", "-c", "%T", bench.out], capture_output=True,
                        text=True).stdout.strip()
    rev = bench.revision
    versions = []
    for argv in (["rsync", "--version"], ["cp", "--version"], ["find", "--version"],
                 ["fdfind", "--version"], ["hyperfine", "--version"]):
        first = subprocess.run(argv, capture_output=True, text=True).stdout.splitlines()
        versions.append(first[0] if first else argv[0] + " ?")
    return ("Machine: %s, %d cores, %.0f GiB RAM, Linux %s, scratch on %s (%s); dorvex at %s "
            "(repository at %s when the run started); %s; %s. "
            "Profile: %s; page cache warm except the cold row." % (
                cpu, os.cpu_count(), mem_kib / 2**20, platform.release(), fs, bench.out,
                bench.dorvex, rev,
                "; ".join(versions), floor_description(bench),
                "quick" if bench.args.quick else "full"))


PHASES = ["nochange", "strace", "scale", "full", "incr", "durable", "busy", "hyperfine", "cold"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="the dorvex binary to measure")
    parser.add_argument("--previous",
                        help="an earlier dorvex build that takes turns in the incremental phase")
    parser.add_argument("--without-commits",
                        help="the same build without commit points (default: beside --binary)")
    parser.add_argument("--out", default=os.path.join(BENCH_DIR, "out"),
                        help="scratch directory for the trees (default bench/out)")
    parser.add_argument("--quick", action="store_true", help="small trees, few runs (~1 minute)")
    parser.add_argument("--runs", type=int, help="repetitions of every measured command")
    parser.add_argument("--only", help="comma-separated phases: " + ",".join(PHASES))
    parser.add_argument("--no-cold", action="store_true", help="skip the cold page cache phase")
    parser.add_argument("--check", action="store_true", help="exit 3 when a target is missed")
    parser.add_argument("--floor", help="the built pfloor binary, the machine's floor")
    parser.add_argument("--floor-source", help="the pfloor.c it was built from (for the report)")
    parser.add_argument("--floor-skipped", help="why there is no floor (for the report)")
    parser.add_argument("--keep-work", action="store_true",
                        help="keep the indexes and copies in OUT/work (the trees are always kept)")
    args = parser.parse_args()
    phases = args.only.split(",") if args.only else PHASES
    if args.no_cold and "cold" in phases:
        phases.remove("cold")
    bench = Bench(args)
    os.makedirs(bench.work, exist_ok=True)
    started = time.time()
    try:
        for phase in phases:
            if phase not in PHASES:
                raise BenchError("unknown phase " + phase)
            log("phase %s" % phase)
            phase_start = time.time()
            getattr(bench, "phase_" + phase)()
            log("phase %s took %.0f s" % (phase, time.time() - phase_start))
    except BenchError as error:
        print("bench: %s" % error, file=sys.stderr)
        return 1
    table, line, missed = report(bench)
    text = "%s\n\n%s\n\n(%.0f s)\n" % (machine_description(bench), table, time.time() - started)
    with open(os.path.join(bench.out, "results.md"), "w") as f:
        f.write(text + "\n" + line + "\n")
    with open(os.path.join(bench.out, "results.json"), "w") as f:
        json.dump(bench.results, f, indent=1, default=str)
    print(text)
    print(line, flush=True)
    if not args.keep_work:
        log("removing %s" % bench.work)
        remove(bench.work)
    return 3 if missed and args.check else 0


if __name__ == "__main__":
    sys.exit(main())
