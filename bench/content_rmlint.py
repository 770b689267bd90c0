#!/usr/bin/env python3
"""Kestro's --content against rmlint --match-basename on one tree, side by side.

Usage: content_rmlint.py [-n ROUNDS] [--kept] [DIR] KESTRO...

Each round runs, in turn, for each KESTRO program: a run without --content
(kestro -q --case-sensitive DIR) and one with it (--content=only
--format=null-groups, the sets
of same-name copies); with --kept also a run from a catalogue kept with
--keep --content (--from=NAME --content=only) and one from it without
--content, and a new walk kept with --keep=NAME --content=only over a NAME
kept with --content before (its hashes taken over), beside one kept without
--content; and once a round rmlint -T df --match-basename --hidden -x -L (same
basename, same content; hidden files in, one file system, one path of a hard-
linked file). Figures: medians of the wall times, their ratios to rmlint's and
to the same run without --content (the walk, or --from; the walk for the
--keep runs), peak memory, and the
bytes each run read (rchar: files and catalogue alike). Then the sets are checked against
each other: every set rmlint reports must be a content class of two or more
files in Kestro's report, and the reverse, for files both see (sets compared
as sets of inodes; empty files left out, as rmlint's default size range does).
The status is 1 when the sets differ.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def chars_read():
    """Bytes this process and its waited-for children have read (rchar)."""
    with open("/proc/self/io", encoding="ascii") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def timed(cmd, stdout):
    """Wall seconds, peak memory (KiB) and bytes read of one run."""
    before = chars_read()
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 1):
        sys.exit(f"{cmd[0]} failed with status {code}: {err}")
    return seconds, usage.ru_maxrss, chars_read() - before


def inode(path):
    try:
        st = os.lstat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino), st.st_size


def inode_sets(path_sets):
    """Sets of paths as sets of inodes: empty files and paths gone left out,
    sets of fewer than two inodes dropped."""
    out = set()
    for paths in path_sets:
        ids = set()
        for p in paths:
            got = inode(p)
            if got and got[1] > 0:
                ids.add(got[0])
        if len(ids) > 1:
            out.add(frozenset(ids))
    return out


def kestro_sets(nul_output):
    groups = nul_output.split(b"\0\0")
    return inode_sets([p for p in g.split(b"\0") if p] for g in groups)


def rmlint_sets(json_file):
    with open(json_file, encoding="utf-8", errors="surrogateescape") as f:
        entries = json.load(f)
    sets = {}
    for e in entries:
        if e.get("type") == "duplicate_file":
            key = (e["checksum"], os.path.basename(e["path"]))
            sets.setdefault(key, []).append(os.fsencode(e["path"]))
    return inode_sets(sets.values())


def compare(kestro, rmlint):
    """Sets of one tool that the other does not report. Both walk every
    non-empty regular file of the tree, hidden ones too, on one file system."""
    return kestro - rmlint, rmlint - kestro


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-n", "--rounds", type=int, default=5)
    ap.add_argument("--kept", action="store_true", help="runs from a kept catalogue too")
    ap.add_argument("dir", nargs="?", default="/usr")
    ap.add_argument("kestro", nargs="+")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="kestro-bench-")
    rm_json = os.path.join(tmp, "rmlint.json")
    out_file = os.path.join(tmp, "kestro.out")
    base = ["-q", "--case-sensitive"]
    runs = {}

    def cmds(i, k):
        kept = os.path.join(tmp, f"kept{i}")
        c = [(f"{i}: kestro", [k] + base + [args.dir]),
             (f"{i}: kestro --content",
              [k] + base + ["--content=only", "--format=null-groups", args.dir])]
        if args.kept:
            c += [(f"{i}: --from, no --content", [k] + base + ["--from=" + kept]),
                  (f"{i}: --from --content", [k] + base + ["--from=" + kept, "--content=only"]),
                  (f"{i}: --keep, no --content",
                   [k] + base + ["--keep=" + kept + "-plain", args.dir]),
                  (f"{i}: --keep --content over it",
                   [k] + base + ["--keep=" + kept + "-over", "--content=only", args.dir])]
        return c

    if args.kept:
        for i, k in enumerate(args.kestro):
            for name in (f"kept{i}", f"kept{i}-over"):
                subprocess.run([k, "-q", "--keep=" + os.path.join(tmp, name), "--content",
                                args.dir], stdout=subprocess.DEVNULL, check=False)
    rm_cmd = ["rmlint", "-T", "df", "--match-basename", "--hidden", "-x", "-L",
              "-o", "json:" + rm_json, args.dir]
    for _ in range(args.rounds):
        for i, k in enumerate(args.kestro):
            for name, cmd in cmds(i, k):
                with open(out_file, "wb") as out:
                    runs.setdefault(name, []).append(timed(cmd, out))
        with open(os.devnull, "wb") as out:
            runs.setdefault("rmlint --match-basename", []).append(timed(rm_cmd, out))

    rm_median = statistics.median(v[0] for v in runs["rmlint --match-basename"])
    print(f"{args.dir}, {args.rounds} rounds, medians of alternating runs")
    print(f"{'run':32} {'seconds':>8} {'/ rmlint':>9} {'/ no --content':>15} {'peak MiB':>9}"
          f" {'MB read':>8}")
    for name, values in runs.items():
        median = statistics.median(v[0] for v in values)
        peak = max(v[1] for v in values) / 1024
        read = statistics.median(v[2] for v in values) / 1e6
        plain = name.split(":")[0] + ": kestro"
        if "--from" in name:
            plain = name.split(":")[0] + ": --from, no --content"
        ratio = f"{median / statistics.median(v[0] for v in runs[plain]):.2f}" \
            if plain in runs and name != plain else ""
        print(f"{name:32} {median:8.2f} {median / rm_median:9.2f} {ratio:>15} {peak:9.1f}"
              f" {read:8.1f}")

    # The sets of the last program's run with --content against rmlint's.
    with open(out_file, "wb") as out:
        subprocess.run([args.kestro[-1]] + base +
                       ["--content=only", "--format=null-groups", args.dir],
                       stdout=out, check=False)
    with open(out_file, "rb") as f:
        k_sets = kestro_sets(f.read())
    r_sets = rmlint_sets(rm_json)
    only_k, only_r = compare(k_sets, r_sets)
    print(f"sets: kestro {len(k_sets)}, rmlint {len(r_sets)}; "
          f"only kestro's: {len(only_k)}, only rmlint's: {len(only_r)}")
    for s in list(only_k)[:5] + list(only_r)[:5]:
        print("  differs:", sorted(s)[:4])
    subprocess.run(["rm", "-rf", tmp], check=False)
    return 0 if not only_k and not only_r else 1


if __name__ == "__main__":
    sys.exit(main())
