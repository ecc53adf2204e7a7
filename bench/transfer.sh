#!/usr/bin/env bash
# Whole-process comparison of the transfer commands against curl on loopback:
#   download of a 100 MiB artifact: lvg download  vs  curl -o FILE && sha256sum FILE
#   upload of a 10 MiB file:        lvg upload    vs  curl -F file=@FILE
# Reports the median wall times (hyperfine), their ratio and the peak RSS of each side.
#
# Usage: bench/transfer.sh [path/to/lvg] [runs]    (default build/release/lvg, 10 runs)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
lvg=$(realpath "${1:-$root/build/release/lvg}")
runs=${2:-10}
for tool in hyperfine jq curl sha256sum python3; do
  command -v "$tool" >/dev/null || { echo "transfer.sh: $tool is required" >&2; exit 1; }
done
[[ -x $lvg ]] || { echo "transfer.sh: no lvg binary at $lvg" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((100 * 1048576)) /dev/urandom >"$work/artifact.bin"
head -c $((10 * 1048576)) /dev/urandom >"$work/upload.bin"

python3 "$root/bench/gateway_server.py" "$work/artifact.bin" A1 >"$work/port" &
server_pid=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  sleep 0.05
done
port=$(cat "$work/port")
base="http://127.0.0.1:$port"
key="bench-key-0123456789abcdefghijklmnopqrstuvwxyz"
umask 077
printf '{"url":"%s","key":"%s"}\n' "$base" "$key" >"$work/client.json"

out="$work/out.bin"
lvg_get="$lvg --config $work/client.json download A1 --output $out >/dev/null"
curl_get="curl -sf -o $out $base/v1/files/A1/content && sha256sum $out >/dev/null"
lvg_put="$lvg --config $work/client.json upload $work/upload.bin >/dev/null"
curl_put="curl -sf -H 'Authorization: Bearer $key' -F file=@$work/upload.bin $base/v1/uploads >/dev/null"

# Sanity: the download verifies and publishes the same bytes curl fetches.
rm -f "$out"
eval "$lvg_get"
cmp -s "$out" "$work/artifact.bin" || { echo "transfer.sh: lvg download differs" >&2; exit 1; }

# Peak resident set size in KiB of one run of a shell command line.
peak_rss() {
  rm -f "$out"
  if /usr/bin/time -f %M true >/dev/null 2>&1; then
    /usr/bin/time -f %M -o "$work/rss" bash -c "$1" && cat "$work/rss"
  else
    python3 -c 'import resource, subprocess, sys
subprocess.run(["bash", "-c", sys.argv[1]], check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$1"
  fi
}

compare() {  # title, lvg command, curl command
  local title=$1 a=$2 b=$3
  hyperfine --style none --warmup 2 --runs "$runs" --prepare "rm -f $out" \
    --export-json "$work/h.json" -n lvg "$a" -n curl "$b" >/dev/null
  local ma mb
  ma=$(jq '.results[0].median' "$work/h.json")
  mb=$(jq '.results[1].median' "$work/h.json")
  printf '%s\n' "$title"
  printf '  median wall time: lvg %.1f ms, curl %.1f ms, ratio lvg/curl %.2f\n' \
    "$(jq -n "$ma * 1000")" "$(jq -n "$mb * 1000")" "$(jq -n "$ma / $mb")"
  printf '  peak RSS: lvg %s KiB, curl %s KiB\n' "$(peak_rss "$a")" "$(peak_rss "$b")"
}

echo "lvg: $lvg, $runs runs each, server on $base"
compare "download 100 MiB (lvg download vs curl -o + sha256sum)" "$lvg_get" "$curl_get"
compare "upload 10 MiB (lvg upload vs curl -F)" "$lvg_put" "$curl_put"
