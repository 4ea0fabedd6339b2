#!/usr/bin/python3
"""Hostile clients against an HTTP metrics endpoint on 127.0.0.1.

    hostile_clients.py PORT table [--pid PID]
        runs every case of the table and prints one JSON object per line:
        {"case": ..., "ok": true|false, "detail": ...}; exit status 0 when
        every case is ok. With --pid, the server's resident memory is read
        before and after each case.
    hostile_clients.py PORT burst COUNT
        opens COUNT connections as fast as it can, printing "opened N" every
        250 and at the end, then holds them until it is killed.

What a case expects is what a server built for hostile clients does: an
answer at once and a closed connection for a head too large, a body, a bad
Content-Length or a method other than GET; idle connections closed within
15 s, after which a scrape still works.
"""

import json
import resource
import socket
import sys
import time

HOST = "127.0.0.1"
ANSWER_WITHIN = 3.0  # seconds: "at once", with room for a loaded machine


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (target, max(target, hard)))
        except (ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(target, hard), hard))


def connect(port, timeout=ANSWER_WITHIN):
    sock = socket.create_connection((HOST, port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def send_all(sock, data):
    """Sends what the server takes; returns the bytes sent before it closed."""
    sent = 0
    view = memoryview(data)
    try:
        while sent < len(data):
            n = sock.send(view[sent:sent + 65536])
            if n == 0:
                break
            sent += n
    except (BrokenPipeError, ConnectionResetError, socket.timeout):
        pass
    return sent


def read_until_closed(sock, timeout):
    """Everything the server sends until it closes; (data, closed)."""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    data = b""
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return data, False
        except ConnectionResetError:
            return data, True
        if not chunk:
            return data, True
        data += chunk
    return data, False


def status_of(data):
    try:
        return int(data.split(b"\r\n", 1)[0].split(b" ")[1])
    except (IndexError, ValueError):
        return None


def header_of(data, name):
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    for line in head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None


def scrape(port):
    with connect(port, timeout=10) as sock:
        sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data, _ = read_until_closed(sock, 10)
    return status_of(data)


def resident_kib(pid):
    if pid is None:
        return None
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


# ---- the cases: each returns (ok, detail) ------------------------------------------


def huge_header(port):
    with connect(port) as sock:
        head = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Filler: " + b"a" * (1 << 20) + b"\r\n\r\n"
        started = time.monotonic()
        sent = send_all(sock, head)
        data, closed = read_until_closed(sock, ANSWER_WITHIN)
        took = time.monotonic() - started
    status = status_of(data)
    ok = status in (400, 431) and closed
    return ok, {"status": status, "closed": closed, "sent_bytes": sent, "seconds": round(took, 2)}


def huge_body(port):
    size = 200 * 1000 * 1000
    with connect(port) as sock:
        sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
        started = time.monotonic()
        answer, _ = read_until_closed(sock, 0.5)
        sent = send_all(sock, b"x" * size) if not answer else 0
        data, closed = read_until_closed(sock, ANSWER_WITHIN)
        took = time.monotonic() - started
    data = answer + data
    status = status_of(data)
    ok = status == 413 and closed and sent < size
    return ok, {"status": status, "closed": closed, "body_bytes_taken": sent,
                "seconds": round(took, 2)}


def idle_connections(port, count=300, within=15.0):
    raise_descriptor_limit(count + 64)
    socks = []
    refused = 0
    for _ in range(count):
        try:
            socks.append(connect(port))
        except OSError:
            refused += 1
    started = time.monotonic()
    open_socks = list(socks)
    closed_at_once = 0
    while open_socks and time.monotonic() - started < within:
        still = []
        for sock in open_socks:
            sock.setblocking(False)
            try:
                if sock.recv(1) == b"":
                    if time.monotonic() - started < 1.5:
                        closed_at_once += 1
                    sock.close()
                    continue
            except BlockingIOError:
                pass
            except ConnectionResetError:
                if time.monotonic() - started < 1.5:
                    closed_at_once += 1
                sock.close()
                continue
            still.append(sock)
        open_socks = still
        time.sleep(0.1)
    took = time.monotonic() - started
    left = len(open_socks)
    for sock in open_socks:
        sock.close()
    status = scrape(port)
    ok = left == 0 and status == 200
    return ok, {"connections": count, "connect_refused": refused,
                "closed_within_1_5_s": closed_at_once, "left_open": left,
                "seconds_until_all_closed": round(took, 1), "scrape_after": status}


def method(port, name):
    with connect(port) as sock:
        sock.sendall(("%s /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer secret-token\r\n"
                      "Cookie: session=secret-cookie\r\n\r\n" % name).encode())
        data, closed = read_until_closed(sock, ANSWER_WITHIN)
    status = status_of(data)
    allow = header_of(data, "Allow")
    echoed = b"secret" in data
    ok = status == 405 and allow == "GET" and not echoed
    return ok, {"status": status, "allow": allow, "echoes_headers": echoed, "closed": closed}


def content_length(port, lines):
    with connect(port) as sock:
        started = time.monotonic()
        sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + lines + b"\r\n")
        data, closed = read_until_closed(sock, ANSWER_WITHIN)
        took = time.monotonic() - started
    status = status_of(data)
    ok = status == 400 and closed
    return ok, {"status": status, "closed": closed, "seconds": round(took, 2)}


def pipelined(port):
    with connect(port) as sock:
        sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
                     b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data, closed = read_until_closed(sock, 10)
    answers = data.count(b"HTTP/1.1 ")
    return answers == 2, {"answers": answers, "closed": closed}


CASES = [
    ("header_1_MiB", huge_header),
    ("body_200_MB", huge_body),
    ("idle_300", idle_connections),
    ("TRACE", lambda port: method(port, "TRACE")),
    ("OPTIONS", lambda port: method(port, "OPTIONS")),
    ("content_length_2^64-1",
     lambda port: content_length(port, b"Content-Length: 18446744073709551615\r\n")),
    ("content_length_negative", lambda port: content_length(port, b"Content-Length: -1\r\n")),
    ("content_length_twice",
     lambda port: content_length(port, b"Content-Length: 0\r\nContent-Length: 5\r\n")),
    ("pipelined", pipelined),
]


def run_table(port, pid):
    all_ok = True
    for name, case in CASES:
        before = resident_kib(pid)
        try:
            ok, detail = case(port)
        except Exception as error:  # a case that cannot even run fails
            ok, detail = False, {"error": repr(error)}
        if pid is not None:
            detail["rss_kib_before"] = before
            detail["rss_kib_after"] = resident_kib(pid)
        all_ok = all_ok and ok
        print(json.dumps({"case": name, "ok": ok, "detail": detail}), flush=True)
    return 0 if all_ok else 1


def burst(port, count):
    raise_descriptor_limit(count + 64)
    socks = []
    for number in range(1, count + 1):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.connect((HOST, port))
        except BlockingIOError:
            pass
        except OSError:
            sock.close()
            continue
        socks.append(sock)
        if number % 250 == 0 or number == count:
            print("opened %d" % number, flush=True)
    while True:
        time.sleep(3600)


def main(argv):
    port = int(argv[1])
    if argv[2] == "table":
        pid = int(argv[4]) if len(argv) > 4 and argv[3] == "--pid" else None
        return run_table(port, pid)
    if argv[2] == "burst":
        return burst(port, int(argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
