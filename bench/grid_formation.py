#!/usr/bin/python3
"""How fast ZOKHypervisor processes on loopback form a grid, and what the grid costs.

For each size, starts one hypervisor, then the others each with -linkWith the first,
measures the time until every member answers "nbHypervisors" with the size, then each
member's processor time (user + system, from /proc) while forming and over the 30 s
after. Run in test-harness timing (MKZNT_PID: a loop every 0.5 s) and default timing
(every 5 s).

  bench/grid_formation.py <build folder> [sizes...] [--idle seconds]
"""
import json, os, re, signal, socket, subprocess, sys, tempfile, time

TICK = os.sysconf("SC_CLK_TCK")


def ask(port, text, timeout=5):
    body = b"\0" + text.encode()
    head = bytes([0x82, len(body)]) if len(body) < 126 else bytes([0x82, 126, len(body) >> 8, len(body) & 255])
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(head + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return None
            data += chunk
            if len(data) >= 2:
                n, h = data[1] & 127, 2
                if n == 126 and len(data) >= 4:
                    n, h = (data[2] << 8) | data[3], 4
                if len(data) >= h + n:
                    return data[h + 1:h + n].decode()


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def run(program, size, harness, idle, folder):
    env = dict(os.environ)
    env.pop("ZOK_HYPERVISOR_PORT", None)
    if harness:
        env["MKZNT_PID"] = str(os.getpid())
    else:
        env.pop("MKZNT_PID", None)
    env["PATH"] = os.path.dirname(program) + ":" + env.get("PATH", "/usr/bin:/bin")
    settings = os.path.join(folder, "grid.json")
    with open(settings, "w") as f:
        json.dump({"hypervisorSettingsVersion": 2, "network": {"privateIP": "127.0.0.1", "socketRange": "0"}}, f)
    members = []
    try:
        start = time.monotonic()
        for i in range(size):
            argv = [program, "start", settings]
            if members:
                argv += ["-linkWith", "127.0.0.1:%d" % members[0][1]]
            p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            for line in p.stdout:
                m = re.search(r"listening on port (\d+)", line)
                if m:
                    break
            members.append((p, int(m.group(1))))
        while True:
            counts = [json.loads(ask(port, '{"_":"nbHypervisors"}') or "{}").get("answer") for _, port in members]
            if all(c == size for c in counts):
                break
            if time.monotonic() - start > 600:
                raise RuntimeError("not linked within 600 s: %s" % counts)
            time.sleep(0.05)
        formed = time.monotonic() - start
        forming = [cpu(p.pid) for p, _ in members]
        time.sleep(idle)
        after = [cpu(p.pid) for p, _ in members]
        idleShare = [100 * (b - a) / idle for a, b in zip(forming, after)]
        return formed, max(forming), sum(idleShare) / size, max(idleShare)
    finally:
        for p, _ in members:
            p.kill()
            p.wait()


def main():
    args = sys.argv[1:]
    idle = 30
    if "--idle" in args:
        i = args.index("--idle")
        idle = float(args[i + 1])
        del args[i:i + 2]
    program = os.path.join(args[0], "programs", "ZOKHypervisor", "ZOKHypervisor")
    sizes = [int(a) for a in args[1:]] or [2, 4, 8, 12, 16]
    print("| timing | hypervisors | all linked after (s) | most CPU of one while forming (s) | "
          "idle CPU per hypervisor, mean / most (% of a core) |")
    print("|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as folder:
        for harness in (True, False):
            for size in sizes:
                formed, forming, mean, most = run(program, size, harness, idle, folder)
                print("| %s | %d | %.2f | %.2f | %.2f / %.2f |" % (
                    "test harness (0.5 s loop)" if harness else "default (5 s loop)", size, formed, forming, mean,
                    most), flush=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    main()
