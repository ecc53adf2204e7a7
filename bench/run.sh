#!/usr/bin/env bash
# The comparative benchmark suite: whole lvg processes, each against a plain anchor doing the same
# work, measured side by side in one run against one loopback server (bench/gateway_server.py).
#
#   start-up        lvg version                      vs  a trivial C++ binary printing one line
#   one request     lvg me                           vs  curl with the same headers
#   big answer      lvg models (about 4 MB)          vs  curl | jq .
#   download 100MiB lvg download                     vs  curl -o FILE && sha256sum FILE
#   upload 10 MiB   lvg upload                       vs  curl -F file=@FILE
#   wait, 20 polls  lvg wait: connections opened     vs  the goal of one connection
#
# Wall times are hyperfine medians (both commands of a row in the same hyperfine call); peak RSS
# is GNU time's maximum resident set size of one run of each process. Prints a Markdown table.
#
# Usage: bench/run.sh [path/to/lvg] [runs] [transfer-runs]
#        (default build/release/lvg, 30 runs, 10 runs for the two transfers)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
lvg=$(realpath "${1:-$root/build/release/lvg}")
runs=${2:-30}
xfer_runs=${3:-10}
polls=${BENCH_POLLS:-20}  # polls of the wait row
for tool in hyperfine jq curl sha256sum python3 c++ pkg-config awk; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is required" >&2; exit 1; }
done
[[ -x $lvg ]] || { echo "run.sh: no lvg binary at $lvg" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
progress() { printf 'run.sh: %s\n' "$*" >&2; }

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
machine="$(nproc) CPUs, $cpu, Linux $(uname -r)"

# The start-up anchor: a C++ program that prints one short line, built like lvg (-O2, dynamic
# libstdc++), so the difference is what lvg does before and after main.
printf '#include <cstdio>\nint main() { std::puts("{\\"version\\": \\"0.1.0\\"}"); }\n' \
  >"$work/trivial.cpp"
c++ -O2 -o "$work/trivial" "$work/trivial.cpp"
# The same program made to load lvg's shared libraries: what start-up costs before main.
# shellcheck disable=SC2046
c++ -O2 -o "$work/trivial-libs" "$work/trivial.cpp" -Wl,--no-as-needed \
  $(pkg-config --libs libcurl liburiparser libutf8proc openssl)

progress "preparing a 100 MiB artifact and a 10 MiB upload"
head -c $((100 * 1048576)) /dev/urandom >"$work/artifact.bin"
head -c $((10 * 1048576)) /dev/urandom >"$work/upload.bin"

python3 "$root/bench/gateway_server.py" "$work/artifact.bin" A1 >"$work/port" &
server_pid=$!
for _ in $(seq 200); do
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
auth="-H 'Authorization: Bearer $key' -H 'Content-Type: application/json'"

# Sanity: both sides of each row do the same work and lvg succeeds.
"$lvg" --config "$cfg" me | jq -S . >"$work/me.lvg"
curl -sf -H "Authorization: Bearer $key" "$base/v1/me" | jq -S .data >"$work/me.curl"
cmp -s "$work/me.lvg" "$work/me.curl" || { echo "run.sh: lvg me differs from curl" >&2; exit 1; }
"$lvg" --config "$cfg" models | jq -S . >"$work/models.lvg"
curl -sf -H "Authorization: Bearer $key" "$base/v1/models" >"$work/models.json"
jq -S .data "$work/models.json" >"$work/models.curl"
cmp -s "$work/models.lvg" "$work/models.curl" || { echo "run.sh: lvg models differs" >&2; exit 1; }
rm -f "$out"
"$lvg" --config "$cfg" download A1 --output "$out" >/dev/null
cmp -s "$out" "$work/artifact.bin" || { echo "run.sh: lvg download differs" >&2; exit 1; }
"$lvg" --config "$cfg" upload "$work/upload.bin" | jq -e '.received > 10485760' >/dev/null ||
  { echo "run.sh: lvg upload did not send the file" >&2; exit 1; }

# Peak RSS in KiB of one run of a single process (no shell in between).
peak_rss() {
  rm -f "$out"
  if /usr/bin/time -f %M true >/dev/null 2>&1; then
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1 </dev/null
    cat "$work/rss"
  else
    python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
  fi
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

rows=()
# compare TITLE RUNS LVG_COMMAND ANCHOR_NAME ANCHOR_COMMAND [shell]: hyperfine medians of both,
# side by side; RSS columns are filled in by the caller. Without "shell" the commands are run
# directly (-N), which is the only accurate way for commands of a few milliseconds; pipelines
# need a shell, whose start-up hyperfine then subtracts.
compare() {
  local title=$1 n=$2 a=$3 name=$4 b=$5 mode=(-N)
  [[ ${6:-} == shell ]] && mode=()
  progress "$title"
  hyperfine "${mode[@]}" --style none --warmup 3 --runs "$n" --prepare "rm -f $out" \
    --export-json "$work/h.json" -n lvg "$a" -n "${name//\\/}" "$b" >/dev/null
  local ma mb
  ma=$(jq '.results[0].median' "$work/h.json")
  mb=$(jq '.results[1].median' "$work/h.json")
  row=$(awk -v t="$title" -v n="$name" -v a="$ma" -v b="$mb" \
    'BEGIN { printf "| %s | %.2f ms | %s | %.2f ms | %.2f |", t, a * 1000, n, b * 1000, a / b }')
}

lvgc="$lvg --config $cfg"
compare "start-up" "$runs" "$lvgc version" "trivial C++" "$work/trivial"
rows+=("$row $(mib "$(peak_rss "$lvg" --config "$cfg" version)") | $(mib "$(peak_rss "$work/trivial")") |")
compare "start-up, same libraries" "$runs" "$lvgc version" "trivial C++ + lvg's libraries" \
  "$work/trivial-libs"
rows+=("$row $(mib "$(peak_rss "$lvg" --config "$cfg" version)") | $(mib "$(peak_rss \
  "$work/trivial-libs")") |")

compare "one request (me)" "$runs" "$lvgc me" "curl" "curl -sf $auth $base/v1/me"
rows+=("$row $(mib "$(peak_rss "$lvg" --config "$cfg" me)") | $(mib "$(peak_rss curl -sf \
  -H "Authorization: Bearer $key" -H 'Content-Type: application/json' "$base/v1/me")") |")

compare "big answer (models, $(stat -c %s "$work/models.json") B)" "$runs" "$lvgc models" \
  'curl \| jq .' "curl -sf $auth $base/v1/models | jq ." shell
rows+=("$row $(mib "$(peak_rss "$lvg" --config "$cfg" models)") | curl $(mib "$(peak_rss curl \
  -sf -H "Authorization: Bearer $key" "$base/v1/models")"), jq $(mib "$(peak_rss jq . \
  "$work/models.json")") |")

compare "download 100 MiB" "$xfer_runs" "$lvgc download A1 --output $out" \
  "curl -o + sha256sum" "curl -sf -o $out $base/v1/files/A1/content && sha256sum $out" shell
lvg_rss=$(peak_rss "$lvg" --config "$cfg" download A1 --output "$out")
curl_rss=$(peak_rss curl -sf -o "$out" "$base/v1/files/A1/content")
sum_rss=$(peak_rss sha256sum "$work/artifact.bin")
rows+=("$row $(mib "$lvg_rss") | curl $(mib "$curl_rss"), sha256sum $(mib "$sum_rss") |")

compare "upload 10 MiB" "$xfer_runs" "$lvgc upload $work/upload.bin" "curl -F" \
  "curl -sf -H 'Authorization: Bearer $key' -F file=@$work/upload.bin $base/v1/uploads"
rows+=("$row $(mib "$(peak_rss "$lvg" --config "$cfg" upload "$work/upload.bin")") | $(mib \
  "$(peak_rss curl -sf -H "Authorization: Bearer $key" -F "file=@$work/upload.bin" \
  "$base/v1/uploads")") |")

# One wait over $polls polls (two-second pauses, so this takes about 40 s): wall time and peak
# RSS from GNU time, polls and distinct connections as the server saw them.
progress "wait over $polls polls (about $((2 * (polls - 1))) s)"
task="W1-$polls"
if /usr/bin/time -f %M true >/dev/null 2>&1; then
  /usr/bin/time -f '%e %M' -o "$work/wait" "$lvg" --config "$cfg" wait "$task" >/dev/null 2>&1
else
  start=$(date +%s.%N)
  "$lvg" --config "$cfg" wait "$task" >/dev/null 2>&1
  echo "$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }') 0" >"$work/wait"
fi
read -r wait_s wait_rss <"$work/wait"
stats=$(curl -sf "$base/stats/tasks/$task")
wait_polls=$(jq .polls <<<"$stats")
wait_conns=$(jq .connections <<<"$stats")
rows+=("$(awk -v p="$wait_polls" -v c="$wait_conns" -v s="$wait_s" \
  'BEGIN { printf "| wait, %d polls | %.1f s, %d connection(s) | goal | 1 connection | %.1f |", p, s, c, c }') $(mib "$wait_rss") | |")

echo
echo "Machine: $machine"
echo "lvg: $lvg; $runs runs per row ($xfer_runs for the transfers), medians; server on $base"
echo "Tools: $(curl --version | head -1 | cut -d' ' -f1-2), $(jq --version), $(hyperfine --version), $(c++ --version | head -1)"
echo
echo "| benchmark | lvg | anchor | anchor time | lvg/anchor | lvg peak RSS | anchor peak RSS |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
