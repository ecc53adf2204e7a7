#!/usr/bin/env bash
# The comparative benchmark suite: whole lvg processes, each against a plain anchor doing the same
# work, measured side by side in one run against one loopback server (bench/gateway_server.py).
#
#   start-up        lvg version, lvg --help          vs  a trivial C++ binary printing one line
#                   lvg version                      vs  the same binary linked to lvg's libraries
#   one request     lvg me                           vs  curl with the same headers
#   big answer      lvg models (about 4 MB)          vs  curl | jq .
#   download 100MiB lvg download                     vs  curl -o FILE && sha256sum FILE
#   upload 10 MiB   lvg upload                       vs  curl -F file=@FILE
#   deep answer     lvg ledger (10,000 levels)       vs  jq . on the same answer, where jq copes
#   wait, 20 polls  lvg wait: connections opened     vs  the goal of one connection
#   HTTPS           lvg me, models, download, upload vs  the same curl commands, against a TLS
#                   server whose certificate the system store trusts (as root; see below)
#
# The commands of a row are timed interleaved by bench/interleave.py: one run of each per round,
# in an order shuffled each round, so the machine's slow and fast spells fall on both sides alike.
# Each row gives medians with their 10th and 90th percentiles, the ratio of the medians with a
# bootstrap 95 % interval, and the ratio within each fifth of the rounds (the drift check). Peak
# RSS is GNU time's maximum resident set size, the largest over a few separate runs of each
# process. Prints Markdown tables on standard output, progress on standard error.
#
# Usage: bench/run.sh [path/to/lvg] [runs] [transfer-runs]
#   runs           interleaved rounds of the start-up and one-request rows (default 400)
#   transfer-runs  rounds of the big answer, download and upload rows (default 10)
# Environment: BENCH_NESTED_RUNS (runs of the deep answer, default 3), BENCH_POLLS (polls of the
# wait row, default 20, 0 leaves the row out), BENCH_RSS_RUNS (runs per peak-RSS figure,
# default 3), BENCH_LIMIT (seconds any single process may take, default 60),
# BENCH_SERVER_LIMIT (seconds the server and each timing call may live, default 1200),
# BENCH_RAW=DIR (keep the raw JSON results there).
set -euo pipefail

# The HTTPS rows need a CA that lvg and curl trust exactly as they trust any gateway's, through
# the system store: the script runs in a mount namespace of its own, where a copy of
# /etc/ssl/certs with the bench's CA added (hashed and in the bundle, as update-ca-certificates
# does it) is bound over the real one. Without that (not root), the HTTPS rows are left out.
if [[ -z ${BENCH_TLS_NAMESPACE:-} ]] && [[ $(id -u) == 0 ]] && unshare --mount true 2>/dev/null
then
  exec unshare --mount env BENCH_TLS_NAMESPACE=1 "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
lvg=$(realpath "${1:-$root/build/release/lvg}")
runs=${2:-400}
xfer_runs=${3:-10}
nested_runs=${BENCH_NESTED_RUNS:-3}
polls=${BENCH_POLLS:-20}
rss_runs=${BENCH_RSS_RUNS:-3}
limit=${BENCH_LIMIT:-60}
server_limit=${BENCH_SERVER_LIMIT:-1200}
for tool in jq curl sha256sum python3 c++ pkg-config awk timeout tr cmp; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is required" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "run.sh: GNU time (/usr/bin/time) is required" >&2; exit 1; }
[[ -x $lvg ]] || { echo "run.sh: no lvg binary at $lvg" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  for pid in $server_pid ${tls_pid:-} ${s_server_pid:-}; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
progress() { printf 'run.sh: %s\n' "$*" >&2; }
# Every process the script starts runs under a time limit.
lim() { timeout -k 5 "$limit" "$@"; }
interleave() { timeout -k 5 "$server_limit" python3 "$root/bench/interleave.py" "$@"; }

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
machine="$(nproc) CPUs, $cpu, Linux $(uname -r)"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)

# The start-up anchor: a C++ program that prints one short line, built like lvg (-O2, dynamic
# libstdc++), so the difference is what lvg does before and after main.
printf '#include <cstdio>\nint main() { std::puts("{\\"version\\": \\"0.1.0\\"}"); }\n' \
  >"$work/trivial.cpp"
lim c++ -O2 -o "$work/trivial" "$work/trivial.cpp"
# The same program made to load lvg's shared libraries: what start-up costs before main.
# shellcheck disable=SC2046
lim c++ -O2 -o "$work/trivial-libs" "$work/trivial.cpp" -Wl,--no-as-needed \
  $(pkg-config --libs libcurl liburiparser libutf8proc openssl)

progress "preparing a 100 MiB artifact and a 10 MiB upload"
lim head -c $((100 * 1048576)) /dev/urandom >"$work/artifact.bin"
lim head -c $((10 * 1048576)) /dev/urandom >"$work/upload.bin"

timeout -k 5 "$server_limit" python3 "$root/bench/gateway_server.py" "$work/artifact.bin" A1 \
  >"$work/port" &
server_pid=$!
for _ in $(seq 400); do
  [[ -s $work/port ]] && break
  sleep 0.05
done
[[ -s $work/port ]] || { echo "run.sh: the server did not start" >&2; exit 1; }
port=$(cat "$work/port")
base="http://127.0.0.1:$port"
key="bench-key-0123456789abcdefghijklmnopqrstuvwxyz"
umask 077
printf '{"url":"%s","key":"%s"}\n' "$base" "$key" >"$work/client.json"
cfg="$work/client.json"
out="$work/out.bin"
lvgc="$lvg --config $cfg"
auth="-H 'Authorization: Bearer $key' -H 'Content-Type: application/json'"
fail() { echo "run.sh: $*" >&2; exit 1; }

tls=${BENCH_TLS_NAMESPACE:-}
if [[ -n $tls ]]; then
  progress "HTTPS: a CA of the bench's own, trusted in this mount namespace only"
  ca="$work/tls"
  mkdir -p "$ca"
  lim openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=lvg bench CA" -keyout "$ca/ca.key" -out "$ca/ca.crt" 2>/dev/null
  lim openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$ca/server.key" -out "$ca/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=critical,CA:FALSE\n' >"$ca/ext"
  lim openssl x509 -req -in "$ca/server.csr" -CA "$ca/ca.crt" -CAkey "$ca/ca.key" \
    -CAcreateserial -days 2 -extfile "$ca/ext" -out "$ca/server.crt" 2>/dev/null
  cp -a /etc/ssl/certs "$ca/store"
  cp "$ca/ca.crt" "$ca/store/lvg-bench-ca.pem"
  cat "$ca/ca.crt" >>"$ca/store/ca-certificates.crt"
  lim openssl rehash "$ca/store" 2>/dev/null || true
  mount --bind "$ca/store" /etc/ssl/certs
  timeout -k 5 "$server_limit" python3 "$root/bench/gateway_server.py" \
    --tls "$ca/server.crt" "$ca/server.key" "$work/artifact.bin" A1 >"$work/tls-port" &
  tls_pid=$!
  for _ in $(seq 400); do
    [[ -s $work/tls-port ]] && break
    sleep 0.05
  done
  [[ -s $work/tls-port ]] || fail "the TLS server did not start"
  tbase="https://localhost:$(cat "$work/tls-port")"
  # For the one-request row, a TLS stand-in whose own cost per connection is small beside the
  # clients' (the Python server's handshake would dominate both sides): OpenSSL's test server,
  # serving the same account document as a file.
  mkdir -p "$ca/www/v1"
  printf '{"data": {"id": "u_bench", "name": "bench", "credits": 1000}}\n' >"$ca/www/v1/me"
  (cd "$ca/www" && exec timeout -k 5 "$server_limit" openssl s_server -WWW -accept 127.0.0.1:0 \
    -cert "$ca/server.crt" -key "$ca/server.key" >"$work/s_server.out" 2>&1) &
  s_server_pid=$!
  for _ in $(seq 400); do
    grep -q '^ACCEPT' "$work/s_server.out" 2>/dev/null && break
    sleep 0.05
  done
  sport=$(sed -n 's/^ACCEPT .*:\([0-9]*\)$/\1/p' "$work/s_server.out")
  [[ -n $sport ]] || fail "openssl s_server did not start"
  sbase="https://localhost:$sport"
  printf '{"url":"%s","key":"%s"}\n' "$sbase" "$key" >"$work/tls-me.json"
  printf '{"url":"%s","key":"%s"}\n' "$tbase" "$key" >"$work/tls.json"
  tlvgc="$lvg --config $work/tls.json"
  lim "$lvg" --config "$work/tls.json" me | jq -S . >"$work/me.tls" || fail "lvg me over HTTPS"
  lim curl -sf -H "Authorization: Bearer $key" "$tbase/v1/me" >/dev/null || fail "curl over HTTPS"
fi

# Sanity: both sides of each row do the same work and lvg succeeds.
progress "checking that both sides of each row do the same work"
[[ $(lim "$work/trivial") == '{"version": "0.1.0"}' ]] || fail "the trivial program misbehaves"
lim "$lvg" --config "$cfg" version | jq -e . >/dev/null || fail "lvg version printed no JSON"
lim "$lvg" --help | grep -q ledger || fail "lvg --help printed no command list"
lim "$lvg" --config "$cfg" me | jq -S . >"$work/me.lvg"
lim curl -sf -H "Authorization: Bearer $key" "$base/v1/me" | jq -S .data >"$work/me.curl"
cmp -s "$work/me.lvg" "$work/me.curl" || fail "lvg me differs from curl"
lim "$lvg" --config "$cfg" models | jq -S . >"$work/models.lvg"
lim curl -sf -H "Authorization: Bearer $key" "$base/v1/models" >"$work/models.json"
jq -S .data "$work/models.json" >"$work/models.curl"
cmp -s "$work/models.lvg" "$work/models.curl" || fail "lvg models differs"
rm -f "$out"
lim "$lvg" --config "$cfg" download A1 --output "$out" >/dev/null
cmp -s "$out" "$work/artifact.bin" || fail "lvg download differs"
lim "$lvg" --config "$cfg" upload "$work/upload.bin" | jq -e '.received > 10485760' >/dev/null ||
  fail "lvg upload did not send the file"
# The deep answer: lvg's indented output, blanks and newlines taken out, is the answer's data.
lim curl -sf -H "Authorization: Bearer $key" "$base/v1/ledger" >"$work/ledger.json"
python3 -c 'import sys
b = open(sys.argv[1], "rb").read()
assert b.startswith(b"{\"data\":") and b.endswith(b"}")
sys.stdout.buffer.write(b[8:-1])' "$work/ledger.json" >"$work/ledger.data"
lim "$lvg" --config "$cfg" ledger | lim tr -d ' \n' >"$work/ledger.lvg"
cmp -s "$work/ledger.lvg" "$work/ledger.data" || fail "lvg ledger differs from the answer"
ledger_bytes=$(stat -c %s "$work/ledger.json")
# Whether jq copes with it (jq 1.6 refuses past 256 levels): its own message if not.
jq_deep=ok
if ! lim jq . "$work/ledger.json" >/dev/null 2>"$work/jq.err"; then
  jq_deep=$(head -c 200 "$work/jq.err" | tr '\n' ' ' | sed 's/ *$//')
  [[ -n $jq_deep ]] || jq_deep="no answer within $limit s"
fi

# Formatting: seconds as milliseconds, KiB as MiB.
ms() {
  awk -v s="$1" 'BEGIN { m = s * 1000; printf (m < 100 ? "%.2f" : m < 1000 ? "%.1f" : "%.0f"), m }'
}
spread() { echo "$(ms "$1") ms ($(ms "$2")–$(ms "$3"))"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
# rss ARGV...: the largest peak RSS of $rss_runs runs, in MiB.
rss() { mib "$(interleave rss --runs "$rss_runs" --limit "$limit" --rm "$out" -- "$@" |
  jq .peak_kib)"; }

rows=()
drift=()
# row TITLE JSON LVG_NAME ANCHOR_LABEL ANCHOR_NAME LVG_RSS ANCHOR_RSS: one line of the table from
# an interleaved run; rows of at least 25 rounds also get a line in the drift table.
row() {
  local n am a10 a90 bm b10 b90 r r0 r1 blocks
  IFS=$'\t' read -r n am a10 a90 bm b10 b90 r r0 r1 blocks < <(jq -r --arg a "$3" --arg b "$5" '
    (.commands[] | select(.name == $a)) as $x | (.commands[] | select(.name == $b)) as $y |
    (.ratios[] | select(.num == $a and .den == $b)) as $r |
    [$x.runs, $x.median, $x.p10, $x.p90, $y.median, $y.p10, $y.p90, $r.ratio, $r.ci95[0],
     $r.ci95[1], ($r.blocks | map(tostring) | join(" "))] | @tsv' "$2")
  [[ -n $r ]] || fail "no $3/$5 ratio in $2"
  rows+=("| $1 | $n | $(spread "$am" "$a10" "$a90") | $4 | $(spread "$bm" "$b10" "$b90") | $(awk \
    -v r="$r" -v a="$r0" -v b="$r1" 'BEGIN { printf "%.2f (%.2f–%.2f)", r, a, b }') | $6 | $7 |")
  if ((n >= 25)); then
    drift+=("| $1 | $n | $(awk -v r="$r" -v b="$blocks" 'BEGIN {
      printf "%.2f |", r; k = split(b, x, " "); lo = x[1]; hi = x[1]
      for (i = 1; i <= k; i++) {
        printf " %.2f%s", x[i], i < k ? " ·" : " |"
        if (x[i] < lo) lo = x[i]
        if (x[i] > hi) hi = x[i]
      }
      printf " %.2f–%.2f", lo, hi }') |")
  fi
}
keep() { if [[ -n ${BENCH_RAW:-} ]]; then mkdir -p "$BENCH_RAW" && cp "$1" "$BENCH_RAW/"; fi; }

progress "start-up: $runs interleaved rounds of lvg version, lvg --help and two trivial programs"
interleave time --runs "$runs" --limit "$limit" \
  --cmd version "$lvgc version" --cmd help "$lvg --help" \
  --cmd trivial "$work/trivial" --cmd trivial-libs "$work/trivial-libs" \
  --ratio version trivial --ratio help trivial --ratio version trivial-libs >"$work/t-startup.json"
keep "$work/t-startup.json"
rss_version=$(rss "$lvg" --config "$cfg" version)
rss_trivial=$(rss "$work/trivial")
row "start-up: \`lvg version\`" "$work/t-startup.json" version "trivial C++" trivial \
  "$rss_version" "$rss_trivial"
row "start-up: \`lvg --help\`" "$work/t-startup.json" help "trivial C++" trivial \
  "$(rss "$lvg" --help)" "$rss_trivial"
row "start-up, same libraries: \`lvg version\`" "$work/t-startup.json" version \
  "trivial C++ + lvg's libraries" trivial-libs "$rss_version" "$(rss "$work/trivial-libs")"

progress "one request: $runs interleaved rounds of lvg me and curl"
interleave time --runs "$runs" --limit "$limit" \
  --cmd lvg "$lvgc me" --cmd curl "curl -sf $auth $base/v1/me" >"$work/t-me.json"
keep "$work/t-me.json"
row "one request: \`lvg me\`" "$work/t-me.json" lvg curl curl \
  "$(rss "$lvg" --config "$cfg" me)" \
  "$(rss curl -sf -H "Authorization: Bearer $key" -H 'Content-Type: application/json' \
    "$base/v1/me")"

progress "big answer: $xfer_runs interleaved rounds of lvg models and curl | jq ."
interleave time --runs "$xfer_runs" --limit "$limit" \
  --cmd lvg "$lvgc models" --sh jq "curl -sf $auth $base/v1/models | jq ." >"$work/t-models.json"
keep "$work/t-models.json"
row "big answer: \`lvg models\`, $(stat -c %s "$work/models.json") B" "$work/t-models.json" lvg \
  'curl \| jq .' jq "$(rss "$lvg" --config "$cfg" models)" \
  "curl $(rss curl -sf -H "Authorization: Bearer $key" "$base/v1/models"), jq $(rss jq . \
    "$work/models.json")"

progress "download: $xfer_runs interleaved rounds of lvg download and curl -o + sha256sum"
interleave time --runs "$xfer_runs" --limit "$limit" --rm "$out" \
  --cmd lvg "$lvgc download A1 --output $out" \
  --sh curl "curl -sf -o $out $base/v1/files/A1/content && sha256sum $out" >"$work/t-download.json"
keep "$work/t-download.json"
row "download 100 MiB, verified" "$work/t-download.json" lvg "curl -o + sha256sum" curl \
  "$(rss "$lvg" --config "$cfg" download A1 --output "$out")" \
  "curl $(rss curl -sf -o "$out" "$base/v1/files/A1/content"), sha256sum $(rss sha256sum \
    "$work/artifact.bin")"

progress "upload: $xfer_runs interleaved rounds of lvg upload and curl -F"
interleave time --runs "$xfer_runs" --limit "$limit" \
  --cmd lvg "$lvgc upload $work/upload.bin" \
  --cmd curl "curl -sf -H 'Authorization: Bearer $key' -F file=@$work/upload.bin $base/v1/uploads" \
  >"$work/t-upload.json"
keep "$work/t-upload.json"
row "upload 10 MiB" "$work/t-upload.json" lvg "curl -F" curl \
  "$(rss "$lvg" --config "$cfg" upload "$work/upload.bin")" \
  "$(rss curl -sf -H "Authorization: Bearer $key" -F "file=@$work/upload.bin" \
    "$base/v1/uploads")"

if [[ -n $tls ]]; then
  progress "HTTPS one request: $runs interleaved rounds of lvg me and curl"
  lim "$lvg" --config "$work/tls-me.json" me >/dev/null || fail "lvg me against s_server"
  interleave time --runs "$runs" --limit "$limit" \
    --cmd lvg "$lvg --config $work/tls-me.json me" --cmd curl "curl -sf $auth $sbase/v1/me" \
    >"$work/t-tls-me.json"
  keep "$work/t-tls-me.json"
  row "HTTPS one request: \`lvg me\`" "$work/t-tls-me.json" lvg curl curl \
    "$(rss "$lvg" --config "$work/tls-me.json" me)" \
    "$(rss curl -sf -H "Authorization: Bearer $key" "$sbase/v1/me")"
  progress "HTTPS big answer, download, upload: $xfer_runs interleaved rounds each"
  interleave time --runs "$xfer_runs" --limit "$limit" \
    --cmd lvg "$tlvgc models" --sh jq "curl -sf $auth $tbase/v1/models | jq ." \
    >"$work/t-tls-models.json"
  keep "$work/t-tls-models.json"
  row "HTTPS big answer: \`lvg models\`" "$work/t-tls-models.json" lvg 'curl \| jq .' jq – –
  interleave time --runs "$xfer_runs" --limit "$limit" --rm "$out" \
    --cmd lvg "$tlvgc download A1 --output $out" \
    --sh curl "curl -sf -o $out $tbase/v1/files/A1/content && sha256sum $out" \
    >"$work/t-tls-download.json"
  keep "$work/t-tls-download.json"
  row "HTTPS download 100 MiB, verified" "$work/t-tls-download.json" lvg "curl -o + sha256sum" \
    curl – –
  interleave time --runs "$xfer_runs" --limit "$limit" \
    --cmd lvg "$tlvgc upload $work/upload.bin" \
    --cmd curl "curl -sf -H 'Authorization: Bearer $key' -F file=@$work/upload.bin \
$tbase/v1/uploads" >"$work/t-tls-upload.json"
  keep "$work/t-tls-upload.json"
  row "HTTPS upload 10 MiB" "$work/t-tls-upload.json" lvg "curl -F" curl – –
fi

# The deep answer: wall time and peak RSS under GNU time, output to /dev/null.
progress "deep answer: $nested_runs runs of lvg ledger (about 700 MB of output each)"
interleave rss --runs "$nested_runs" --limit "$limit" -- "$lvg" --config "$cfg" ledger \
  >"$work/ledger.rss"
keep "$work/ledger.rss"
read -r d_kib d_med d_min d_max < <(jq -r '[.peak_kib, .median, .min, .max] | @tsv' \
  "$work/ledger.rss")
if [[ $jq_deep == ok ]]; then
  interleave rss --runs "$nested_runs" --limit "$limit" -- jq . "$work/ledger.json" \
    >"$work/ledger-jq.rss"
  read -r j_kib j_med j_min j_max < <(jq -r '[.peak_kib, .median, .min, .max] | @tsv' \
    "$work/ledger-jq.rss")
  deep_anchor="| jq . | $(ms "$j_med") ms ($(ms "$j_min")–$(ms "$j_max")) | $(awk -v a="$d_med" \
    -v b="$j_med" 'BEGIN { printf "%.2f", a / b }') | $(mib "$d_kib") | $(mib "$j_kib") |"
else
  deep_anchor="| jq . fails: ${jq_deep//|/\\|} | | | $(mib "$d_kib") | |"
fi
rows+=("| deep answer: \`lvg ledger\`, $ledger_bytes B, 10,000 levels | $nested_runs | $(ms \
  "$d_med") ms ($(ms "$d_min")–$(ms "$d_max")) $deep_anchor")

# One wait over $polls polls (two-second pauses, so this takes about 40 s): wall time and peak
# RSS from GNU time, polls and distinct connections as the server saw them.
if ((polls > 0)); then
  progress "wait over $polls polls (about $((2 * (polls - 1))) s)"
  task="W1-$polls"
  interleave rss --runs 1 --limit $((2 * polls + limit)) -- "$lvg" --config "$cfg" wait "$task" \
    >"$work/wait.rss"
  read -r wait_kib wait_s < <(jq -r '[.peak_kib, .median] | @tsv' "$work/wait.rss")
  stats=$(lim curl -sf "$base/stats/tasks/$task")
  wait_polls=$(jq .polls <<<"$stats")
  wait_conns=$(jq .connections <<<"$stats")
  rows+=("$(awk -v p="$wait_polls" -v c="$wait_conns" -v s="$wait_s" 'BEGIN {
    printf "| wait, %d polls | 1 | %.1f s, %d connection(s) | goal | 1 connection | %.1f |", \
      p, s, c, c }') $(mib "$wait_kib") | |")
fi

lvg_shown=$lvg
[[ $lvg == "$root"/* ]] && lvg_shown=${lvg#"$root"/}
echo
echo "Machine: $machine; load average $load_start at the start, $(cut -d' ' -f1-3 \
  /proc/loadavg) at the end; $(($(date +%s) - started)) s in all"
echo "lvg: $lvg_shown; $runs interleaved rounds for start-up and one request, $xfer_runs for the"
echo "big answer and the transfers, $nested_runs for the deep answer; peak RSS the largest of" \
  "$rss_runs runs"
echo "Tools: $(curl --version | head -1 | cut -d' ' -f1-2), $(jq --version)," \
  "$(python3 --version), $(c++ --version | head -1)"
echo
echo "| benchmark | runs | lvg median (p10–p90) | anchor | anchor median (p10–p90) |" \
  "lvg/anchor (95 % CI) | lvg peak RSS | anchor peak RSS |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
if ((${#drift[@]})); then
  echo
  echo "Drift check: the ratio of medians within each fifth of the rounds, in order."
  echo
  echo "| benchmark | runs | lvg/anchor | by fifths | range |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${drift[@]}"
fi
