#!/usr/bin/env python3
"""Copier load for the intake benchmark: N clients in parallel, each sending M messages of
S KB over one SMTP connection (pipelining MAIL, RCPT and DATA as copiers do). Prints one
line: messages, megabytes, seconds."""
import base64
import multiprocessing
import socket
import sys
import time


def message(size_kb, n):
    # A scan as copiers send it: headers, then a base64 attachment in 76-column lines.
    head = (f"From: copier@office.example\r\nTo: desk@example.com\r\nSubject: bench scan {n}\r\n"
            "MIME-Version: 1.0\r\nContent-Type: application/pdf\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n").encode()
    size = size_kb * 1024 * 3 // 4
    raw = (bytes((i * 131 + n) & 0xFF for i in range(4096)) * (size // 4096 + 1))[:size]
    b64 = base64.encodebytes(raw).replace(b"\n", b"\r\n")
    return head + b64


def reply(f):
    """One SMTP reply; its code."""
    while True:
        line = f.readline()
        if not line:
            raise RuntimeError("connection closed")
        if line[3:4] != b"-":
            return int(line[:3])


def client(args):
    host, port, count, size_kb, index = args
    # Base64 lines never start with a dot, so the message goes on the wire as it is; built
    # once, so the client costs as little as it can and the service is what is measured.
    data = message(size_kb, index) + b".\r\n"
    with socket.create_connection((host, port), timeout=300) as s:
        f = s.makefile("rb")
        assert reply(f) == 220
        s.sendall(b"EHLO bench-copier\r\n")
        assert reply(f) == 250
        for _ in range(count):
            s.sendall(b"MAIL FROM:<copier@office.example>\r\nRCPT TO:<desk@example.com>\r\nDATA\r\n")
            assert reply(f) == 250 and reply(f) == 250 and reply(f) == 354
            s.sendall(data)
            code = reply(f)
            if code != 250:
                raise RuntimeError(f"the scan was refused with {code}")
        s.sendall(b"QUIT\r\n")
        reply(f)
    return count, (len(data) - 3) * count


def main():
    host, port, clients, count, size_kb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    jobs = [(host, port, count, size_kb, i) for i in range(clients)]
    with multiprocessing.Pool(clients) as pool:
        start = time.monotonic()
        results = pool.map(client, jobs)
        seconds = time.monotonic() - start
    messages = sum(r[0] for r in results)
    megabytes = sum(r[1] for r in results) / 1048576
    print(f"{messages} {megabytes:.1f} {seconds:.2f}")


if __name__ == "__main__":
    main()
