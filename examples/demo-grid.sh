#!/bin/bash
# make demo-grid: three hypervisors on free loopback ports, linked into one grid; only the
# third provisions pool "demo.calc". A requester registered with the first selects a node of
# that pool: the first forwards the request, the third launches the worker and the two nodes
# are joined across the grid. The script prints the path (hypervisor asked, hypervisor chosen,
# worker pid, channel kind), the answers and each hypervisor's graph, then stops everything.
# Whatever this script or its hypervisors started is ended on any exit, and every wait is bounded.
#   examples/demo-grid.sh [build directory, default build]
#   <prefix>/share/brannock/examples/demo-grid.sh [install prefix, default the script's own]
set -euo pipefail

here=$(dirname "$0")
source "$here/demo-lib.sh"
locate_programs demo-grid "${1:-}" "$0"

work=$(mktemp -d "${TMPDIR:-/tmp}/brannock-demo-grid.XXXXXX")
pids=()
ports=()
requester_pid=

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    stop_process "$requester_pid"
    local i
    for i in "${!pids[@]}"; do
        stop_launched "${pids[$i]}"
        stop_hypervisor "${pids[$i]}" "${ports[$i]}"
    done
    if ((status != 0)); then
        for i in "${!pids[@]}"; do
            echo "demo-grid: failed; the log of hypervisor $((i + 1)):" >&2
            tail -n 10 "$work/hypervisor$((i + 1)).log" >&2 2>/dev/null || true
        done
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

worker_path=$(cd "$(dirname "$worker")" && pwd)/$(basename "$worker")
network='"network": {"privateIP": "127.0.0.1", "socketPort": 0}'
for i in 1 2; do
    cat >"$work/settings$i.json" <<JSON
{"hypervisorSettingsVersion": 2, $network,
 "processProvisioning": {"strategy": "linearDistribution", "pools": []}}
JSON
done
# One requester per worker; a worker idle for 2 s is stopped.
cat >"$work/settings3.json" <<JSON
{"hypervisorSettingsVersion": 2, $network,
 "processProvisioning": {"strategy": "linearDistribution", "pools": [
   {"names": ["demo.calc"], "maxNumConnectionsPerNode": 1, "timeoutInSeconds": 2,
    "launcher": {"executable": "$worker_path", "redirectOutput": "$work/worker.out"}}]}}
JSON

for i in 1 2 3; do
    start_hypervisor "$work/settings$i.json" "$work/hypervisor$i"
    pids+=("$started_pid")
    ports+=("$started_port")
    echo "hypervisor $i: listening on 127.0.0.1:$started_port"
done
timeout 20 "$hypervisor" -q link "127.0.0.1:${ports[0]}" "127.0.0.1:${ports[1]}" "127.0.0.1:${ports[2]}" | sed 's/^/  1 linked with /'
timeout 20 "$hypervisor" -q link "127.0.0.1:${ports[1]}" "127.0.0.1:${ports[2]}" | sed 's/^/  2 linked with /'
echo "grid: pool demo.calc is provisioned by hypervisor 3 only; no worker runs yet"

# The requester keeps its channel once answered, until the graphs are printed.
hold=$work/hold
ZOK_HYPERVISOR_PORT=${ports[0]} ZOK_DEMO_HOLD=$hold timeout 60 "$requester" >"$work/requester.out" 2>&1 &
requester_pid=$!
for _ in $(seq 300); do
    grep -q "requester: answered" "$work/requester.out" && break
    alive "$requester_pid" || break
    sleep 0.1
done
if ! grep -q "requester: answered" "$work/requester.out"; then
    cat "$work/requester.out" >&2
    echo "demo-grid: the requester got no answers" >&2
    exit 1
fi

worker_pid=$(ps -o pid= --ppid "${pids[2]}" | head -n 1 | tr -d ' ')
kind=$(/usr/bin/python3 "$here/demo-graph.py" "${ports[0]}" | sed -n 's/.*joined with demo.calc of .* by //p' | head -n 1)
echo "path: asked hypervisor 1 (127.0.0.1:${ports[0]}), chosen hypervisor 3 (127.0.0.1:${ports[2]}),"
echo "      worker pid ${worker_pid:-?}, channel ${kind:-?}"
grep -v "holding" "$work/requester.out" || true
for i in 0 1 2; do
    /usr/bin/python3 "$here/demo-graph.py" "${ports[$i]}"
done
: >"$hold"
wait "$requester_pid"
requester_pid=
tail -n 1 "$work/requester.out"

for i in 2 1 0; do
    stop_launched "${pids[$i]}"
    timeout 20 "$hypervisor" stop "${ports[$i]}"
    wait_for_end "${pids[$i]}" 100
done
pids=()
ports=()
