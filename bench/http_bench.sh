#!/usr/bin/env bash
# The HTTP mode under load against its floor, with wrk: 16 keep-alive connections for 10 s
# each on
#   - trellum (default mode, port 8000) answering "get_engine_state" (state_id "status");
#   - trellum answering "get_static_data" (a file reply of example/data/json/);
#   - bench/poco_floor_server: Poco's HTTP server with the same settings answering one
#     fixed JSON string, the floor of the library itself.
# Prints requests/s, p50 and p99 latency of each and the ratio to the floor.
#
#   bench/http_bench.sh [BUILD_DIR]     (default: build/release; configured if missing)
#   NO_BUILD=1 uses the binaries already built; DURATION (10s), WRK_THREADS (4), ROUNDS (3).
#
# Loopback only. trellum's log lines (four per call) go to /dev/null.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
duration=${DURATION:-10s}
connections=16
threads=${WRK_THREADS:-4}
rounds=${ROUNDS:-3}
floor_port=18090

if [ -z "${NO_BUILD:-}" ]; then
    [ -f "$build/CMakeCache.txt" ] ||
        cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j "$(nproc)" --target trellum poco_floor_server >/dev/null
fi
trellum=$build/src/orvanta/trellum
floor=$build/bench/poco_floor_server

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_for_port() {
    for _ in $(seq 200); do
        port_busy "$1" && return 0
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    return 1
}

server_pid=
stop_server() {
    if [ -n "$server_pid" ]; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=
    fi
}
trap stop_server EXIT

# run_wrk NAME PORT METHOD -> one line "NAME req/s p50 p99"
run_wrk() {
    local name=$1 port=$2 method=$3 out
    out=$(METHOD=$method STATE_ID=status wrk -t"$threads" -c"$connections" -d"$duration" \
        --latency -s "$top/bench/wrk/jsonrpc.lua" "http://127.0.0.1:$port/jsonrpc")
    if grep -q "Non-2xx" <<<"$out"; then
        echo "$name: replies other than 200:" >&2
        echo "$out" >&2
        return 1
    fi
    local rps p50 p99
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    echo "$name $rps $p50 $p99"
}

for port in 8000 "$floor_port"; do
    if port_busy "$port"; then
        echo "port $port is in use; stop what listens there first" >&2
        exit 1
    fi
done

# Rounds alternate between trellum and the floor, so that a change in the machine's load
# falls on both; each target's median round (by requests/s) is reported.
declare -A rounds_of
cd "$top/example/runs/device-1/session"
for round in $(seq "$rounds"); do
    "$trellum" 2>/dev/null >/dev/null &
    server_pid=$!
    wait_for_port 8000
    rounds_of[get_engine_state]+="$(run_wrk trellum:get_engine_state 8000 get_engine_state)"$'\n'
    rounds_of[get_static_data]+="$(run_wrk trellum:get_static_data 8000 get_static_data)"$'\n'
    stop_server

    "$floor" "$floor_port" 2>/dev/null &
    server_pid=$!
    wait_for_port "$floor_port"
    rounds_of[floor]+="$(run_wrk floor:fixed_json "$floor_port" get_engine_state)"$'\n'
    stop_server
done

median() { sort -k2 -g | awk '{ line[NR] = $0 } END { print line[int((NR + 1) / 2)] }'; }
floor_line=$(median <<<"${rounds_of[floor]%$'\n'}")
floor_rps=$(awk '{print $2}' <<<"$floor_line")
echo "wrk -t$threads -c$connections -d$duration --latency, median of $rounds rounds"
printf '%-28s %12s %10s %10s %8s\n' target "requests/s" p50 p99 "/floor"
for target in get_engine_state get_static_data floor; do
    read -r name rps p50 p99 <<<"$(median <<<"${rounds_of[$target]%$'\n'}")"
    ratio=$(awk -v a="$rps" -v b="$floor_rps" 'BEGIN {printf "%.2f", a / b}')
    printf '%-28s %12s %10s %10s %8s\n' "$name" "$rps" "$p50" "$p99" "$ratio"
done
