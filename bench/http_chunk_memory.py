#!/usr/bin/env python3
"""Memory of the HTTP mode under chunked bodies with long chunk lines.

Starts trellum (default mode, port 8000) in example/runs/device-1/session, then for each of two
wire forms of a chunked body whose decoded data stays small (one-byte chunks with 4000 bytes of
extension, and one-byte chunks whose size is padded with 4000 zeros) opens CONNECTIONS
connections that each send MIB mebibytes of it at once, as fast as the server takes them. The
server's resident memory (VmRSS) is sampled every 20 ms. Prints, per form, the memory before,
the most seen and the growth, what each connection got and how much it could send, and the
status of an ordinary call made afterwards.

    bench/http_chunk_memory.py [TRELLUM] [--connections 3] [--mib 400]

Loopback only; port 8000 must be free (or run it in a network namespace of its own:
unshare --net sh -c 'ip link set lo up && bench/http_chunk_memory.py').
"""
import argparse
import http.client
import os
import socket
import subprocess
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORT = 8000
FORMS = {
    "extensions": b"1;" + b"e" * 4000 + b"\r\nx\r\n",
    "zero-padded sizes": b"0" * 4000 + b"1\r\nx\r\n",
}
HEAD = (b"POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_for_port():
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("nothing listens on port 8000")


def flood(piece, total, result):
    """Sends HEAD and `total` bytes of `piece` repeated; records bytes sent and the status."""
    block = piece * max(1, (1 << 20) // len(piece))
    sent = 0
    sock = socket.create_connection(("127.0.0.1", PORT))
    try:
        sock.sendall(HEAD)
        while sent < total:
            sock.sendall(block)
            sent += len(block)
    except OSError:
        pass  # the server has refused the request and closed
    status = "none"
    try:
        sock.settimeout(15)
        reply = sock.recv(4096)
        if reply.startswith(b"HTTP/1.1 "):
            status = reply[9:12].decode()
    except OSError:
        pass
    sock.close()
    result.append((sent, status))


def ordinary_call():
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=15)
    conn.request("POST", "/jsonrpc", b'{"method":"create_sequence_reader","id":1}',
                 {"Content-Type": "application/json"})
    status = conn.getresponse().status
    conn.close()
    return status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("trellum", nargs="?",
                        default=os.path.join(TOP, "build/release/src/orvanta/trellum"))
    parser.add_argument("--connections", type=int, default=3)
    parser.add_argument("--mib", type=int, default=400)
    args = parser.parse_args()

    server = subprocess.Popen([args.trellum], cwd=os.path.join(TOP, "example/runs/device-1/session"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port()
        for name, piece in FORMS.items():
            before = rss_kib(server.pid)
            peak = [before]
            done = threading.Event()

            def sample():
                while not done.is_set():
                    peak[0] = max(peak[0], rss_kib(server.pid))
                    time.sleep(0.02)

            sampler = threading.Thread(target=sample)
            sampler.start()
            started = time.monotonic()
            results = []
            floods = [threading.Thread(target=flood, args=(piece, args.mib << 20, results))
                      for _ in range(args.connections)]
            for f in floods:
                f.start()
            for f in floods:
                f.join()
            took = time.monotonic() - started
            done.set()
            sampler.join()
            sent = ", ".join(f"{s} having sent {b / (1 << 20):.1f} MiB" for b, s in results)
            print(f"{name}: RSS {before / 1024:.1f} MB before, {peak[0] / 1024:.1f} MB at most, "
                  f"growth {(peak[0] - before) / 1024:.1f} MB; replies: {sent}; {took:.1f} s; "
                  f"then an ordinary call: {ordinary_call()}")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
