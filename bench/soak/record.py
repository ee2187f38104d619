"""What a soak run saw: failures (each one a broken promise), notes (things
the design allows but worth reporting), counters and figures. Shared by
all threads of the run."""
import json
import sys
import threading
import time


class Record:
    def __init__(self, out=sys.stdout):
        self._mu = threading.Lock()
        self._t0 = time.monotonic()
        self.out = out
        self.failures = []  # (seconds into the run, phase, text)
        self.notes = []
        self.counts = {}
        self.figures = {}

    def elapsed(self):
        return time.monotonic() - self._t0

    def say(self, text):
        with self._mu:
            print(f"[{self.elapsed():7.1f}s] {text}", file=self.out, flush=True)

    def fail(self, phase, text):
        with self._mu:
            self.failures.append((round(self.elapsed(), 1), phase, text))
            print(f"[{self.elapsed():7.1f}s] FAIL {phase}: {text}", file=self.out, flush=True)

    def note(self, phase, text):
        with self._mu:
            self.notes.append((round(self.elapsed(), 1), phase, text))
            print(f"[{self.elapsed():7.1f}s] note {phase}: {text}", file=self.out, flush=True)

    def add(self, key, n=1):
        with self._mu:
            self.counts[key] = self.counts.get(key, 0) + n

    def set(self, key, value):
        with self._mu:
            self.figures[key] = value

    def dump(self, path):
        with self._mu:
            data = {"failures": self.failures, "notes": self.notes, "counts": self.counts,
                    "figures": self.figures}
        with open(path, "w", encoding="utf-8") as f:
            json.dump(data, f, ensure_ascii=False, indent=2)


def percentile(values, p):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, max(0, int(round(p / 100 * len(s))) - 1))]


class RssSampler(threading.Thread):
    """Samples VmRSS of whatever process service.pid names, once a second,
    until stopped; samples carry the start number so curves split by
    process."""

    def __init__(self, service, interval=1.0):
        super().__init__(daemon=True)
        self.service = service
        self.interval = interval
        self.samples = []  # (monotonic time, start number, pid, rss kB)
        self._halt = threading.Event()

    def run(self):
        while not self._halt.wait(self.interval):
            pid = self.service.pid
            if pid and self.service.alive():
                rss = self.service.rss_kb()
                if rss:
                    self.samples.append((time.monotonic(), self.service.starts, pid, rss))

    def stop(self):
        self._halt.set()
        self.join()

    def curve(self, pid):
        return [(t, rss) for t, _, p, rss in self.samples if p == pid]
