#!/usr/bin/python3
# demo-graph.py <port>: the graph of the hypervisor on 127.0.0.1:<port>, one line per node
# and one per peer it is joined with (the kind of channel), as the grid demo prints it.
import json
import sys

from zok_ask import ask


def main():
    port = int(sys.argv[1])
    answer = ask(port, '{"_":"graph"}', 5)
    if answer is None:
        sys.exit(f"demo-graph: no graph from 127.0.0.1:{port}")
    graph = json.loads(answer)
    print(f"graph of 127.0.0.1:{port}:")
    for node in graph.get("nodes", []):
        own = node.get("hypervisorId") == 0
        where = f"pid {node.get('pid', '-')}" if own else f"behind link {node.get('hypervisorId')}"
        print(f"  {node.get('pool')} #{node.get('hypervisorId')}.{node.get('id')} ({where})")
        for client in node.get("clients", []):
            kind = client.get("type", "to come")
            print(f"    joined with {client.get('pool')} of 127.0.0.1:{client.get('hypervisorPort')} by {kind}")


if __name__ == "__main__":
    main()
