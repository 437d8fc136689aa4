# A small ShadowTLS server for the tests (no packaged server exists): it
# relays each client's TLS handshake to a real TLS server (the disguise
# server, here `openssl s_server`), then carries the client's data to the
# target (an ss-server):
#   version 1: after both sides' ChangeCipherSpec and Finished, raw bytes;
#   version 2: the first data record leads with 8 bytes of HMAC-SHA1 (keyed
#     with the password) over everything relayed to the client; data then
#     travels in application-data records;
#   version 3: the session id of the ClientHello carries a tag; relayed
#     encrypted handshake records are masked and tagged for the client;
#     data records carry chained 4-byte HMAC tags in both directions.
# Mode "forge" (version 3) relays the disguise server's records untouched,
# as a man in the middle without the password would.
# Usage: python3 shadowtls_relay.py <port> <tls-port> <target-port> <1|2|3> <password> [forge]
import hashlib, hmac, socket, struct, sys, threading

port, tls_port, target_port, version, password = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]),
                                                  int(sys.argv[4]), sys.argv[5].encode())
forge = len(sys.argv) > 6 and sys.argv[6] == "forge"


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


def record(t, payload):
    return bytes([t, 3, 3]) + struct.pack(">H", len(payload)) + payload


def connect(p):
    return socket.create_connection(("127.0.0.1", p))


def pipe(src, dst):
    try:
        while True:
            b = src.recv(65536)
            if not b:
                break
            dst.sendall(b)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay_tls12_handshake(src, dst, on_record=None):
    """Relays records up to and including the one after ChangeCipherSpec."""
    after_ccs = False
    while True:
        r = read_record(src)
        dst.sendall(r)
        if on_record:
            on_record(r)
        if after_ccs:
            return
        after_ccs = r[0] == 0x14


def close(s):
    # shutdown first: a thread blocked reading the socket keeps it open
    # through a bare close, and the handshake server serves one connection
    # at a time.
    try:
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    s.close()


def serve_v1_v2(c):
    hello = read_record(c)
    hs = connect(tls_port)
    try:
        hs.sendall(hello)
        serve_v1_v2_over(c, hs)
    finally:
        close(hs)


def serve_v1_v2_over(c, hs):
    mac = hmac.new(password, digestmod=hashlib.sha1)
    server_done = threading.Event()

    def server_side():
        try:
            relay_tls12_handshake(hs, c, lambda r: mac.update(r))
        finally:
            server_done.set()

    threading.Thread(target=server_side, daemon=True).start()
    relay_tls12_handshake(c, hs)
    server_done.wait(10)
    close(hs)
    t = connect(target_port)
    if version == 1:
        threading.Thread(target=pipe, args=(t, c), daemon=True).start()
        pipe(c, t)
        return
    first = read_record(c)
    if first[0] != 0x17 or first[5:13] != mac.digest()[:8]:
        raise ValueError("bad version 2 proof")
    t.sendall(first[13:])

    def down():
        try:
            while True:
                b = t.recv(16384)
                if not b:
                    break
                c.sendall(record(0x17, b))
        except OSError:
            pass
        c.close()

    threading.Thread(target=down, daemon=True).start()
    try:
        while True:
            t.sendall(read_record(c)[5:])
    except (EOFError, OSError):
        t.close()


def serve_v3(c):
    hello = read_record(c)
    # The client proves itself with the tag in its session id.
    msg = hello[5:]
    sid = msg[39:71]
    zeroed = msg[:39] + sid[:28] + b"\0\0\0\0" + msg[71:]
    if msg[38] != 32 or hmac.new(password, zeroed, hashlib.sha1).digest()[:4] != sid[28:]:
        raise ValueError("bad session id")
    hs = connect(tls_port)
    try:
        serve_v3_over(c, hs, hello)
    finally:
        close(hs)


def serve_v3_over(c, hs, hello):
    hs.sendall(hello)
    server_hello = read_record(hs)
    sr = server_hello[11:43]
    c.sendall(server_hello)
    read_mac = hmac.new(password, sr, hashlib.sha1)
    key = hashlib.sha256(password + sr).digest()
    lock = threading.Lock()
    switched = threading.Event()

    def server_side():
        try:
            while True:
                r = read_record(hs)
                with lock:
                    if switched.is_set():
                        return
                    if r[0] == 0x17 and not forge:
                        masked = bytes(b ^ key[i % 32] for i, b in enumerate(r[5:]))
                        read_mac.update(masked)
                        r = record(0x17, read_mac.digest()[:4] + masked)
                    c.sendall(r)
        except (EOFError, OSError):
            pass

    threading.Thread(target=server_side, daemon=True).start()
    mac_c = hmac.new(password, sr + b"C", hashlib.sha1)
    mac_s = hmac.new(password, sr + b"S", hashlib.sha1)

    def verify(r):
        m = mac_c.copy()
        m.update(r[9:])
        tag = m.digest()[:4]
        if r[0] != 0x17 or len(r) < 9 or tag != r[5:9]:
            return None
        m.update(tag)
        return m

    while True:  # relay until the first record that proves itself as data
        r = read_record(c)
        m = verify(r)
        if m:
            break
        hs.sendall(r)
    with lock:
        switched.set()
    close(hs)
    mac_c = m
    t = connect(target_port)
    t.sendall(r[9:])

    def down():
        try:
            while True:
                b = t.recv(16384)
                if not b:
                    break
                mac_s.update(b)
                tag = mac_s.digest()[:4]
                mac_s.update(tag)
                with lock:
                    c.sendall(record(0x17, tag + b))
        except OSError:
            pass
        c.close()

    threading.Thread(target=down, daemon=True).start()
    try:
        while True:
            r = read_record(c)
            if r[0] != 0x17:
                break
            m = mac_c.copy()
            m.update(r[9:])
            tag = m.digest()[:4]
            if tag != r[5:9]:
                raise ValueError("bad data tag")
            m.update(tag)
            mac_c = m
            t.sendall(r[9:])
    except (EOFError, OSError):
        pass
    t.close()


def serve(c):
    try:
        (serve_v3 if version == 3 else serve_v1_v2)(c)
    except (EOFError, OSError, ValueError) as e:
        print("connection ended:", repr(e), flush=True)
    finally:
        c.close()


ln = socket.socket()
ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ln.bind(("127.0.0.1", port))
ln.listen(16)
while True:
    conn, _ = ln.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
