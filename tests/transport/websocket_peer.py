"""A web socket client that talks to our server: every message it sends starts
with a message header byte (0x00 text, 0x80 binary) and must come back unchanged.

usage: websocket_peer.py PORT MODE   (MODE: plain, deflate, bits, nocontext)
"""
import asyncio
import os
import sys

import websockets
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory

TIMEOUT = 10


def options(mode):
    if mode == "plain":
        return {"compression": None}
    if mode == "deflate":
        return {"compression": "deflate"}
    if mode == "bits":
        factory = ClientPerMessageDeflateFactory(client_max_window_bits=10, server_max_window_bits=11)
    elif mode == "nocontext":
        factory = ClientPerMessageDeflateFactory(server_no_context_takeover=True, client_no_context_takeover=True)
    else:
        raise SystemExit("unknown mode " + mode)
    return {"compression": None, "extensions": [factory]}


async def echo(ws, message, expected=None):
    await asyncio.wait_for(ws.send(message), TIMEOUT)
    got = await asyncio.wait_for(ws.recv(), TIMEOUT)
    if expected is None:
        expected = message.encode() if isinstance(message, str) else message
    if got != expected:
        raise SystemExit("echo differs: sent %d bytes, got %d" % (len(expected), len(got)))


async def main(port, mode):
    async with websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None, open_timeout=TIMEOUT,
                                  **options(mode)) as ws:
        print("extensions:", ws.response_headers.get("Sec-WebSocket-Extensions", ""), flush=True)
        await echo(ws, "\x00" + '{"_":"hello","n":1}')
        await echo(ws, b"\x80" + bytes(range(256)) * 64)
        print("text and binary", flush=True)
        # Fragmented messages, text and binary.
        await echo(ws, ["\x00" + '{"_":', '"frag', 'mented"}'], b"\x00" + b'{"_":"fragmented"}')
        await echo(ws, [b"\x80one", b"two", b"three"], b"\x80onetwothree")
        print("fragmented", flush=True)
        pong = await ws.ping(b"abc")
        await asyncio.wait_for(pong, TIMEOUT)
        print("ping", flush=True)
        large = b"\x80" + os.urandom(300000) + b"z" * 300000
        await echo(ws, large)
        for i in range(20):
            await echo(ws, b"\x80" + (b"again %d " % i) * 100)
        print("large and repeated", flush=True)
    print("done", flush=True)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2]))
