#!/usr/bin/env bash
# Installs what is missing, builds Trellum and starts it in the example working directory,
# by default as the HTTP JSON-RPC server on port 8000. Arguments are passed to trellum.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build/release" -j "$(nproc)" --target trellum >/dev/null
cd "$top/example/runs/device-1/session"
exec "$top/build/release/src/orvanta/trellum" "$@"
