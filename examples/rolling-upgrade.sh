#!/bin/bash
# A rolling upgrade on one host: a service controller starts three virtual machines of
# group g1 (each a hypervisor linked with a front hypervisor of another group), then the
# operator sets the new version on the controller and asks the front for "-rollingUpgrade".
# The front's from-zero elastic-scalability program (here the stand-in companion) has the
# controller start machines of the new version and stop the old ones, one at a time; the
# script prints the machines and their versions before and after. Whatever it started is
# stopped on any exit, and every wait is bounded.
#   examples/rolling-upgrade.sh [build directory, default build]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "${1:-build}" && pwd)
hypervisor=$root/programs/ZOKHypervisor/ZOKHypervisor
controller=$root/programs/servicecontroller/ZOKServiceController
companion=$root/WynElasticScalability
python=${PYTHON:-python3}
for program in "$hypervisor" "$controller" "$companion"; do
    [[ -x $program ]] || { echo "rolling-upgrade: $program is not built (make build)" >&2; exit 1; }
done
ask() { "$python" "$here/zok_ask.py" "$@"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/brannock-upgrade.XXXXXX")
controller_pid=
front_pid=

alive() {
    local stat
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    stat=${stat##*) }
    [[ ${stat:0:1} != Z ]]
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The machines the controller started that still listen: "<port> <instance id> <version>".
machines() {
    local file port
    for file in "$work"/tmpConfig_*.json; do
        [[ -e $file ]] || continue
        port=${file##*tmpConfig_}
        port=${port%.json}
        listening "$port" || continue
        "$python" -c 'import json,sys; d=json.load(open(sys.argv[1]))["deploymentInfos"]
print(sys.argv[2], d["vmInstanceID"], d["podDefVersion"])' "$file" "$port"
    done
}

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    local port rest
    # The machines first (they are detached), then the front, then the controller.
    while read -r port rest; do
        [[ -n $port ]] && timeout 20 "$hypervisor" stop "$port" >/dev/null 2>&1 || true
    done < <(machines)
    if [[ -n $front_pid ]] && alive "$front_pid"; then
        timeout 20 "$hypervisor" stop "$front" >/dev/null 2>&1 || true
    fi
    for pid in $front_pid $controller_pid; do
        alive "$pid" && kill -TERM "$pid" 2>/dev/null || true
    done
    for _ in $(seq 100); do
        [[ -z $(machines) ]] && ! { [[ -n $front_pid ]] && alive "$front_pid"; } && break
        sleep 0.1
    done
    for pid in $front_pid $controller_pid; do
        alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if ((status != 0)); then
        echo "rolling-upgrade: failed; the logs:" >&2
        tail -n 20 "$work"/*.log >&2 2>/dev/null || true
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Free loopback ports: the front's, the controller's, and a range for the machines, below
# the system's ephemeral ports (32768 and up), so that no outgoing connection takes one
# of them while the machines come and go.
read -r front sc base < <("$python" - <<'PY'
import random, socket
def free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False
while True:
    base = random.randrange(20000, 32700)
    if all(free(p) for p in range(base, base + 10)):
        print(base, base + 1, base + 2)
        break
PY
)

mkdir "$work/inst"
ln -s "$hypervisor" "$work/inst/ZOKHypervisor"
# Each machine's settings: this template, with its port, instance and version filled in.
cat >"$work/computeHypervisor.json" <<JSON
{"hypervisorSettingsVersion": 2, "group": "g1", "network": {"onlyLocalConnection": true}}
JSON
cat >"$work/sc.json" <<JSON
{"installFolder": "$work/inst", "IPList": "127.0.0.1:$front", "serviceControllerPort": $sc,
 "hypSocketRangeMin": $base, "timeToScaleOutInSeconds": 0, "timeToScaleInInSeconds": 0}
JSON
# The front: its from-zero program reaches the controller and replaces one machine at a time.
cat >"$work/front.json" <<JSON
{"hypervisorSettingsVersion": 2, "group": "front",
 "network": {"onlyLocalConnection": true, "socketPort": $front},
 "deploymentInfos": {"vmInstanceID": "front", "vmInstanceNumber": 0},
 "elasticScalabilityFrom0": {"version": 3, "updateInSeconds": 1,
   "groups": [{"group": "g1", "pools": ["worker"]}], "rollingUpgrade": {"vmToProcessInParallel": 1}},
 "simulation": {"serviceControllerPort": $sc}}
JSON

# Test-harness timing ("MKZNT_PID"): steps and grace of 1 s, and every hypervisor ends
# within a second once this script is gone.
export MKZNT_PID=$$
export PATH=$root:$root/programs/servicecontroller:$root/programs/ZOKHypervisor:$PATH
unset ZOK_HYPERVISOR_PORT
cd "$work"
"$controller" run sc.json >controller.out 2>&1 &
controller_pid=$!
: >front.out
"$hypervisor" start front.json -o front.log >front.out 2>&1 &
front_pid=$!

# Waits at most $1 tenths of a second for the command that follows to succeed.
within() {
    local tries=$1
    shift
    until "$@"; do
        ((tries-- > 0)) || return 1
        sleep 0.1
    done
}
within 100 listening "$sc" || { echo "rolling-upgrade: the controller did not start" >&2; exit 1; }
within 100 listening "$front" || { echo "rolling-upgrade: the front hypervisor did not start" >&2; exit 1; }
echo "controller on 127.0.0.1:$sc, front hypervisor on 127.0.0.1:$front"
# The front's client connected to its from-zero program before the machines link.
connected() { ask "$front" '{"_":"elasticScalabilityFrom0","action":"-status"}' | grep -q '"responsive":true'; }
within 200 connected || { echo "rolling-upgrade: the front's from-zero program did not start" >&2; exit 1; }

for _ in 1 2 3; do
    "$controller" -q scaleh "$sc" -is_scale_out 1 -number_of_scaled_vm 1
done
hypervisors() { ask "$front" '{"_":"nbHypervisors"}' | grep -q "\"answer\":$1}"; }
within 300 hypervisors 4 || { echo "rolling-upgrade: the machines did not link with the front" >&2; exit 1; }
echo "before:"
machines | sed 's/^/  /'

"$controller" rollingUpgrade "$sc" -newVersion v2
ask "$front" '{"_":"elasticScalability","action":"-rollingUpgrade","newPodDefVersion":"v2"}' 0
running() { [[ $(ask "$front" '{"_":"checkInternals","check":"CHECK_RUNotRunning"}') == "$1" ]]; }
within 100 running Error || { echo "rolling-upgrade: the upgrade did not start" >&2; exit 1; }
echo "upgrade running"
within 1200 running OK || { echo "rolling-upgrade: the upgrade did not end" >&2; exit 1; }
echo "upgrade done"
upgraded() { [[ $(machines | grep -c " v2$") == 3 && $(machines | wc -l) == 3 ]]; }
within 300 upgraded || { echo "rolling-upgrade: the old machines are still there" >&2; machines >&2; exit 1; }
echo "after:"
machines | sed 's/^/  /'
