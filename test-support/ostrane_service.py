#!/usr/bin/python3
"""A stand-in for the Ostrane event service, for tests.

Serves tolvan.ostrane.Publisher/send on 127.0.0.1, with TLS or in plaintext,
records every call and batch as JSON lines, and answers each exchange as a
script tells it. The C++ launcher (ostrane_service.h) starts it; it can also be
run by hand:

  /usr/bin/python3 ostrane_service.py --modules <build>/test-support/ostrane_python \
      --cert server.pem --key server.key --port-file port --records records.jsonl \
      --control control.jsonl

--modules names the directory of the generated Ostrane_pb2 modules (the build
makes them); without it they are looked up on PYTHONPATH.

Records (one JSON object per line, appended and flushed one at a time; a batch
is written before its reply is sent, so a client that has its reply can read
the batch):
  {"event": "call", "run", "call", "at", "topic", "metadata": [[key, value]...]}
  {"event": "batch", "run", "call", "seq", "at", "topic", "count", "bytes",
   "reply", and by recording mode:
     full:   "messages": [{"id", "body" (base64), "zone_id", "topic",
                           "has_timestamp", "seconds", "nanos"}...]
     ids:    "ids": [id...]
     counts: "first_id", "last_id"}
  A request that does not decode is recorded as a batch with "count" 0,
  "reply" "undecodable" and the decoder's "error"; its call then ends with
  status 13 (INTERNAL) "Exception deserializing request!", as gRPC would.
  {"event": "end", "run", "call", "at", "how", "code", "message"}
     how: "client_closed" (the client half-closed, status OK), "cancelled",
          "status" (ended by the script with `code` and `message`),
          "shutdown" (the service stopped while the call was open)
"at" is CLOCK_MONOTONIC in seconds. Metadata values of "-bin" keys are base64.

Control: the launcher appends commands, one JSON object per line, to the
control file; the service applies every complete line it finds before each
decision (a new call, each exchange), so a command appended before a request
is sent applies to that request.
  {"op": "set_default", "kind": "exchange"|"call", "topic": T|null, "reply": R}
  {"op": "push", "kind": "exchange"|"call", "topic": T|null, "reply": R, "times": N}
  {"op": "reset"}
A reply R:
  {"do": "acks", "acks": [status...], "delay_ms": N}  one PublishResponse with
      one Ack per status (none: an empty response), after N ms. As the reply
      at call start: go on with the call after N ms.
  {"do": "no_reply"}      answer nothing; hold the call until it ends
  {"do": "end_call", "code": C, "message": M, "delay_ms": N}
                          end the call with status C and message M
  {"do": "shutdown"}      stop the whole service at once (records the batch
                          first; the process then exits with 0)
Which reply an exchange (or new call) on topic T gets: the first one queued
for T, else the first one queued for every topic, else T's default, else the
default for every topic, else an ACCEPTED ack (or, at call start, go on).

Exit codes: 0 after SIGTERM, SIGINT or a scripted shutdown; 2 on bad
arguments; 3 when the port cannot be bound.
"""

import argparse
import base64
import json
import os
import signal
import sys
import threading
import time
from concurrent import futures

import grpc
from google.protobuf.message import DecodeError


def generated_modules_dir(argv):
    """The value of --modules, read ahead of argparse: the imports below need it."""
    for index, argument in enumerate(argv):
        if argument == "--modules" and index + 1 < len(argv):
            return argv[index + 1]
        if argument.startswith("--modules="):
            return argument[len("--modules="):]
    return None


GENERATED_MODULES = generated_modules_dir(sys.argv[1:])
if GENERATED_MODULES:
    sys.path.insert(0, GENERATED_MODULES)

import Ostrane_pb2  # noqa: E402
import Ostrane_pb2_grpc  # noqa: E402

EXIT_CANNOT_BIND = 3
# What gRPC itself answers to a request that does not decode.
UNDECODABLE = "Exception deserializing request!"
ACCEPT = {"do": "acks", "acks": [0], "delay_ms": 0}
GO_ON = {"do": "acks", "acks": [], "delay_ms": 0}


def status_code(number):
    for code in grpc.StatusCode:
        if code.value[0] == number:
            return code
    raise ValueError("no gRPC status code %d" % number)


class Recorder:
    """Appends records to the records file, one whole line per write."""

    def __init__(self, path, run, mode):
        self._file = open(path, "ab", buffering=0)
        self._lock = threading.Lock()
        self._run = run
        self._mode = mode
        self._next_call = 1
        self._next_seq = 1

    def _write(self, record):
        record["run"] = self._run
        record["at"] = time.monotonic()
        line = json.dumps(record, separators=(",", ":")).encode() + b"\n"
        self._file.write(line)

    def open_call(self, topic, metadata):
        with self._lock:
            call = self._next_call
            self._next_call += 1
            self._write({"event": "call", "call": call, "topic": topic,
                         "metadata": metadata})
            return call

    def batch(self, call, topic, request, size, reply):
        msgs = request.messages.msg
        record = {"event": "batch", "call": call, "topic": topic,
                  "count": len(msgs), "bytes": size, "reply": reply}
        if self._mode == "full":
            record["messages"] = [describe_message(m) for m in msgs]
        elif self._mode == "ids":
            record["ids"] = [m.id for m in msgs]
        else:
            record["first_id"] = msgs[0].id if msgs else ""
            record["last_id"] = msgs[-1].id if msgs else ""
        with self._lock:
            record["seq"] = self._next_seq
            self._next_seq += 1
            self._write(record)

    def undecodable(self, call, topic, size, error):
        with self._lock:
            record = {"event": "batch", "call": call, "topic": topic, "count": 0,
                      "bytes": size, "reply": "undecodable", "error": error,
                      "seq": self._next_seq}
            self._next_seq += 1
            self._write(record)

    def end_call(self, call, how, code=0, message=""):
        with self._lock:
            self._write({"event": "end", "call": call, "how": how,
                         "code": code, "message": message})


def describe_message(m):
    return {
        "id": m.id,
        "body": base64.b64encode(m.body).decode("ascii"),
        "zone_id": m.zone_id,
        "topic": m.topic,
        "has_timestamp": m.HasField("timestamp"),
        "seconds": m.timestamp.seconds,
        "nanos": m.timestamp.nanos,
    }


class Script:
    """The replies to give, as the control file says, read before each decision."""

    def __init__(self, path):
        self._file = open(path, "rb") if path else None
        self._partial = b""
        self._lock = threading.Lock()
        self._reset()

    def _reset(self):
        # (kind, topic or None) -> default reply / list of [queued reply, times left]
        self._defaults = {}
        self._queues = {}

    def _apply(self, command):
        op = command.get("op")
        if op == "reset":
            self._reset()
            return
        key = (command.get("kind", "exchange"), command.get("topic"))
        reply = command["reply"]
        if op == "set_default":
            self._defaults[key] = reply
        elif op == "push":
            times = int(command.get("times", 1))
            if times > 0:
                self._queues.setdefault(key, []).append([reply, times])
        else:
            raise ValueError("unknown control command: %r" % (command,))

    def _read_commands(self):
        if self._file is None:
            return
        data = self._partial + self._file.read()
        lines = data.split(b"\n")
        self._partial = lines.pop()
        for line in lines:
            if line.strip():
                try:
                    self._apply(json.loads(line))
                except (ValueError, KeyError, TypeError) as error:
                    print("ignoring control line %r: %s" % (line, error), file=sys.stderr,
                          flush=True)

    def reply_for(self, kind, topic):
        with self._lock:
            self._read_commands()
            for key in ((kind, topic), (kind, None)):
                queue = self._queues.get(key)
                if queue:
                    reply = queue[0][0]
                    queue[0][1] -= 1
                    if queue[0][1] == 0:
                        queue.pop(0)
                    return reply
            for key in ((kind, topic), (kind, None)):
                if key in self._defaults:
                    return self._defaults[key]
            return ACCEPT if kind == "exchange" else GO_ON


def metadata_pairs(context):
    pairs = []
    for item in context.invocation_metadata():
        value = item.value
        if isinstance(value, bytes):
            value = base64.b64encode(value).decode("ascii")
        pairs.append([item.key, value])
    return pairs


def describe_reply(reply):
    what = reply.get("do")
    if what == "acks":
        text = "acks " + ",".join(str(a) for a in reply.get("acks", []))
    elif what == "end_call":
        text = "status %d" % reply.get("code", 2)
    else:
        text = what.replace("_", " ")
    if reply.get("delay_ms"):
        text += " after %d ms" % reply["delay_ms"]
    return text


class CallEnded(Exception):
    """The call ended (cancelled by the client or by a stop) while we waited."""


class Publisher(Ostrane_pb2_grpc.PublisherServicer):
    """The send method of tolvan.ostrane.Publisher; takes each request as bytes."""

    def __init__(self, recorder, script, stopping):
        self._recorder = recorder
        self._script = script
        self._stopping = stopping  # set when the whole service stops

    def send(self, request_iterator, context):
        ended = threading.Event()
        context.add_callback(ended.set)
        metadata = metadata_pairs(context)
        topic = next((v for k, v in metadata if k == "topic"), "")
        call = self._recorder.open_call(topic, metadata)
        how, code, message = "client_closed", 0, ""
        try:
            yield from self._serve(call, topic, request_iterator, context, ended)
        except CallEnded:
            how = "shutdown" if self._stopping.is_set() else "cancelled"
        except grpc.RpcError:
            how = "shutdown" if self._stopping.is_set() else "cancelled"
        except EndCall as end:
            if end.code != 0:
                self._recorder.end_call(call, "status", end.code, end.message)
                context.abort(status_code(end.code), end.message)
            # Status OK in the middle of the stream: the call simply ends.
            how, message = "status", end.message
            context.set_details(end.message)
        except Exception as error:
            # A fault of this service: gRPC ends the call with UNKNOWN.
            self._recorder.end_call(call, "status", 2, "service fault: %r" % (error,))
            raise
        if not context.is_active() and how == "client_closed":
            how = "shutdown" if self._stopping.is_set() else "cancelled"
        self._recorder.end_call(call, how, code, message)

    def _serve(self, call, topic, request_iterator, context, ended):
        start = self._script.reply_for("call", topic)
        if start.get("do") != "acks":
            yield from self._act(start, ended)
        else:
            self._pause(start, ended)
        for raw in request_iterator:
            request = Ostrane_pb2.PublishRequest()
            try:
                request.ParseFromString(raw)
            except DecodeError as error:
                self._recorder.undecodable(call, topic, len(raw), str(error))
                raise EndCall(grpc.StatusCode.INTERNAL.value[0], UNDECODABLE)
            reply = self._script.reply_for("exchange", topic)
            self._recorder.batch(call, topic, request, len(raw), describe_reply(reply))
            yield from self._act(reply, ended)

    def _pause(self, reply, ended):
        delay = reply.get("delay_ms", 0)
        if delay and ended.wait(delay / 1000.0):
            raise CallEnded()

    def _act(self, reply, ended):
        what = reply.get("do")
        if what == "acks":
            self._pause(reply, ended)
            response = Ostrane_pb2.PublishResponse()
            for status in reply.get("acks", []):
                response.ack.add().status_code = status
            yield response
        elif what == "end_call":
            self._pause(reply, ended)
            raise EndCall(int(reply.get("code", 2)), str(reply.get("message", "")))
        elif what == "shutdown":
            self._stopping.set()
            ended.wait()
            raise CallEnded()
        else:  # no_reply
            ended.wait()
            raise CallEnded()


class EndCall(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def write_port_file(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        out.write("%d\n" % port)
    os.rename(temporary, path)


def bind(server, address, arguments):
    try:
        if arguments.plaintext:
            return server.add_insecure_port(address)
        with open(arguments.key, "rb") as key, open(arguments.cert, "rb") as cert:
            credentials = grpc.ssl_server_credentials([(key.read(), cert.read())])
        return server.add_secure_port(address, credentials)
    except RuntimeError as error:
        print("cannot bind %s: %s" % (address, error), file=sys.stderr, flush=True)
        return 0


def parse_arguments():
    parser = argparse.ArgumentParser(description="Ostrane Publisher service for tests")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--plaintext", action="store_true")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--records", required=True)
    parser.add_argument("--control")
    parser.add_argument("--record-mode", choices=("full", "ids", "counts"), default="full")
    parser.add_argument("--run", type=int, default=1)
    parser.add_argument("--modules", help="directory of the generated Ostrane_pb2 modules")
    arguments = parser.parse_args()
    if not arguments.plaintext and not (arguments.cert and arguments.key):
        parser.error("--cert and --key are needed unless --plaintext is given")
    if not 0 <= arguments.port <= 65535:
        parser.error("--port out of range")
    return arguments


def main():
    arguments = parse_arguments()
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    signal.signal(signal.SIGINT, lambda *_: stopping.set())

    recorder = Recorder(arguments.records, arguments.run, arguments.record_mode)
    script = Script(arguments.control)
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=64),
                         options=[("grpc.so_reuseport", 0)])
    # Requests arrive as bytes and are decoded in the handler, so that one that
    # does not decode is recorded before the call ends.
    publisher = Publisher(recorder, script, stopping)
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
        "tolvan.ostrane.Publisher", {
            "send": grpc.stream_stream_rpc_method_handler(
                publisher.send,
                request_deserializer=None,
                response_serializer=Ostrane_pb2.PublishResponse.SerializeToString),
        }),))
    port = bind(server, "127.0.0.1:%d" % arguments.port, arguments)
    if port == 0:
        return EXIT_CANNOT_BIND
    server.start()
    write_port_file(arguments.port_file, port)
    print("serving on 127.0.0.1:%d (%s)" % (port, "plaintext" if arguments.plaintext else "TLS"),
          file=sys.stderr, flush=True)
    # Event.wait without a time-out cannot be interrupted by a signal handler.
    while not stopping.wait(0.1):
        pass
    server.stop(None).wait()
    print("stopped", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
