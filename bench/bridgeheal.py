#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""How long two bridged brokers take to carry events again once a cut
between them heals.

Broker A (127.0.0.1) is bridged to broker B (127.0.0.2) with the settings of
examples/broker/bridge.conf; a poster on A publishes an event every 100 ms,
a listener on B takes them. The bridge's traffic is then dropped on the
loopback interface (iptables, both ways) for CUT seconds, as a partition
would, and let through again: the row gives the time from the heal to the
first event published after it that reaches B. Run once with the bridge
settings as they were before (Mosquitto's keep-alive of 60 s and its
reconnect back-off) as the baseline, once with bridge.conf as it is now.

    bench/bridgeheal.py [--cut 60] [--runs 1]

Needs root (iptables) and mosquitto; starts private brokers on 127.0.0.1
and 127.0.0.2.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

from brokertools import Broker, Client, free_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHIPPED = os.path.join(ROOT, "examples", "broker", "bridge.conf")

BASELINE = """connection velmora-site
address other-broker.example:1883
topic velmora/# both 1
bridge_protocol_version mqttv50
cleansession false
"""

TOPIC = "velmora/v1/event/hostA/typeA"


def bridge_settings(text, port):
    lines = []
    for line in text.splitlines():
        word = line.split(None, 1)[0] if line.strip() else ""
        if word.startswith("#") or word in ("", "remote_username", "remote_password", "remote_clientid"):
            continue
        if word == "address":
            line = "address 127.0.0.2:%d" % port
        lines.append(line)
    return "\n".join(lines) + "\n"


def iptables(action, port):
    # Only the bridge's connection, from A (127.0.0.1) to B's port: the
    # listener reaches B from 127.0.0.2, the poster A on its own address.
    for rule in (["-s", "127.0.0.1", "-d", "127.0.0.2", "--dport", str(port)],
                 ["-s", "127.0.0.2", "-d", "127.0.0.1", "--sport", str(port)]):
        subprocess.run(["iptables", "-w", action, "INPUT", "-i", "lo", "-p", "tcp"] + rule + ["-j", "DROP"],
                       check=action == "-I")


def measure(name, bridge, args):
    folder = tempfile.mkdtemp(prefix="bridgeheal-")
    port_a = free_port("127.0.0.1")
    port_b = free_port("127.0.0.2")
    os.mkdir(os.path.join(folder, "a"))
    os.mkdir(os.path.join(folder, "b"))
    b = Broker(os.path.join(folder, "b"), "127.0.0.2", port_b, "")
    a = Broker(os.path.join(folder, "a"), "127.0.0.1", port_a, bridge_settings(bridge, port_b))
    heard = {}
    stop = threading.Event()
    try:
        # Without a keep-alive: the listener only reads, and the broker would
        # otherwise end its connection while the bridge is still cut.
        listener = Client(port_b, "bench-listener", host="127.0.0.2", source="127.0.0.2", keepalive=0)
        listener.subscribe(TOPIC, 0)
        listener.sock.settimeout(0.2)

        def listen():
            while not stop.is_set():
                try:
                    kind, body = listener.read()
                except TimeoutError:
                    continue
                except EOFError:
                    return
                if kind == 0x30:
                    topic_length = struct.unpack("!H", body[:2])[0]
                    heard[int(body[2 + topic_length:])] = time.monotonic()

        reader = threading.Thread(target=listen)
        reader.start()
        poster = Client(port_a, "bench-poster")
        sent = {}
        number = [0]

        def post_for(seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                number[0] += 1
                sent[number[0]] = time.monotonic()
                poster.publish(TOPIC, str(number[0]).encode(), 0)
                time.sleep(0.1)

        # The bridge is up once events cross it.
        for _ in range(300):
            post_for(0.1)
            if heard:
                break
        if not heard:
            raise RuntimeError("the bridge never carried an event")
        iptables("-I", port_b)
        try:
            post_for(args.cut)
        finally:
            iptables("-D", port_b)
        healed = time.monotonic()
        first_after = number[0] + 1
        deadline = healed + args.give_up
        while time.monotonic() < deadline and not any(n >= first_after for n in heard):
            post_for(0.1)
        arrived = [heard[n] for n in heard if n >= first_after]
        delay = min(arrived) - healed if arrived else float("inf")
        stop.set()
        reader.join()
        poster.disconnect()
    finally:
        stop.set()
        a.stop()
        b.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return delay


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cut", type=float, default=60)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--give-up", type=float, default=180)
    args = parser.parse_args()
    with open(SHIPPED) as shipped:
        current = shipped.read()
    print("bridge cut for %g s; time from the heal to the first event after it across the bridge" % args.cut)
    rows = []
    for name, bridge in (("baseline (before)", BASELINE), ("shipped bridge.conf", current)):
        delays = [measure(name, bridge, args) for _ in range(args.runs)]
        rows.append(max(delays))
        print("%-22s %s" % (name, "  ".join("%6.1f s" % d for d in delays)), flush=True)
    print("ratio shipped/baseline, slowest: %.3f" % (rows[1] / rows[0]))


if __name__ == "__main__":
    sys.exit(main())
