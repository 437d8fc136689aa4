# A small Shadowsocks 2022 server for the tests (no packaged server speaks
# it), written from the protocol description with independent primitives:
# BLAKE3 from Debian's b3sum, AES and the AEADs from python3-cryptography,
# XChaCha20-Poly1305 from python3-nacl.
#
# Usage: python3 ss2022_server.py <port> <method> <password> [options]
#   password   base64 keys joined by ":"; identity headers are checked
#              against each key in turn, the last key is the user key
#   --skew=N   the server's clock runs N seconds off (its timestamps only;
#              request timestamps are checked against the true clock)
#   --udp=MODE normal | replay (every answer is sent twice) |
#              switch (every answer from a new server session)
# TCP and UDP listen on the same port of 127.0.0.1. Stderr gets a line for
# each request ("initial" and the size of the first payload in the request),
# each chunk after it ("chunk" and its size) and each client packet ("udp"
# and its size on the wire). Failures are logged to
# stderr and close the connection (TCP) or drop the packet (UDP).
import base64, os, socket, struct, subprocess, sys, threading, time
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, AESCCM, ChaCha20Poly1305
import nacl.bindings as nb

METHODS = {
    "2022-blake3-aes-128-gcm": (16, lambda k: AESGCM(k)),
    "2022-blake3-aes-256-gcm": (32, lambda k: AESGCM(k)),
    "2022-blake3-aes-128-ccm": (16, lambda k: AESCCM(k, tag_length=16)),
    "2022-blake3-aes-256-ccm": (32, lambda k: AESCCM(k, tag_length=16)),
    "2022-blake3-chacha20-poly1305": (32, lambda k: ChaCha20Poly1305(k)),
}

port, method, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
opts = dict(a[2:].split("=", 1) for a in sys.argv[4:])
SKEW = int(opts.get("skew", "0"))
UDP_MODE = opts.get("udp", "normal")
KS, AEAD = METHODS[method]
KEYS = [base64.b64decode(k, validate=True) for k in password.split(":")]
assert all(len(k) == KS for k in KEYS)
USER = KEYS[-1]
CHACHA = "chacha" in method


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def b3(data, n, context=None):
    args = ["b3sum", "--raw", "-l", str(n)] + (["--derive-key", context] if context else [])
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def session_key(salt):
    return b3(USER + salt, KS, "shadowsocks 2022 session subkey")


def aes_ecb(key, block, decrypt=False):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(block) + op.finalize()


PSK_HASH = [b3(k, 16) for k in KEYS[1:]]


def now():
    return int(time.time())


def check_time(ts):
    if abs(now() - ts) > 30:
        raise ValueError("request timestamp %d is %ds off" % (ts, now() - ts))


def read_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError("stream ended")
        b += c
    return b


def parse_addr(b):
    fam = b[0]
    if fam == 1:
        return socket.inet_ntop(socket.AF_INET, b[1:5]), struct.unpack(">H", b[5:7])[0], 7
    if fam == 4:
        return socket.inet_ntop(socket.AF_INET6, b[1:17]), struct.unpack(">H", b[17:19])[0], 19
    if fam == 3:
        n = b[1]
        return b[2:2 + n].decode(), struct.unpack(">H", b[2 + n:4 + n])[0], 4 + n
    raise ValueError("address family %d" % fam)


def encode_addr(host, p):
    try:
        return b"\x01" + socket.inet_pton(socket.AF_INET, host) + struct.pack(">H", p)
    except OSError:
        return b"\x04" + socket.inet_pton(socket.AF_INET6, host) + struct.pack(">H", p)


class Sealer:
    def __init__(self, key):
        self.aead, self.n = AEAD(key), 0

    def nonce(self):
        v = self.n.to_bytes(12, "little")
        self.n += 1
        return v

    def seal(self, p):
        return self.aead.encrypt(self.nonce(), p, None)

    def open(self, c):
        return self.aead.decrypt(self.nonce(), c, None)


def check_identity(salt_or_header, headers, stream):
    for i, h in enumerate(headers):
        if stream:
            sub = b3(KEYS[i] + salt_or_header, KS, "shadowsocks 2022 identity subkey")
            got = aes_ecb(sub, h, decrypt=True)
        else:
            got = bytes(a ^ b for a, b in zip(aes_ecb(KEYS[i], h, decrypt=True), salt_or_header))
        if got != PSK_HASH[i]:
            raise ValueError("identity header %d names no key of ours" % i)


def serve_tcp(c):
    try:
        salt = read_exact(c, KS)
        check_identity(salt, [read_exact(c, 16) for _ in KEYS[1:]], True)
        rd = Sealer(session_key(salt))
        fixed = rd.open(read_exact(c, 11 + 16))
        if fixed[0] != 0:
            raise ValueError("request type %d" % fixed[0])
        check_time(struct.unpack(">Q", fixed[1:9])[0])
        var = rd.open(read_exact(c, struct.unpack(">H", fixed[9:11])[0] + 16))
        host, p, n = parse_addr(var)
        pad = struct.unpack(">H", var[n:n + 2])[0]
        initial = var[n + 2 + pad:]
        log("initial", len(initial))
        up = socket.create_connection((host, p), timeout=10)
        up.settimeout(None)
        if initial:
            up.sendall(initial)
    except Exception as e:
        log("tcp request:", repr(e))
        c.close()
        return

    def upstream():
        try:
            while True:
                n = struct.unpack(">H", rd.open(read_exact(c, 18)))[0]
                log("chunk", n)
                up.sendall(rd.open(read_exact(c, n + 16)))
        except Exception:
            pass
        try:
            up.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    threading.Thread(target=upstream, daemon=True).start()
    try:
        rsalt = os.urandom(KS)
        wr = Sealer(session_key(rsalt))
        first = up.recv(65535)
        head = b"\x01" + struct.pack(">Q", now() + SKEW) + salt + struct.pack(">H", len(first))
        c.sendall(rsalt + wr.seal(head) + wr.seal(first))
        while first:
            data = up.recv(32734)
            if not data:
                break
            c.sendall(wr.seal(struct.pack(">H", len(data))) + wr.seal(data))
    except Exception as e:
        log("tcp relay:", repr(e))
    finally:
        # shutdown first: a close alone leaves the connection open while the
        # other thread still waits in recv on it.
        for sock in (c, up):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()


class UdpSessions:
    def __init__(self, sock):
        self.sock = sock
        self.clients = {}  # client session id -> (client address, relay socket)
        self.server_sid = int.from_bytes(os.urandom(8), "big") | 1
        self.packet_id = 0
        self.lock = threading.Lock()

    def open_client(self, pkt):
        if CHACHA:
            body = nb.crypto_aead_xchacha20poly1305_ietf_decrypt(pkt[24:], None, pkt[:24], USER)
            header, body = body[:16], body[16:]
        else:
            header = aes_ecb(KEYS[0], pkt[:16], decrypt=True)
            n = len(KEYS) - 1
            check_identity(header, [pkt[16 + 16 * i:32 + 16 * i] for i in range(n)], False)
            body = AEAD(session_key(header[:8])).decrypt(header[4:16], pkt[16 + 16 * n:], None)
        if body[0] != 0:
            raise ValueError("packet type %d" % body[0])
        check_time(struct.unpack(">Q", body[1:9])[0])
        pad = struct.unpack(">H", body[9:11])[0]
        host, p, n = parse_addr(body[11 + pad:])
        return header[:8], host, p, body[11 + pad + n:]

    def seal_server(self, client_sid, src, payload):
        with self.lock:
            if UDP_MODE == "switch":
                self.server_sid = int.from_bytes(os.urandom(8), "big") | 1
                self.packet_id = 0
            header = struct.pack(">QQ", self.server_sid, self.packet_id)
            self.packet_id += 1
        body = b"\x01" + struct.pack(">Q", now() + SKEW) + client_sid + struct.pack(">H", 5) + os.urandom(5)
        body += encode_addr(*src) + payload
        if CHACHA:
            nonce = os.urandom(24)
            return nonce + nb.crypto_aead_xchacha20poly1305_ietf_encrypt(header + body, None, nonce, USER)
        sealed = AEAD(session_key(header[:8])).encrypt(header[4:16], body, None)
        return aes_ecb(USER, header) + sealed

    def relay(self, client_sid, relay):
        while True:
            data, src = relay.recvfrom(65535)
            addr = self.clients[client_sid][0]
            pkt = self.seal_server(client_sid, src[:2], data)
            for _ in range(2 if UDP_MODE == "replay" else 1):
                self.sock.sendto(pkt, addr)

    def serve(self):
        while True:
            pkt, addr = self.sock.recvfrom(65535)
            log("udp", len(pkt))
            try:
                client_sid, host, p, payload = self.open_client(pkt)
            except Exception as e:
                log("udp packet:", repr(e))
                continue
            if client_sid not in self.clients:
                relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.clients[client_sid] = (addr, relay)
                threading.Thread(target=self.relay, args=(client_sid, relay), daemon=True).start()
            self.clients[client_sid] = (addr, self.clients[client_sid][1])
            self.clients[client_sid][1].sendto(payload, (host, p))


udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", port))
threading.Thread(target=UdpSessions(udp).serve, daemon=True).start()
ln = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ln.bind(("127.0.0.1", port))
ln.listen(64)
while True:
    conn, _ = ln.accept()
    threading.Thread(target=serve_tcp, args=(conn,), daemon=True).start()
