#!/usr/bin/env bash
# The HTTP mode against its floor, bench/poco_floor_server (Poco's HTTP server with the same
# settings answering one fixed JSON string: the floor of the library itself):
#   1. throughput: wrk, 16 keep-alive connections for DURATION each on
#      - trellum (default mode, port 8000) answering "get_engine_state" (state_id "status");
#      - trellum answering "get_static_data" (a file reply of example/data/json/);
#      - the floor;
#      requests/s, p50 and p99 latency of each and the ratio to the floor;
#   2. a new client while 32 keep-alive connections are busy (wrk -c32): the time of one
#      request on a new connection (curl), SAMPLES times, median and largest, each given at most
#      MAX_WAIT seconds (a request not answered by then counts as a timeout);
#   3. a burst of BURST single-request connections opened at once (bench/http_burst.cpp): how
#      many got an HTTP reply;
#   4. a new client while SILENT connections send nothing and are reopened as soon as the server
#      closes them (bench/http_silent.cpp): the time of one request on a new connection, as in 2.
#
#   bench/http_bench.sh [BUILD_DIR]     (default: build/release, configured when missing)
#   NO_BUILD=1 uses the binaries already built; DURATION (10s), WRK_THREADS (4), ROUNDS (3),
#   SAMPLES (21), MAX_WAIT (5), BURST (2000), SILENT (116: the 16 threads and the 100 queue
#   places).
#
# Loopback only; ports 8000 and 18090 must be free (or run it in a network namespace of its
# own: unshare --net sh -c 'ip link set lo up && bench/http_bench.sh'). trellum's log lines
# (four per call) go to /dev/null.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
case $build in /*) ;; *) build=$PWD/$build ;; esac  # the script changes directory below
duration=${DURATION:-10s}
threads=${WRK_THREADS:-4}
rounds=${ROUNDS:-3}
samples=${SAMPLES:-21}
max_wait=${MAX_WAIT:-5}
burst=${BURST:-2000}
silent_count=${SILENT:-116}
floor_port=18090

if [ -z "${NO_BUILD:-}" ]; then
    [ -f "$build/CMakeCache.txt" ] ||
        cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j "$(nproc)" --target trellum poco_floor_server http_burst \
        http_silent >/dev/null
fi
trellum=$build/src/orvanta/trellum
floor=$build/bench/poco_floor_server
burster=$build/bench/http_burst
silent=$build/bench/http_silent
for program in "$trellum" "$floor" "$burster" "$silent"; do
    [ -x "$program" ] || { echo "$program is missing; build it first" >&2; exit 1; }
done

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

# start_server trellum|floor -> the port it listens on
start_server() {
    if [ "$1" = trellum ]; then
        "$trellum" >/dev/null 2>&1 &
        server_pid=$!
        wait_for_port 8000
    else
        "$floor" "$floor_port" >/dev/null 2>&1 &
        server_pid=$!
        wait_for_port "$floor_port"
    fi
}
port_of() { if [ "$1" = trellum ]; then echo 8000; else echo "$floor_port"; fi; }

# run_wrk NAME PORT METHOD -> one line "NAME req/s p50 p99"
run_wrk() {
    local name=$1 port=$2 method=$3 out
    out=$(METHOD=$method STATE_ID=status wrk -t"$threads" -c16 -d"$duration" \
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

# new_client_latency PORT busy|silent -> "median_ms largest_ms timeouts" of SAMPLES requests on
# new connections, each given at most MAX_WAIT seconds, while wrk keeps 32 keep-alive
# connections busy, or while http_silent holds SILENT connections that send nothing.
new_client_latency() {
    local port=$1 times=() t
    if [ "$2" = busy ]; then
        METHOD=get_engine_state STATE_ID=status wrk -t"$threads" -c32 -d1000s \
            -s "$top/bench/wrk/jsonrpc.lua" "http://127.0.0.1:$port/jsonrpc" >/dev/null &
    else
        "$silent" "$port" "$silent_count" 1000 >/dev/null &
    fi
    local load_pid=$!
    sleep 2
    for _ in $(seq "$samples"); do
        if t=$(curl -s -o /dev/null --max-time "$max_wait" -w '%{time_total}' -X POST \
            -H 'Content-Type: application/json' \
            -d '{"method":"create_sequence_reader","id":1}' "http://127.0.0.1:$port/jsonrpc"); then
            times+=("$t")
        else
            times+=(timeout)
        fi
        sleep 0.5
    done
    kill "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
    local timeouts
    timeouts=$(printf '%s\n' "${times[@]}" | grep -c timeout || true)
    printf '%s\n' "${times[@]}" | sed "s/timeout/$max_wait/" | sort -g |
        awk -v timeouts="$timeouts" '{ v[NR] = $1 * 1000 }
            END { printf "%.1f %.1f %d\n", v[int((NR + 1) / 2)], v[NR], timeouts }'
}

for port in 8000 "$floor_port"; do
    if port_busy "$port"; then
        echo "port $port is in use; stop what listens there first" >&2
        exit 1
    fi
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true  # the burst needs a descriptor per connection

cd "$top/example/runs/device-1/session"

# 1. Rounds alternate between trellum and the floor, so that a change in the machine's load
# falls on both; each target's median round (by requests/s) is reported.
declare -A rounds_of
for round in $(seq "$rounds"); do
    start_server trellum
    rounds_of[get_engine_state]+="$(run_wrk trellum:get_engine_state 8000 get_engine_state)"$'\n'
    rounds_of[get_static_data]+="$(run_wrk trellum:get_static_data 8000 get_static_data)"$'\n'
    stop_server

    start_server floor
    rounds_of[floor]+="$(run_wrk floor:fixed_json "$floor_port" get_engine_state)"$'\n'
    stop_server
done

median() { sort -k2 -g | awk '{ line[NR] = $0 } END { print line[int((NR + 1) / 2)] }'; }
floor_line=$(median <<<"${rounds_of[floor]%$'\n'}")
floor_rps=$(awk '{print $2}' <<<"$floor_line")
spread() { sort -k2 -g | awk '{ v[NR] = $2 } END { printf "%.0f-%.0f", v[1], v[NR] }'; }
echo "1. throughput: wrk -t$threads -c16 -d$duration --latency, median round of $rounds" \
    "(and the range of the rounds)"
printf '%-28s %12s %16s %10s %10s %8s\n' target "requests/s" "rounds" p50 p99 "/floor"
for target in get_engine_state get_static_data floor; do
    read -r name rps p50 p99 <<<"$(median <<<"${rounds_of[$target]%$'\n'}")"
    range=$(spread <<<"${rounds_of[$target]%$'\n'}")
    ratio=$(awk -v a="$rps" -v b="$floor_rps" 'BEGIN {printf "%.2f", a / b}')
    printf '%-28s %12s %16s %10s %10s %8s\n' "$name" "$rps" "$range" "$p50" "$p99" "$ratio"
done

# A new client's latency against each server in turn, while `$1` (busy or silent) clients hold
# connections: a table of the median, the largest and the timeouts.
latency_table() {
    printf '%-10s %12s %12s %10s\n' server "median ms" "largest ms" timeouts
    for server in trellum floor; do
        start_server "$server"
        read -r med max timeouts <<<"$(new_client_latency "$(port_of "$server")" "$1")"
        stop_server
        printf '%-10s %12s %12s %10s\n' "$server" "$med" "$max" "$timeouts"
    done
}

# 2. to 4., each server in turn.
echo
echo "2. a new client's request while wrk -c32 keeps 32 keep-alive connections busy" \
    "($samples samples, at most $max_wait s each)"
latency_table busy

echo
echo "3. $burst single-request connections opened at once (http_burst, 60 s at most)"
for server in trellum floor; do
    start_server "$server"
    printf '%-10s %s\n' "$server" "$("$burster" "$(port_of "$server")" "$burst" 60)"
    stop_server
done

echo
echo "4. a new client's request while $silent_count connections send nothing, each reopened as" \
    "soon as the server closes it ($samples samples, at most $max_wait s each)"
latency_table silent
