#!/usr/bin/env python3
"""Peak RSS of the host while a page uploads one large file through the picker.

Starts velnor in a fresh data folder, opens the bridge as a page does, asks FilePicker.pickFile,
POSTs SIZE bytes (default 2 GiB) streamed from a generator, and prints the host's VmHWM and
VmRSS before and after. Needs SIZE free in the temporary folder:
    python3 bench/host/upload_rss.py build/ci/host/velnor [SIZE_MIB]
"""
import base64
import http.client
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


class Page:
    """The smallest WebSocket client that can call one plugin method."""

    def __init__(self, port, token):
        self.sock = socket.create_connection(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /bridge?token={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           f"Origin: http://127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(65536)
        self.buf = self.buf.split(b"\r\n\r\n", 1)[1]

    def send(self, obj):
        data = json.dumps(obj).encode()
        mask = os.urandom(4)
        head = bytes([0x81]) + (bytes([0x80 | len(data)]) if len(data) < 126 else bytes([0x80 | 126]) + struct.pack(">H", len(data)))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _need(self, n):
        while len(self.buf) < n:
            self.buf += self.sock.recv(65536)

    def frame(self):
        self._need(2)
        size = self.buf[1] & 0x7F
        at = 2
        if size == 126:
            self._need(4)
            size, at = struct.unpack(">H", self.buf[2:4])[0], 4
        elif size == 127:
            self._need(10)
            size, at = struct.unpack(">Q", self.buf[2:10])[0], 10
        self._need(at + size)
        payload, self.buf = self.buf[at:at + size], self.buf[at + size:]
        return json.loads(payload)

    def until(self, match):
        while True:
            f = self.frame()
            if match(f):
                return f


def main():
    velnor = sys.argv[1]
    size = int(sys.argv[2]) << 20 if len(sys.argv) > 2 else 2 << 30
    data = tempfile.mkdtemp(prefix="velnor-upload-rss-")
    host = subprocess.Popen([velnor, "--data-dir", data, "--port", "0", "--no-browser"], stdout=subprocess.PIPE, text=True)
    try:
        line = host.stdout.readline()
        address = line.split("http://127.0.0.1:", 1)[1]
        port, token = int(address.split("/", 1)[0]), address.split("#token=", 1)[1].strip()
        page = Page(port, token)
        page.send({"type": "call", "id": 1, "plugin": "FilePicker", "method": "pickFile"})
        pick = page.until(lambda f: f.get("type") == "pickFile")["id"]
        before = status(host.pid, "VmRSS:")
        before_peak = status(host.pid, "VmHWM:")
        chunk = os.urandom(1 << 20)

        def body():
            for _ in range(size >> 20):
                yield chunk

        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        conn.request("POST", f"/upload?token={token}&pick={pick}", body=body(),
                     headers={"Origin": f"http://127.0.0.1:{port}", "X-Velnor-File-Name": "big.bin",
                              "Content-Length": str(size)})
        answer = conn.getresponse()
        answer.read()
        path = page.until(lambda f: f.get("type") == "resolve" and f.get("id") == 1)["data"]["path"]
        print(f"upload of {size >> 20} MiB: HTTP {answer.status}, stored {os.path.getsize(path) >> 20} MiB; "
              f"host RSS before {before} KiB (peak so far {before_peak} KiB), peak (VmHWM) {status(host.pid, 'VmHWM:')} KiB, "
              f"after {status(host.pid, 'VmRSS:')} KiB")
    finally:
        host.terminate()
        host.wait()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
