"""The review of a large site: loading its summary into a new store, the
answers of talvaro-review to eight reviewers at once, and the server's
memory.

    /usr/bin/python3 bench/review.py [--photographs N] [--boxes N] [--requests N]
                                     [--reviewers N] [--workers N] [--idle N] [--slow N]
                                     [--no-postgresql]

A synthetic summary of N photographs (default 10,000; summary.json only,
about --boxes boxes each, default 10: the data and decision requests need
no image file) is written into a temporary folder. Then
- the time to load it into a new SQLite store: summary.json read, then
  stored (Store.open, then load); and to store it again unchanged (a later
  batch with nothing new);
- talvaro-review started on it as a user starts it (loopback, a free
  port), and --reviewers clients (default 8, each a process of its own with
  one keep-alive connection) reviewing at once, each its own share of the
  site: it fetches a photograph's data (GET /api/photographs/ID), decides
  each of its boxes (POST /api/boxes/ID: mostly accepted, some rejected,
  some corrected) and goes on to the next photograph the answer names,
  until it has made --requests requests (default 2,000); --workers is
  given to talvaro-review (default: its own);
- the latency of each kind of request: median, 95th percentile, highest;
  the requests answered a second, and the server's CPU time a request (the
  command's and its workers');
- the server's memory: the command's peak resident memory while it loads
  the summary (VmHWM), and, while the reviews go on, the highest sum of the
  proportional set sizes of the command and its workers (forked once the
  summary is loaded, they share pages: PSS counts each shared page once in
  all); the higher of the two is the figure;
- the same reviewers again while other clients hold --idle connections
  (default 500) that send nothing and --slow ones (default 100) that send
  a request's headers, or its body, a byte every half second, each opened
  again as soon as the server closes it: the reviewers' latencies beside
  their goal, what became of the held connections, and the wait of a
  fresh request (a new connection, GET /api/site) behind them;
the same on PostgreSQL (a server of its own in a temporary folder, started
by tools/talvaro_dev/postgres.py; --no-postgresql leaves it out).

Prints lines "name value unit", then each figure against its goal as a
ratio (at most 1 meets it). Nothing is asserted: the figures are for
reading. The server runs with its own Python, as the command does; the
clients measure from the moment a request is sent to the moment its whole
answer is read.
"""

import argparse
import asyncio
import collections
import contextlib
import http.client
import json
import multiprocessing
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
INSPECTOR = os.path.join(ROOT, "inspector")
LAUNCHER = os.path.join(INSPECTOR, "talvaro-review")
sys.path.insert(0, INSPECTOR)
sys.path.insert(0, os.path.join(ROOT, "tools"))

from talvaro_inspect.labels import LABELS  # noqa: E402
from talvaro_inspect.results.detections import Detection, Record, STAGE_OF  # noqa: E402
from talvaro_inspect.results.summary import FAILED, INSPECTED, Photograph, Summary, write_json  # noqa: E402
from talvaro_inspect.results.summary_reader import read_summary  # noqa: E402
from talvaro_inspect.review.store import Store  # noqa: E402

GOAL_LOAD_SECONDS = 5.0        # loading 10,000 photographs into SQLite, at most
GOAL_P95_MS = 20.0             # 95th percentile of a photograph's data and of a decision, at most
GOAL_RSS_MIB = 200.0           # the server's memory, at most
START_SECONDS = 300            # for the server to load and print its address: generous, never a measure
ADDRESS = re.compile(r"open (http://\S+)")
SIZE = (1600, 1200)
FAILED_EVERY = 97              # one photograph in so many failed; one in so many a video frame
FRAME_EVERY = 13
SLOW_BYTE_SECONDS = 0.5        # a held slow connection sends a byte this often
FRESH_REQUESTS = 20            # fresh requests timed behind the held connections
HOLD_SECONDS = 3600            # the held connections are let go after this at the latest
HOLD_OPENINGS = 1000000        # and after so many openings in all


def synthetic_summary(photographs, boxes, seed=7):
    """A site of `photographs` in folders of 100, about `boxes` detections
    each (between half and one and a half times as many), some failed and
    some frames of videos."""
    chance = random.Random(seed)
    width, height = SIZE
    items = []
    for number in range(photographs):
        path = "/srv/site/zone-%03d/photo-%05d.jpg" % (number // 100, number)
        if number % FAILED_EVERY == FAILED_EVERY - 1:
            items.append(Photograph(path, FAILED))
            continue
        detections = []
        for _ in range(chance.randint(boxes // 2, boxes + boxes // 2)):
            label = chance.choice(LABELS)
            left, top = chance.randrange(width - 200), chance.randrange(height - 200)
            record = Record(label, "%.6f" % chance.uniform(0.3, 1.0),
                            (left, top, left + chance.randint(20, 200), top + chance.randint(20, 200)))
            detections.append(Detection(record, STAGE_OF[label]))
        photograph = Photograph(path, INSPECTED, seconds=1.0, width=width, height=height, detections=detections,
                                annotated=path[:-4] + "_annotated.jpg", log=path[:-4] + "_detections.txt")
        photograph.counts.update(d.record.label for d in detections)
        if number % FRAME_EVERY == 0:
            photograph.video, photograph.time = "/srv/site/walk-%02d.mp4" % (number // 1000), number % 1000 * 2.0
        items.append(photograph)
    return Summary(items)


def write_site(folder, photographs, boxes):
    os.makedirs(folder)
    write_json(synthetic_summary(photographs, boxes), os.path.join(folder, "summary.json"))


def load_seconds(folder, database):
    """Seconds to read the summary and load it into a new store, and to
    load it again with nothing changed."""
    started = time.perf_counter()
    summary = read_summary(folder)
    read = time.perf_counter() - started
    store = Store.open(folder, database)
    try:
        started = time.perf_counter()
        store.load(summary)
        first = time.perf_counter() - started
        started = time.perf_counter()
        store.load(summary)
        again = time.perf_counter() - started
    finally:
        store.close()
    return read, first, again


def server_processes(pid):
    """The command's process and its workers."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as children:
            return [pid] + [int(child) for child in children.read().split()]
    except OSError:
        return [pid]


def cpu_seconds(pid):
    """The CPU time the command and its workers have used so far (user and
    system)."""
    total = 0
    for each in server_processes(pid):
        try:
            with open("/proc/%d/stat" % each) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def memory_mib(pid):
    """The memory of the command and its workers: the sum of their
    proportional set sizes (a page they share counted once in all)."""
    total = 0
    for each in server_processes(pid):
        try:
            with open("/proc/%d/smaps_rollup" % each) as rollup:
                total += sum(int(line.split()[1]) for line in rollup if line.startswith("Pss:"))
        except OSError:
            continue
    return total / 1024


class MemoryWatch:
    """The highest memory_mib of the server, read every 0.1 s while it
    runs."""

    def __init__(self, pid):
        self.pid = pid
        self.highest = memory_mib(pid)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.done.wait(0.1):
            self.highest = max(self.highest, memory_mib(self.pid))

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.highest


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class Server:
    """talvaro-review on the summary folder, on loopback and a free port."""

    def __init__(self, folder, database, workers=None):
        self.log = tempfile.TemporaryFile()
        args = [LAUNCHER, folder, "--reviewer", "bench"] + (["--database", database] if database else []) + (
            ["--workers", str(workers)] if workers else [])
        self.out = tempfile.NamedTemporaryFile("w+", prefix="review-bench-", suffix=".out")
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.log,
                                        start_new_session=True)
        deadline = time.monotonic() + START_SECONDS
        while True:
            with open(self.out.name) as out:
                found = ADDRESS.search(out.read())
            if found:
                break
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.log.seek(0)
                self.stop()
                raise SystemExit("talvaro-review printed no address: %s" % self.log.read().decode(errors="replace"))
            time.sleep(0.1)
        parts = urllib.parse.urlsplit(found.group(1))
        self.host, self.port = parts.hostname, parts.port

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.out.close()
        self.log.close()


def _request(connection, method, path, body=None):
    """(status, answer, seconds) of one request on a keep-alive connection."""
    data = None if body is None else json.dumps(body).encode()
    headers = {"Content-Type": "application/json"} if data is not None else {}
    started = time.perf_counter()
    connection.request(method, path, body=data, headers=headers)
    response = connection.getresponse()
    answer = response.read()
    seconds = time.perf_counter() - started
    return response.status, answer, seconds


def decision(chance, box, width, height):
    """What a reviewer makes of a box: mostly accepted, some rejected, some
    corrected (moved by a few pixels, or relabelled)."""
    roll = chance.random()
    if roll < 0.75:
        return {"version": box["version"], "verdict": "accepted"}
    if roll < 0.9:
        return {"version": box["version"], "verdict": "rejected"}
    left, top, right, bottom = box["box"]
    shift = chance.randint(-5, 5)
    moved = [max(0, left + shift), max(0, top + shift), min(width, right + shift), min(height, bottom + shift)]
    if roll < 0.95:
        return {"version": box["version"], "verdict": "corrected", "box": moved}
    return {"version": box["version"], "verdict": "corrected", "label": chance.choice(LABELS)}


def reviewer(host, port, first, requests, seed, results):
    """One reviewer: from photograph `first` on, each photograph's data,
    then a decision on each undecided box, then the next photograph, until
    `requests` requests are made. Puts {kind: [seconds]} and the answers
    other than 200 into `results`."""
    chance = random.Random(seed)
    connection = http.client.HTTPConnection(host, port, timeout=120)
    times = {"photograph": [], "decision": []}
    refused = {}
    photograph = first
    made = 0
    while made < requests and photograph is not None:
        status, answer, seconds = _request(connection, "GET", "/api/photographs/%d" % photograph)
        made += 1
        times["photograph"].append(seconds)
        if status != 200:
            refused[status] = refused.get(status, 0) + 1
            break
        data = json.loads(answer)
        width, height = data["photograph"]["width"] or SIZE[0], data["photograph"]["height"] or SIZE[1]
        for box in data["boxes"]:
            if made >= requests:
                break
            if box["verdict"] != "undecided":
                continue
            status, answer, seconds = _request(connection, "POST", "/api/boxes/%d" % box["id"],
                                               decision(chance, box, width, height))
            made += 1
            times["decision"].append(seconds)
            if status != 200:
                refused[status] = refused.get(status, 0) + 1
        photograph = data["next"]
    connection.close()
    results.put((times, refused))


HELD_KINDS = ("idle", "slow_headers", "slow_body")


def held_request(kind, host, port):
    """What a held connection of `kind` sends at once: nothing, a
    request's line and the start of a header that never ends, or a
    request's headers announcing a body (which then comes a byte at a
    time)."""
    own = b"Host: %s:%d\r\n" % (host.encode(), port)
    if kind == "slow_headers":
        return b"GET /api/site HTTP/1.1\r\n" + own + b"X-Slow: "
    if kind == "slow_body":
        return (b"POST /api/undo HTTP/1.1\r\n" + own + b"Content-Type: application/json\r\n"
                b"Content-Length: 60000\r\n\r\n")
    return b""


async def hold_one(kind, host, port, stop, tally):
    """One held connection of `kind`, opened again each time the server
    closes it, until `stop`; `tally` counts what happened to them."""
    while not stop.is_set() and tally["openings"] < HOLD_OPENINGS:
        tally["openings"] += 1
        try:
            reader, writer = await asyncio.open_connection(host, port)
        except OSError:
            tally["%s_not_opened" % kind] += 1
            await asyncio.sleep(0.1)
            continue
        tally["%s_opened" % kind] += 1
        opened = time.monotonic()
        answer = b""
        try:
            writer.write(held_request(kind, host, port))
            await writer.drain()
            while not stop.is_set():
                try:
                    data = await asyncio.wait_for(reader.read(4096), SLOW_BYTE_SECONDS)
                except asyncio.TimeoutError:
                    if kind != "idle":
                        writer.write(b"a")
                        await writer.drain()
                    continue
                if not data:
                    tally["%s_closed_by_the_server" % kind] += 1
                    tally["%s_seconds_held" % kind] += time.monotonic() - opened
                    break
                answer += data
        except OSError:
            tally["%s_cut" % kind] += 1
        finally:
            writer.close()
        if answer:
            tally["%s_answered_%s" % (kind, answer.split(b" ", 2)[1].decode(errors="replace"))] += 1


def hold_connections(host, port, counts, ready, stop, results):
    """In a process of its own: counts[kind] connections of each kind held
    (HELD_KINDS) until `stop` is set (HOLD_SECONDS at most); `ready` is set
    once each was opened once. Puts the tally into `results`."""
    async def hold():
        tally = collections.Counter()
        ended = asyncio.Event()
        tasks = [asyncio.ensure_future(hold_one(kind, host, port, ended, tally))
                 for kind in HELD_KINDS for _ in range(counts[kind])]
        deadline = time.monotonic() + HOLD_SECONDS
        while not stop.is_set() and time.monotonic() < deadline:
            if all(tally["%s_opened" % kind] >= counts[kind] for kind in HELD_KINDS):
                ready.set()
            await asyncio.sleep(0.1)
        ended.set()
        await asyncio.gather(*tasks)
        return tally
    results.put(dict(asyncio.run(hold())))


class HeldConnections:
    """The connections of hold_connections, held in a process of their own
    while the block runs; `tally` is theirs once it has ended."""

    def __init__(self, host, port, idle, slow):
        self.counts = {"idle": idle, "slow_headers": slow // 2, "slow_body": slow - slow // 2}
        self.ready, self.stop = multiprocessing.Event(), multiprocessing.Event()
        self.results = multiprocessing.Queue()
        self.process = multiprocessing.Process(target=hold_connections, args=(
            host, port, self.counts, self.ready, self.stop, self.results))
        self.tally = {}

    def __enter__(self):
        self.process.start()
        if not self.ready.wait(START_SECONDS):
            self.stop.set()
            raise SystemExit("the held connections were not opened in %d s" % START_SECONDS)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.tally = self.results.get(timeout=600)
        self.process.join()


def fresh_request_seconds(host, port, count=FRESH_REQUESTS):
    """The seconds each of `count` fresh requests took, one after the
    other: a new connection, GET /api/site, its whole answer."""
    taken = []
    for _ in range(count):
        connection = http.client.HTTPConnection(host, port, timeout=600)
        status, answer, seconds = _request(connection, "GET", "/api/site")
        connection.close()
        if status != 200:
            raise SystemExit("GET /api/site answered %d: %r" % (status, answer[:200]))
        taken.append(seconds)
    return taken


def photograph_ids(host, port):
    """The ids of the site's photographs, in the list's order, and the
    seconds the whole list took."""
    connection = http.client.HTTPConnection(host, port, timeout=120)
    status, answer, seconds = _request(connection, "GET", "/api/photographs")
    connection.close()
    if status != 200:
        raise SystemExit("GET /api/photographs answered %d: %r" % (status, answer[:200]))
    return [p["id"] for p in json.loads(answer)["photographs"] if p["status"] != FAILED], seconds


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def review_under_load(name, folder, database, reviewers, requests, workers, idle=0, slow=0):
    """talvaro-review on the folder's summary with `reviewers` clients at
    once (and, with `idle` or `slow`, while so many connections are held:
    HeldConnections); prints its figures, returns (p95 of each kind in ms,
    peak MiB)."""
    started = time.perf_counter()
    server = Server(folder, database, workers)
    try:
        print("%s_server_start %.2f s" % (name, time.perf_counter() - started), flush=True)
        loaded = peak_rss_mib(server.process.pid)
        print("%s_server_rss_after_load %.1f MiB (the command's peak while it loads)" % (name, loaded), flush=True)
        memory = MemoryWatch(server.process.pid)
        ids, list_seconds = photograph_ids(server.host, server.port)
        print("%s_list_of_%d %.1f ms" % (name, len(ids), list_seconds * 1000), flush=True)
        share = len(ids) // reviewers
        # a round under held connections starts half a share further on:
        # photographs the first round left undecided
        offset = share // 2 if idle or slow else 0
        results = multiprocessing.Queue()
        clients = [multiprocessing.Process(target=reviewer, args=(
            server.host, server.port, ids[i * share + offset], requests, i, results)) for i in range(reviewers)]
        held = HeldConnections(server.host, server.port, idle, slow) if idle or slow else contextlib.nullcontext()
        with held:
            if idle or slow:
                fresh = fresh_request_seconds(server.host, server.port)
                print("%s_fresh_request_median %.1f ms (a new connection, behind %d idle and %d slow ones)"
                      % (name, statistics.median(fresh) * 1000, idle, slow))
                print("%s_fresh_request_max %.1f ms" % (name, max(fresh) * 1000), flush=True)
            started = time.perf_counter()
            cpu = cpu_seconds(server.process.pid)
            for client in clients:
                client.start()
            gathered = [results.get(timeout=3600) for _ in clients]
            wall = time.perf_counter() - started
            cpu = cpu_seconds(server.process.pid) - cpu
            for client in clients:
                client.join()
        workers = len(server_processes(server.process.pid)) - 1
        answering = memory.stop()
        peak = max(loaded, answering)
    finally:
        server.stop()
    p95 = {}
    total = 0
    for kind in ("photograph", "decision"):
        seconds = [s for times, _ in gathered for s in times[kind]]
        total += len(seconds)
        p95[kind] = percentile(seconds, 0.95) * 1000
        print("%s_%s_p50 %.2f ms" % (name, kind, statistics.median(seconds) * 1000))
        print("%s_%s_p95 %.2f ms" % (name, kind, p95[kind]))
        print("%s_%s_max %.2f ms" % (name, kind, max(seconds) * 1000))
        print("%s_%s_requests %d" % (name, kind, len(seconds)))
    refused = {}
    for _, answers in gathered:
        for status, count in answers.items():
            refused[status] = refused.get(status, 0) + count
    print("%s_requests_per_second %.0f /s (%d reviewers at once)" % (name, total / wall, reviewers))
    print("%s_server_cpu_per_request %.2f ms (%.0f%% of one core)" % (name, cpu / total * 1000, cpu / wall * 100))
    print("%s_answers_not_200 %d (%s)" % (name, sum(refused.values()),
                                          ", ".join("%d: %d" % item for item in sorted(refused.items())) or "none"))
    print("%s_server_memory_answering %.1f MiB (%d workers: highest sum of their and the command's PSS)"
          % (name, answering, workers))
    print("%s_server_peak_memory %.1f MiB" % (name, peak), flush=True)
    if idle or slow:
        tally = held.tally
        for kind in HELD_KINDS:
            closed = tally.get("%s_closed_by_the_server" % kind, 0)
            print("%s_held_%s %d opened, %d closed by the server (held %.1f s each on average)%s" % (
                name, kind, tally.get("%s_opened" % kind, 0), closed,
                tally.get("%s_seconds_held" % kind, 0) / closed if closed else float("nan"),
                "".join(", %d answered %s" % (count, key.rsplit("_", 1)[1]) for key, count in sorted(tally.items())
                        if key.startswith(kind + "_answered_"))))
    return p95, peak


def postgresql_server():
    """A PostgreSQL server of its own (tools/talvaro_dev/postgres.py), with
    its settings as they come (every commit waits for the disk, as
    SQLite's do): (the URL of a new database on it, the server)."""
    from talvaro_dev import postgres
    why = postgres.unavailable()
    if why:
        raise SystemExit(why + " (--no-postgresql leaves it out)")
    server = postgres.PostgresServer().start()
    return server.create_database("review_bench"), server


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--photographs", type=int, default=10000)
    parser.add_argument("--boxes", type=int, default=10, help="boxes a photograph, about")
    parser.add_argument("--requests", type=int, default=2000, help="requests of each reviewer")
    parser.add_argument("--reviewers", type=int, default=8)
    parser.add_argument("--workers", type=int, help="talvaro-review's --workers (default: its own)")
    parser.add_argument("--idle", type=int, default=500, help="connections held idle in the second round")
    parser.add_argument("--slow", type=int, default=100, help="connections held sending slowly in the second round")
    parser.add_argument("--no-postgresql", action="store_true")
    return parser.parse_args(argv)


def main(argv):
    args = parse_arguments(argv)
    scratch = tempfile.mkdtemp(prefix="review-bench-")
    ratios = []
    try:
        site = os.path.join(scratch, "sqlite")
        started = time.perf_counter()
        write_site(site, args.photographs, args.boxes)
        print("summary_written %.2f s (%d photographs, about %d boxes each)"
              % (time.perf_counter() - started, args.photographs, args.boxes), flush=True)
        read, first, again = load_seconds(site, None)
        print("summary_read %.2f s" % read)
        print("sqlite_store_load %.2f s" % first)
        print("sqlite_load %.2f s (read and stored)" % (read + first))
        print("sqlite_load_again_unchanged %.2f s" % again, flush=True)
        ratios.append(("sqlite_load / goal %.0f s" % GOAL_LOAD_SECONDS, (read + first) / GOAL_LOAD_SECONDS))
        databases = [("sqlite", site, None)]
        postgres = None
        if not args.no_postgresql:
            url, postgres = postgresql_server()
            other = os.path.join(scratch, "postgresql-site")
            shutil.copytree(site, other, ignore=shutil.ignore_patterns("review.sqlite*"))
            read, first, again = load_seconds(other, url)
            print("postgresql_load %.2f s" % first)
            print("postgresql_load_again_unchanged %.2f s" % again, flush=True)
            databases.append(("postgresql", other, url))
        try:
            for name, folder, database in databases:
                p95, peak = review_under_load(name, folder, database, args.reviewers, args.requests, args.workers)
                for kind, value in p95.items():
                    ratios.append(("%s_%s_p95 / goal %.0f ms" % (name, kind, GOAL_P95_MS), value / GOAL_P95_MS))
                ratios.append(("%s_server_peak_memory / goal %.0f MiB" % (name, GOAL_RSS_MIB), peak / GOAL_RSS_MIB))
                if args.idle or args.slow:
                    held = "%s_held" % name
                    p95, _ = review_under_load(held, folder, database, args.reviewers, args.requests, args.workers,
                                               args.idle, args.slow)
                    for kind, value in p95.items():
                        ratios.append(("%s_%s_p95 / goal %.0f ms (%d idle and %d slow connections held)"
                                       % (held, kind, GOAL_P95_MS, args.idle, args.slow), value / GOAL_P95_MS))
        finally:
            if postgres is not None:
                postgres.stop()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for name, ratio in ratios:
        print("ratio %s %.2f" % (name, ratio))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
