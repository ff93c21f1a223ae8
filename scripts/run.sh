#!/usr/bin/env bash
# Installs what is missing, builds Trellum and starts it in the example working directory,
# by default as the HTTP JSON-RPC server on port 8000. Arguments are passed to trellum.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build/release" -j "$(nproc)" --target trellum >/dev/null
# Example reads for the measurement modes: a few small synthetic reads, made once.
raw="$top/example/runs/device-1/session/data/raw"
if ! ls "$raw"/*.fast5 >/dev/null 2>&1; then
  cmake --build "$top/build/release" -j "$(nproc)" --target make_fast5 >/dev/null
  "$top/build/release/tools/make_fast5/make_fast5" --out "$raw" --reads 3 --events 400 \
    --template-events 180 >/dev/null
fi
cd "$top/example/runs/device-1/session"
exec "$top/build/release/src/orvanta/trellum" "$@"
