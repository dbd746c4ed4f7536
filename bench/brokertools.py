# SPDX-License-Identifier: BSD-3-Clause
"""What the broker benchmarks share: private Mosquitto brokers, and a
minimal MQTT 3.1.1 client, enough to queue, publish, subscribe and time,
with nothing to install."""

import os
import pwd
import signal
import socket
import struct
import subprocess
import time


class Broker:
    """A mosquitto process listening on ADDRESS:PORT, started from SETTINGS
    in FOLDER, which also holds its log and store."""

    def __init__(self, folder, address, port, settings):
        self.folder = folder
        self.port = port
        conf = os.path.join(folder, "broker.conf")
        with open(conf, "w") as out:
            # The broker runs as whoever runs the bench, so that it can
            # write its store here.
            out.write("listener %d %s\nallow_anonymous true\nuser %s\npersistence_location %s/\n"
                      % (port, address, pwd.getpwuid(os.getuid()).pw_name, folder))
            out.write(settings)
        self.log = open(os.path.join(folder, "broker.log"), "w")
        self.process = subprocess.Popen(["mosquitto", "-c", conf], stdout=self.log, stderr=self.log)
        for _ in range(1000):
            try:
                socket.create_connection((address, port)).close()
                return
            except OSError:
                time.sleep(0.005)
        raise RuntimeError("the broker did not start: see " + self.log.name)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait()
        self.log.close()


def free_port(address="127.0.0.1"):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def remaining_length(n):
    out = bytearray()
    while True:
        byte = n % 128
        n //= 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def packet(kind, body):
    return bytes([kind]) + remaining_length(len(body)) + body


def utf8(text):
    data = text.encode()
    return struct.pack("!H", len(data)) + data


class Client:
    def __init__(self, port, client_id, clean=True, host="127.0.0.1", source=None, keepalive=60):
        self.sock = socket.create_connection((host, port), source_address=(source, 0) if source else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        flags = 0x02 if clean else 0x00
        self.sock.sendall(packet(0x10, utf8("MQTT") + bytes([4, flags]) + struct.pack("!H", keepalive) + utf8(client_id)))
        kind, body = self.read()
        if kind != 0x20 or body[1] != 0:
            raise RuntimeError("connection refused: %r" % body)
        self.next_id = 1

    def read_exactly(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("broker closed the connection")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read(self):
        kind = self.read_exactly(1)[0]
        length, shift = 0, 0
        while True:
            byte = self.read_exactly(1)[0]
            length += (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        return kind & 0xF0, self.read_exactly(length)

    def subscribe(self, topic, qos):
        self.sock.sendall(packet(0x82, struct.pack("!H", 1) + utf8(topic) + bytes([qos])))
        kind, _ = self.read()
        assert kind == 0x90

    def publish(self, topic, payload, qos):
        body = utf8(topic)
        if qos:
            body += struct.pack("!H", self.next_id)
            self.next_id = self.next_id % 65535 + 1
        self.sock.sendall(packet(0x30 | (qos << 1), body + payload))

    def disconnect(self):
        self.sock.sendall(packet(0xE0, b""))
        self.sock.close()
