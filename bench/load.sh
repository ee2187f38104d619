#!/usr/bin/env bash
# HTTP load on loopback with wrk: /check with a 4 KiB Chinese text against a
# 10k-word list, /health, and (for reference) a static file from nginx.
#
#   bench/load.sh [DURATION] [CONNECTIONS]      (defaults: 15s, 64)
#
# Uses the shared benchmark data when present (WORDS=zh-10k.json,
# TEXT=zh-4k.txt from ../shared/bench/make-data.sh), otherwise generates a
# synthetic word list and text. Needs build/valdorn; installs wrk and nginx
# when missing (scripts/install-deps bench). Every run is bounded by
# DURATION; everything listens on 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-15s}
conns=${2:-64}
threads=2
data=${BENCH_DATA:-/tmp/valdorn-bench-data}
work=$(mktemp -d /tmp/valdorn-load.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [[ -f $data/zh-10k.json && -f $data/zh-4k.txt ]]; then
  cp "$data/zh-10k.json" "$work/words.json"
  cp "$data/zh-4k.txt" "$work/text.txt"
  source_note="shared data: zh-10k.json, zh-4k.txt"
else
  python3 - "$work" <<'PY'
import json, random, sys
rng = random.Random(7)
cjk = lambda n: "".join(chr(0x4E00 + rng.randrange(3000)) for _ in range(n))
words = sorted({cjk(rng.randint(2, 4)) for _ in range(10500)})[:10000]
json.dump({"words": [{"word": w, "levels": ["High"], "remarks": []} for w in words]},
          open(sys.argv[1] + "/words.json", "w"), ensure_ascii=False)
text = ""
while len(text.encode()) < 4096 - 12:
    text += rng.choice(words) if rng.random() < 0.02 else cjk(1)
open(sys.argv[1] + "/text.txt", "w").write(text)
PY
  source_note="synthetic: 10k random CJK words, 4 KiB text"
fi

python3 - "$work" <<'PY'
import json, sys
text = open(sys.argv[1] + "/text.txt", encoding="utf-8").read()
body = json.dumps({"text": text}, ensure_ascii=False)
lua = 'wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\nwrk.body = [==[' + body + ']==]\n'
open(sys.argv[1] + "/check.lua", "w", encoding="utf-8").write(lua)
PY

port=$((20000 + RANDOM % 20000))
./build/valdorn -words "$work/words.json" -addr "127.0.0.1:$port" -watch=false 2>"$work/service.log" &
pids+=($!)
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.05
done

run() {  # name url [extra wrk args]
  local name=$1 url=$2
  shift 2
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency "$@" "$url")
  local rps p99 errors
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr '\n' ' ' || true)
  printf '| %s | %s | %s | %s |\n' "$name" "$rps" "$p99" "${errors:-none}"
}

echo "wrk: $threads threads, $conns connections, $duration per run; $source_note"
echo
echo "| target | requests/s | p99 latency | errors |"
echo "|---|---:|---:|---|"
run "POST /check (4 KiB zh, 10k words)" "http://127.0.0.1:$port/check" -s "$work/check.lua"
run "GET /health" "http://127.0.0.1:$port/health"

if command -v nginx >/dev/null; then
  nport=$((port + 1))
  mkdir -p "$work/nginx/html"
  echo '{"code":200,"message":"ok","data":{"levels":["High"],"word_count":10000}}' >"$work/nginx/html/health.json"
  # nginx's workers run as an unprivileged user: let them read the file.
  chmod 755 "$work" "$work/nginx" "$work/nginx/html"
  chmod 644 "$work/nginx/html/health.json"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server { listen 127.0.0.1:$nport; root $work/nginx/html; }
}
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' 2>/dev/null &
  pids+=($!)
  sleep 0.5
  run "nginx static file (reference)" "http://127.0.0.1:$nport/health.json"
fi
