"""Loopback web socket server for the tests: prints "PORT <port>", serves until
killed or until its standard input closes.

Arguments: [--deflate] [--cert FILE --key FILE]
  --deflate  agree on permessage-deflate when the client offers it
  --cert     serve wss:// with that certificate and key (PEM)

Each connection is sent one binary message, a JSON object describing the upgrade
request it came with: "path", "headers" (name in lower case -> list of values),
"extensions" (the agreed extension names). Then whatever the client sends is read
and dropped until it closes.
"""
import asyncio
import json
import os
import ssl
import sys

import websockets


async def handler(websocket, path=None):
    headers = {}
    for name, value in websocket.request_headers.raw_items():
        headers.setdefault(name.lower(), []).append(value)
    report = {
        "path": websocket.path,
        "headers": headers,
        "extensions": [e.name for e in websocket.extensions],
    }
    await websocket.send(json.dumps(report, sort_keys=True).encode("utf-8"))
    try:
        async for _ in websocket:
            pass
    except websockets.ConnectionClosed:
        pass


async def main():
    args = sys.argv[1:]
    compression = "deflate" if "--deflate" in args else None
    context = None
    if "--cert" in args:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args[args.index("--cert") + 1], args[args.index("--key") + 1])
    loop = asyncio.get_running_loop()
    stop = loop.create_future()

    def on_input():
        if not os.read(sys.stdin.fileno(), 1024) and not stop.done():
            stop.set_result(None)

    loop.add_reader(sys.stdin.fileno(), on_input)
    async with websockets.serve(handler, "127.0.0.1", 0, compression=compression, ssl=context) as server:
        port = server.sockets[0].getsockname()[1]
        print("PORT %d" % port, flush=True)
        await stop


asyncio.run(main())
