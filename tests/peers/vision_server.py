# A small VLESS server with the Vision flow, for the interop tests: outer
# TLS 1.3 (driven through memory BIOs, so the raw bytes under the session
# stay in our hands), the VLESS request, padding frames both ways and the
# direct switch, relaying to the requested TCP destination.
#
# usage: vision_server.py PORT UUID CERT KEY LOG [TLS12_ORIGIN_PORT]
# With TLS12_ORIGIN_PORT it also serves HTTPS limited to TLS 1.2 there.
# The log gets one line per event the tests assert on.
import random, socket, ssl, struct, sys, threading, uuid as uuidlib

PORT, UUID, CERT, KEY, LOG = int(sys.argv[1]), uuidlib.UUID(sys.argv[2]).bytes, sys.argv[3], sys.argv[4], sys.argv[5]
log_lock = threading.Lock()

def log(line):
    with log_lock:
        with open(LOG, "a") as f:
            f.write(line + "\n")

class Outer:
    """TLS over a socket with memory BIOs: records are fed to the session
    one at a time, so bytes after the peer's switch are never swallowed."""
    def __init__(self, sock, ctx):
        self.sock, self.inc, self.out = sock, ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out, server_side=True)
        self.raw = b""
        self.lock = threading.Lock()  # the session object is shared by both directions
        self.plain = b""

    def flush(self):
        data = self.out.read()
        if data:
            self.sock.sendall(data)

    def recv_raw(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.raw += chunk

    def feed_record(self):
        while len(self.raw) < 5 or len(self.raw) < 5 + struct.unpack(">H", self.raw[3:5])[0]:
            self.recv_raw()
        n = 5 + struct.unpack(">H", self.raw[3:5])[0]
        rec, self.raw = self.raw[:n], self.raw[n:]
        with self.lock:
            self.inc.write(rec)

    def handshake(self):
        while True:
            try:
                with self.lock:
                    self.obj.do_handshake()
                    self.flush()
                return
            except ssl.SSLWantReadError:
                with self.lock:
                    self.flush()
                self.feed_record()

    def read_exact(self, n):
        while len(self.plain) < n:
            try:
                with self.lock:
                    data = self.obj.read(65536)
                    self.flush()
                if not data:
                    raise EOFError
                self.plain += data
            except ssl.SSLWantReadError:
                self.feed_record()
        out, self.plain = self.plain[:n], self.plain[n:]
        return out

    def read_some(self):
        if self.plain:
            out, self.plain = self.plain, b""
            return out
        return self.read_exact(1) + self.take_plain()

    def take_plain(self):
        out, self.plain = self.plain, b""
        return out

    def write(self, data):
        with self.lock:
            self.obj.write(data)
            self.flush()

def frame(content, command, first):
    pad = 0 if len(content) >= 900 else random.randint(0, 255)
    head = (UUID if first else b"") + bytes([command]) + struct.pack(">HH", len(content), pad)
    return head + content + b"\0" * pad

def client_to_target(outer, target):
    first = True
    command = 0
    try:
        while command == 0:
            head = outer.read_exact(21 if first else 5)
            if first:
                if head[:16] != UUID:
                    log("bad uuid in first frame")
                    return
                head = head[16:]
            first = False
            command, clen, plen = head[0], *struct.unpack(">HH", head[1:5])
            content = outer.read_exact(clen)
            outer.read_exact(plen)
            log("client frame command %d content %d" % (command, clen))
            target.sendall(content)
        if command == 2:
            # From here the client writes on the raw connection beneath:
            # the stream of inner records goes on where the direct frame's
            # content stopped, without the outer session's wrapping.
            rest = outer.take_plain()
            if rest:
                log("client sent plaintext after direct: %d" % len(rest))
            stream, raw_bytes = content, 0
            data, outer.raw = outer.raw, b""
            while True:
                if not data:
                    data = outer.sock.recv(65536)
                    if not data:
                        break
                raw_bytes += len(data)
                stream += data
                target.sendall(data)
                data = b""
            log("client raw bytes %d" % raw_bytes)
            # Only the cut of the last frame may leave a partial record.
            ok, at = True, 0
            while at + 5 <= len(stream):
                ok = ok and stream[at:at + 3] == b"\x17\x03\x03"
                at += 5 + struct.unpack(">H", stream[at + 3:at + 5])[0]
            log("client raw records %s" % ("ok" if ok and at == len(stream) else "bad"))
        else:
            log("client padding end")
            while True:
                target.sendall(outer.read_some())
    except (EOFError, OSError, ssl.SSLError):
        pass
    finally:
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass

def target_to_client(outer, target):
    first = True
    tls13 = None
    mode = "pad"
    sent_header = False
    try:
        while True:
            data = target.recv(65536)
            if not data:
                break
            prefix = b"" if sent_header else b"\0\0"
            sent_header = True
            if mode == "pad":
                if data[:3] == b"\x16\x03\x03" and len(data) > 5 and data[5] == 2:
                    tls13 = b"\x00\x2b\x00\x02\x03\x04" in data
                    log("server hello tls13=%s" % tls13)
                if tls13 is not None and data[:3] == b"\x17\x03\x03":
                    command = 2 if tls13 else 1
                    # Logged before the write: the client may have the
                    # answer, and its test read this log, at once after it.
                    log("server frame command %d" % command)
                    outer.write(prefix + frame(data, command, first))
                    mode = "direct" if tls13 else "plain"
                    continue
                outer.write(prefix + frame(data, 0, first))
                first = False
            elif mode == "direct":
                outer.sock.sendall(data)
            else:
                outer.write(data)
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            outer.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

def serve(sock, ctx):
    try:
        outer = Outer(sock, ctx)
        outer.handshake()
        log("outer %s" % outer.obj.version())
        head = outer.read_exact(18)
        if head[0] != 0 or head[1:17] != UUID:
            log("bad request")
            sock.close()
            return
        outer.read_exact(head[17])  # add-ons
        cmd, port, atyp = struct.unpack(">BHB", outer.read_exact(4))
        if atyp == 1:
            host = socket.inet_ntoa(outer.read_exact(4))
        elif atyp == 2:
            host = outer.read_exact(outer.read_exact(1)[0]).decode()
        else:
            host = socket.inet_ntop(socket.AF_INET6, outer.read_exact(16))
        target = socket.create_connection((host, port))
        t = threading.Thread(target=target_to_client, args=(outer, target), daemon=True)
        t.start()
        client_to_target(outer, target)
        t.join()
    except Exception as e:  # one broken client must not end the server
        log("error %r" % e)
    finally:
        sock.close()

def serve_tls12_origin(port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(16)
    def one(c):
        try:
            s = ctx.wrap_socket(c, server_side=True)
            req = b""
            while b"\r\n\r\n" not in req:
                chunk = s.recv(4096)
                if not chunk:
                    return
                req += chunk
            body = b'{"path":"tls12"}\n'
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
            s.close()
        except Exception:
            c.close()
    while True:
        c, _ = ls.accept()
        threading.Thread(target=one, args=(c,), daemon=True).start()

def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.num_tickets = 0
    if len(sys.argv) > 6:
        threading.Thread(target=serve_tls12_origin, args=(int(sys.argv[6]),), daemon=True).start()
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", PORT))
    ls.listen(16)
    while True:
        c, _ = ls.accept()
        threading.Thread(target=serve, args=(c, ctx), daemon=True).start()

main()
