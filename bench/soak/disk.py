"""Phase 2: the word file is rewritten on disk while wrk loads /check and the
service watches the file: valid versions (by rename, in place, in bursts,
after a delete), invalid ones (truncated JSON, duplicates, wrong types, a
byte-order mark, trailing data), half-written ones (a stall in the middle
of an in-place write), and renames away and back.

Every version carries one marker word of its own and a different subset of
a pool of words; a prober checks a text holding the whole pool and every
marker, and /health, many times a second. What is served must always be
exactly one valid version, never an invalid one or a mix; it never goes
back to an older version; and a valid version that stayed on disk
undisturbed for a second is served within SETTLE seconds.

An empty file is a valid, empty word list. A writer that rewrites the file
in place truncates it first, and a reload that comes in between (a reload
request, or the watcher when the writer stalls for longer than its delay)
loads that empty list. Such episodes are counted, not failed: replacing
the file by rename, as the service itself does, never shows them."""
import os
import random
import threading
import time

import requests

from soak import files, load, words
from soak.record import percentile
from soak.service import Service

PHASE = "disk"
TOKEN = "soak-token"
BULK = 2000    # entries every version holds (a file big enough to catch half-way)
POOL = 40      # words of which each version holds a random subset
SETTLE = 2.0   # seconds within which a quiet valid version must be served
QUIET = 1.0    # a version undisturbed this long must be loaded


def pool_word(i):
    return f"池{i:02d}" + ("甲,池%02d乙" % i if i % 7 == 0 else "")


def marker(k):
    return f"标{k:04d}"


class Version:
    def __init__(self, k, valid, entries=None):
        self.k = k
        self.valid = valid
        self.entries = entries
        if entries is not None:
            # The words of the pool and the marker: what the probe text can find.
            self.probe_set = {v for w, _, _ in entries[BULK:] for v in words.variants(w)}
            self.word_count = sum(len(words.variants(w)) for w, _, _ in entries)
        self.t_start = self.t_done = None
        self.t_next = None      # when the next change to the file began
        self.first_seen = None


class DiskPhase:
    def __init__(self, rec, binary, workdir, port, seconds, rss):
        self.rec = rec
        self.dir = workdir
        self.path = os.path.join(workdir, "words.json")
        self.seconds = seconds
        self.rng = random.Random(4242)
        self.svc = Service(binary, workdir, port, "words.json", stats="stats.json", token=TOKEN)
        self.rss = rss
        self.bulk = words.static_entries(BULK, tag="盘")
        self.versions = []          # every content written, valid or not, by marker number
        self.mu = threading.Lock()
        self.halt = threading.Event()
        self.served_k = -1
        self.probes = 0
        self.empty_probes = 0  # probes that found no words at all
        self.in_empty = False
        self.wrk = None
        self.pid = None

    # ---- versions -----------------------------------------------------

    def new_version(self, valid=True):
        k = len(self.versions)
        chosen = sorted(self.rng.sample(range(POOL), self.rng.randint(5, POOL - 5)))
        entries = list(self.bulk)
        entries += [(pool_word(i), [self.rng.choice(words.LEVELS)], []) for i in chosen]
        entries.append((marker(k), ["High"], []))
        v = Version(k, valid, entries)
        with self.mu:
            self.versions.append(v)
        return v

    def started(self, v):
        v.t_start = time.monotonic()
        with self.mu:
            for old in self.versions[:v.k]:
                if old.t_next is None:
                    old.t_next = v.t_start

    def changed(self):
        """The file changed in a way that makes no new version (a rename
        away, a delete, an invalid write without a version of its own)."""
        t = time.monotonic()
        with self.mu:
            for old in self.versions:
                if old.t_next is None:
                    old.t_next = t

    # ---- writing ------------------------------------------------------

    def write_atomic(self, data):
        tmp = self.path + ".writer"
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, self.path)

    def write_in_place(self, data, stall_at=None, stall=0.0):
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            if stall_at is None:
                os.write(fd, data)
            else:
                os.write(fd, data[:stall_at])
                time.sleep(stall)
                os.write(fd, data[stall_at:])
        finally:
            os.close(fd)

    def put_valid(self, how):
        v = self.new_version()
        data = files.word_file_text(v.entries).encode("utf-8")
        self.started(v)
        if how == "rename":
            self.write_atomic(data)
        elif how == "in place":
            self.write_in_place(data)
        else:  # half-written: the watcher's delay expires in the middle
            self.write_in_place(data, stall_at=self.rng.randint(1, len(data) - 3),
                                stall=self.rng.uniform(0.4, 0.9))
        v.t_done = time.monotonic()
        self.rec.add(f"disk: valid versions written ({how})")

    def put_invalid(self):
        v = self.new_version(valid=False)
        good = files.word_file_text(v.entries).encode("utf-8")
        kind = self.rng.choice(["truncated", "duplicate", "wrong type", "bom", "trailing data",
                                "top-level string", "string element"])
        if kind == "truncated":
            data = good[:self.rng.randint(1, len(good) - 3)]
        elif kind == "duplicate":
            data = files.word_file_text(v.entries + [v.entries[-1]]).encode("utf-8")
        elif kind == "wrong type":
            data = good.replace(b'"levels": [\n        "High"\n      ]', b'"levels": 5', 1)
        elif kind == "bom":
            data = b"\xef\xbb\xbf" + good
        elif kind == "trailing data":
            data = good + b"x"
        elif kind == "top-level string":
            data = b'"' + marker(v.k).encode() + b'"'
        else:
            data = b'["' + marker(v.k).encode() + b'"]'
        self.started(v)
        if self.rng.random() < 0.5:
            self.write_atomic(data)
        else:
            self.write_in_place(data)
        v.t_done = time.monotonic()
        self.rec.add(f"disk: invalid versions written ({kind})")

    def rename_away_and_back(self):
        away = self.path + ".away"
        self.changed()
        os.rename(self.path, away)
        time.sleep(self.rng.uniform(0.4, 1.0))  # the watcher's reload finds no file
        os.rename(away, self.path)
        self.rec.add("disk: renames away and back")

    def delete_and_recreate(self):
        self.changed()
        os.unlink(self.path)
        time.sleep(self.rng.uniform(0.4, 0.8))
        self.put_valid("in place")
        self.rec.add("disk: deletes and re-creations")

    def burst(self):
        for _ in range(self.rng.randint(3, 5)):
            self.put_valid("in place")
            time.sleep(0.05)
        self.rec.add("disk: bursts")

    def writer(self, seconds):
        actions = [(0.2, lambda: self.put_valid("rename")), (0.15, lambda: self.put_valid("in place")),
                   (0.15, lambda: self.put_valid("half-written")), (0.2, self.put_invalid),
                   (0.1, self.rename_away_and_back), (0.08, self.delete_and_recreate),
                   (0.07, self.burst), (0.05, lambda: os.chmod(self.path, 0o644))]
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            r = self.rng.random()
            for p, act in actions:
                r -= p
                if r < 0:
                    act()
                    break
            time.sleep(self.rng.uniform(0.2, 1.6))
        # End on a valid version left quiet, so that the last check has
        # something it must see.
        self.put_valid("rename")
        time.sleep(SETTLE + QUIET)

    # ---- probing ------------------------------------------------------

    def probe_text(self):
        with self.mu:
            n = len(self.versions)
        pool = [v for i in range(POOL) for v in words.variants(pool_word(i))]
        return "，".join(pool + [marker(k) for k in range(n)])

    def allowed(self, t_send, t_recv):
        """The range of versions a probe may see."""
        with self.mu:
            vs = [v for v in self.versions if v.valid and v.t_start is not None]
        hi = max((v.k for v in vs if v.t_start <= t_recv), default=-1)
        must = [v.k for v in vs if v.t_done is not None and v.t_done + SETTLE <= t_send
                and (v.t_next is None or v.t_next - v.t_done >= QUIET)]
        return max(must, default=0), hi

    def prober(self):
        session = requests.Session()
        while not self.halt.is_set():
            t_send = time.monotonic()
            try:
                resp = session.post(self.svc.base + "/check", timeout=10,
                                    data=words.check_body(self.probe_text()))
                health = session.get(self.svc.base + "/health", timeout=10)
            except requests.RequestException as e:
                self.rec.fail(PHASE, f"probe failed: {e}")
                time.sleep(0.5)
                continue
            t_recv = time.monotonic()
            self.judge(resp, health, t_send, t_recv)
            time.sleep(0.03)

    def judge(self, resp, health, t_send, t_recv):
        self.probes += 1
        if resp.status_code != 200 or health.status_code != 200:
            self.rec.fail(PHASE, f"probe answered {resp.status_code}/{health.status_code}")
            return
        served = {m["word"] for m in resp.json()["data"]["matches"]}
        count = health.json()["data"]["word_count"]
        if not served and count == 0:
            # A zero-byte moment of an in-place rewrite was loaded (see above).
            self.empty_probes += 1
            if not self.in_empty:
                self.in_empty = True
                self.rec.add("disk: episodes of an empty list (file loaded at zero bytes)")
            return
        if not served or count == 0:
            self.rec.fail(PHASE, f"probe words {len(served)} but word_count {count}: a partial list")
            return
        self.in_empty = False
        marks = [w for w in served if w.startswith("标")]
        if len(marks) != 1:
            self.rec.fail(PHASE, f"served words carry markers {sorted(marks)}: a partial or mixed list")
            return
        with self.mu:
            v = self.versions[int(marks[0][1:])]
        lo, hi = self.allowed(t_send, t_recv)
        if not v.valid:
            self.rec.fail(PHASE, f"served the invalid version {v.k}")
        elif served != v.probe_set:
            self.rec.fail(PHASE, f"served a partial list of version {v.k}: "
                                 f"{len(served)} of {len(v.probe_set)} probe words")
        elif not lo <= v.k <= hi:
            self.rec.fail(PHASE, f"served version {v.k}, allowed {lo}..{hi}")
        elif v.k < self.served_k:
            self.rec.fail(PHASE, f"went back from version {self.served_k} to {v.k}")
        with self.mu:
            counts = {x.word_count for x in self.versions[v.k:hi + 1] if x.valid}
        if count not in counts:
            self.rec.fail(PHASE, f"/health word_count {count}, versions {v.k}..{hi} have {sorted(counts)}")
        self.served_k = max(self.served_k, v.k)
        if v.first_seen is None:
            v.first_seen = t_recv

    def reloader(self):
        session = requests.Session()
        session.headers["X-Auth-Token"] = TOKEN
        rng = random.Random(5)
        while not self.halt.wait(rng.uniform(0.7, 2.0)):
            try:
                resp = session.post(self.svc.base + "/reload", timeout=10)
                body = resp.json()
            except (requests.RequestException, ValueError) as e:
                self.rec.fail(PHASE, f"reload request failed: {e}")
                continue
            if resp.status_code == 200 and body.get("message") == "reloaded":
                n = body["data"]["word_count"]
                if n == 0:
                    self.rec.add("disk: reload requests that caught a rewrite at zero bytes")
                self.rec.add("disk: reload requests loaded")
            elif resp.status_code == 500 and body.get("message", "").startswith("热加载失败: "):
                self.rec.add("disk: reload requests refused (file invalid or missing)")
            else:
                self.rec.fail(PHASE, f"reload answered {resp.status_code} {resp.text[:200]}")

    # ---- the phase ----------------------------------------------------

    def run(self, load_phase=True):
        v0 = self.new_version()
        self.started(v0)
        self.write_atomic(files.word_file_text(v0.entries).encode("utf-8"))
        v0.t_done = time.monotonic()
        self.svc.start()
        self.pid = self.svc.pid
        self.rss.service = self.svc
        self.rec.say(f"{PHASE}: service up (pid {self.pid}) with watching on; {BULK} fixed entries "
                     f"and a pool of {POOL} words per version")
        if not load_phase:
            return
        rng = random.Random(9)
        pool = [words.variants(pool_word(i))[0] for i in range(POOL)]
        script = os.path.join(self.dir, "check.lua")
        load.write_script(script, [
            ("POST", words.check_body(words.mixed_text(rng, pool + [marker(k) for k in range(50)]))),
            ("POST", words.check_body(words.filler(rng, 300))),
            ("GET", b""),
        ])
        self.wrk = load.Wrk(self.svc.base + "/check", script, duration_s=3600)
        threads = [threading.Thread(target=f, daemon=True) for f in (self.prober, self.reloader)]
        for t in threads:
            t.start()
        try:
            self.writer(self.seconds)
        finally:
            self.halt.set()
            for t in threads:
                t.join()
            self.finish_load()

    def finish_load(self):
        r = self.wrk.stop()
        self.rec.set("disk: wrk", {k: r[k] for k in ("requests", "ok", "hits", "refused", "bad")}
                     | {"p99_ms": r["p99_ms"]})
        if r["bad"]:
            self.rec.fail(PHASE, f"wrk saw {r['bad']} undocumented answers, e.g. {r['bad_sample']}")
        with self.mu:
            valid = [v for v in self.versions if v.valid]
            lags = [v.first_seen - v.t_done for v in valid if v.first_seen and v.t_done]
            never = [v.k for v in valid if v.first_seen is None]
        self.rec.set("disk: probes", self.probes)
        self.rec.set("disk: probes that found an empty word list", self.empty_probes)
        self.rec.set("disk: versions written (valid, invalid)",
                     (len(valid), len(self.versions) - len(valid)))
        self.rec.set("disk: lag from write to first probe that saw it, s (p50, max)",
                     (percentile(lags, 50), max(lags) if lags else None))
        self.rec.set("disk: valid versions never seen by a probe (superseded or overwritten "
                     "within the 300 ms delay)", len(never))
        if self.served_k != valid[-1].k:
            self.rec.fail(PHASE, f"the last valid version {valid[-1].k} was never served")

    def stop(self):
        """The graceful stop at the very end, after the greedy phase."""
        if not self.svc.alive():
            self.rec.fail(PHASE, "the long-lived service is no longer running")
            return
        snap = requests.get(self.svc.base + "/stats?top=1000000", timeout=10).json()["data"]
        status = self.svc.terminate()
        if status != 0:
            self.rec.fail(PHASE, f"graceful stop ended with status {status}")
        stats = files.read_stats_file(os.path.join(self.dir, "stats.json"))
        if any(snap[k] != stats[k] for k in files.STATS_KEYS[:4]):
            self.rec.fail(PHASE, "final flush differs from the last /stats answer")
        words_tmp, stats_tmps = files.temporaries(self.dir, "words.json", "stats.json")
        if words_tmp or stats_tmps:
            self.rec.fail(PHASE, f"temporary files left after a graceful stop: {words_tmp}, {stats_tmps}")
