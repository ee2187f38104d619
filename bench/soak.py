#!/usr/bin/env python3
"""Soak of the release binary on loopback: load, faults and hostile clients.

    bench/soak.py                 # 10 minutes
    bench/soak.py --minutes 30
    bench/soak.py --quick         # about a minute

Three phases, each bounded in time and stopping by itself:

  kills   /check under wrk (64 connections), edits through the API, reload
          requests, statistics flushed every 200 ms and now and then reset,
          SIGKILL at random moments and restart on the same files; the
          files and the restarted service are checked after every kill.
  disk    the word file rewritten on disk under load with watching on:
          valid, invalid and half-written versions, renames away and back;
          the words served must always be those of the last valid file.
  greedy  slow and greedy clients against a well-behaved one: idle
          keep-alive connections, a header byte per second, stalled bodies,
          clients that never read, a descriptor-limit flood.

Prints progress and a summary, writes the figures to <workdir>/soak.json,
and exits 1 when any check failed. Needs build/valdorn (or --binary /
VALDORN_BIN) and wrk (scripts/install-deps bench)."""
import argparse
import os
import shutil
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from soak import load  # noqa: E402
from soak.record import Record, RssSampler  # noqa: E402
from soak.service import free_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--minutes", type=float, default=10.0, help="length of the whole run")
    p.add_argument("--quick", action="store_true", help="a run of about one minute")
    p.add_argument("--binary", default=os.environ.get("VALDORN_BIN") or
                   os.path.join(ROOT, "build", "valdorn"))
    p.add_argument("--phases", default="kills,disk,greedy",
                   help="comma-separated subset of kills,disk,greedy")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    return p.parse_args()


def plan(args):
    """Seconds per phase. The greedy phase has a fixed shape (it waits out
    the 60 s idle timeout, about 85 s in all); kills and disk share the rest
    2:1."""
    if args.quick:
        return {"kills": 18, "disk": 10, "greedy": None}
    greedy = 85
    rest = max(60, args.minutes * 60 - greedy)
    return {"kills": rest * 2 / 3, "disk": rest / 3, "greedy": greedy}


def main():
    args = parse_args()
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no service binary at {args.binary}: run make build first")
    if not load.have_wrk():
        sys.exit("wrk is missing: scripts/install-deps bench")
    phases = args.phases.split(",")
    seconds = plan(args)
    work = tempfile.mkdtemp(prefix="valdorn-soak.")
    rec = Record()
    rec.say(f"binary {args.binary}; work directory {work}; plan "
            + ", ".join(f"{p} {round(seconds[p]) if seconds[p] else 'short'}"
                        f"{'s' if seconds[p] else ''}" for p in phases))
    rss = RssSampler(None)
    rss.start()
    long_lived = None
    try:
        if "kills" in phases:
            from soak.kills import KillPhase
            os.mkdir(f"{work}/kills")
            run_phase(rec, "kills", lambda: KillPhase(rec, args.binary, f"{work}/kills", free_port(),
                                                      seconds["kills"], args.quick, rss).run())
        if "disk" in phases or "greedy" in phases:
            # One process serves both: its memory curve spans the two.
            from soak.disk import DiskPhase
            os.mkdir(f"{work}/disk")
            disk = DiskPhase(rec, args.binary, f"{work}/disk", free_port(), seconds["disk"], rss)
            long_lived = disk
            run_phase(rec, "disk", lambda: disk.run(load_phase="disk" in phases))
            if "greedy" in phases:
                from soak.greedy import GreedyPhase
                run_phase(rec, "greedy", lambda: GreedyPhase(rec, disk.svc, args.quick).run())
            run_phase(rec, "disk", disk.stop)
    finally:
        rss.stop()
    report_memory(rec, rss, long_lived)
    rec.dump(f"{work}/soak.json")
    summary(rec)
    if rec.failures or args.keep:
        print(f"work directory kept: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if rec.failures else 0)


def run_phase(rec, name, fn):
    t0 = time.monotonic()
    try:
        fn()
    except Exception:
        rec.fail(name, "phase aborted:\n" + traceback.format_exc())
    rec.say(f"{name}: done in {time.monotonic() - t0:.0f}s")


def report_memory(rec, rss, long_lived):
    by_start = {}
    for t, start, pid, kb in rss.samples:
        by_start.setdefault(pid, []).append((t, kb))
    peaks = [max(kb for _, kb in s) for s in by_start.values()]
    if peaks:
        rec.set("memory: peak VmRSS of any process (MiB)", round(max(peaks) / 1024, 1))
    if long_lived is None or long_lived.pid is None:
        return
    curve = by_start.get(long_lived.pid, [])
    if len(curve) < 10:
        return
    t0 = curve[0][0]
    kb = [k for _, k in curve]
    warm = kb[min(len(kb) - 1, 30)]  # after the first half minute of load
    figures = {"minutes": round((curve[-1][0] - t0) / 60, 1), "start": kb[0], "after 30s": warm,
               "peak": max(kb), "end": kb[-1]}
    rec.set("memory: long-lived process VmRSS kB", figures)
    # A minute-by-minute curve for the report, the last sample included.
    marks = [min(curve, key=lambda s: abs(s[0] - t0 - 60 * m))
             for m in range(int((curve[-1][0] - t0) // 60) + 1)] + [curve[-1]]
    rec.set("memory: long-lived process VmRSS MiB per minute (and at the end)",
            [round(k / 1024, 1) for _, k in marks])
    if kb[-1] > warm * 1.5 + 32 * 1024:
        rec.fail("memory", f"VmRSS grew from {warm} kB after warm-up to {kb[-1]} kB at the end")


def summary(rec):
    print("\n==== soak summary ====")
    for k, v in sorted(rec.counts.items()):
        print(f"  {k}: {v}")
    for k, v in rec.figures.items():
        print(f"  {k}: {v}")
    if rec.notes:
        print("notes:")
        for t, phase, text in rec.notes:
            print(f"  [{t}s] {phase}: {text}")
    if rec.failures:
        print(f"FAILURES ({len(rec.failures)}):")
        for t, phase, text in rec.failures:
            print(f"  [{t}s] {phase}: {text}")
    else:
        print("no failures")


if __name__ == "__main__":
    main()
