#!/bin/bash
# make demo: a hypervisor on a free loopback port whose settings provision pool "demo.calc", and
# a requester that selects a node of it: the hypervisor launches the worker on demand, connects
# the two, and the requester prints the answers and the hypervisor's graph. Once the requester
# is gone the idle worker is stopped by the hypervisor after its deadline; then the hypervisor
# is stopped. Whatever this script or its hypervisor started is killed on any exit, and every
# wait is bounded.
#   examples/demo.sh [build directory, default build]
#   <prefix>/share/brannock/examples/demo.sh [install prefix, default the script's own]
set -euo pipefail

here=$(dirname "$0")
source "$here/demo-lib.sh"
locate_programs demo "${1:-}" "$0"

work=$(mktemp -d "${TMPDIR:-/tmp}/brannock-demo.XXXXXX")
port=
hypervisor_pid=
requester_pid=

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    stop_process "$requester_pid"
    stop_launched "$hypervisor_pid"
    stop_hypervisor "$hypervisor_pid" "$port"
    if ((status != 0)) && [[ -f $work/hypervisor.log ]]; then
        echo "demo: failed; the hypervisor's log:" >&2
        tail -n 20 "$work/hypervisor.log" >&2
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Port 0: the hypervisor listens on a port the system finds free, on loopback only. Pool
# "demo.calc" is provisioned: a selection that finds no free node of it makes the hypervisor
# launch the worker (one requester per worker), and a worker idle for 2 s is stopped.
worker_path=$(cd "$(dirname "$worker")" && pwd)/$(basename "$worker")
cat >"$work/settings.json" <<JSON
{"hypervisorSettingsVersion": 2, "network": {"onlyLocalConnection": true, "socketPort": 0},
 "processProvisioning": {"strategy": "linearDistribution", "pools": [
   {"names": ["demo.calc"], "maxNumConnectionsPerNode": 1, "timeoutInSeconds": 2,
    "launcher": {"executable": "$worker_path", "redirectOutput": "$work/worker.out"}}]}}
JSON

# The hypervisor watches this script too ("MKZNT_PID").
start_hypervisor "$work/settings.json" "$work/hypervisor"
hypervisor_pid=$started_pid
port=$started_port
echo "hypervisor: listening on 127.0.0.1:$port"
export ZOK_HYPERVISOR_PORT=$port

echo "hypervisor: pool demo.calc is provisioned; no worker runs yet"

# In the background, so that a signal to this script is handled at once. The requester's
# selection makes the hypervisor launch the worker, under timeout like the requester: neither
# outlives the script by long, even one killed outright.
timeout 60 "$requester" &
requester_pid=$!
wait "$requester_pid"
requester_pid=

# Idle now: the hypervisor stops it once its 2 s deadline passed. Its output is shown whole
# after that: its first line may still be on its way when the requester is done.
for _ in $(seq 150); do
    grep -q "worker: stopped" "$work/worker.out" 2>/dev/null && break
    sleep 0.1
done
if ! grep -q "worker: stopped" "$work/worker.out" 2>/dev/null; then
    echo "demo: the hypervisor did not stop its idle worker" >&2
    exit 1
fi
echo "worker, launched by the hypervisor and stopped by it once idle (its output):"
sed 's/^/  /' "$work/worker.out" 2>/dev/null || true
timeout 20 "$hypervisor" stop "$port"
wait_for_end "$hypervisor_pid" 100
hypervisor_pid=
