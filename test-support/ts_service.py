#!/usr/bin/python3
"""Time-series websocket service for tests.

Plays the time-series ingestion service on 127.0.0.1: it accepts websocket
connections (plain, or TLS with --cert/--key), records the handshake of each
connection and every message it receives, and answers each message from a
script that the test changes while the service runs.

It is driven through its standard input and output, which the C++ launcher
(ts_service.h) connects to a socket: one JSON object per line in, one JSON
object per line out. The first line out is {"ready": true, "port": N} once the
service listens. The service ends when its standard input reaches end of file,
so it never outlives the test that started it.

It can also run on its own, from a plain command line:

  /usr/bin/python3 ts_service.py --no-stdin --cert server.pem --key server.key \
      --port 8443 --port-file port --records records.jsonl

With --no-stdin it reads no commands, answers every message with the default
{"statusCode": 202}, and runs until SIGTERM or SIGINT. --port-file receives the
port once the service listens; --records (with or without --no-stdin) appends
one JSON line per message received:
  {"event": "message", "connection": N, "size": BYTES, "at": SECONDS, "text": "..."}
("at" is time.monotonic() when the message arrived; "text" is left out with
--no-bodies).

Run it with Debian's /usr/bin/python3 (python3-websockets 10.4).

Replies ("actions"), as JSON objects:
  {"kind": "status", "status": 202}     answers {"statusCode": 202}
  {"kind": "raw", "text": "..."}        answers the text as it is
  {"kind": "echo"}                      answers the received text itself
  {"kind": "none"}                      answers nothing
  {"kind": "close"}                     closes the connection, answers nothing
Any action may carry "delay_ms" (wait before acting) and "close_after": true
(close the connection after the answer).

Commands:
  {"cmd": "default", "action": A}            the answer when no queued one is left
  {"cmd": "queue", "actions": [A, ...]}      answers for the next messages, in order
  {"cmd": "handshake", "status": S, "delay_ms": D}
                                             refuse new handshakes with HTTP status S
                                             (0 accepts) after waiting D ms
  {"cmd": "close_all"}                       closes every open connection
  {"cmd": "records"}                         hands over (and forgets) the connections
                                             and messages recorded since the last call
Every answer holds "ok" and the counters "messages", "connections", "open"
and "bytes".
"""

import argparse
import asyncio
import collections
import errno
import http
import json
import os
import select
import signal
import ssl
import sys
import time

import websockets
import websockets.exceptions
import websockets.frames
import websockets.legacy.framing
import websockets.server

BIND_RETRY_SECONDS = 10.0

# Debian's websockets comes without its C speed-ups, and the pure Python
# unmasking takes about 100 ms for a 300 KB message. XOR-ing each of the four
# byte lanes through a translation table runs in C and is many times faster.
XOR_TABLES = [bytes(value ^ key for value in range(256)) for key in range(256)]


def apply_mask(data, mask):
    if len(mask) != 4:
        raise ValueError("mask must contain 4 bytes")
    data = bytes(data)
    out = bytearray(data)
    for lane in range(4):
        out[lane::4] = data[lane::4].translate(XOR_TABLES[mask[lane]])
    return bytes(out)


websockets.frames.apply_mask = apply_mask
websockets.legacy.framing.apply_mask = apply_mask


class Script:
    """What the service answers, and what it has recorded."""

    def __init__(self, keep_bodies, records_file=None):
        self.keep_bodies = keep_bodies
        self.records_file = records_file
        self.default = {"kind": "status", "status": 202}
        self.queue = collections.deque()
        self.handshake_status = 0
        self.handshake_delay = 0.0
        self.new_connections = []
        self.new_messages = []
        self.connection_count = 0
        self.message_count = 0
        self.byte_count = 0
        self.open = set()

    def next_action(self):
        return self.queue.popleft() if self.queue else self.default

    def add_connection(self, path, headers):
        record = {"id": self.connection_count, "path": path, "headers": headers,
                  "accepted": True}
        self.connection_count += 1
        self.new_connections.append(record)
        return record

    def add_message(self, connection_id, text, size):
        self.message_count += 1
        self.byte_count += size
        record = {"connection": connection_id, "size": size, "at": time.monotonic()}
        if self.keep_bodies:
            record["text"] = text
        self.new_messages.append(record)
        if self.records_file is not None:
            self.append_record(record)

    def append_record(self, record):
        line = json.dumps(dict(record, event="message"), separators=(",", ":"))
        self.records_file.write(line.encode("utf-8") + b"\n")

    def counters(self):
        return {"messages": self.message_count, "connections": self.connection_count,
                "open": len(self.open), "bytes": self.byte_count}


def make_protocol(script):
    class RecordingProtocol(websockets.server.WebSocketServerProtocol):
        async def process_request(self, path, request_headers):
            self.record = script.add_connection(path, [list(item) for item in
                                                       request_headers.raw_items()])
            if script.handshake_delay > 0:
                await asyncio.sleep(script.handshake_delay)
            if script.handshake_status:
                self.record["accepted"] = False
                return (http.HTTPStatus(script.handshake_status), [], b"refused\n")
            return None

    return RecordingProtocol


def reply_text(action, received):
    kind = action.get("kind")
    if kind == "status":
        return json.dumps({"statusCode": action.get("status", 202)})
    if kind == "raw":
        return action.get("text", "")
    if kind == "echo":
        return received
    return None


async def serve_connection(script, ws):
    script.open.add(ws)
    connection_id = ws.record["id"]
    try:
        async for message in ws:
            if isinstance(message, str):
                size = len(message) if message.isascii() else len(message.encode("utf-8"))
                text = message
            else:
                text, size = message.decode("latin-1"), len(message)
            script.add_message(connection_id, text, size)
            action = script.next_action()
            delay = action.get("delay_ms", 0)
            if delay > 0:
                await asyncio.sleep(delay / 1000.0)
            if action.get("kind") == "close":
                await ws.close()
                break
            reply = reply_text(action, text)
            if reply is not None:
                await ws.send(reply)
            if action.get("close_after"):
                await ws.close()
                break
    except websockets.exceptions.ConnectionClosed:
        pass
    finally:
        script.open.discard(ws)


async def close_all(script):
    connections = list(script.open)
    if connections:
        await asyncio.wait([asyncio.ensure_future(ws.close()) for ws in connections],
                           timeout=3)


async def run_command(script, request):
    command = request.get("cmd")
    answer = {"ok": True}
    if command == "default":
        script.default = request["action"]
    elif command == "queue":
        script.queue.extend(request["actions"])
    elif command == "handshake":
        script.handshake_status = int(request.get("status", 0))
        script.handshake_delay = request.get("delay_ms", 0) / 1000.0
    elif command == "close_all":
        await close_all(script)
    elif command == "records":
        answer["new_connections"] = script.new_connections
        answer["new_messages"] = script.new_messages
        script.new_connections = []
        script.new_messages = []
    elif command != "ping":
        answer = {"ok": False, "error": "unknown command: %r" % (command,)}
    answer.update(script.counters())
    return answer


def write_line(value):
    # Standard input and output are one socket, which the event loop has made
    # non-blocking for reading; wait until it takes more.
    data = (json.dumps(value, separators=(",", ":")) + "\n").encode("utf-8")
    view = memoryview(data)
    while view:
        try:
            written = os.write(1, view)
        except BlockingIOError:
            select.select([], [1], [])
            continue
        view = view[written:]


async def start_server(script, args, context):
    deadline = asyncio.get_running_loop().time() + BIND_RETRY_SECONDS
    while True:
        try:
            return await websockets.server.serve(
                lambda ws: serve_connection(script, ws), "127.0.0.1", args.port, ssl=context,
                create_protocol=make_protocol(script), max_size=None, ping_interval=None,
                read_limit=1 << 22, write_limit=1 << 22,
                close_timeout=2, compression=None)
        except OSError as error:
            # The port of a service that was just stopped may still be taken.
            if error.errno != errno.EADDRINUSE or asyncio.get_running_loop().time() > deadline:
                raise
            await asyncio.sleep(0.05)


def write_port_file(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        out.write("%d\n" % port)
    os.rename(temporary, path)


async def serve_until_signal():
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(number, stop.set)
    await stop.wait()


async def main(args):
    records_file = open(args.records, "ab", buffering=0) if args.records else None
    script = Script(keep_bodies=not args.no_bodies, records_file=records_file)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    server = await start_server(script, args, context)
    port = server.sockets[0].getsockname()[1]
    if args.port_file:
        write_port_file(args.port_file, port)
    if args.no_stdin:
        print("serving on 127.0.0.1:%d (%s)" % (port, "TLS" if context else "plain"),
              file=sys.stderr, flush=True)
        await serve_until_signal()
        server.close()
        await server.wait_closed()
        print("stopped", file=sys.stderr, flush=True)
        return

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 26)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    write_line({"ready": True, "port": port})
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            answer = await run_command(script, json.loads(line))
        except Exception as error:  # a bad command must not end the service
            answer = {"ok": False, "error": repr(error)}
        write_line(answer)
    server.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--no-bodies", action="store_true",
                        help="count messages without keeping their text")
    parser.add_argument("--no-stdin", action="store_true",
                        help="read no commands; answer 202 and run until SIGTERM or SIGINT")
    parser.add_argument("--port-file", help="write the port here once listening")
    parser.add_argument("--records", help="append a JSON line per message received")
    asyncio.run(main(parser.parse_args()))
