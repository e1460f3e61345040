#!/usr/bin/env python3
"""Asks for the status document from CLIENTS threads, REQUESTS times each, over new
connections (the server answers one request per connection), and prints
"requests-per-second p50-ms p99-ms"."""
import http.client
import sys
import threading
import time

host, port, clients, requests = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
latencies = []
failures = [0]
lock = threading.Lock()


def run():
    mine = []
    for _ in range(requests):
        began = time.perf_counter()
        conn = http.client.HTTPConnection(host, port, timeout=60)
        try:
            conn.request("GET", "/api/status", headers={"Host": "localhost:%d" % port})
            reply = conn.getresponse()
            body = reply.read()
            if reply.status != 200 or not body.endswith(b"}\n"):
                failures[0] += 1
        except OSError:
            failures[0] += 1
        finally:
            conn.close()
        mine.append(time.perf_counter() - began)
    with lock:
        latencies.extend(mine)


threads = [threading.Thread(target=run) for _ in range(clients)]
began = time.perf_counter()
for t in threads:
    t.start()
for t in threads:
    t.join()
elapsed = time.perf_counter() - began
latencies.sort()
p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
if failures[0]:
    print("warning: %d requests failed" % failures[0], file=sys.stderr)
print("%.1f %.2f %.2f" % (len(latencies) / elapsed, p(0.50), p(0.99)))
