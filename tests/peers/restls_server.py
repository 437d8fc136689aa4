# A small restls server for the tests (no packaged server exists). It relays
# each client's TLS handshake to a real TLS server (`openssl s_server`) and
# takes part in it:
#   - it checks the client's session id: TLS 1.3, a keyed hash over the
#     ClientHello's key shares; TLS 1.2, keyed hashes of three ECDHE public
#     keys, one of which must be the key of the ClientKeyExchange;
#   - for a client that passed, it masks the first encrypted record of the
#     real server (TLS 1.3: the first after the ServerHello; TLS 1.2: the
#     server Finished), which proves the server to the client;
# then carries the client's data to the target (an ss-server) in restls
# records: a keyed tag, a masked length and command, data and padding, and
# relays later records of the real server (TLS 1.3 tickets) in between.
# All keyed hashes are BLAKE3; the one here is checked against b3sum at
# start.
# Usage: python3 restls_server.py <port> <tls-port> <target-port> <password> [mode]
# Modes: "forge" relays the handshake without masking (a server without the
# secret); "badtag" sends its first restls record with a broken tag; "ask2"
# asks the client for two responses in its first restls record.
import os, random, socket, struct, subprocess, sys, tempfile, threading

port, tls_port, target_port = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
password = sys.argv[4].encode()
mode = sys.argv[5] if len(sys.argv) > 5 else ""

# ---- BLAKE3 (keyed hash and key derivation; 32-byte output) ----
IV = [0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19]
PERM = [2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8]
CHUNK_START, CHUNK_END, PARENT, ROOT, KEYED, DK_CONTEXT, DK_MATERIAL = 1, 2, 4, 8, 16, 32, 64
M32 = 0xFFFFFFFF


def _g(s, a, b, c, d, x, y):
    s[a] = (s[a] + s[b] + x) & M32
    s[d] ^= s[a]; s[d] = ((s[d] >> 16) | (s[d] << 16)) & M32
    s[c] = (s[c] + s[d]) & M32
    s[b] ^= s[c]; s[b] = ((s[b] >> 12) | (s[b] << 20)) & M32
    s[a] = (s[a] + s[b] + y) & M32
    s[d] ^= s[a]; s[d] = ((s[d] >> 8) | (s[d] << 24)) & M32
    s[c] = (s[c] + s[d]) & M32
    s[b] ^= s[c]; s[b] = ((s[b] >> 7) | (s[b] << 25)) & M32


def _compress(cv, block, counter, blen, flags):
    m = list(struct.unpack("<16I", block))
    s = list(cv) + IV[:4] + [counter & M32, counter >> 32, blen, flags]
    for r in range(7):
        _g(s, 0, 4, 8, 12, m[0], m[1]); _g(s, 1, 5, 9, 13, m[2], m[3])
        _g(s, 2, 6, 10, 14, m[4], m[5]); _g(s, 3, 7, 11, 15, m[6], m[7])
        _g(s, 0, 5, 10, 15, m[8], m[9]); _g(s, 1, 6, 11, 12, m[10], m[11])
        _g(s, 2, 7, 8, 13, m[12], m[13]); _g(s, 3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[p] for p in PERM]
    return [s[i] ^ s[i + 8] for i in range(8)] + [s[i + 8] ^ cv[i] for i in range(8)]


def _blake3(data, key, flags):
    chunks = [data[i:i + 1024] for i in range(0, len(data), 1024)] or [b""]

    def chunk_cv(ci, chunk, root):
        cv = key
        blocks = [chunk[i:i + 64] for i in range(0, len(chunk), 64)] or [b""]
        for bi, blk in enumerate(blocks):
            f = flags | (CHUNK_START if bi == 0 else 0)
            if bi == len(blocks) - 1:
                f |= CHUNK_END | (ROOT if root else 0)
            cv = _compress(cv, blk.ljust(64, b"\0"), ci, len(blk), f)[:8]
        return cv

    def parent(l, r, root):
        return _compress(key, struct.pack("<16I", *(l + r)), 0, 64, flags | PARENT | (ROOT if root else 0))[:8]

    stack = []
    for ci, chunk in enumerate(chunks[:-1]):
        cv = chunk_cv(ci, chunk, False)
        total = ci + 1
        while total & 1 == 0:
            cv = parent(stack.pop(), cv, False)
            total >>= 1
        stack.append(cv)
    if not stack:
        return struct.pack("<8I", *chunk_cv(0, chunks[0], True))
    cv = chunk_cv(len(chunks) - 1, chunks[-1], False)
    while len(stack) > 1:
        cv = parent(stack.pop(), cv, False)
    return struct.pack("<8I", *parent(stack.pop(), cv, True))


def keyed_hash(key, data):
    return _blake3(data, list(struct.unpack("<8I", key)), KEYED)


def derive_key(context, material):
    ck = _blake3(context.encode(), IV, DK_CONTEXT)
    return _blake3(material, list(struct.unpack("<8I", ck)), DK_MATERIAL)


def self_check():
    key = bytes(range(32))
    for n in (0, 1, 64, 1023, 1024, 1025, 3000, 5000):
        data = bytes(i % 251 for i in range(n))
        with tempfile.NamedTemporaryFile() as f:
            f.write(data); f.flush()
            want = subprocess.run(["b3sum", "--keyed", "--no-names", f.name], input=key, capture_output=True,
                                  check=True).stdout.split()[0].decode()
            got = keyed_hash(key, data).hex()
            assert got == want, ("keyed", n, got, want)
            want = subprocess.run(["b3sum", "--derive-key", "restls-traffic-key", "--no-names", f.name],
                                  capture_output=True, check=True).stdout.split()[0].decode()
            assert derive_key("restls-traffic-key", data).hex() == want, ("derive", n)


self_check()
SECRET = derive_key("restls-traffic-key", password)

# ---- records ----


def read_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b


def read_record(s):
    h = read_exact(s, 5)
    return h + read_exact(s, struct.unpack(">H", h[3:5])[0])


def nodelay(s):
    # records go out as they are relayed: without this, small records in a
    # row wait for the peer's delayed ACK
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def close(s):
    try:
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    s.close()


def parse_exts(b):
    out, i = [], 0
    while i + 4 <= len(b):
        t, n = struct.unpack(">HH", b[i:i + 4])
        out.append((t, b[i + 4:i + 4 + n]))
        i += 4 + n
    return out


def parse_client_hello(msg):
    body = msg[4:]
    sid_len = body[34]
    sid = body[35:35 + sid_len]
    i = 35 + sid_len
    cs_len = struct.unpack(">H", body[i:i + 2])[0]
    i += 2 + cs_len
    i += 1 + body[i]
    ext_len = struct.unpack(">H", body[i:i + 2])[0]
    return sid, dict((t, d) for t, d in parse_exts(body[i + 2:i + 2 + ext_len])), parse_exts(body[i + 2:i + 2 + ext_len])


def sid13_ok(sid, exts):
    data = b""
    ks = exts.get(51)
    if ks:
        i = 2
        while i < len(ks):
            g, n = struct.unpack(">HH", ks[i:i + 4])
            data += ks[i:i + 2] + ks[i + 4:i + 4 + n]
            i += 4 + n
    psk = exts.get(41)
    if psk:
        n = struct.unpack(">H", psk[:2])[0]
        ids, i = psk[2:2 + n], 0
        while i < len(ids):
            m = struct.unpack(">H", ids[i:i + 2])[0]
            data += ids[i + 2:i + 2 + m]
            i += 2 + m + 4
    return keyed_hash(SECRET, data)[:16] == sid[:16]


EAGER = {29: 0, 23: 1, 24: 2}


def sid12_ok(sid, exts, curve, pub):
    if curve not in EAGER or len(sid) != 32:
        return False
    ticket = exts.get(35)
    bounds = [0, 8, 16, 24, 32] if ticket else [0, 11, 22, 32]
    i = EAGER[curve]
    return keyed_hash(SECRET, pub)[:bounds[i + 1] - bounds[i]] == sid[bounds[i]:bounds[i + 1]]


class Session:
    def __init__(self, client):
        self.client = client
        self.lock = threading.Lock()
        self.server_random = b""
        self.tls13 = False
        self.gcm12 = False
        self.server_ctr = False  # the records to the client carry the explicit nonce
        self.authed = False
        self.switched = False  # the handshake is over: restls records from here on
        self.to_client = 0
        self.from_client = 0
        self.client_finished = b""
        self.target = None
        self.asked = False
        self.broke_tag = False
        self.resumed = False
        self.client_sid = b""

    # records to the client, after the handshake
    def prefix(self, label, ctr):
        return self.server_random + label + struct.pack(">Q", ctr)

    def send_restls(self, data, cmd=b"\0\0"):
        with self.lock:
            h = 13 if self.server_ctr else 5
            padding = os.urandom(random.randrange(0, 48))
            rest = data + padding
            length = h - 5 + 12 + len(rest)
            head = bytes([0x17, 3, 3]) + struct.pack(">H", length)
            if self.server_ctr:
                head += struct.pack(">Q", self.to_client + 1)
            p = self.prefix(b"server-to-client", self.to_client)
            mask = keyed_hash(SECRET, p + rest[:32])[:4]
            lc = bytes(a ^ b for a, b in zip(struct.pack(">H", len(data)) + cmd, mask))
            tag = keyed_hash(SECRET, p + head + lc + rest)[:8]
            if mode == "badtag" and not self.broke_tag:
                self.broke_tag = True
                tag = bytes([tag[0] ^ 1]) + tag[1:]
            self.client.sendall(head + tag + lc + rest)
            self.to_client += 1

    def send_relayed(self, rec):
        with self.lock:
            if self.switched:
                if self.server_ctr:
                    rec = rec[:5] + struct.pack(">Q", self.to_client + 1) + rec[13:]
                self.to_client += 1
            self.client.sendall(rec)

    # a restls record of the client
    def open_restls(self, rec):
        h = 13 if self.gcm12 else 5
        if rec[0] != 0x17 or len(rec) < h + 12:
            raise ValueError("not a restls record")
        if self.gcm12 and rec[5:13] != struct.pack(">Q", self.from_client + 1):
            raise ValueError("bad explicit nonce")
        p = self.prefix(b"client-to-server", self.from_client)
        fin = self.client_finished if self.from_client == 0 else b""
        if keyed_hash(SECRET, p + fin + rec[:h] + rec[h + 8:])[:8] != rec[h:h + 8]:
            raise ValueError("bad tag")
        rest = rec[h + 12:]
        mask = keyed_hash(SECRET, p + rest[:32])[:4]
        lc = bytes(a ^ b for a, b in zip(rec[h + 8:h + 12], mask))
        n = struct.unpack(">H", lc[:2])[0]
        if n > len(rest) or lc[2] not in (0, 1):
            raise ValueError("bad length or command")
        self.from_client += 1
        return rest[:n], lc[2:4]


def server_to_client(sess, real):
    """Relays the real server's records; masks its first encrypted record for
    a client that proved itself, and notes what the handshake needs."""
    hs = b""
    after_ccs = False
    masked = False
    try:
        while True:
            rec = read_record(real)
            t = rec[0]
            if not sess.server_random and t == 22:
                hs += rec[5:]
            if t == 22 and not after_ccs and not sess.tls13:
                hs_msgs(sess, rec[5:])
            if not sess.server_random and len(hs) >= 4 and len(hs) >= 4 + int.from_bytes(hs[1:4], "big"):
                sh = hs[4:4 + int.from_bytes(hs[1:4], "big")]
                sess.server_random = sh[2:34]
                sid_len = sh[34]
                suite = struct.unpack(">H", sh[35 + sid_len:37 + sid_len])[0]
                i = 38 + sid_len
                exts = dict(parse_exts(sh[i + 2:])) if len(sh) > i else {}
                sess.tls13 = 43 in exts
                # an abbreviated TLS 1.2 handshake echoes the session id
                sess.resumed = not sess.tls13 and sid_len > 0 and sh[35:35 + sid_len] == sess.client_sid
                sess.gcm12 = not sess.tls13 and suite in (0xc02f, 0xc02b, 0xc030, 0xc02c)
            first_encrypted = (t == 23 and sess.tls13) or (after_ccs and not sess.tls13)
            if first_encrypted and not masked:
                masked = True
                if sess.tls13:
                    ok = sess.client_ok13
                elif sess.resumed:
                    ok = sess.client_ok_resume
                else:
                    ok = sess.authed12()
                if ok and mode != "forge":
                    off = 5
                    if sess.gcm12 and rec[5:13] == b"\0" * 8:
                        off, sess.server_ctr = 13, True
                    mask = keyed_hash(SECRET, sess.server_random)[:16]
                    b = bytearray(rec)
                    for i in range(16):
                        if off + i < len(b):
                            b[off + i] ^= mask[i]
                    rec = bytes(b)
                    sess.authed = True
                if not sess.tls13 and not sess.resumed:
                    # the server Finished ends a full TLS 1.2 handshake
                    sess.switched = True
                sess.client.sendall(rec)
                continue
            if t == 20:
                after_ccs = True
            sess.send_relayed(rec)
    except (EOFError, OSError):
        pass


def hs_msgs(sess, data):
    sess.hs12 = getattr(sess, "hs12", b"") + data
    while len(sess.hs12) >= 4:
        n = int.from_bytes(sess.hs12[1:4], "big")
        if len(sess.hs12) < 4 + n:
            return
        msg, sess.hs12 = sess.hs12[:4 + n], sess.hs12[4 + n:]
        if msg[0] == 12 and msg[4] == 3:  # ServerKeyExchange, named curve
            sess.curve = struct.unpack(">H", msg[5:7])[0]


def target_to_client(sess):
    try:
        while True:
            b = sess.target.recv(8000)
            if not b:
                break
            cmd = b"\0\0"
            if mode == "ask2" and not sess.asked:
                sess.asked, cmd = True, b"\x01\x02"
            sess.send_restls(b, cmd)
    except OSError:
        pass
    close(sess.client)


def serve(client):
    sess = Session(client)
    real = None
    try:
        rec = read_record(client)
        sid, exts, _ = parse_client_hello(rec[5:])
        sess.client_ok13 = sid13_ok(sid, exts)
        sess.client_sid = sid
        # resuming TLS 1.2 with a ticket: the session id's last part is the
        # keyed hash of the ticket, the only key material in the hello
        ticket = exts.get(35)
        sess.client_ok_resume = bool(ticket) and len(sid) == 32 and keyed_hash(SECRET, ticket)[:8] == sid[24:32]
        sess.authed12 = lambda: getattr(sess, "client_ok12", False)
        real = nodelay(socket.create_connection(("127.0.0.1", tls_port)))
        real.sendall(rec)
        t = threading.Thread(target=server_to_client, args=(sess, real), daemon=True)
        t.start()
        # client records up to its Finished go to the real server
        while True:
            rec = read_record(client)
            if rec[0] == 22 and not sess.tls13 and rec[5] == 16 and not getattr(sess, "ckx_seen", False):
                sess.ckx_seen = True
                pub = rec[5 + 5:5 + 5 + rec[9]]
                sess.client_ok12 = sid12_ok(sid, exts, getattr(sess, "curve", 0), pub)
            if sess.tls13 and rec[0] == 23:
                if not sess.client_ok13 or not sess.authed:
                    real.sendall(rec)
                    continue
                # the client Finished: the tickets it causes are relayed records
                sess.client_finished = rec
                with sess.lock:
                    sess.switched = True
                real.sendall(rec)
                break
            if not sess.tls13 and rec[0] == 23 and sess.switched:
                break
            if not sess.tls13 and sess.resumed and rec[0] == 22 and getattr(sess, "client_ccs", False):
                # the client Finished of an abbreviated handshake comes last
                # and is bound into the client's first restls record
                sess.client_finished = rec
                with sess.lock:
                    sess.switched = True
            if rec[0] == 20:
                sess.client_ccs = True
            real.sendall(rec)
        if not sess.authed:
            return
        sess.target = nodelay(socket.create_connection(("127.0.0.1", target_port)))
        threading.Thread(target=target_to_client, args=(sess,), daemon=True).start()
        if not sess.tls13:
            handle_client_record(sess, rec)
        while True:
            handle_client_record(sess, read_record(client))
    except (EOFError, OSError, ValueError, IndexError) as e:
        print("session ends:", repr(e), "tls13" if sess.tls13 else "tls12", "gcm" if sess.gcm12 else "",
              "counter-form" if sess.server_ctr else "", "authed" if sess.authed else "unproven",
              "records in/out:", sess.from_client, sess.to_client, flush=True)
    finally:
        for s in (client, real, sess.target):
            if s:
                close(s)


def handle_client_record(sess, rec):
    data, cmd = sess.open_restls(rec)
    if data:
        sess.target.sendall(data)
    if cmd[0] == 1:
        for _ in range(cmd[1] if cmd[1] < 128 else 0):
            sess.send_restls(b"")


ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", port))
ls.listen(16)
while True:
    c, _ = ls.accept()
    threading.Thread(target=serve, args=(nodelay(c),), daemon=True).start()
