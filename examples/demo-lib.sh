# Helpers of the demo scripts (sourced): processes are waited for with bounds and stopped
# by their own ids, never by name.

# Sets hypervisor, worker and requester from $2, a build directory or an install prefix
# (default: the prefix the script $3 is installed in, else "build"); $1 names the demo in errors.
locate_programs() {
    local name=$1 root=$2 here
    here=$(dirname "$3")
    if [[ -z $root ]]; then
        root=build
        [[ -x $here/../../../bin/ZOKHypervisor ]] && root=$here/../../..
    fi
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
    local program
    for program in "$hypervisor" "$worker" "$requester"; do
        [[ -x $program ]] || { echo "$name: $program is not built (make build) nor installed" >&2; exit 1; }
    done
}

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

# The processes hypervisor $1 launched (its workers), by their parent: nothing else is touched.
stop_launched() {
    [[ -n $1 ]] || return 0
    local child
    for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
        kill -TERM "$child" 2>/dev/null || true
    done
    for _ in $(seq 50); do
        [[ -z $(ps -o pid= --ppid "$1" 2>/dev/null) ]] && return 0
        sleep 0.1
    done
    for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
        kill -KILL "$child" 2>/dev/null || true
    done
}

# Starts "$hypervisor" with settings $1, its output in $2.out and its log in $2.log, watching
# this script ("MKZNT_PID": were the script killed outright, it would end within a second);
# sets started_pid and started_port, or fails with its output.
start_hypervisor() {
    started_port=
    # Made here: the loop below may read it before the background shell has opened it.
    : >"$2.out"
    (unset ZOK_HYPERVISOR_PORT; export MKZNT_PID=$$
     exec "$hypervisor" start "$1" -o "$2.log" >"$2.out" 2>&1) &
    started_pid=$!
    for _ in $(seq 100); do
        started_port=$(sed -n 's/.*listening on port \([0-9][0-9]*\).*/\1/p' "$2.out" | head -n 1)
        [[ -n $started_port ]] && return 0
        alive "$started_pid" || break
        sleep 0.1
    done
    echo "demo: the hypervisor did not start:" >&2
    cat "$2.out" >&2
    return 1
}

# Stops the hypervisor of pid $1 on port $2 as an operator would, killing it when it does not end.
stop_hypervisor() {
    [[ -n $1 ]] && alive "$1" || return 0
    timeout 20 "$hypervisor" stop "$2" >/dev/null 2>&1 || true
    wait_for_end "$1" 100 || true
    stop_process "$1"
}
