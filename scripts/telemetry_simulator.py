#!/usr/bin/python3
"""Publishes time-series telemetry for a few devices to an MQTT broker.

Every period, each device publishes one message on "<prefix>/<device>/telemetry"
at QoS 1, one tag per sensor:

  {"messageId": "pump-1-17",
   "body": [{"name": "pump-1.temperature", "attributes": {"device": "pump-1"},
             "datapoints": [[1700000000123, 61.4]]}, ...]}

A datapoint is identified by its tag name and timestamp: timestamps are
milliseconds, moved on by one when a device publishes twice within the same
millisecond, so no two datapoints of a tag share one.

With --ledger FILE, each message the broker has acknowledged (PUBACK) is
appended as one JSON line {"topic": T, "payload": P}. The simulator runs until
SIGTERM or SIGINT (or --count messages), then waits a bounded time for the
acknowledgements still due and disconnects.

Run it with Debian's /usr/bin/python3 (python3-paho-mqtt).
"""

import argparse
import json
import math
import random
import signal
import sys
import threading
import time

import paho.mqtt.client as mqtt

SENSORS = {
    "temperature": (60.0, 8.0),
    "pressure": (3.2, 0.4),
    "flow": (120.0, 25.0),
}
ACK_WAIT_SECONDS = 5.0
CONNECT_WAIT_SECONDS = 10.0


class Ledger:
    """Messages the broker acknowledged, counted and written as JSON lines."""

    def __init__(self, path):
        self._file = open(path, "a", buffering=1) if path else None
        self._lock = threading.Lock()
        self.messages = 0
        self.datapoints = 0

    def acknowledged(self, topic, payload):
        with self._lock:
            self.messages += 1
            self.datapoints += sum(len(tag["datapoints"]) for tag in payload["body"])
            if self._file:
                self._file.write(json.dumps({"topic": topic, "payload": payload},
                                            separators=(",", ":")) + "\n")


class Publisher:
    """QoS 1 publishing that hands each message to the ledger on its PUBACK."""

    def __init__(self, arguments, ledger):
        self._ledger = ledger
        self._lock = threading.Lock()
        self._pending = {}        # message id -> (topic, payload)
        self._early_acks = set()  # PUBACKs that came before publish() returned
        self.connected = threading.Event()
        self._client = mqtt.Client(client_id=arguments.client_id, clean_session=True)
        self._client.on_connect = self._on_connect
        self._client.on_publish = self._on_publish
        self._client.max_queued_messages_set(0)
        self._client.connect_async(arguments.host, arguments.port, keepalive=30)
        self._client.loop_start()

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            self.connected.set()
        else:
            print("broker refused the connection: %s" % mqtt.connack_string(rc),
                  file=sys.stderr, flush=True)

    def _on_publish(self, client, userdata, mid):
        with self._lock:
            message = self._pending.pop(mid, None)
            if message is None:
                self._early_acks.add(mid)
                return
        self._ledger.acknowledged(*message)

    def publish(self, topic, payload):
        info = self._client.publish(topic, json.dumps(payload, separators=(",", ":")), qos=1)
        # Without a connection paho keeps a QoS 1 message and sends it on reconnect.
        if info.rc not in (mqtt.MQTT_ERR_SUCCESS, mqtt.MQTT_ERR_NO_CONN):
            print("publish failed: %s" % mqtt.error_string(info.rc), file=sys.stderr, flush=True)
            return
        with self._lock:
            if info.mid in self._early_acks:
                self._early_acks.discard(info.mid)
            else:
                self._pending[info.mid] = (topic, payload)
                return
        self._ledger.acknowledged(topic, payload)

    def pending(self):
        with self._lock:
            return len(self._pending)

    def close(self, wait_seconds):
        deadline = time.monotonic() + wait_seconds
        while self.pending() and time.monotonic() < deadline:
            time.sleep(0.02)
        self._client.disconnect()
        self._client.loop_stop()


class Device:
    """One device: its sensors' readings and a timestamp that never repeats."""

    def __init__(self, name):
        self.name = name
        self.sequence = 0
        self._last_timestamp = 0
        self._phase = random.uniform(0, 2 * math.pi)

    def next_message(self):
        timestamp = max(int(time.time() * 1000), self._last_timestamp + 1)
        self._last_timestamp = timestamp
        self.sequence += 1
        angle = self._phase + self.sequence / 10.0
        body = [{"name": "%s.%s" % (self.name, sensor),
                 "attributes": {"device": self.name},
                 "datapoints": [[timestamp, round(mean + spread * math.sin(angle)
                                                  + random.uniform(-spread, spread) / 10, 3)]]}
                for sensor, (mean, spread) in SENSORS.items()]
        return {"messageId": "%s-%d" % (self.name, self.sequence), "body": body}


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=1883)
    parser.add_argument("--client-id", default="vantrel-demo-simulator")
    parser.add_argument("--prefix", default="demo", help="first level of the topics")
    parser.add_argument("--devices", type=int, default=3)
    parser.add_argument("--period", type=float, default=0.5,
                        help="seconds between two messages of one device")
    parser.add_argument("--count", type=int, default=0,
                        help="stop after this many messages (0: run until stopped)")
    parser.add_argument("--ledger", help="append each acknowledged message here")
    return parser.parse_args()


def main():
    arguments = parse_arguments()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    ledger = Ledger(arguments.ledger)
    publisher = Publisher(arguments, ledger)
    if not publisher.connected.wait(CONNECT_WAIT_SECONDS):
        print("no connection to %s:%d" % (arguments.host, arguments.port), file=sys.stderr)
        return 1
    devices = [Device("pump-%d" % (i + 1)) for i in range(arguments.devices)]
    step = arguments.period / max(len(devices), 1)
    sent = 0
    next_at = time.monotonic()
    while not stop.is_set() and (arguments.count == 0 or sent < arguments.count):
        device = devices[sent % len(devices)]
        publisher.publish("%s/%s/telemetry" % (arguments.prefix, device.name),
                          device.next_message())
        sent += 1
        next_at += step
        stop.wait(max(0.0, next_at - time.monotonic()))
    publisher.close(ACK_WAIT_SECONDS)
    print("published %d messages (%d datapoints) acknowledged by the broker"
          % (ledger.messages, ledger.datapoints), file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
