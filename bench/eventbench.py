# SPDX-License-Identifier: BSD-3-Clause
"""Remote events: eventcat against a plain libmosquitto publisher and subscriber.

Two private brokers on 127.0.0.1 (host A) and 127.0.0.2 (host B) share one
port. The framework run posts with `eventcat post` on B and receives with
`eventcat listen` on A, linked by `linkrelay import`; the baseline run
publishes with `mqttbaseline pub` on B's broker and receives with
`mqttbaseline sub` from the same broker, which is the path an imported event
takes. The brokers send small messages at once (`set_tcp_nodelay`) and
queue without limit for a subscriber that falls behind, so that every
throughput run counts all its events. Both read lines on standard input and print payloads as lines, so
the harness around them is the same. Each payload carries its sequence
number and the time it was written, padded to the payload size.
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SIZES = [64, 4096]
RATE = 1000  # events per second in the latency runs
THROUGHPUT_LIMIT = 0.8
P99_LIMIT_MS = 2.0


def free_port():
    for _ in range(50):
        with socket.socket() as first:
            first.bind(("127.0.0.1", 0))
            port = first.getsockname()[1]
            with socket.socket() as second:
                try:
                    second.bind(("127.0.0.2", port))
                    return port
                except OSError:
                    continue
    sys.exit("bench: no port free on both 127.0.0.1 and 127.0.0.2")


class Brokers:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="velmora-bench-")
        self.port = free_port()
        self.procs = []
        user = os.environ.get("USER") or "root"
        try:
            import pwd
            user = pwd.getpwuid(os.getuid()).pw_name
        except (ImportError, KeyError):
            pass
        broker = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        for address in ("127.0.0.1", "127.0.0.2"):
            conf = os.path.join(self.dir, address + ".conf")
            with open(conf, "w") as f:
                # Small messages go out at once, and a subscriber that falls
                # behind in a throughput run gets every message, late.
                f.write("listener %d %s\nallow_anonymous true\nuser %s\n"
                        "set_tcp_nodelay true\nmax_queued_messages 0\n" % (self.port, address, user))
            log = open(os.path.join(self.dir, address + ".log"), "w")
            self.procs.append(subprocess.Popen([broker, "-c", conf], stdout=log, stderr=log))
        for address in ("127.0.0.1", "127.0.0.2"):
            for _ in range(500):
                try:
                    socket.create_connection((address, self.port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.01)

    def close(self):
        for proc in self.procs:
            proc.terminate()
            proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Pair:
    """A running poster and listener; the listener's lines are timestamped."""

    def __init__(self, poster_argv, listener_argv):
        self.listener = subprocess.Popen(listener_argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.poster = subprocess.Popen(poster_argv, stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.received = []  # (arrival ns, line)
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.listener.stdout:
            now = time.perf_counter_ns()
            with self.lock:
                self.received.append((now, line))

    def send(self, line):
        self.poster.stdin.write(line)

    def flush(self):
        self.poster.stdin.flush()

    def count(self):
        with self.lock:
            return len(self.received)

    def take(self):
        with self.lock:
            taken, self.received = self.received, []
        return taken

    def wait_for(self, count, timeout):
        end = time.monotonic() + timeout
        while self.count() < count and time.monotonic() < end:
            time.sleep(0.001)
        return self.count() >= count

    def close(self):
        try:
            self.poster.stdin.close()
        except OSError:
            pass
        self.poster.wait()
        self.listener.terminate()
        self.listener.wait()


def payload(kind, seq, size):
    head = b"%s %d %d " % (kind, seq, time.perf_counter_ns())
    return head + b"x" * max(0, size - len(head)) + b"\n"


def warm_up(pair):
    for probe in range(200):
        pair.send(b"probe %d\n" % probe)
        pair.flush()
        if pair.wait_for(1, 0.05):
            break
    else:
        sys.exit("bench: no event arrived; is the link in place?")
    time.sleep(0.2)
    pair.take()


def throughput(pair, size, count):
    """Events per second from the first write to the last arrival."""
    start = time.perf_counter_ns()
    for seq in range(count):
        pair.send(payload(b"t", seq, size))
    pair.flush()
    if not pair.wait_for(count, 120):
        sys.exit("bench: only %d of %d events arrived" % (pair.count(), count))
    last = pair.take()[-1][0]
    return count / ((last - start) / 1e9)


def latency(pair, size, count):
    """Median and 99th percentile in ms, events written at RATE per second."""
    start = time.perf_counter_ns()
    for seq in range(count):
        due = start + seq * 1_000_000_000 // RATE
        wait = due - time.perf_counter_ns()
        if wait > 0:
            time.sleep(wait / 1e9)
        pair.send(payload(b"l", seq, size))
        pair.flush()
    if not pair.wait_for(count, 30):
        sys.exit("bench: only %d of %d events arrived" % (pair.count(), count))
    delays = sorted((arrived - int(line.split()[2])) / 1e6 for arrived, line in pair.take())
    return statistics.median(delays), delays[min(len(delays) - 1, int(len(delays) * 0.99))]


def run(build, events, reps):
    eventcat = os.path.join(build, "examples", "eventcat", "eventcat")
    linkrelay = os.path.join(build, "linkrelay", "linkrelay")
    baseline = os.path.join(build, "bench", "mqttbaseline")
    brokers = Brokers()
    port = str(brokers.port)
    try:
        on = lambda host: ["--revent-host", host, "--revent-port", port]
        subprocess.run([linkrelay, "import", "127.0.0.2", "bench", "yes"] + on("127.0.0.1"), check=True)
        commands = {
            "eventcat": ([eventcat, "post", "bench"] + on("127.0.0.2"),
                         [eventcat, "listen", "bench"] + on("127.0.0.1")),
            "baseline": ([baseline, "pub", "127.0.0.2", port, "bench/baseline"],
                         [baseline, "sub", "127.0.0.2", port, "bench/baseline"]),
        }
        results = {}
        for size in SIZES:
            count = events if size <= 64 else max(1000, events // 4)
            samples = {name: ([], [], []) for name in commands}
            for rep in range(reps):
                order = list(commands) if rep % 2 == 0 else list(reversed(list(commands)))
                for name in order:
                    pair = Pair(*commands[name])
                    try:
                        warm_up(pair)
                        rate = throughput(pair, size, count)
                        median, p99 = latency(pair, size, 2 * RATE)
                    finally:
                        pair.close()
                    for slot, value in enumerate((rate, median, p99)):
                        samples[name][slot].append(value)
            results[size] = {name: tuple(statistics.median(s) for s in samples[name]) for name in commands}
            print("  measured events of %d bytes" % size, flush=True)
    finally:
        brokers.close()

    print()
    print("remote events, B to A over loopback brokers; median of %d runs; latency at %d events/s"
          % (reps, RATE))
    print("%8s  %12s %12s %7s  %9s %9s  %9s %9s  %s" % (
        "payload", "events/s", "base ev/s", "ratio", "p50 ms", "p99 ms", "base p50", "base p99", "target"))
    for size in SIZES:
        rate, median, p99 = results[size]["eventcat"]
        brate, bmedian, bp99 = results[size]["baseline"]
        ratio = rate / brate
        ok = ratio >= THROUGHPUT_LIMIT and p99 <= P99_LIMIT_MS
        verdict = "ok" if ok else "MISSED (>= %.1f, p99 <= %.0f ms)" % (THROUGHPUT_LIMIT, P99_LIMIT_MS)
        print("%8d  %12.0f %12.0f %7.3f  %9.3f %9.3f  %9.3f %9.3f  %s" % (
            size, rate, brate, ratio, median, p99, bmedian, bp99, verdict))
