#!/usr/bin/python3
"""Runs the gateway's main job end to end on this machine, with local peers.

Starts, on loopback: a mosquitto broker, the local time-series service (wss)
and the local Ostrane service (gRPC over TLS), both with a server certificate
from a private CA made at start; then the gateway on examples/main-job.json (a
TIMESERIES and an OSTRANE block) in a private mount namespace with a scratch
directory on /data; then a telemetry simulator publishing to the broker.

Prints one status line per second. On Ctrl-C or after --duration seconds it
stops the simulator, waits (bounded) for the gateway to deliver what it holds,
stops the gateway, the services and the broker, and prints what was published
against what each service received, by datapoint. Exit status 0 when nothing
was lost, 1 otherwise. --outage S takes both services down for S seconds
midway, so the disk queues fill and drain.

scripts/run-example installs, builds and then runs this with /usr/bin/python3.
"""

import argparse
import base64
import ctypes
import json
import os
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"
TS_CLIENT_ID = "vantrel-demo-timeseries"
OSTRANE_CLIENT_ID = "vantrel-demo-ostrane"
TS_BLOCK = "timeseries"
OSTRANE_BLOCK = "ostrane"
START_TIMEOUT = 30.0
STOP_TIMEOUT = 20.0
OSTRANE_EXIT_CANNOT_BIND = 3
QUEUE_HEADER = struct.Struct("<H6xQ")  # record type, reserved, payload length
RECORD_UNCOMMITTED, RECORD_DELETED = 0, 3
PR_SET_PDEATHSIG = 1


class SetupError(Exception):
    """The demo cannot start: a peer did not come up, a tool is missing."""


class Stop:
    """Ctrl-C and SIGTERM: the first asks for an orderly stop, the second to hurry."""

    def __init__(self):
        self.requests = 0
        # Once messages flow, the peers are still (re)started on a first stop
        # request, so that the gateway can deliver what it holds.
        self.traffic_started = False
        signal.signal(signal.SIGINT, self._request)
        signal.signal(signal.SIGTERM, self._request)

    def _request(self, *_):
        self.requests += 1

    @property
    def requested(self):
        return self.requests > 0

    @property
    def hurry(self):
        return self.requests > 1

    def sleep(self, seconds, hurry_only=False):
        """Sleeps, in short steps, until the time is up or a stop (hurry) is asked for."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.hurry or (self.requested and not hurry_only):
                return
            time.sleep(min(0.05, max(0.0, deadline - time.monotonic())))


def die_with_parent():
    # Runs in the child before exec: it gets SIGKILL if this script dies first.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Child:
    """A child process in a session of its own (Ctrl-C reaches only this script)."""

    def __init__(self, name, command, log_path, env=None):
        self.name = name
        self._log = open(log_path, "ab")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self._log,
                                        stderr=subprocess.STDOUT, env=env,
                                        start_new_session=True, preexec_fn=die_with_parent)

    def running(self):
        return self.process.poll() is None

    def stop(self, timeout=STOP_TIMEOUT, sig=signal.SIGTERM):
        """Signals the child and waits for it; SIGKILL after the timeout. Returns a text."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                self._log.close()
                return "killed after %g s without exit" % timeout
        self._log.close()
        return describe_status(self.process.returncode)


def describe_status(code):
    return "exit status %d" % code if code >= 0 else "killed by signal %d" % -code


def wait_for(condition, timeout, stop, what):
    """Polls `condition`; a stop request ends the wait (once traffic runs, only a second one)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if stop.hurry or (stop.requested and not stop.traffic_started):
            raise SetupError("stopped while waiting for " + what)
        if time.monotonic() > deadline:
            raise SetupError("timed out waiting for " + what)
        time.sleep(0.05)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts_connections(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def read_text(path):
    try:
        with open(path, "r", errors="replace") as source:
            return source.read()
    except FileNotFoundError:
        return ""


def tail(path, lines=20):
    return "\n".join(read_text(path).splitlines()[-lines:])


# --- TLS material and token ------------------------------------------------------


def openssl(*arguments):
    result = subprocess.run(["openssl", *arguments], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise SetupError("openssl %s failed:\n%s" % (arguments[0], result.stderr))


def make_certificates(directory):
    """A private CA and a server certificate it signed for localhost and 127.0.0.1."""
    files = {name: os.path.join(directory, name) for name in
             ("ca.pem", "ca.key", "server.pem", "server.key", "server.csr", "server.ext")}
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=vantrel demo CA", "-keyout", files["ca.key"], "-out", files["ca.pem"],
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(files["server.ext"], "w") as extensions:
        extensions.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                         "basicConstraints=CA:FALSE\n"
                         "keyUsage=digitalSignature,keyEncipherment\n"
                         "extendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
            "-keyout", files["server.key"], "-out", files["server.csr"])
    openssl("x509", "-req", "-days", "2", "-in", files["server.csr"], "-CA", files["ca.pem"],
            "-CAkey", files["ca.key"], "-CAcreateserial", "-extfile", files["server.ext"],
            "-out", files["server.pem"])
    return files


def write_token(path):
    # The time-series transport sends the file's whole content: no line end.
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "w") as out:
        out.write(secrets.token_urlsafe(24))


# --- what was published and what arrived -------------------------------------------


def datapoint_ids(message):
    """(tag name, timestamp) of every datapoint of a time-series message."""
    ids = []
    for tag in message.get("body", []) if isinstance(message, dict) else []:
        for point in tag.get("datapoints") or []:
            ids.append((tag.get("name"), point[0]))
    return ids


class JsonLines:
    """Reads the complete lines appended to a file since the last call."""

    def __init__(self, path):
        self.path = path
        self._offset = 0
        self._partial = b""

    def new_records(self):
        try:
            with open(self.path, "rb") as source:
                source.seek(self._offset)
                data = source.read()
        except FileNotFoundError:
            return []
        self._offset += len(data)
        lines = (self._partial + data).split(b"\n")
        self._partial = lines.pop()
        return [json.loads(line) for line in lines if line.strip()]


class Tally:
    """Datapoints seen by one side, by id, with batches and repeats counted."""

    def __init__(self):
        self.ids = set()
        self.messages = 0
        self.batches = 0
        self.repeats = 0

    def add(self, ids):
        for point in ids:
            if point in self.ids:
                self.repeats += 1
            else:
                self.ids.add(point)


class Published(Tally):
    def __init__(self, ledger_path):
        super().__init__()
        self._lines = JsonLines(ledger_path)

    def update(self):
        for record in self._lines.new_records():
            self.messages += 1
            self.add(datapoint_ids(record["payload"]))


class TimeSeriesReceived(Tally):
    """Each websocket message the service got is one uploaded batch."""

    def __init__(self, records_path):
        super().__init__()
        self._lines = JsonLines(records_path)

    def update(self):
        for record in self._lines.new_records():
            if record.get("event") != "message":
                continue
            self.batches += 1
            try:
                self.add(datapoint_ids(json.loads(record.get("text", ""))))
            except ValueError:
                pass


class OstraneReceived(Tally):
    """Each recorded batch holds messages whose bodies are the MQTT payloads."""

    def __init__(self, records_path):
        super().__init__()
        self._lines = JsonLines(records_path)

    def update(self):
        for record in self._lines.new_records():
            if record.get("event") != "batch" or "messages" not in record:
                continue
            self.batches += 1
            for message in record["messages"]:
                self.messages += 1
                try:
                    self.add(datapoint_ids(json.loads(base64.b64decode(message["body"]))))
                except ValueError:
                    pass


def queue_file_bytes(path):
    """Bytes of the live records (headers included) of one disk-queue data file."""
    total = 0
    try:
        with open(path, "rb") as source:
            while True:
                header = source.read(QUEUE_HEADER.size)
                if len(header) < QUEUE_HEADER.size:
                    return total
                kind, length = QUEUE_HEADER.unpack(header)
                if kind == RECORD_UNCOMMITTED:
                    return total
                if kind != RECORD_DELETED:
                    total += length + QUEUE_HEADER.size
                source.seek(length, os.SEEK_CUR)
    except FileNotFoundError:
        return total


def queue_bytes(directory):
    """Bytes waiting in every disk queue under a block's store-forward directory."""
    total = 0
    for folder, _, files in os.walk(directory):
        for name in ("0", "1"):
            if name in files:
                total += queue_file_bytes(os.path.join(folder, name))
    return total


def human_bytes(count):
    for unit in ("B", "KiB", "MiB"):
        if count < 1024 or unit == "MiB":
            return ("%d %s" % (count, unit)) if unit == "B" else ("%.1f %s" % (count, unit))
        count /= 1024.0


# --- the peers ------------------------------------------------------------------------


class Demo:
    """Every process of the demo and the files they share."""

    def __init__(self, arguments, stop):
        self.args = arguments
        self.stop = stop
        self.build = os.path.join(ROOT, "build", "plain")
        self.work = tempfile.mkdtemp(prefix="vantrel-main-job-")  # mode 0700
        self.logs = arguments.logs
        self.data = os.path.join(self.work, "data")
        os.mkdir(self.data, 0o700)
        self.ledger = os.path.join(self.work, "published.jsonl")
        self.ts_records = os.path.join(self.work, "timeseries-records.jsonl")
        self.ostrane_records = os.path.join(self.work, "ostrane-records.jsonl")
        self.children = {}
        self.ostrane_runs = 0
        self.broker_port = self.ts_port = self.ostrane_port = 0
        self.certs = {}
        self.token = os.path.join(self.work, "access-token")

    def log_path(self, name):
        return os.path.join(self.logs, name + ".log")

    def prepare(self):
        if os.path.isdir(self.logs):
            shutil.rmtree(self.logs)
        os.makedirs(self.logs)
        certificates = os.path.join(self.work, "tls")
        os.mkdir(certificates, 0o700)
        self.certs = make_certificates(certificates)
        write_token(self.token)
        self.broker_port, self.ts_port, self.ostrane_port = free_port(), free_port(), free_port()

    # broker

    def start_broker(self):
        config = os.path.join(self.work, "mosquitto.conf")
        with open(config, "w") as out:
            out.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                      "log_dest stderr\nlog_type all\nmax_queued_messages 100000\n"
                      % self.broker_port)
        os.chmod(config, 0o644)
        broker = self.children["broker"] = Child(
            "broker", ["mosquitto", "-c", config], self.log_path("mosquitto"))
        wait_for(lambda: accepts_connections(self.broker_port) or not broker.running(),
                 START_TIMEOUT, self.stop, "the broker")
        if not broker.running():
            raise SetupError("mosquitto did not start:\n" + tail(self.log_path("mosquitto")))

    def subscribed(self, client_id):
        return ("Sending SUBACK to " + client_id) in read_text(self.log_path("mosquitto"))

    # the two services

    def start_ts_service(self):
        port_file = os.path.join(self.work, "ts.port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        service = self.children["timeseries"] = Child("timeseries", [
            PYTHON, os.path.join(ROOT, "test-support", "ts_service.py"), "--no-stdin",
            "--port", str(self.ts_port), "--cert", self.certs["server.pem"],
            "--key", self.certs["server.key"], "--port-file", port_file,
            "--records", self.ts_records], self.log_path("ts_service"))
        wait_for(lambda: os.path.exists(port_file) or not service.running(),
                 START_TIMEOUT, self.stop, "the time-series service")
        if not service.running():
            raise SetupError("the time-series service did not start:\n"
                             + tail(self.log_path("ts_service")))

    def start_ostrane_service(self):
        modules = os.path.join(self.build, "test-support", "ostrane_python")
        if not os.path.isfile(os.path.join(modules, "Ostrane_pb2.py")):
            raise SetupError("no generated Ostrane modules in %s: build first" % modules)
        port_file = os.path.join(self.work, "ostrane.port")
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if os.path.exists(port_file):
                os.unlink(port_file)
            self.ostrane_runs += 1
            service = self.children["ostrane"] = Child("ostrane", [
                PYTHON, os.path.join(ROOT, "test-support", "ostrane_service.py"),
                "--modules", modules, "--port", str(self.ostrane_port),
                "--cert", self.certs["server.pem"], "--key", self.certs["server.key"],
                "--port-file", port_file, "--records", self.ostrane_records,
                "--record-mode", "full", "--run", str(self.ostrane_runs)],
                self.log_path("ostrane_service"))
            wait_for(lambda: os.path.exists(port_file) or not service.running(),
                     START_TIMEOUT, self.stop, "the Ostrane service")
            if service.running():
                return
            # A port just released can still be taken for a moment.
            if service.process.returncode != OSTRANE_EXIT_CANNOT_BIND or time.monotonic() > deadline:
                raise SetupError("the Ostrane service did not start:\n"
                                 + tail(self.log_path("ostrane_service")))
            time.sleep(0.2)

    def start_services(self):
        self.start_ts_service()
        self.start_ostrane_service()

    def stop_services(self):
        for name in ("timeseries", "ostrane"):
            child = self.children.pop(name, None)
            if child:
                child.stop()

    # gateway

    def gateway_environment(self):
        plugins = os.path.join(self.build, "plugins")
        env = dict(os.environ)
        env.setdefault("VT_EXT_LIB_PATH", plugins)
        env.setdefault("ZEB_EXT_LIB_PATH", plugins)
        env.update({
            "healthcheck_interval": str(self.args.health_interval),
            "SSL_CERT_FILE": self.certs["ca.pem"],
            "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH": self.certs["ca.pem"],
            "VT_DEMO_MQTT_ADDR": "mqtt-tcp://127.0.0.1:%d" % self.broker_port,
            "VT_DEMO_TS_ADDR": "tltss://localhost:%d/" % self.ts_port,
            "VT_DEMO_OSTRANE_ADDR": "grpcs://127.0.0.1:%d" % self.ostrane_port,
            "VT_DEMO_TOKEN_FILE": self.token,
        })
        return env

    def gateway_command(self):
        binary = os.path.join(self.build, "host", "vantrel")
        if not os.access(binary, os.X_OK):
            raise SetupError("no gateway at %s: build first" % binary)
        # The gateway sees the scratch directory as its /data, privately.
        mount_and_run = 'mount --bind "$1" /data && exec "$2" -f "$3"'
        if os.geteuid() == 0:
            os.makedirs("/data", exist_ok=True)
            namespace = ["unshare", "-m", "--propagation", "private"]
        elif os.path.isdir("/data"):
            namespace = ["unshare", "--map-root-user", "-m", "--propagation", "private"]
        else:
            raise SetupError("run as root: the gateway needs a private /data mount")
        return namespace + ["sh", "-c", mount_and_run, "sh", self.data, binary,
                            os.path.abspath(self.args.config)]

    def start_gateway(self):
        gateway = self.children["gateway"] = Child(
            "gateway", self.gateway_command(), self.log_path("gateway"),
            env=self.gateway_environment())
        wait_for(lambda: (self.subscribed(TS_CLIENT_ID) and self.subscribed(OSTRANE_CLIENT_ID))
                 or not gateway.running(), START_TIMEOUT, self.stop,
                 "the gateway's subscriptions")
        if not gateway.running():
            raise SetupError("the gateway stopped at start (%s):\n%s" % (
                describe_status(gateway.process.returncode), tail(self.log_path("gateway"))))

    def gateway_running(self):
        gateway = self.children.get("gateway")
        return gateway is not None and gateway.running()

    def healthy(self):
        return os.path.exists(os.path.join(self.data, "isHealthy"))

    # simulator

    def start_simulator(self):
        self.children["simulator"] = Child("simulator", [
            PYTHON, os.path.join(ROOT, "scripts", "telemetry_simulator.py"),
            "--port", str(self.broker_port), "--devices", str(self.args.devices),
            "--period", str(self.args.period), "--ledger", self.ledger],
            self.log_path("simulator"))

    def stop_child(self, name):
        child = self.children.pop(name, None)
        return child.stop() if child else "not running"

    def clean_up(self):
        for name in ("simulator", "gateway", "timeseries", "ostrane", "broker"):
            child = self.children.pop(name, None)
            if child:
                child.stop(timeout=5)
        shutil.rmtree(self.work, ignore_errors=True)


# --- the run ----------------------------------------------------------------------------


class Watch:
    """The counters behind the status lines and the summary."""

    def __init__(self, demo):
        self.demo = demo
        self.published = Published(demo.ledger)
        self.timeseries = TimeSeriesReceived(demo.ts_records)
        self.ostrane = OstraneReceived(demo.ostrane_records)
        self.started = time.monotonic()

    def elapsed(self):
        return time.monotonic() - self.started

    def update(self):
        self.published.update()
        self.timeseries.update()
        self.ostrane.update()

    def all_delivered(self):
        wanted = self.published.ids
        return wanted <= self.timeseries.ids and wanted <= self.ostrane.ids

    def queued(self, block):
        return queue_bytes(os.path.join(self.demo.data, block, "store-forward"))

    def status_line(self, phase):
        self.update()
        health = "yes" if self.demo.healthy() else "no "
        if not self.demo.gateway_running():
            health = "gateway not running"
        return ("%4ds %-6s published %5d msg %6d dp | timeseries %6d dp %4d batches"
                " | ostrane %6d dp %4d batches | healthy %s | queued: timeseries %s, ostrane %s"
                % (self.elapsed(), phase, self.published.messages,
                   len(self.published.ids), len(self.timeseries.ids), self.timeseries.batches,
                   len(self.ostrane.ids), self.ostrane.batches, health,
                   human_bytes(self.queued(TS_BLOCK)), human_bytes(self.queued(OSTRANE_BLOCK))))


def run_phase(demo, watch, stop, until_second, phase):
    """Prints a status line each second until `until_second` after the start, or a stop."""
    next_line = time.monotonic()
    while watch.elapsed() < until_second and not stop.requested:
        stop.sleep(max(0.0, next_line - time.monotonic()))
        if stop.requested:
            return
        print(watch.status_line(phase), flush=True)
        next_line += 1.0
        if not demo.gateway_running():
            return


def outage_window(arguments):
    """(start, end) of the services' outage in seconds after the start, or None."""
    if arguments.outage <= 0:
        return None
    start = max(0.0, (arguments.duration - arguments.outage) / 2.0)
    return start, start + arguments.outage


def run_traffic(demo, watch, stop, arguments):
    """The simulator publishes; the services go down and come back when asked."""
    window = outage_window(arguments)
    watch.started = time.monotonic()
    stop.traffic_started = True
    demo.start_simulator()
    if window:
        run_phase(demo, watch, stop, window[0], "run")
        if stop.requested or not demo.gateway_running():
            return
        print("---- stopping both services for %g s ----" % arguments.outage, flush=True)
        demo.stop_services()
        run_phase(demo, watch, stop, window[1], "outage")
        print("---- restarting both services on the same ports ----", flush=True)
        demo.start_services()
    run_phase(demo, watch, stop, arguments.duration, "run")


def drain(demo, watch, stop, arguments):
    """Waits, within the bound, until both services hold every published datapoint."""
    def delivered():
        watch.update()
        return watch.all_delivered()

    if stop.hurry or not demo.gateway_running():
        return
    print("---- simulator stopped; waiting up to %g s for the gateway to deliver ----"
          % arguments.drain_timeout, flush=True)
    deadline = time.monotonic() + arguments.drain_timeout
    next_line = time.monotonic() + 1.0
    while time.monotonic() < deadline and not stop.hurry and demo.gateway_running():
        if delivered():
            print(watch.status_line("done"), flush=True)
            return
        stop.sleep(0.1, hurry_only=True)
        if time.monotonic() >= next_line:
            print(watch.status_line("drain"), flush=True)
            next_line += 1.0


def report_service(name, published, received):
    lost = published.ids - received.ids
    print("  %-11s %6d of %6d datapoints delivered in %d batches; missing %d; repeated %d"
          % (name, len(published.ids & received.ids), len(published.ids), received.batches,
             len(lost), received.repeats))
    for tag, stamp in sorted(lost, key=lambda point: (str(point[0]), point[1]))[:5]:
        print("      missing: %s @ %s" % (tag, stamp))
    return len(lost)


def summary(watch, elapsed, gateway_stop, left_queued, arguments):
    watch.update()
    published = watch.published
    print("---- summary after %d s%s ----" % (
        elapsed, " (services down for %g s midway)" % arguments.outage if arguments.outage else ""))
    print("  %-11s %6d messages, %d datapoints (acknowledged by the broker)"
          % ("published", published.messages, len(published.ids)))
    lost = report_service("timeseries", published, watch.timeseries)
    lost += report_service("ostrane", published, watch.ostrane)
    print("  %-11s %s" % ("gateway", gateway_stop))
    if published.messages == 0:
        print("  nothing was published: the demo did not run")
        return 1
    if lost == 0:
        print("  nothing lost")
        return 0
    print("  NOT DELIVERED: %d datapoints" % lost)
    if any(left_queued):
        print("  (in the disk queues when the gateway stopped: timeseries %s, ostrane %s; a"
              " later start would send them, but this run's /data is removed)"
              % tuple(human_bytes(count) for count in left_queued))
    return 1


def run(arguments):
    stop = Stop()
    demo = Demo(arguments, stop)
    try:
        demo.prepare()
        demo.start_broker()
        demo.start_services()
        demo.start_gateway()
        print("broker 127.0.0.1:%d, time-series service wss://localhost:%d, Ostrane service "
              "127.0.0.1:%d (TLS), gateway on %s; logs in %s"
              % (demo.broker_port, demo.ts_port, demo.ostrane_port,
                 os.path.relpath(arguments.config, ROOT), os.path.relpath(demo.logs, ROOT)),
              flush=True)
        watch = Watch(demo)
        run_traffic(demo, watch, stop, arguments)
        if "ostrane" not in demo.children and not stop.hurry:
            demo.start_services()  # stopped before the outage ended
        demo.stop_child("simulator")
        drain(demo, watch, stop, arguments)
        elapsed = watch.elapsed()
        left_queued = (watch.queued(TS_BLOCK), watch.queued(OSTRANE_BLOCK))
        gateway_stop = ("stopped after SIGTERM: " + demo.stop_child("gateway")
                        if demo.gateway_running() else
                        "ENDED ON ITS OWN: " + demo.stop_child("gateway"))
        demo.stop_services()
        demo.stop_child("broker")
        return summary(watch, elapsed, gateway_stop, left_queued, arguments)
    except SetupError as error:
        print("run-example: %s" % error, file=sys.stderr)
        return 1
    finally:
        demo.clean_up()


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=float, default=0,
                        help="stop after this many seconds (default: run until Ctrl-C)")
    parser.add_argument("--outage", type=float, default=0,
                        help="take both services down for this many seconds midway")
    parser.add_argument("--devices", type=int, default=3)
    parser.add_argument("--period", type=float, default=0.5,
                        help="seconds between two messages of one device")
    # Both blocks double their retry pause while a service is down (1 s, 2 s,
    # 4 s ...), so after an outage of 15 s the next attempt can be a minute away.
    parser.add_argument("--drain-timeout", type=float, default=150,
                        help="longest wait for the gateway to deliver after the simulator stops")
    parser.add_argument("--health-interval", type=int, default=2)
    parser.add_argument("--config", default=os.path.join(ROOT, "examples", "main-job.json"))
    parser.add_argument("--logs", default=os.path.join(ROOT, "build", "main-job-logs"))
    arguments = parser.parse_args()
    if arguments.duration <= 0:
        if arguments.outage > 0:
            parser.error("--outage needs --duration")
        arguments.duration = float("inf")
    elif arguments.outage >= arguments.duration:
        parser.error("--outage must be shorter than --duration")
    return arguments


if __name__ == "__main__":
    sys.exit(run(parse_arguments()))
