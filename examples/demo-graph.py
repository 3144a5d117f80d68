#!/usr/bin/python3
# demo-graph.py <port>: the graph of the hypervisor on 127.0.0.1:<port>, one line per node
# and one per peer it is joined with (the kind of channel), as the grid demo prints it.
import json
import socket
import sys


def ask(port, text):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        body = b"\0" + text.encode()
        s.sendall(bytes([0x82, len(body)]) + body)

        def receive(n):
            data = b""
            while len(data) < n:
                chunk = s.recv(n - len(data))
                if not chunk:
                    raise OSError("the hypervisor closed the connection")
                data += chunk
            return data

        head = receive(2)
        length = head[1] & 0x7F
        if length == 126:
            length = int.from_bytes(receive(2), "big")
        elif length == 127:
            length = int.from_bytes(receive(8), "big")
        return json.loads(receive(length)[1:])


def main():
    port = int(sys.argv[1])
    graph = ask(port, '{"_":"graph"}')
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
