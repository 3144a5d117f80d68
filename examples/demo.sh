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
default=build
[[ -x $here/../../../bin/ZOKHypervisor ]] && default=$here/../../..
root=${1:-$default}
if [[ -x $root/bin/ZOKHypervisor ]]; then
    # An installed package.
    hypervisor=$root/bin/ZOKHypervisor
    worker=$root/libexec/brannock/ZOKDemoWorker
    requester=$root/libexec/brannock/ZOKDemoRequester
else
    hypervisor=$root/programs/ZOKHypervisor/ZOKHypervisor
    worker=$root/examples/ZOKDemoWorker
    requester=$root/examples/ZOKDemoRequester
fi
for program in "$hypervisor" "$worker" "$requester"; do
    [[ -x $program ]] || { echo "demo: $program is not built (make build) nor installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/brannock-demo.XXXXXX")
port=
hypervisor_pid=
requester_pid=

# Running, not merely a child that ended and waits to be reaped.
alive() {
    local stat
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    stat=${stat##*) }
    [[ ${stat:0:1} != Z ]]
}

# Waits at most $2 tenths of a second for process $1 to end, then reaps it.
wait_for_end() {
    local tries=$2
    while alive "$1" && ((tries-- > 0)); do sleep 0.1; done
    alive "$1" && return 1
    wait "$1" 2>/dev/null || true
}

# SIGTERM, 5 s to end, then SIGKILL.
stop_process() {
    local pid=$1
    [[ -n $pid ]] && alive "$pid" || return 0
    kill -TERM "$pid" 2>/dev/null || true
    wait_for_end "$pid" 50 && return 0
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# The processes the hypervisor launched (its worker), by their parent: nothing else is touched.
stop_launched() {
    [[ -n $hypervisor_pid ]] || return 0
    local child
    for child in $(ps -o pid= --ppid "$hypervisor_pid" 2>/dev/null); do
        kill -TERM "$child" 2>/dev/null || true
    done
    for _ in $(seq 50); do
        [[ -z $(ps -o pid= --ppid "$hypervisor_pid" 2>/dev/null) ]] && return 0
        sleep 0.1
    done
    for child in $(ps -o pid= --ppid "$hypervisor_pid" 2>/dev/null); do
        kill -KILL "$child" 2>/dev/null || true
    done
}

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    stop_process "$requester_pid"
    stop_launched
    if [[ -n $hypervisor_pid ]] && alive "$hypervisor_pid"; then
        timeout 20 "$hypervisor" stop "$port" >/dev/null 2>&1 || true
        wait_for_end "$hypervisor_pid" 100 || true
        stop_process "$hypervisor_pid"
    fi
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

# The hypervisor watches this script too ("MKZNT_PID"): were the script killed outright, the
# hypervisor would end within a second.
# Made here: the loop below may read it before the background shell has opened it.
: >"$work/hypervisor.out"
(unset ZOK_HYPERVISOR_PORT; export MKZNT_PID=$$
 exec "$hypervisor" start "$work/settings.json" -o "$work/hypervisor.log" >"$work/hypervisor.out" 2>&1) &
hypervisor_pid=$!
for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on port \([0-9][0-9]*\).*/\1/p' "$work/hypervisor.out" | head -n 1)
    [[ -n $port ]] && break
    alive "$hypervisor_pid" || break
    sleep 0.1
done
if [[ -z $port ]]; then
    echo "demo: the hypervisor did not start:" >&2
    cat "$work/hypervisor.out" >&2
    exit 1
fi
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
