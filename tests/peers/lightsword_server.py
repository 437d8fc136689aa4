# A lightsword test server, written from the protocol's request and reply
# tables (not from the client's script), on python3-cryptography's AES.
#
# Usage: lightsword_server.py PORT METHOD PASSWORD [MODE]
#   METHOD: aes-128-cfb ... aes-256-ofb
#   MODE:   normal    reply in one segment
#           pieces    the IV alone first, then the rest in two parts
#           withdata  wait for the target's first bytes and send them in the
#                     reply's segment
#           reject    reply body 0x05 0x01 0x00
#           silent    read the request, never answer
#           flood     send 65,537 bytes before any reply
#
# Request: IV (16, clear), then encrypted with the key and that IV: 0x05,
# L (1..255), L padding bytes, 0x05 0x01 0x00, the address type (1 IPv4, 3
# name, 4 IPv6), the address (4 bytes, a length byte and the name, or 16
# bytes) and the port (2 bytes, big-endian).
# Reply: a fresh IV (clear), then encrypted with the key and that IV: P,
# P padding bytes, and a body as long as the request's fields from the
# second 0x05 to the end of the port, starting 0x05 0x00 0x00.
# Data: upstream decrypted from the start of a fresh keystream with the
# request's IV, downstream encrypted from the start of one with the
# reply's IV.
import os, socket, socketserver, sys, threading, time
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PORT, METHOD, PASSWORD = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode()
MODE = sys.argv[4] if len(sys.argv) > 4 else "normal"
KEY_LEN = {"128": 16, "192": 24, "256": 32}[METHOD.split("-")[1]]
assert METHOD.split("-")[2] in ("cfb", "ofb")


def key_from(password, size):
    if len(password) >= size:
        return password[:size]
    return (password * (size // len(password) + 1))[:size]


KEY = key_from(PASSWORD, KEY_LEN)


def cipher(iv, encrypt):
    mode = modes.CFB(iv) if METHOD.endswith("cfb") else modes.OFB(iv)
    c = Cipher(algorithms.AES(KEY), mode)
    return c.encryptor() if encrypt else c.decryptor()


def read_n(sock, n):
    out = b""
    while len(out) < n:
        b = sock.recv(n - len(out))
        if not b:
            raise EOFError("short request")
        out += b
    return out


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        try:
            iv = read_n(s, 16)
            dec = cipher(iv, False)
            take = lambda n: dec.update(read_n(s, n))
            version, padding = take(2)
            if version != 5 or padding == 0:
                return
            take(padding)
            if take(3) != b"\x05\x01\x00":
                return
            kind = take(1)[0]
            if kind == 1:
                raw = take(4)
                host = socket.inet_ntop(socket.AF_INET, raw)
            elif kind == 4:
                raw = take(16)
                host = socket.inet_ntop(socket.AF_INET6, raw)
            elif kind == 3:
                n = take(1)
                raw = n + take(n[0])
                host = raw[1:].decode()
            else:
                return
            port_bytes = take(2)
            port = int.from_bytes(port_bytes, "big")
            head = 4 + len(raw) + 2
        except (EOFError, ValueError, OSError):
            return

        if MODE == "silent":
            while s.recv(65536):
                pass
            return
        if MODE == "flood":
            s.sendall(os.urandom(65537))
            time.sleep(2)
            return
        try:
            target = socket.create_connection((host, port), timeout=5)
            target.settimeout(None)
        except OSError:
            return

        server_iv = os.urandom(16)
        pad = os.urandom(7)
        status = b"\x05\x01\x00" if MODE == "reject" else b"\x05\x00\x00"
        body = status + bytes([kind]) + raw + port_bytes
        assert len(body) == head
        reply = server_iv + cipher(server_iv, True).update(bytes([len(pad)]) + pad + body)
        down = cipher(server_iv, True)
        if MODE == "withdata":
            target.settimeout(2)
            try:
                first = target.recv(65536)
            except OSError:
                first = b""
            target.settimeout(None)
            s.sendall(reply + down.update(first))
        elif MODE == "pieces":
            s.sendall(reply[:16])
            time.sleep(0.05)
            s.sendall(reply[16:18])
            time.sleep(0.05)
            s.sendall(reply[18:])
        else:
            s.sendall(reply)
        if MODE == "reject":
            target.close()
            return
        up = cipher(iv, False)

        def upstream():
            try:
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    target.sendall(up.update(b))
                target.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        t = threading.Thread(target=upstream, daemon=True)
        t.start()
        try:
            while True:
                b = target.recv(65536)
                if not b:
                    break
                s.sendall(down.update(b))
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        t.join()
        target.close()


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


Server(("127.0.0.1", PORT), Handler).serve_forever()
