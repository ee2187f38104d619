"""Phase 1: /check under wrk while two editors add, update and delete words
through the API, reloads are requested, statistics are flushed every
200 ms and now and then reset, and the service is killed with SIGKILL at
random moments and restarted on the same files.

Every edit answered 2xx is remembered; an edit whose answer never came
(the kill cut it) may or may not have happened, and the file decides which.
After every kill the word file must be complete and hold every remembered
edit, the statistics file must be complete and no older than the flush
window allows, and the restarted service must serve exactly what the files
hold."""
import os
import random
import threading
import time
import urllib.parse

import requests

from soak import files, load, words
from soak.record import percentile
from soak.service import Service

PHASE = "kills"
TOKEN = "soak-token"
STATIC = 3000       # entries nobody edits
SPACE = 300         # word numbers per editor
IN_TEXT = 60        # word numbers per editor that the wrk text contains
EDITORS = 2


def editor_word(editor, num):
    base = f"编{editor}号{num:04d}"
    return f"{base}甲,{base}乙" if num % 5 == 0 else base


class Gate:
    """Lets the workers run while the service is up; the main thread closes
    it before a kill and waits until no worker is inside a request."""

    def __init__(self):
        self.cond = threading.Condition()
        self.open = False
        self.stopping = False
        self.busy = 0
        self.epoch = 0

    def enter(self):
        """Blocks until open; False when the run is over."""
        with self.cond:
            while not self.open and not self.stopping:
                self.cond.wait(0.2)
            if self.stopping:
                return False
            self.busy += 1
            return True

    def leave(self):
        with self.cond:
            self.busy -= 1
            self.cond.notify_all()

    def set_open(self, value):
        with self.cond:
            self.open = value
            if value:
                self.epoch += 1
            self.cond.notify_all()

    def drain(self, timeout=30):
        with self.cond:
            return self.cond.wait_for(lambda: self.busy == 0, timeout)

    def stop(self):
        with self.cond:
            self.stopping = True
            self.cond.notify_all()


class Worker(threading.Thread):
    """A loop of requests behind the gate, with a fresh HTTP session per
    epoch (connections do not survive a restart)."""

    def __init__(self, ph, name):
        super().__init__(daemon=True, name=name)
        self.ph = ph
        self.rng = random.Random(name)
        self._epoch = -1
        self.session = None

    def run(self):
        while self.ph.gate.enter():
            try:
                if self._epoch != self.ph.gate.epoch:
                    self._epoch = self.ph.gate.epoch
                    self.session = requests.Session()
                    self.session.headers["X-Auth-Token"] = TOKEN
                self.step()
            except Exception as e:  # a bug in the soak itself: report, keep going
                self.ph.rec.fail(PHASE, f"{self.name} crashed: {e!r}")
                time.sleep(1)
            finally:
                self.ph.gate.leave()
            self.pause()

    def pause(self):
        time.sleep(self.rng.uniform(0, 0.4))

    def request(self, method, path, **kw):
        """The answer, or None when the connection failed (a kill)."""
        try:
            return self.session.request(method, self.ph.svc.base + path, timeout=20, **kw)
        except requests.RequestException:
            return None


class Editor(Worker):
    def __init__(self, ph, index):
        super().__init__(ph, f"editor{index}")
        self.index = index
        self.acked = {}     # word → (levels, remarks): the state every 2xx answer promised
        self.unknown = []   # (word, before, after): edits whose answer never came

    def step(self):
        live = list(self.acked)
        r = self.rng.random()
        if len(live) < 20 or (r < 0.45 and len(live) < SPACE - 10):
            free = [n for n in range(SPACE) if editor_word(self.index, n) not in self.acked]
            word = editor_word(self.index, self.rng.choice(free))
            self.edit("add", word, None, self.new_state())
        elif r < 0.8:
            word = self.rng.choice(live)
            self.edit("update", word, self.acked[word], self.new_state())
        else:
            word = self.rng.choice(live)
            self.edit("delete", word, self.acked[word], None)

    def new_state(self):
        levels = tuple(self.rng.sample(words.LEVELS, self.rng.randint(1, 2)))
        remarks = tuple(f"备注{self.rng.randrange(1000)}<&>" for _ in range(self.rng.randint(0, 2)))
        return levels, remarks

    def edit(self, op, word, before, after):
        path = "/words/" + urllib.parse.quote(word, safe="")
        if op == "add":
            args = ("POST", "/words"), {"json": {"word": word, "levels": list(after[0]),
                                                 "remarks": list(after[1])}}
            want = ("created", {"word": word, "levels": list(after[0]), "remarks": list(after[1])})
        elif op == "update":
            args = ("PUT", path), {"json": {"levels": list(after[0]), "remarks": list(after[1])}}
            want = ("updated", {"word": word, "levels": list(after[0]), "remarks": list(after[1])})
        else:
            args = ("DELETE", path), {}
            want = ("deleted", {"word": word})
        self.ph.sent.set()
        resp = self.request(*args[0], **args[1])
        if resp is None:
            self.unknown.append((word, before, after))
            self.ph.rec.add("edits in flight at a kill")
            return
        try:
            body = resp.json()
        except ValueError:
            body = None
        if resp.status_code != 200 or body != {"code": 200, "message": want[0], "data": want[1]}:
            self.ph.rec.fail(PHASE, f"{op} {word}: unexpected answer {resp.status_code} {resp.text[:200]}")
            self.unknown.append((word, before, after))
            return
        if after is None:
            del self.acked[word]
        else:
            self.acked[word] = after
        self.ph.rec.add("edits acknowledged")
        self.ph.rec.add(f"edits acknowledged: {op}")
        self.check_served(word, after)

    def check_served(self, word, state):
        """An acknowledged edit is served by the very next check."""
        first = words.variants(word)[0]
        resp = self.request("POST", "/check", data=words.check_body("前" + first + "后"))
        if resp is None:
            return
        if resp.status_code != 200:
            self.ph.rec.fail(PHASE, f"check after the edit of {word}: {resp.status_code} {resp.text[:200]}")
            return
        found = [m for m in resp.json()["data"]["matches"] if m["word"] == first]
        want = [] if state is None else [(list(state[0]), list(state[1]))]
        got = [(m["levels"], m["remarks"]) for m in found]
        if got != want:
            self.ph.rec.fail(PHASE, f"check right after the edit of {word}: served {got}, want {want}")
        self.ph.rec.add("checks of acknowledged edits")


class Reloader(Worker):
    def pause(self):
        time.sleep(self.rng.uniform(0.5, 2.5))

    def step(self):
        resp = self.request("POST", "/reload")
        if resp is None:
            return
        body = resp.json()
        n = body.get("data", {}).get("word_count") if resp.status_code == 200 else None
        if body.get("message") != "reloaded" or not isinstance(n, int) or n < STATIC:
            self.ph.rec.fail(PHASE, f"reload answered {resp.status_code} {resp.text[:200]}")
            return
        self.ph.rec.add("reloads requested")


class Resetter(Worker):
    def pause(self):
        time.sleep(self.rng.uniform(8, 25))

    def step(self):
        with self.ph.stats_mu:
            self.ph.resets_sent += 1
        resp = self.request("POST", "/stats/reset")
        if resp is None:
            return
        if resp.status_code != 200 or resp.json() != {"code": 200, "message": "reset"}:
            self.ph.rec.fail(PHASE, f"stats reset answered {resp.status_code} {resp.text[:200]}")
            return
        self.ph.rec.add("statistics resets")


class StatsWatch(threading.Thread):
    """Reads the statistics file and /stats ten times a second, and the word
    file twice a second. Both files must always be complete and valid, and
    no count in the statistics file may go down unless a reset was sent
    since that count last went down."""

    COUNTERS = files.STATS_KEYS[:4]

    def __init__(self, ph):
        super().__init__(daemon=True)
        self.ph = ph
        self.last = None
        self.excused = {}     # field → resets_sent when its last decrease was excused
        self.floor = 0        # resets_sent at the last restart
        self.mu = threading.Lock()
        self.samples = []     # (t, start number, check_requests, resets_sent) from /stats
        self.reads = 0
        self.word_reads = 0
        self._halt = threading.Event()

    def run(self):
        session = requests.Session()
        ticks = 0
        while not self._halt.wait(0.1):
            self.read_file()
            if self.ph.svc.alive():
                self.sample(session)
            ticks += 1
            if ticks % 5 == 0:
                self.read_word_file()

    def read_word_file(self):
        """The word file is complete whenever anyone looks, kills or not."""
        try:
            files.read_word_file(self.ph.words_path)
            self.word_reads += 1
        except (OSError, files.Invalid) as e:
            self.ph.rec.fail(PHASE, f"word file read while running: {e}")

    def stop(self):
        self._halt.set()
        self.join()

    def read_file(self):
        with self.ph.stats_mu:
            resets = self.ph.resets_sent
        try:
            doc = files.read_stats_file(self.ph.stats_path)
        except FileNotFoundError:
            if self.last is not None:
                self.ph.rec.fail(PHASE, "statistics file disappeared")
            return
        except files.Invalid as e:
            self.ph.rec.fail(PHASE, str(e))
            return
        self.reads += 1
        self.observe(doc, resets)

    def observe(self, doc, resets):
        with self.mu:
            if self.last is not None:
                fields = [(k, self.last[k], doc[k]) for k in self.COUNTERS]
                old_hits, new_hits = self.last["word_hits"], doc["word_hits"]
                fields += [("word " + w, n, new_hits.get(w, 0)) for w, n in old_hits.items()]
                for field, before, now in fields:
                    if now >= before:
                        continue
                    if resets > max(self.excused.get(field, 0), self.floor):
                        self.excused[field] = resets
                    else:
                        self.ph.rec.fail(PHASE, f"statistics file: {field} went from {before} to "
                                                f"{now} with no reset sent since")
            self.last = doc

    def settle(self):
        """After a restart: resets sent before the kill are in the file (the
        main thread has read it since) or were lost with the process; they
        excuse nothing any more."""
        with self.ph.stats_mu:
            resets = self.ph.resets_sent
        with self.mu:
            self.floor = resets

    def sample(self, session):
        with self.ph.stats_mu:
            resets = self.ph.resets_sent
        try:
            resp = session.get(self.ph.svc.base + "/stats?top=1", timeout=2)
            n = resp.json()["data"]["check_requests"]
        except (requests.RequestException, ValueError, KeyError, TypeError):
            return
        self.samples.append((time.monotonic(), self.ph.svc.starts, n, resets))
        if len(self.samples) > 5000:
            del self.samples[:1000]


class KillPhase:
    def __init__(self, rec, binary, workdir, port, seconds, quick, rss):
        self.rec = rec
        self.workdir = workdir
        self.seconds = seconds
        self.quick = quick
        self.rng = random.Random(20240601)
        self.words_path = f"{workdir}/words.json"
        self.stats_path = f"{workdir}/stats.json"
        self.svc = Service(binary, workdir, port, "words.json", stats="stats.json", token=TOKEN)
        self.rss = rss
        rss.service = self.svc
        self.gate = Gate()
        self.sent = threading.Event()
        self.stats_mu = threading.Lock()
        self.resets_sent = 0
        self.editors = [Editor(self, i) for i in range(EDITORS)]
        self.static = {w: (tuple(lv), tuple(rm)) for w, lv, rm in words.static_entries(STATIC)}
        self.wrk_totals = {"requests": 0, "ok": 0, "hits": 0, "refused": 0, "bad": 0}
        self.loss_windows = []
        self.temp_seen = {"word temp after a kill": 0, "stats temps after a kill": 0}
        self.known_stats_tmps = []  # statistics temporaries already reported
        self.kill_state = (None, None)  # (word file entries, statistics) after the last kill

    # ---- set-up -------------------------------------------------------

    def write_initial_files(self):
        with open(self.words_path, "w", encoding="utf-8") as f:
            f.write(files.word_file_text(words.static_entries(STATIC)))
        rng = random.Random(1)
        hit = [words.variants(w)[0] for w, _, _ in words.static_entries(STATIC)[:300:10]]
        hit += [words.variants(editor_word(e, n))[0] for e in range(EDITORS) for n in range(IN_TEXT)]
        bodies = [
            ("POST", words.check_body(words.mixed_text(rng, hit))),
            ("POST", words.check_body(words.filler(rng, 400))),
            ("POST", words.check_body(words.mixed_text(rng, hit[:3]))),
            ("POST", b'{"text":"\xff\xfe' + hit[1].encode() + b'\xc3"}'),
            ("GET", b""),
            ("POST", words.check_body(words.mixed_text(rng, hit[5:9]))),
            ("POST", b'{"text": 5}'),
            ("POST", words.check_body(words.filler(rng, 40) + hit[-1])),
        ]
        self.wrk_script = f"{self.workdir}/check.lua"
        load.write_script(self.wrk_script, bodies)

    # ---- the phase ----------------------------------------------------

    def run(self):
        self.write_initial_files()
        self.svc.start()
        self.rec.say(f"{PHASE}: service up (pid {self.svc.pid}); {STATIC} static entries, "
                     f"{EDITORS} editors, flush every {self.svc.flush}")
        workers = self.editors + [Reloader(self, "reloader"), Resetter(self, "resetter")]
        for w in workers:
            w.start()
        self.watch = StatsWatch(self)
        self.watch.start()
        deadline = time.monotonic() + self.seconds
        kills = 0
        while True:
            wrk = load.Wrk(self.svc.base + "/check", self.wrk_script, duration_s=3600)
            self.gate.set_open(True)
            left = deadline - time.monotonic()
            lo, hi = (2, 6) if self.quick else (3, 18)
            if left < lo + 2:
                time.sleep(max(0.0, left))
                break
            self.wait_for_kill_moment(min(self.rng.uniform(lo, hi), left - 1))
            self.gate.set_open(False)
            t_kill = self.svc.kill()
            kills += 1
            self.account_wrk(wrk.stop())
            if not self.gate.drain():
                self.rec.fail(PHASE, "workers still inside requests 30 s after the kill")
            self.after_kill(kills, t_kill)
            self.svc.start()
            self.after_restart()
        self.gate.set_open(False)
        self.gate.drain()
        self.account_wrk(wrk.stop())
        self.final_stop()
        self.gate.stop()
        self.watch.stop()
        self.rec.set("kills", kills)
        self.summarise()

    def wait_for_kill_moment(self, seconds):
        """Where the kill lands: at a random time; a few milliseconds after
        an editor has sent an edit (inside the save, often); or aimed at
        the moment a temporary file exists, by watching the directory for
        the word file's or the statistics file's temporary."""
        how = self.rng.choices(["random", "after an edit", "at a save", "at a flush"],
                               weights=[0.4, 0.3, 0.15, 0.15])[0]
        self.rec.add(f"kills aimed: {how}")
        if how == "random":
            time.sleep(seconds)
            return
        time.sleep(max(0.0, seconds - 2))
        if how == "after an edit":
            self.sent.clear()
            self.sent.wait(5)
            time.sleep(self.rng.uniform(0, 0.025))
            return
        wanted = "words.json.tmp" if how == "at a save" else "stats.json."
        known = set(files.temporaries(self.workdir, "words.json", "stats.json")[1])
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            names = os.listdir(self.workdir)
            if any(n.startswith(wanted) and n.endswith(".tmp") and n not in known for n in names):
                return

    def account_wrk(self, r):
        for k in self.wrk_totals:
            self.wrk_totals[k] += r[k]
        if r["bad"]:
            self.rec.fail(PHASE, f"wrk saw {r['bad']} answers that are not documented ones, "
                                 f"e.g. {r['bad_sample']}")
        if not r["summary_seen"]:
            self.rec.fail(PHASE, "wrk ended without its summary:\n" + r["raw"][-500:])

    # ---- checks -------------------------------------------------------

    def expected_entries(self):
        want = dict(self.static)
        for e in self.editors:
            want.update(e.acked)
        return want

    def check_word_file(self, when):
        """Returns the file's entries, after comparing them with every
        acknowledged edit and settling the edits the kill cut off."""
        try:
            on_disk = files.read_word_file(self.words_path)
        except files.Invalid as e:
            self.rec.fail(PHASE, f"{when}: {e}")
            return None
        for e in self.editors:
            for word, before, after in e.unknown:
                got = on_disk.get(word)
                if got == after:
                    self.rec.add("edits in flight: found applied")
                elif got == before:
                    self.rec.add("edits in flight: found not applied")
                else:
                    self.rec.fail(PHASE, f"{when}: in-flight edit of {word}: file has {got}, "
                                         f"neither {before} nor {after}")
                if got is None:
                    e.acked.pop(word, None)
                else:
                    e.acked[word] = got
            e.unknown.clear()
        want = self.expected_entries()
        lost = [w for w in want if on_disk.get(w) != want[w]]
        extra = [w for w in on_disk if w not in want]
        for w in lost[:10]:
            self.rec.fail(PHASE, f"{when}: acknowledged state of {w} is {want[w]}, file has {on_disk.get(w)}")
        for w in extra[:10]:
            self.rec.fail(PHASE, f"{when}: file holds {w}, which no acknowledged edit left there")
        self.rec.add("acknowledged edits lost", len(lost))
        return on_disk

    def after_kill(self, n, t_kill):
        with self.stats_mu:
            resets_at_kill = self.resets_sent
        on_disk = self.check_word_file(f"after kill {n}")
        words_tmp, stats_tmps = files.temporaries(self.workdir, "words.json", "stats.json")
        if words_tmp:
            self.temp_seen["word temp after a kill"] += 1
        new_stats_tmps = [t for t in stats_tmps if t not in self.known_stats_tmps]
        self.known_stats_tmps = stats_tmps
        if new_stats_tmps:
            self.temp_seen["stats temps after a kill"] += len(new_stats_tmps)
            self.rec.note(PHASE, f"kill {n} left statistics temporaries {new_stats_tmps}")
        try:
            stats = files.read_stats_file(self.stats_path)
        except (OSError, files.Invalid) as e:
            self.rec.fail(PHASE, f"after kill {n}: statistics file: {e}")
            stats = None
        self.kill_state = (on_disk, stats)
        if stats is not None:
            self.measure_loss(n, t_kill, stats["check_requests"], resets_at_kill)
            self.watch.read_file()
        self.rec.say(f"{PHASE}: kill {n}: file has {len(on_disk or {})} entries, statistics "
                     f"check_requests={stats and stats['check_requests']}"
                     f"{', word temp present' if words_tmp else ''}")

    def measure_loss(self, n, t_kill, restored, resets_at_kill):
        """How old the statistics file was at the kill: the time since the
        last /stats sample whose count it covers."""
        start = self.svc.starts
        samples = [s for s in self.watch.samples if s[1] == start and s[0] <= t_kill]
        if not samples:
            return
        covered = [s for s in samples if s[2] <= restored]
        if not covered or covered[-1][3] != resets_at_kill:
            self.rec.add("kills with a reset in the loss window (not measured)")
            return
        t_last = covered[-1][0]
        window_ms = (t_kill - t_last) * 1000
        lost = max(0, samples[-1][2] - restored)
        self.loss_windows.append((window_ms, lost))
        limit_ms = 200 + 1000
        if window_ms > limit_ms:
            self.rec.fail(PHASE, f"kill {n}: statistics file was {window_ms:.0f} ms behind "
                                 f"(flush interval 200 ms); {lost} checks lost")

    def after_restart(self):
        on_disk, stats = self.kill_state
        msgs = self.svc.messages_since_start()
        if stats is not None:
            want = f"恢复 check_requests={stats['check_requests']}"
            if not any(want in m for m in msgs):
                self.rec.fail(PHASE, f"restart did not log {want!r}: {msgs[:6]}")
        if on_disk is not None:
            served = requests.get(self.svc.base + "/words", timeout=10).json()["data"]["words"]
            served = {e["word"]: (tuple(e["levels"]), tuple(e["remarks"])) for e in served}
            if served != on_disk:
                self.rec.fail(PHASE, "restarted service lists other entries than the file holds")
            n_words = sum(len(words.variants(w)) for w in on_disk)
            health = requests.get(self.svc.base + "/health", timeout=10).json()["data"]
            if health["word_count"] != n_words:
                self.rec.fail(PHASE, f"/health word_count {health['word_count']}, file has {n_words}")
        if stats is not None:
            snap = requests.get(self.svc.base + "/stats?top=1000000", timeout=10).json()["data"]
            top = {t["word"]: t["count"] for t in snap["top_words"] or []}
            same = all(snap[k] == stats[k] for k in files.STATS_KEYS[:4]) and top == stats["word_hits"]
            if not same:
                self.rec.fail(PHASE, "restored statistics differ from the file: "
                                     f"{ {k: snap[k] for k in files.STATS_KEYS[:4]} } vs "
                                     f"{ {k: stats[k] for k in files.STATS_KEYS[:4]} }")
        self.watch.settle()

    def final_stop(self):
        """A graceful stop at the end: the final flush holds every count."""
        time.sleep(0.5)
        snap = requests.get(self.svc.base + "/stats?top=1000000", timeout=10).json()["data"]
        status = self.svc.terminate()
        msgs = self.svc.messages_since_start()
        if status != 0 or not any("[stats] 退出前已落盘" in m for m in msgs):
            self.rec.fail(PHASE, f"graceful stop: status {status}, log tail {msgs[-4:]}")
        self.check_word_file("after the final graceful stop")
        stats = files.read_stats_file(self.stats_path)
        top = {t["word"]: t["count"] for t in snap["top_words"] or []}
        if any(snap[k] != stats[k] for k in files.STATS_KEYS[:4]) or top != stats["word_hits"]:
            self.rec.fail(PHASE, "final flush differs from the last /stats answer")
        words_tmp, stats_tmps = files.temporaries(self.workdir, "words.json", "stats.json")
        self.rec.set("kills: temporaries left at the end", {"word temp": words_tmp,
                                                             "stats temps": stats_tmps})
        if words_tmp:
            self.rec.fail(PHASE, "words.json.tmp still there after later successful saves")
        if stats_tmps:
            self.rec.note(PHASE, f"{len(stats_tmps)} statistics temporaries left by kills during a "
                                 f"flush are still there: nothing removes them")

    def summarise(self):
        self.rec.set("kills: wrk", dict(self.wrk_totals))
        self.rec.set("kills: temporaries seen", dict(self.temp_seen))
        windows = [w for w, _ in self.loss_windows]
        self.rec.set("kills: statistics loss window ms (p50, max)",
                     (percentile(windows, 50), max(windows) if windows else None))
        self.rec.set("kills: checks lost at kills (total, max)",
                     (sum(n for _, n in self.loss_windows),
                      max((n for _, n in self.loss_windows), default=None)))
        self.rec.set("kills: statistics file reads, word file reads", (self.watch.reads,
                                                                         self.watch.word_reads))
