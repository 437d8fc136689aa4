# An XHTTP server for the interop tests, on python3-h2 (an HTTP/2 stack of
# its own) for HTTP/2 over TLS and cleartext HTTP/2 with prior knowledge,
# and on a few lines of HTTP/1.1 for use behind nginx. Behind the requests
# sits a small VLESS responder that relays to the requested TCP target.
#
# Requests under the base path BASE:
#   BASE                 stream-one: the body is the upload, the answer the
#                        download
#   BASE<session>        GET: the session's download; POST/PUT with a
#                        streamed body: the session's upload (stream-up)
#   BASE<session>/<seq>  one packet-up upload, put in order by seq
# Session and sequence may also come as query parameters x_session/x_seq,
# headers X-Session/X-Seq or cookies x_session/x_seq; packet data may come
# in the body or in data cookies/headers ("<key>_<i>", "<Key>-<i>").
#
# With UUID given as relay:HOST:PORT the server is a plain relay instead:
# each tunnel's bytes go to a fresh TCP connection to HOST:PORT and back,
# with nothing of its own in between (for protocols that run inside the
# tunnel, such as AnyTLS).
#
# usage: xhttp_server.py LOG UUID BASE PORT:KIND [PORT:KIND ...]
#   KIND: h2c, h2tls:CERT:KEY or h1. Every port shares the sessions, so a
#   second port serves the download side of a split configuration.
# The log gets one JSON line per request (method, path, headers).
import asyncio, base64, json, ssl, sys, uuid as uuidlib
import h2.config, h2.connection, h2.events, h2.exceptions

LOG, BASE = sys.argv[1], sys.argv[3]
RELAY = sys.argv[2][len("relay:"):].rsplit(":", 1) if sys.argv[2].startswith("relay:") else None
UUID = None if RELAY else uuidlib.UUID(sys.argv[2]).bytes
sessions = {}


def log(entry):
    with open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Session:
    def __init__(self):
        self.up = asyncio.Queue()  # upload bytes in order; b"" ends it
        self.next_seq = 0
        self.pending = {}
        self.down = asyncio.Queue()  # download bytes; None ends it
        self.task = asyncio.ensure_future(self.vless())

    def packet(self, seq, data):
        self.pending[seq] = data
        while self.next_seq in self.pending:
            self.up.put_nowait(self.pending.pop(self.next_seq))
            self.next_seq += 1

    async def read_exact(self, buf, n):
        while len(buf) < n:
            chunk = await self.up.get()
            if chunk == b"":
                raise EOFError
            buf += chunk
        return buf

    async def vless(self):
        buf = b""
        if RELAY:
            try:
                reader, writer = await asyncio.open_connection(RELAY[0], int(RELAY[1]))
            except Exception:
                self.down.put_nowait(None)
                return
            await self.relay(reader, writer, b"")
            return
        try:
            buf = await self.read_exact(buf, 18)
            if buf[1:17] != UUID:
                raise EOFError
            alen = buf[17]
            buf = await self.read_exact(buf, 18 + alen + 4)
            at = 18 + alen
            cmd, port, atyp = buf[at], int.from_bytes(buf[at + 1:at + 3], "big"), buf[at + 3]
            at += 4
            if atyp == 1:
                buf = await self.read_exact(buf, at + 4)
                host = ".".join(str(b) for b in buf[at:at + 4]); at += 4
            elif atyp == 2:
                buf = await self.read_exact(buf, at + 1)
                n = buf[at]
                buf = await self.read_exact(buf, at + 1 + n)
                host = buf[at + 1:at + 1 + n].decode(); at += 1 + n
            else:
                buf = await self.read_exact(buf, at + 16)
                import ipaddress
                host = str(ipaddress.IPv6Address(buf[at:at + 16])); at += 16
            if cmd != 1:
                raise EOFError
            reader, writer = await asyncio.open_connection(host, port)
        except Exception:
            self.down.put_nowait(None)
            return
        self.down.put_nowait(b"\x00\x00")
        await self.relay(reader, writer, buf[at:])

    async def relay(self, reader, writer, first):
        if first:
            writer.write(first)

        async def upward():
            try:
                while True:
                    chunk = await self.up.get()
                    if chunk == b"":
                        break
                    writer.write(chunk)
                    await writer.drain()
                writer.write_eof()
            except Exception:
                pass

        async def downward():
            try:
                while True:
                    chunk = await reader.read(65536)
                    if not chunk:
                        break
                    self.down.put_nowait(chunk)
            except Exception:
                pass
            self.down.put_nowait(None)

        await asyncio.gather(upward(), downward())
        writer.close()


def session(sid):
    if sid not in sessions:
        sessions[sid] = Session()
    return sessions[sid]


def cookies_of(headers):
    out = {}
    for k, v in headers:
        if k.lower() == "cookie":
            for part in v.split(";"):
                if "=" in part:
                    a, b = part.strip().split("=", 1)
                    out[a] = b
    return out


def route(method, path, headers):
    """(kind, session id, seq) of a request."""
    from urllib.parse import urlsplit, parse_qs
    u = urlsplit(path)
    q = {k: v[0] for k, v in parse_qs(u.query).items()}
    h = {k.lower(): v for k, v in headers}
    c = cookies_of(headers)
    rest = u.path[len(BASE):] if u.path.startswith(BASE) else None
    if rest is None:
        return ("notfound", None, None)
    parts = [p for p in rest.split("/") if p]
    sid = parts[0] if parts else q.get("x_session") or h.get("x-session") or c.get("x_session")
    seq = parts[1] if len(parts) > 1 else None
    if len(parts) == 1 and not (q.get("x_session") or h.get("x-session") or c.get("x_session")):
        seq = None
    seq = seq or q.get("x_seq") or h.get("x-seq") or c.get("x_seq")
    if not sid:
        return ("one", None, None)
    if seq is not None:
        return ("packet", sid, int(seq))
    if method == "GET":
        return ("download", sid, None)
    return ("upstream", sid, None)


def packet_data(headers, body):
    """Upload bytes carried in data cookies or headers, else the body."""
    c = cookies_of(headers)
    chunks = {}
    for k, v in c.items():
        if "_" in k and k.rsplit("_", 1)[1].isdigit() and not k.startswith("x_"):
            chunks[int(k.rsplit("_", 1)[1])] = v
    for k, v in headers:
        if "-" in k and k.rsplit("-", 1)[1].isdigit() and k.lower().startswith("x-data"):
            chunks[int(k.rsplit("-", 1)[1])] = v
    if chunks:
        text = "".join(chunks[i] for i in sorted(chunks))
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    return body


# ---- HTTP/2

class H2Server:
    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.streams = {}  # id -> dict(headers, body, kind, sid, seq, session)
        self.window = asyncio.Event()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.writer.write(data)

    async def run(self):
        self.conn.initiate_connection()
        self.conn.increment_flow_control_window(16 << 20)
        self.flush()
        try:
            while True:
                data = await self.reader.read(65536)
                if not data:
                    break
                for ev in self.conn.receive_data(data):
                    await self.event(ev)
                self.flush()
                await self.writer.drain()
        except Exception as e:
            print("h2 connection ended:", repr(e), file=sys.stderr, flush=True)
        self.window.set()
        self.writer.close()

    async def event(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            hd = list(ev.headers)
            method = dict(hd)[":method"]
            path = dict(hd)[":path"]
            log({"proto": "h2", "method": method, "path": path,
                 "headers": [[k, v] for k, v in hd if not k.startswith(":")]})
            kind, sid, seq = route(method, path, hd)
            st = {"headers": hd, "body": b"", "kind": kind, "sid": sid, "seq": seq}
            self.streams[ev.stream_id] = st
            if kind == "notfound":
                self.conn.send_headers(ev.stream_id, [(":status", "404")], end_stream=True)
            elif kind == "one":
                s = Session()
                st["session"] = s
                self.answer_download(ev.stream_id, s)
            elif kind == "download":
                self.answer_download(ev.stream_id, session(sid))
            elif kind == "upstream":
                st["session"] = session(sid)
                self.conn.send_headers(ev.stream_id, [(":status", "200")])
        elif isinstance(ev, h2.events.DataReceived):
            st = self.streams.get(ev.stream_id)
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            if st is None:
                return
            if st["kind"] in ("one", "upstream"):
                st["session"].up.put_nowait(ev.data)
            else:
                st["body"] += ev.data
        elif isinstance(ev, h2.events.StreamEnded):
            st = self.streams.get(ev.stream_id)
            if st is None:
                return
            if st["kind"] in ("one", "upstream"):
                st["session"].up.put_nowait(b"")
                if st["kind"] == "upstream":
                    self.conn.end_stream(ev.stream_id)
            elif st["kind"] == "packet":
                session(st["sid"]).packet(st["seq"], packet_data(st["headers"], st["body"]))
                self.conn.send_headers(ev.stream_id, [(":status", "200"), ("content-length", "0")], end_stream=True)
        elif isinstance(ev, h2.events.StreamReset):
            st = self.streams.pop(ev.stream_id, None)
            if st and st["kind"] in ("one", "upstream"):
                st["session"].up.put_nowait(b"")
            self.window.set()
        elif isinstance(ev, h2.events.WindowUpdated):
            self.window.set()

    def answer_download(self, stream_id, s):
        self.conn.send_headers(stream_id, [(":status", "200"), ("content-type", "text/event-stream"),
                                           ("cache-control", "no-store")])
        asyncio.ensure_future(self.pump(stream_id, s))

    async def pump(self, stream_id, s):
        try:
            while True:
                chunk = await s.down.get()
                if chunk is None:
                    self.conn.end_stream(stream_id)
                    self.flush()
                    return
                while chunk:
                    if stream_id not in self.streams:
                        return
                    n = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size, len(chunk))
                    if n <= 0:
                        self.window.clear()
                        await self.window.wait()
                        continue
                    self.conn.send_data(stream_id, chunk[:n])
                    chunk = chunk[n:]
                    self.flush()
                    await self.writer.drain()
        except Exception:
            pass


# ---- HTTP/1.1 (behind nginx)

async def h1(reader, writer, first):
    buf = first
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                data = await reader.read(65536)
                if not data:
                    return
                buf += data
            head, buf = buf.split(b"\r\n\r\n", 1)
            lines = head.decode().split("\r\n")
            method, path, _ = lines[0].split(" ", 2)
            hd = [tuple(x.split(": ", 1)) for x in lines[1:] if ": " in x]
            h = {k.lower(): v for k, v in hd}
            log({"proto": "h1", "method": method, "path": path, "headers": [[k, v] for k, v in hd]})
            kind, sid, seq = route(method, path, hd)
            chunked = h.get("transfer-encoding", "").lower() == "chunked"
            length = int(h.get("content-length", "0"))

            async def body_chunks():
                nonlocal buf
                if chunked:
                    while True:
                        while b"\r\n" not in buf:
                            more = await reader.read(65536)
                            if not more:
                                raise EOFError
                            buf += more
                        line, buf = buf.split(b"\r\n", 1)
                        n = int(line.split(b";")[0], 16)
                        while len(buf) < n + 2:
                            more = await reader.read(65536)
                            if not more:
                                raise EOFError
                            buf += more
                        data, buf = buf[:n], buf[n + 2:]
                        if n == 0:
                            return
                        yield data
                else:
                    left = length
                    while left > 0:
                        if not buf:
                            buf = await reader.read(65536)
                            if not buf:
                                raise EOFError
                        data, buf = buf[:left], buf[left:]
                        left -= len(data)
                        yield data

            if kind == "packet":
                body = b""
                async for d in body_chunks():
                    body += d
                session(sid).packet(seq, packet_data(hd, body))
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                await writer.drain()
                continue
            if kind == "notfound":
                writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                await writer.drain()
                continue
            if kind == "upstream":
                # The answer waits for the end of the upload: a proxy in
                # front stops passing a body on once its answer is complete.
                s = session(sid)
                async for d in body_chunks():
                    s.up.put_nowait(d)
                s.up.put_nowait(b"")
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                await writer.drain()
                continue
            s = Session() if kind == "one" else session(sid)
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
            await writer.drain()

            async def feed():
                try:
                    async for d in body_chunks():
                        s.up.put_nowait(d)
                except Exception:
                    pass
                s.up.put_nowait(b"")
            if kind == "one":
                asyncio.ensure_future(feed())
            while True:
                chunk = await s.down.get()
                if chunk is None:
                    writer.write(b"0\r\n\r\n")
                    await writer.drain()
                    writer.close()
                    return
                writer.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                await writer.drain()
    except Exception:
        pass
    finally:
        writer.close()


async def run_h2(reader, writer):
    srv = H2Server(reader, writer)
    await srv.run()


async def main():
    servers = []
    for arg in sys.argv[4:]:
        port, kind = arg.split(":", 1)
        if kind == "h2c":
            servers.append(await asyncio.start_server(run_h2, "127.0.0.1", int(port)))
        elif kind.startswith("h2tls:"):
            _, cert, key = kind.split(":")
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            ctx.set_alpn_protocols(["h2"])
            servers.append(await asyncio.start_server(run_h2, "127.0.0.1", int(port), ssl=ctx))
        elif kind == "h1":
            servers.append(await asyncio.start_server(lambda r, w: h1(r, w, b""), "127.0.0.1", int(port)))
    await asyncio.gather(*(s.serve_forever() for s in servers))


asyncio.run(main())
