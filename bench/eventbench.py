# SPDX-License-Identifier: BSD-3-Clause
"""Remote events: eventcat against a plain libmosquitto publisher and subscriber.

Two layouts, each with private brokers on loopback addresses, started anew
for every run so that no run meets what an earlier one left on a broker:

- site broker: one broker on 127.0.0.1. `eventcat post` as host `hostb` and
  `eventcat listen` as host `hosta` both talk only to it (`--revent-broker`),
  linked with `linkrelay import`.
- per host: a broker for host A on 127.0.0.1 and one for host B on
  127.0.0.2, sharing a port; `eventcat post` on B, `eventcat listen` on A,
  which follows the link to B's broker.

The baseline beside each run publishes with `mqttbaseline pub` and receives
with `mqttbaseline sub` on one broker (the site broker; B's broker), the
path an event takes in both layouts. Both read lines on standard input and
print payloads as lines, so the harness around them is the same. Each
payload carries its sequence number and the time it was written, padded to
the payload size; every run checks that each event arrived, once, in order.
Each run measures throughput (a bounded number of events in flight), delay
at a steady rate, and what is lost of a burst written at once.

The outage row posts through the site broker at a steady rate, stops the
broker (SIGSTOP) for a while and lets it go on (SIGCONT), then counts what
was lost, what came twice, and how long the backlog took to arrive.
"""
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SIZES = [64, 4096]
RATE = 1000  # events per second in the paced runs
THROUGHPUT_LIMIT = 0.9
P99_LIMIT_MS = 2.0
# Paced runs: seconds at RATE through the site broker; the per-host rows
# keep their shorter runs.
SITE_SECONDS = 30
PER_HOST_SECONDS = 2

OUTAGE_RATE = 100      # events per second while the broker is stopped and after
OUTAGE_BEFORE = 5      # seconds of steady flow before the stop
OUTAGE_STALL = 20      # seconds the broker stays stopped
OUTAGE_AFTER = 15      # seconds of flow after it goes on
# Longest wait for stragglers once the last event is written, and longest
# time without any arrival before a run is given up as incomplete.
DRAIN_LIMIT = 60
IDLE_LIMIT = 20
IDLE_LIMIT_FAST = 5  # where events stream in without pause
# Most events written and not yet arrived in a throughput run: enough to
# keep every stage busy, and within the framework's outbox (10 000 events,
# 16 MiB) for both payload sizes.
WINDOW = 2000

# What every broker is given. Small messages go out at once. A persistent
# session may collect a backlog for a subscriber that is away (an outage) or
# slower than the publisher (a throughput run): 100 000 messages hold 30 s at
# 1000 events/s three times over and ten times the framework's own outbox
# of 10 000, so the broker never drops one in these runs, while a runaway
# queue still has a bound. Nothing is kept on disk: a stall is not a crash.
BROKER_SETTINGS = """allow_anonymous true
set_tcp_nodelay true
max_queued_messages 100000
max_queued_bytes 0
persistence false
"""


def free_port(addresses):
    for _ in range(50):
        with socket.socket() as first:
            first.bind((addresses[0], 0))
            port = first.getsockname()[1]
            try:
                for address in addresses[1:]:
                    with socket.socket() as other:
                        other.bind((address, port))
                return port
            except OSError:
                continue
    sys.exit("bench: no port free on all of %s" % ", ".join(addresses))


def run_user():
    try:
        import pwd
        return pwd.getpwuid(os.getuid()).pw_name
    except (ImportError, KeyError):
        return os.environ.get("USER") or "root"


class Brokers:
    """One private mosquitto per address, all on one free port."""

    def __init__(self, addresses):
        self.dir = tempfile.mkdtemp(prefix="velmora-bench-")
        self.port = free_port(addresses)
        self.procs = []
        broker = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        for address in addresses:
            conf = os.path.join(self.dir, address + ".conf")
            with open(conf, "w") as f:
                f.write("listener %d %s\nuser %s\n%s" % (self.port, address, run_user(), BROKER_SETTINGS))
            with open(os.path.join(self.dir, address + ".log"), "w") as log:
                self.procs.append(subprocess.Popen([broker, "-c", conf], stdout=log, stderr=log))
        for address in addresses:
            for _ in range(500):
                try:
                    socket.create_connection((address, self.port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.01)
            else:
                self.close()
                sys.exit("bench: the broker on %s did not start" % address)

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGCONT)  # a stopped broker cannot end
                proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Pair:
    """A running poster and listener; each line the listener prints is
    timestamped on arrival, and the distinct events seen are counted."""

    def __init__(self, poster_argv, listener_argv, logdir):
        self.logs = [os.path.join(logdir, name + ".err") for name in ("listener", "poster")]
        with open(self.logs[0], "w") as err:
            self.listener = subprocess.Popen(listener_argv, stdout=subprocess.PIPE, stderr=err)
        with open(self.logs[1], "w") as err:
            self.poster = subprocess.Popen(poster_argv, stdin=subprocess.PIPE, stderr=err)
        self.received = []  # (arrival ns, line)
        self.seen = set()   # first two words of each line
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.listener.stdout:
            now = time.perf_counter_ns()
            # SOURCE, NUMBER and the payload, apart by tabs.
            line = line.split(b"\t", 2)[-1]
            with self.lock:
                self.received.append((now, line))
                self.seen.add(tuple(line.split(b" ", 2)[:2]))

    def send(self, line):
        self.poster.stdin.write(line)

    def flush(self):
        self.poster.stdin.flush()

    def distinct(self):
        with self.lock:
            return len(self.seen)

    def take(self):
        with self.lock:
            taken, self.received, self.seen = self.received, [], set()
        return taken

    def wait_for(self, count, timeout, idle=IDLE_LIMIT):
        """Until `count` distinct events arrived, `timeout` passed, or
        nothing arrived for `idle` seconds."""
        end = time.monotonic() + timeout
        last, last_change = self.distinct(), time.monotonic()
        while True:
            now_count = self.distinct()
            if now_count >= count:
                return True
            now = time.monotonic()
            if now_count != last:
                last, last_change = now_count, now
            if now > end or now - last_change > idle:
                return False
            time.sleep(0.002)

    def warnings(self):
        lines = []
        for log in self.logs:
            with open(log, errors="replace") as f:
                lines += ["%s: %s" % (os.path.basename(log)[:-4], l.rstrip()) for l in f if l.strip()]
        return lines

    def close(self):
        try:
            self.poster.stdin.close()
        except OSError:
            pass
        for proc, stop in ((self.poster, None), (self.listener, signal.SIGTERM)):
            if stop is not None and proc.poll() is None:
                proc.send_signal(stop)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def payload(kind, seq, size):
    head = b"%s %d %d " % (kind, seq, time.perf_counter_ns())
    return head + b"x" * max(0, size - len(head)) + b"\n"


class Delivery:
    """What arrived of events 0..count-1 of one kind: first arrivals by
    sequence number, duplicates, and first arrivals behind a later event."""

    def __init__(self, received, kind, count):
        self.first = {}  # seq -> (arrival ns, written ns)
        self.duplicates = 0
        self.out_of_order = 0
        highest = -1
        for arrived, line in received:
            words = line.split(b" ", 3)
            if words[0] != kind or len(words) < 3:
                continue
            seq = int(words[1])
            if seq in self.first:
                self.duplicates += 1
                continue
            self.first[seq] = (arrived, int(words[2]))
            if seq < highest:
                self.out_of_order += 1
            highest = max(highest, seq)
        self.lost = count - len(self.first)

    def last_arrival(self):
        return max(arrived for arrived, _ in self.first.values())

    def delays_ms(self):
        return sorted((arrived - written) / 1e6 for arrived, written in self.first.values())


def warm_up(pair):
    for probe in range(200):
        pair.send(b"probe %d\n" % probe)
        pair.flush()
        if pair.wait_for(1, 0.05):
            break
    else:
        sys.exit("bench: no event arrived; is the link in place?\n" + "\n".join(pair.warnings()))
    time.sleep(0.2)
    pair.take()


def throughput(pair, size, count):
    """Events per second from the first write to the last arrival, written
    as fast as the poster takes them but never more than WINDOW ahead of
    what has arrived: the rate the path sustains, whatever a poster does
    with a burst."""
    start = time.perf_counter_ns()
    windowed = True
    for seq in range(count):
        if windowed and seq - pair.distinct() >= WINDOW:
            pair.flush()
            # Events lost on the way would hold the window shut: the rest
            # then go without it, and the loss is counted.
            windowed = pair.wait_for(seq - WINDOW + 1, 120, IDLE_LIMIT_FAST)
        pair.send(payload(b"t", seq, size))
    pair.flush()
    pair.wait_for(count, 120, IDLE_LIMIT_FAST)
    time.sleep(0.05)  # a duplicate right behind the last event is counted too
    delivery = Delivery(pair.take(), b"t", count)
    rate = len(delivery.first) / ((delivery.last_arrival() - start) / 1e9) if delivery.first else 0.0
    return rate, delivery


def burst(pair, size, count):
    """Events written all at once, as fast as the poster reads them: what
    arrived of them."""
    for seq in range(count):
        pair.send(payload(b"b", seq, size))
    pair.flush()
    pair.wait_for(count, 120, IDLE_LIMIT_FAST)
    time.sleep(0.05)
    return Delivery(pair.take(), b"b", count)


def paced(pair, size, seconds):
    """Events written at RATE per second for `seconds`: the rate at which they
    arrived, median and 99th percentile of the delay in ms."""
    count = RATE * seconds
    start = time.perf_counter_ns()
    for seq in range(count):
        due = start + seq * 1_000_000_000 // RATE
        wait = due - time.perf_counter_ns()
        if wait > 0:
            time.sleep(wait / 1e9)
        pair.send(payload(b"l", seq, size))
        pair.flush()
    pair.wait_for(count, 30)
    time.sleep(0.05)
    delivery = Delivery(pair.take(), b"l", count)
    delays = delivery.delays_ms()
    if not delays:
        return 0.0, float("nan"), float("nan"), delivery
    rate = len(delivery.first) / ((delivery.last_arrival() - start) / 1e9)
    return rate, statistics.median(delays), delays[min(len(delays) - 1, int(len(delays) * 0.99))], delivery


class Programs:
    def __init__(self, build):
        self.eventcat = os.path.join(build, "examples", "eventcat", "eventcat")
        self.linkrelay = os.path.join(build, "linkrelay", "linkrelay")
        self.baseline = os.path.join(build, "bench", "mqttbaseline")
        # The layout is chosen on each command line, never by the caller's
        # environment.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORA_")}

    def layout(self, name, brokers):
        """(link command, {name: (poster, listener)}) of a layout on `brokers`."""
        port = str(brokers.port)
        if name == "site":
            site = lambda host: ["--revent-host", host, "--revent-broker", "127.0.0.1:" + port]
            link = [self.linkrelay, "import", "hostb", "bench", "yes"] + site("hosta")
            commands = {
                "eventcat": ([self.eventcat, "post", "bench"] + site("hostb"),
                             [self.eventcat, "listen", "bench"] + site("hosta")),
                "baseline": ([self.baseline, "pub", "127.0.0.1", port, "bench/baseline"],
                             [self.baseline, "sub", "127.0.0.1", port, "bench/baseline"]),
            }
        else:
            on = lambda host: ["--revent-host", host, "--revent-port", port]
            link = [self.linkrelay, "import", "127.0.0.2", "bench", "yes"] + on("127.0.0.1")
            commands = {
                "eventcat": ([self.eventcat, "post", "bench"] + on("127.0.0.2"),
                             [self.eventcat, "listen", "bench"] + on("127.0.0.1")),
                "baseline": ([self.baseline, "pub", "127.0.0.2", port, "bench/baseline"],
                             [self.baseline, "sub", "127.0.0.2", port, "bench/baseline"]),
            }
        return link, commands


LAYOUTS = {"site": (["127.0.0.1"], SITE_SECONDS), "per-host": (["127.0.0.1", "127.0.0.2"], PER_HOST_SECONDS)}


def start(programs, layout, name):
    """Fresh brokers, the link, and the running pair `name` of `layout`."""
    brokers = Brokers(LAYOUTS[layout][0])
    try:
        link, commands = programs.layout(layout, brokers)
        subprocess.run(link, check=True, env=programs.env)
        pair = Pair(*commands[name], logdir=brokers.dir)
    except BaseException:
        brokers.close()
        raise
    return brokers, pair


def cpu_seconds(*procs):
    """User and system time the processes have used so far (Linux)."""
    total = 0
    for proc in procs:
        with open("/proc/%d/stat" % proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def one_run(programs, layout, name, size, count, seconds):
    brokers, pair = start(programs, layout, name)
    try:
        warm_up(pair)
        # Processor time per event does not depend on what else the machine
        # runs, unlike the rate.
        cpu_before = cpu_seconds(pair.poster, pair.listener)
        rate, through = throughput(pair, size, count)
        cpu = (cpu_seconds(pair.poster, pair.listener) - cpu_before) / count * 1e6
        paced_rate, median, p99, steady = paced(pair, size, seconds)
        burst_delivery = burst(pair, size, count)
        warnings = pair.warnings()
    finally:
        pair.close()
        brokers.close()
    return {"rate": rate, "cpu": cpu, "paced": paced_rate, "p50": median, "p99": p99,
            "lost": through.lost + steady.lost, "dup": through.duplicates + steady.duplicates,
            "order": through.out_of_order + steady.out_of_order, "burst lost": burst_delivery.lost,
            "burst dup": burst_delivery.duplicates, "burst order": burst_delivery.out_of_order,
            "warnings": warnings}


def outage_run(programs):
    """One run of the outage row; returns its figures."""
    brokers, pair = start(programs, "site", "eventcat")
    broker = brokers.procs[0]
    stop_at = OUTAGE_BEFORE * OUTAGE_RATE
    cont_at = (OUTAGE_BEFORE + OUTAGE_STALL) * OUTAGE_RATE
    count = (OUTAGE_BEFORE + OUTAGE_STALL + OUTAGE_AFTER) * OUTAGE_RATE
    stopped = continued = None
    try:
        warm_up(pair)
        start_ns = time.perf_counter_ns()
        for seq in range(count):
            due = start_ns + seq * 1_000_000_000 // OUTAGE_RATE
            wait = due - time.perf_counter_ns()
            if wait > 0:
                time.sleep(wait / 1e9)
            if seq == stop_at:
                broker.send_signal(signal.SIGSTOP)
                stopped = time.perf_counter_ns()
            elif seq == cont_at:
                broker.send_signal(signal.SIGCONT)
                continued = time.perf_counter_ns()
            pair.send(payload(b"o", seq, 64))
            pair.flush()
        # The poster stays up until everything is in, so that its exit (which
        # waits only 2 s for acknowledgements) cuts nothing short.
        pair.wait_for(count, DRAIN_LIMIT)
        time.sleep(0.5)
        delivery = Delivery(pair.take(), b"o", count)
        warnings = pair.warnings()
    finally:
        if stopped is not None and continued is None:
            broker.send_signal(signal.SIGCONT)
        pair.close()
        brokers.close()
    backlog = [seq for seq in range(cont_at) if seq in delivery.first and delivery.first[seq][0] > stopped]
    held_lost = sum(1 for seq in range(cont_at) if seq not in delivery.first)
    drained = None
    if backlog and held_lost == 0:
        drained = (max(delivery.first[seq][0] for seq in backlog) - continued) / 1e9
    after = [delivery.first[seq] for seq in range(cont_at + 5 * OUTAGE_RATE, count) if seq in delivery.first]
    after_p50 = statistics.median((a - w) / 1e6 for a, w in after) if after else float("nan")
    told = sum(int(m.group(1)) for w in warnings for m in [re.search(r"(\d+) event\(s\) .* lost \(numbers", w)] if m)
    return {"posted": count, "lost": delivery.lost, "told": told, "dup": delivery.duplicates,
            "order": delivery.out_of_order, "backlog": len(backlog), "drained": drained,
            "after_p50": after_p50, "warnings": warnings}


def load():
    return "%.1f" % os.getloadavg()[0]


def run(build, events, reps, layouts=("site", "per-host"), outage=True, site_seconds=None):
    programs = Programs(build)
    seconds = {"site": site_seconds or SITE_SECONDS, "per-host": PER_HOST_SECONDS}
    load_before = load()
    results = {}
    for layout in layouts:
        for size in SIZES:
            count = events if size <= 64 else max(1000, events // 4)
            runs = {"eventcat": [], "baseline": []}
            for rep in range(reps):
                order = ["eventcat", "baseline"] if rep % 2 == 0 else ["baseline", "eventcat"]
                for name in order:
                    runs[name].append(one_run(programs, layout, name, size, count, seconds[layout]))
            results[(layout, size)] = runs
            print("  measured %s, events of %d bytes (load %s)" % (layout, size, load()), flush=True)
    outages = []
    if outage:
        for rep in range(reps):
            outages.append(outage_run(programs))
            print("  measured an outage (load %s)" % load(), flush=True)
    load_after = load()

    print()
    print("remote events, B to A over loopback brokers; median of %d runs; load average %s before, %s after"
          % (reps, load_before, load_after))
    missed = False
    if layouts:
        missed = print_layouts(layouts, results, events, seconds)
    if outages:
        missed = print_outages(outages) or missed
    return not missed


def print_layouts(layouts, results, events, seconds):
    def median(runs, key):
        return statistics.median(r[key] for r in runs)

    print("throughput: %d events of 64 B, %d of 4 KiB, written as fast as taken, at most %d ahead of the "
          "listener" % (events, max(1000, events // 4), WINDOW))
    print("paced: written at %d/s for %s s (site), %s s (per host); the rate they arrived at, and their delay"
          % (RATE, seconds["site"], seconds["per-host"]))
    print("lost, dup, order: of the throughput and paced events, missing, received twice, received behind "
          "a later one, in all runs")
    print("burst lost: of the same number of events written at once, missing in all runs (dup, order)")
    print("cpu: processor time of poster and listener per event in the throughput runs, microseconds")
    print("%-8s %7s  %8s %8s %6s  %5s %5s  %6s %6s  %6s %6s %6s %6s  %5s %3s %5s  %11s  %s" % (
        "layout", "payload", "events/s", "base", "ratio", "cpu", "base", "paced", "base", "p50 ms", "p99 ms",
        "base", "base", "lost", "dup", "order", "burst lost", "target"))
    print("%-8s %7s  %8s %8s %6s  %5s %5s  %6s %6s  %6s %6s %6s %6s" % (
        "", "", "", "ev/s", "", "us", "us", "ev/s", "ev/s", "", "", "p50", "p99"))
    missed = False
    for layout in layouts:
        for size in SIZES:
            runs = results[(layout, size)]
            ours, base = runs["eventcat"], runs["baseline"]
            rate, brate = median(ours, "rate"), median(base, "rate")
            ratio = rate / brate if brate else 0.0
            total = lambda runs, key: sum(r[key] for r in runs)
            lost, dup, order = (total(ours, k) for k in ("lost", "dup", "order"))
            p99 = median(ours, "p99")
            problems = []
            if ratio < THROUGHPUT_LIMIT:
                problems.append("throughput >= %.1f" % THROUGHPUT_LIMIT)
            if p99 > P99_LIMIT_MS:
                problems.append("p99 <= %.0f ms" % P99_LIMIT_MS)
            if lost or order or total(ours, "burst lost") or total(ours, "burst order"):
                problems.append("all delivered in order")
            missed = missed or bool(problems)
            print("%-8s %7d  %8.0f %8.0f %6.3f  %5.1f %5.1f  %6.0f %6.0f  %6.3f %6.3f %6.3f %6.3f  %5d %3d %5d  %11s  %s" % (
                layout, size, rate, brate, ratio, median(ours, "cpu"), median(base, "cpu"),
                median(ours, "paced"), median(base, "paced"),
                median(ours, "p50"), p99, median(base, "p50"), median(base, "p99"), lost, dup, order,
                "%d (%d, %d)" % (total(ours, "burst lost"), total(ours, "burst dup"), total(ours, "burst order")),
                "ok" if not problems else "MISSED (%s)" % ", ".join(problems)))
            base_faults = [total(base, k) for k in ("lost", "dup", "order", "burst lost")]
            if any(base_faults):
                print("%-8s %7s  baseline: %d lost, %d twice, %d out of order; %d lost in bursts"
                      % ("", "", *base_faults))
    warnings = sorted({re.sub(r"port \d+", "port N", w) for runs in results.values()
                       for r in runs["eventcat"] for w in r["warnings"]})
    if warnings:
        print("what eventcat said in these runs (distinct lines):")
        for line in warnings[:20]:
            print("  " + line)
    return missed


def print_outages(outages):
    missed = False
    if outages:
        print()
        print("outage through the site broker: %d events/s, broker stopped (SIGSTOP) after %d s for %d s, "
              "then continued (SIGCONT), %d s more" % (OUTAGE_RATE, OUTAGE_BEFORE, OUTAGE_STALL, OUTAGE_AFTER))
        print("backlog: events posted before SIGCONT that arrived after SIGSTOP; drained: s from SIGCONT "
              "until the last of them arrived")
        print("told: events the listener reported lost, by number; every lost event must be told")
        print("%3s  %6s %5s %5s %5s %5s  %7s %8s  %13s  %s" % (
            "run", "posted", "lost", "told", "dup", "order", "backlog", "drained", "p50 after ms", "target"))
        for number, r in enumerate(outages, 1):
            verdict = "ok" if r["lost"] == 0 and r["order"] == 0 else \
                "ok (every loss told)" if r["lost"] == r["told"] and r["order"] == 0 else "MISSED (lost = told, in order)"
            missed = missed or r["lost"] != r["told"] or r["order"] != 0
            drained = "%.2f" % r["drained"] if r["drained"] is not None else "never"
            print("%3d  %6d %5d %5d %5d %5d  %7d %8s  %13.3f  %s" % (
                number, r["posted"], r["lost"], r["told"], r["dup"], r["order"], r["backlog"], drained,
                r["after_p50"], verdict))
        # The same line from every run, whatever port its broker had.
        warnings = sorted({re.sub(r"port \d+", "port N", w) for r in outages for w in r["warnings"]})
        if warnings:
            print("what the framework said during the outages (distinct lines):")
            for line in warnings[:20]:
                print("  " + line)
    return missed
