#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""What one listener that is away costs a broker: its store, how often the
store is written, and the slowest publish round trip meanwhile.

A listener subscribes at QoS 1 with a kept session and goes away; a poster
then publishes EVENTS events of SIZE bytes for it (10,000 of 20 KB by
default). Meanwhile, and for SECONDS afterwards, another client publishes a
small message at QoS 0 to itself every 5 ms and times each round trip, and
the store file is watched for each rewrite. Run once with the settings the
shipped configuration had before (autosave every second, no byte limit per
queue) as the baseline, once with examples/broker/velmora.conf as it is now.

    bench/brokerstall.py [--events 10000] [--size 20000] [--seconds 20]

Prints one row per configuration and the ratios against the baseline.
Needs only mosquitto and Python; starts private brokers on 127.0.0.1.
"""

import argparse
import os
import struct
import shutil
import sys
import tempfile
import threading
import time

from brokertools import Broker, Client, free_port, packet

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHIPPED = os.path.join(ROOT, "examples", "broker", "velmora.conf")

# The shipped configuration's store and queue settings before the byte limit
# per queue and the measured autosave interval.
BASELINE = """autosave_interval 1
max_queued_messages 10000
persistent_client_expiration 1h
message_size_limit 262144
set_tcp_nodelay true
"""

# Lines of the shipped file that name installed files or logins: the bench's
# brokers take anonymous clients on a port of their own.
SKIPPED = ("listener", "allow_anonymous", "password_file", "acl_file", "plugin", "certfile", "keyfile")


def shipped_settings():
    lines = []
    with open(SHIPPED) as conf:
        for line in conf:
            word = line.split(None, 1)[0] if line.strip() else ""
            if word and not word.startswith("#") and word not in SKIPPED:
                lines.append(line.rstrip("\n"))
    return "\n".join(lines) + "\n"


def fill_queue(port, events, size):
    """Publishes the events at QoS 1 and waits for every acknowledgement."""
    poster = Client(port, "bench-poster")
    payload = b"x" * size
    acked = [0]

    def count():
        while acked[0] < events:
            kind, _ = poster.read()
            if kind == 0x40:
                acked[0] += 1

    reader = threading.Thread(target=count)
    reader.start()
    for _ in range(events):
        poster.publish("bench/queued", payload, 1)
    reader.join()
    poster.disconnect()


def drain(port):
    """Takes back what the broker kept for the listener: events, bytes."""
    away = Client(port, "bench-away", clean=False)
    away.sock.settimeout(3)
    count = 0
    size = 0
    try:
        while True:
            kind, body = away.read()
            if kind == 0x30:
                topic_length = struct.unpack("!H", body[:2])[0]
                packet_id = body[2 + topic_length:4 + topic_length]
                away.sock.sendall(packet(0x40, packet_id))
                count += 1
                size += len(body) - 4 - topic_length
    except (TimeoutError, EOFError):
        pass
    away.sock.close()
    return count, size


def measure(name, settings, args):
    folder = tempfile.mkdtemp(prefix="brokerstall-")
    port = free_port()
    store = os.path.join(folder, "mosquitto.db")
    broker = Broker(folder, "127.0.0.1", port, "persistence true\n" + settings)
    try:
        away = Client(port, "bench-away", clean=False)
        away.subscribe("bench/queued", 1)
        away.disconnect()

        timer = Client(port, "bench-timer")
        timer.subscribe("bench/rt", 0)
        stop = threading.Event()
        rewrites = []
        largest = [0]

        def watch():
            # Mosquitto writes its store to a new file and renames it over
            # the old one: each new inode is one whole write.
            last = None
            while not stop.is_set():
                try:
                    info = os.stat(store)
                    if info.st_ino != last:
                        if last is not None:
                            rewrites.append(time.monotonic())
                        last = info.st_ino
                    largest[0] = max(largest[0], info.st_size)
                except FileNotFoundError:
                    pass
                time.sleep(0.005)

        watcher = threading.Thread(target=watch)
        watcher.start()
        round_trips = []
        filler = threading.Thread(target=fill_queue, args=(port, args.events, args.size))
        filler.start()
        end = None
        while filler.is_alive() or end is None or time.monotonic() < end:
            if end is None and not filler.is_alive():
                end = time.monotonic() + args.seconds
                first_rewrite = len(rewrites)
            sent = time.monotonic()
            timer.publish("bench/rt", b"t", 0)
            timer.read()
            if end is not None:
                round_trips.append(time.monotonic() - sent)
            time.sleep(0.005)
        stop.set()
        watcher.join()
        timer.disconnect()
        steady = rewrites[first_rewrite:]
        period = (steady[-1] - steady[0]) / (len(steady) - 1) if len(steady) > 1 else float("nan")
        kept, kept_bytes = drain(port)
    finally:
        broker.stop()
        shutil.rmtree(folder, ignore_errors=True)
    round_trips.sort()
    return {
        "name": name,
        "store": largest[0] / 1e6,
        "period": period,
        "median": round_trips[len(round_trips) // 2] * 1000,
        "slowest": round_trips[-1] * 1000,
        "kept": kept,
        "kept_mb": kept_bytes / 1e6,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--events", type=int, default=10000)
    parser.add_argument("--size", type=int, default=20000)
    parser.add_argument("--seconds", type=float, default=20)
    args = parser.parse_args()
    rows = [measure("baseline (before)", BASELINE, args), measure("shipped velmora.conf", shipped_settings(), args)]
    print("%d events of %d bytes for one listener away; round trips every 5 ms, %g s after the queue is full"
          % (args.events, args.size, args.seconds))
    print("%-22s %10s %14s %12s %12s %16s" % ("configuration", "store MB", "written every", "median rt", "slowest rt",
                                              "kept for it"))
    for r in rows:
        print("%-22s %10.1f %12.2f s %9.2f ms %9.1f ms %8d (%5.1f MB)"
              % (r["name"], r["store"], r["period"], r["median"], r["slowest"], r["kept"], r["kept_mb"]))
    base, new = rows
    print("ratio shipped/baseline: store %.3f, slowest round trip %.3f"
          % (new["store"] / base["store"] if base["store"] else float("nan"), new["slowest"] / base["slowest"]))


if __name__ == "__main__":
    sys.exit(main())
