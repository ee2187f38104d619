"""wrk against /check, with a Lua script that judges every answer: 200 with
the match envelope, or one of the documented refusals for the deliberately
bad requests in the mix (405 for GET, 400 for a body of the wrong type).
Anything else is counted as bad and one example is kept."""
import os
import re
import signal
import subprocess

OK_PREFIX = '{"code":200,"message":"success","data":{"has_sensitive_word":'
E405 = '{"code":405,"message":"仅支持 POST"}\n'
E400_PREFIX = '{"code":400,"message":"请求体解析失败: '

_LUA = r"""
-- Written by bench/soak: rotates through the requests below and judges
-- every answer; done() sums the verdicts of all threads.
local specs = {
%(specs)s
}
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  reqs = {}
  for i, s in ipairs(specs) do
    reqs[i] = wrk.format(s[1], "/check", {["Content-Type"] = "application/json"}, s[2])
  end
  n = 0; ok = 0; hits = 0; refused = 0; bad = 0; sample = ""
end
function request()
  n = n + 1
  return reqs[(n %% #reqs) + 1]
end
local OK_PREFIX = [==[%(ok)s]==]
local E405 = [==[%(e405)s]==]
local E400 = [==[%(e400)s]==]
function response(status, headers, body)
  if status == 200 and body:sub(1, #OK_PREFIX) == OK_PREFIX and body:sub(-4) == "]}}\n" then
    ok = ok + 1
    if body:sub(#OK_PREFIX + 1, #OK_PREFIX + 4) == "true" then hits = hits + 1 end
  elseif (status == 405 and body == E405) or (status == 400 and body:sub(1, #E400) == E400) then
    refused = refused + 1
  else
    bad = bad + 1
    if sample == "" then sample = status .. " " .. body:sub(1, 200) end
  end
end
function done(summary, latency, requests)
  local t = {ok = 0, hits = 0, refused = 0, bad = 0}
  local first = ""
  for _, th in ipairs(threads) do
    for k, _ in pairs(t) do t[k] = t[k] + th:get(k) end
    if first == "" then first = th:get("sample") end
  end
  io.write(string.format("SOAK ok=%%d hits=%%d refused=%%d bad=%%d\n", t.ok, t.hits, t.refused, t.bad))
  if first ~= "" then io.write("SOAK-SAMPLE " .. first:gsub("\n", "\\n") .. "\n") end
end
"""


def write_script(path, bodies):
    """bodies: list of (method, body bytes). Written as a byte file so that
    bodies may hold bytes that are not UTF-8."""
    specs = []
    for method, body in bodies:
        assert b"]==]" not in body
        specs.append(b'  {"' + method.encode() + b'", [==[' + body + b']==]},')
    text = _LUA % {"specs": "%s", "ok": OK_PREFIX, "e405": E405, "e400": E400_PREFIX}
    text = text.encode("utf-8").replace(b"%s", b"\n".join(specs), 1)
    with open(path, "wb") as f:
        f.write(text)


class Wrk:
    """One wrk run; stop() ends it early (wrk prints its summary on SIGINT)."""

    def __init__(self, url, script, connections=64, threads=2, duration_s=3600, timeout="5s"):
        self.proc = subprocess.Popen(
            ["wrk", f"-t{threads}", f"-c{connections}", f"-d{int(duration_s)}s", f"--timeout={timeout}",
             "--latency", "-s", script, url],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        self.result = None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.wait()

    def wait(self, timeout=60):
        out, _ = self.proc.communicate(timeout=timeout)
        self.result = parse(out)
        return self.result


def _num(pattern, text, cast=int, default=0):
    m = re.search(pattern, text)
    return cast(m.group(1)) if m else default


def _ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    if not m:
        return None
    return float(m.group(1)) * {"us": 1e-3, "ms": 1, "s": 1e3, "m": 6e4}[m.group(2)]


def parse(out):
    r = {
        "requests": _num(r"(\d+) requests in", out),
        "ok": _num(r"SOAK ok=(\d+)", out),
        "hits": _num(r"SOAK .*hits=(\d+)", out),
        "refused": _num(r"SOAK .*refused=(\d+)", out),
        "bad": _num(r"SOAK .*bad=(\d+)", out),
        "socket_errors": {k: _num(k + r" (\d+)", out) for k in ("connect", "read", "write", "timeout")},
        "p50_ms": None, "p99_ms": None,
        "summary_seen": "SOAK ok=" in out,
        "raw": out,
    }
    m = re.search(r"SOAK-SAMPLE (.*)", out)
    r["bad_sample"] = m.group(1) if m else ""
    for label, key in (("50%", "p50_ms"), ("99%", "p99_ms")):
        m = re.search(r"^\s+" + re.escape(label) + r"\s+(\S+)", out, re.M)
        if m:
            r[key] = _ms(m.group(1))
    return r


def have_wrk():
    return any(os.access(os.path.join(d, "wrk"), os.X_OK)
               for d in os.environ.get("PATH", "").split(os.pathsep))
