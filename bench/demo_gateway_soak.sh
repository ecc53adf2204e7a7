#!/usr/bin/env bash
# Soak run of the demo gateway: many whole workflows (quote, submit, wait, download link,
# download) alternating images and videos, then a flood of long quotes and small uploads,
# reporting the gateway's resident memory before, between and after, and 100 slow readers of a
# download link at once (the other routes must still be answered), and heads whose framing
# cannot be trusted, each with a request hidden behind it. Fails when the memory
# grows by more than the allowed amount or the run takes longer than its time budget.
#
# Usage: bench/demo_gateway_soak.sh [path/to/lvg-demo-gateway] [workflows] [seconds]
#        (default build/release/lvg-demo-gateway, 300 workflows, 600 seconds)
#        SOAK_MAX_GROWTH_KB: allowed growth of the resident set (default 8192)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
gateway=$(realpath "${1:-$root/build/release/lvg-demo-gateway}")
workflows=${2:-300}
budget=${3:-600}
max_growth=${SOAK_MAX_GROWTH_KB:-8192}
for tool in curl jq timeout pgrep; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is required" >&2; exit 1; }
done
[[ -x $gateway ]] || { echo "soak: no gateway binary at $gateway" >&2; exit 1; }

work=$(mktemp -d)
gateway_pid=
cleanup() {
  [[ -z $gateway_pid ]] || { kill "$gateway_pid" 2>/dev/null || true; wait "$gateway_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/key"
chmod 600 "$work/key"
key=$(cat "$work/key")
# The gateway itself is bounded by the budget too.
timeout "$((budget + 30))" "$gateway" --listen 127.0.0.1:0 --key-file "$work/key" --step-ms 1 \
  --credits 30000000 >"$work/out" 2>"$work/log" &
gateway_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/out" 2>/dev/null && break
  sleep 0.05
done
server_pid=$(pgrep -P "$gateway_pid" | head -n1)  # the gateway below timeout
url=$(sed -n 's/^listening on //p' "$work/out")
[[ -n $url ]] || { echo "soak: the gateway did not start" >&2; cat "$work/log" >&2; exit 1; }

deadline=$((SECONDS + budget))
api() {  # api METHOD PATH [BODY] [EXTRA-HEADER]
  curl -sS --fail-with-body -X "$1" -H "Authorization: Bearer $key" -H 'Content-Type: application/json' \
    ${4:+-H "$4"} ${3:+--data-binary "$3"} "$url$2"
}
rss() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }
in_time() { ((SECONDS < deadline)) || { echo "soak: over the time budget of ${budget}s" >&2; exit 1; }; }

workflow() {
  local i=$1 body quote task state artifact link
  if ((i % 2)); then
    body="{\"model\":\"demo-video\",\"duration\":5,\"prompt\":\"soak $i\"}"
  else
    body="{\"model\":\"demo-image\",\"resolution\":\"2k\",\"prompt\":\"soak $i\"}"
  fi
  quote=$(api POST /v1/quotes "$body" | jq -r .data.id)
  task=$(api POST /v1/tasks "{\"quote_id\":\"$quote\"}" "Idempotency-Key: soak-key-$i" | jq -r .data.id)
  state=
  while [[ $state != succeeded ]]; do
    in_time
    state=$(api GET "/v1/tasks/$task" | jq -r .data.state)
  done
  artifact=$(api GET "/v1/tasks/$task" | jq -r '.data.artifacts[0].id')
  link=$(api POST "/v1/files/$artifact/download-link" | jq -r .data.url)
  curl -sS --fail -o /dev/null "$url$link"
  last_link=$link
}

for i in $(seq 1 20); do workflow "$i"; done  # warm-up
start_rss=$(rss)
start_time=$SECONDS
for i in $(seq 21 $((20 + workflows))); do
  in_time
  workflow "$i"
done
mid_rss=$(rss)
prompt=$(printf 'q%.0s' $(seq 3000))
printf -- '--soakboundary\r\nContent-Disposition: form-data; name="file"; filename="s.png"\r\n\r\n\x89PNG\r\n\x1a\n%s\r\n--soakboundary--\r\n' \
  "$(head -c 100000 /dev/zero | tr '\0' u)" >"$work/upload"
for i in $(seq 1 2000); do
  ((i % 100)) || in_time
  api POST /v1/quotes "{\"model\":\"demo-image\",\"resolution\":\"1k\",\"prompt\":\"$prompt $i\"}" >/dev/null
  if ((i % 10 == 0)); then
    curl -sS --fail -o /dev/null -H "Authorization: Bearer $key" \
      -H 'Content-Type: multipart/form-data; boundary=soakboundary' --data-binary @"$work/upload" "$url/v1/uploads"
  fi
done
end_rss=$(rss)

# 100 slow readers of one video link at once: the other routes are still answered meanwhile.
# (The socket buffers take most of a video, so few of them hold a download slot for long; the
# cap itself is tried by the process tests with a small receive buffer.)
workflow 1000001  # odd: a video
for _ in $(seq 100); do
  curl -s -o /dev/null -w '%{http_code}\n' --limit-rate 20k --max-time 5 "$url$last_link" \
    >>"$work/slow" 2>/dev/null &
done
sleep 1
me_time=$(curl -sS --fail --max-time 2 -o /dev/null -w '%{time_total}' \
  -H "Authorization: Bearer $key" "$url/v1/me") ||
  { echo "soak: FAILED: /v1/me was not answered within 2 s under slow downloads" >&2; exit 1; }
wait $(jobs -p | grep -v "^$gateway_pid\$") 2>/dev/null || true
codes=$(sort "$work/slow" | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')
echo "slow readers: 100 of one video link (answers: ${codes}); /v1/me in ${me_time}s meanwhile"

# Heads whose framing cannot be trusted, each with a request hidden behind it: one answer each,
# and the hidden request never served.
port=${url##*:}
bad_lengths=('-1' '+5' '1e3' '5,5' '' '0x10' '99999999999999999999999')
odd=0
for i in $(seq 1 700); do
  ((i % 100)) || in_time
  length=${bad_lengths[i % ${#bad_lengths[@]}]}
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'POST /v1/quotes HTTP/1.1\r\nHost: x\r\nContent-Length: %s\r\n\r\nGET /v1/ledger?soak HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n' \
    "$length" "$key" >&3
  heads=$(timeout 5 cat <&3 | grep -c '^HTTP/1.1 ' || true)
  exec 3<&-
  ((heads == 1)) || odd=$((odd + 1))
done
if ((odd > 0)) || grep -q '/v1/ledger' "$work/log"; then
  echo "soak: FAILED: $odd of 700 untrustworthy heads did not get exactly one answer, or a hidden request was served" >&2
  exit 1
fi
echo "untrustworthy heads: 700, one answer each, no hidden request served"

echo "workflows: $workflows in $((SECONDS - start_time))s; RSS ${start_rss} kB before, ${mid_rss} kB after"
echo "quotes: 2000 (3000-character prompts) and 200 uploads; RSS ${end_rss} kB after"
growth=$((end_rss - start_rss))
if ((growth > max_growth)); then
  echo "soak: FAILED: the resident set grew by ${growth} kB (allowed ${max_growth} kB)" >&2
  exit 1
fi
echo "soak: ok, growth ${growth} kB"
