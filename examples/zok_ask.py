#!/usr/bin/env python3
"""zok_ask.py <port> <JSON text> [seconds]: says the text to the hypervisor listening on
127.0.0.1:<port> as a local tool and prints its answer, if one comes within the wait (1 s
by default; 0 waits for none). Exits 1 when the hypervisor cannot be reached.

A hypervisor's plain messages: 0x82, the body's length in 7, 16 or 64 bits, then the body,
whose first byte is the message type (0 for a text) followed by the text."""
import socket
import struct
import sys


def frame(text):
    body = b"\0" + text.encode()
    if len(body) < 126:
        head = bytes([0x82, len(body)])
    elif len(body) < 65536:
        head = bytes([0x82, 126]) + struct.pack(">H", len(body))
    else:
        head = bytes([0x82, 127]) + struct.pack(">Q", len(body))
    return head + body


def receive(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def ask(port, text, wait=1.0):
    """Says text to the hypervisor on 127.0.0.1:<port>; its answer, or None when none came
    within wait seconds (0 waits for none). Raises OSError when it cannot be reached."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(frame(text))
        if wait <= 0:
            return None
        sock.settimeout(wait)
        try:
            head = receive(sock, 2)
            length = head[1]
            if length == 126:
                length = struct.unpack(">H", receive(sock, 2))[0]
            elif length == 127:
                length = struct.unpack(">Q", receive(sock, 8))[0]
            body = receive(sock, length)
        except (OSError, ConnectionError):
            return None
    return body[1:].decode(errors="replace")


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    port, text = int(sys.argv[1]), sys.argv[2]
    wait = float(sys.argv[3]) if len(sys.argv) == 4 else 1.0
    try:
        answer = ask(port, text, wait)
    except OSError as error:
        print(f"zok_ask: 127.0.0.1:{port}: {error}", file=sys.stderr)
        return 1
    if answer is not None:
        print(answer)
    return 0


if __name__ == "__main__":
    sys.exit(main())
