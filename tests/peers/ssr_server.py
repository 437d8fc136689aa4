# A small ShadowsocksR server for the tests (no packaged server speaks the
# obfuscations and protocols beyond plain and origin), written from the
# protocol description with independent primitives: AES from
# python3-cryptography, hashes and HMACs from Python's hashlib and hmac,
# CRC-32 and Adler-32 from zlib, RC4 written out below.
#
# Usage: python3 ssr_server.py <cipher> <password> <protocol-param> LISTENER...
#   cipher   none, aes-128-cfb or aes-256-cfb
#   LISTENER port:obfs:protocol; TCP and UDP listen on that port of 127.0.0.1
# Connections go to the SOCKS address the client sends; UDP datagrams are
# relayed one answer per request. Failures are logged to stderr and close
# the connection (TCP) or drop the datagram (UDP).
import base64, hashlib, hmac, os, random, socket, struct, sys, threading, time, zlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CIPHER, PASSWORD, PARAM = sys.argv[1], sys.argv[2].encode(), sys.argv[3]


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def evp_bytes_to_key(pw, n):
    out, prev = b"", b""
    while len(out) < n:
        prev = hashlib.md5(prev + pw).digest()
        out += prev
    return out[:n]


KEYLEN = {"none": 16, "aes-128-cfb": 16, "aes-256-cfb": 32}[CIPHER]
IVLEN = 0 if CIPHER == "none" else 16
KEY = evp_bytes_to_key(PASSWORD, KEYLEN)


def cfb(iv, enc):
    c = Cipher(algorithms.AES(KEY), modes.CFB(iv))
    return c.encryptor() if enc else c.decryptor()


class RC4:
    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 255
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0

    def xor(self, data):
        s, i, j, out = self.s, self.i, self.j, bytearray(len(data))
        for k, b in enumerate(data):
            i = (i + 1) & 255
            j = (j + s[i]) & 255
            s[i], s[j] = s[j], s[i]
            out[k] = b ^ s[(s[i] + s[j]) & 255]
        self.i, self.j = i, j
        return bytes(out)


def hmac_md5(k, d):
    return hmac.new(k, d, hashlib.md5).digest()


def hmac_sha1(k, d):
    return hmac.new(k, d, hashlib.sha1).digest()


def aes_ecb_decrypt(key, block):
    d = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    return d.update(block) + d.finalize()


M64 = (1 << 64) - 1


class XorShift:
    def __init__(self):
        self.s0 = self.s1 = 0

    def next(self):
        x, y = self.s0, self.s1
        self.s0 = y
        x ^= (x << 23) & M64
        x ^= y ^ (x >> 17) ^ (y >> 26)
        self.s1 = x
        return (x + y) & M64

    def init(self, b):
        b = (bytes(b) + bytes(16))[:16]
        self.s0, self.s1 = struct.unpack("<QQ", b)

    def init_len(self, b, n):
        b = bytearray((bytes(b) + bytes(16))[:16])
        b[0:2] = struct.pack("<H", n)
        self.init(b)
        for _ in range(4):
            self.next()


class NeedMore(Exception):
    pass


class Closed(Exception):
    pass


class Stream:
    """A blocking socket with a look-ahead buffer for the obfuscations."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def fill(self, n):
        while len(self.buf) < n:
            d = self.sock.recv(65536)
            if not d:
                raise Closed()
            self.buf += d

    def take(self, n):
        self.fill(n)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def some(self):
        if not self.buf:
            d = self.sock.recv(65536)
            if not d:
                raise Closed()
            self.buf = d
        out, self.buf = self.buf, b""
        return out


# ---- obfuscations: server side ----


class PlainObfs:
    def __init__(self, st):
        self.st = st

    def recv(self):
        return self.st.some()

    def send(self, data):
        self.st.sock.sendall(data)


class HttpObfs:
    def __init__(self, st):
        self.st, self.sent = st, False
        while b"\r\n\r\n" not in st.buf:
            st.fill(len(st.buf) + 1)
        head, st.buf = st.buf.split(b"\r\n\r\n", 1)
        line = head.split(b"\r\n")[0]
        method, path, _ = line.split(b" ")
        assert method in (b"GET", b"POST"), method
        assert b"Host: " in head
        enc = path[1:]
        assert len(enc) % 3 == 0 and all(enc[i : i + 1] == b"%" for i in range(0, len(enc), 3))
        st.buf = bytes(int(enc[i + 1 : i + 3], 16) for i in range(0, len(enc), 3)) + st.buf

    def recv(self):
        return self.st.some()

    def send(self, data):
        if not self.sent:
            self.sent = True
            data = (
                b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\n"
                b"Content-Type: text/html\r\nDate: " + time.strftime("%a, %d %b %Y %H:%M:%S GMT").encode() +
                b"\r\nServer: nginx\r\nVary: Accept-Encoding\r\n\r\n" + data
            )
        self.st.sock.sendall(data)


class RandomHeadObfs:
    def __init__(self, st):
        # The client sends its head alone and nothing more until this side's
        # own block came, so every byte before the reply belongs to the head:
        # read until all of them pass the CRC. Searching for the shortest
        # prefix that passes is ambiguous: when the trailer ends in a zero
        # byte (one head in 256) the prefix without it passes too.
        self.st = st
        while len(st.buf) < 8 or zlib.crc32(st.buf) != 0xFFFFFFFF:
            assert len(st.buf) <= 103, "no random head"
            st.fill(len(st.buf) + 1)
        assert len(st.buf) <= 103, "no random head"
        st.buf = b""
        st.sock.sendall(os.urandom(random.randint(8, 96)))

    def recv(self):
        return self.st.some()

    def send(self, data):
        self.st.sock.sendall(data)


class TicketObfs:
    def __init__(self, st):
        self.st, self.pending = st, b""
        hdr = st.take(5)
        assert hdr[:3] == b"\x16\x03\x01", hdr
        body = st.take(struct.unpack(">H", hdr[3:5])[0])
        assert body[0] == 1 and body[4:6] == b"\x03\x03"
        rnd = body[6:38]
        assert body[38] == 32
        self.cid = body[39:71]
        self.key = KEY + self.cid
        if hmac_sha1(self.key, rnd[:22])[:10] != rnd[22:]:
            raise ValueError("client random tag")
        srnd = os.urandom(22)
        srnd += hmac_sha1(self.key, srnd)[:10]
        hello = b"\x03\x03" + srnd + b"\x20" + self.cid + b"\xc0\x2f\x00" + b"\x00\x00"
        hello = b"\x02\x00" + struct.pack(">H", len(hello)) + hello
        flight = b"\x16\x03\x03" + struct.pack(">H", len(hello)) + hello
        flight += b"\x14\x03\x03\x00\x01\x01"
        flight += b"\x16\x03\x03\x00\x20" + os.urandom(22)
        flight += hmac_sha1(self.key, flight)[:10]
        st.sock.sendall(flight)
        fin = st.take(43)
        assert fin[:11] == b"\x14\x03\x03\x00\x01\x01\x16\x03\x03\x00\x20", fin[:11]
        if hmac_sha1(self.key, fin[:33])[:10] != fin[33:]:
            raise ValueError("finish tag")

    def recv(self):
        hdr = self.st.take(5)
        if hdr[:3] != b"\x17\x03\x03":
            raise ValueError("record type")
        return self.st.take(struct.unpack(">H", hdr[3:5])[0])

    def send(self, data):
        out = b""
        while data:
            n = min(len(data), random.randint(64, 4096))
            out += b"\x17\x03\x03" + struct.pack(">H", n) + data[:n]
            data = data[n:]
        self.st.sock.sendall(out)


OBFS = {"plain": PlainObfs, "http_simple": HttpObfs, "http_post": HttpObfs, "random_head": RandomHeadObfs,
        "tls1.2_ticket_auth": TicketObfs}


# ---- stream cipher ----


class CipherLayer:
    """Bytes under the obfuscation: the client IV first, then the keystream."""

    def __init__(self, obfs):
        self.obfs, self.inbuf, self.dec, self.enc = obfs, b"", None, None
        self.civ = b""

    def recv(self):
        data = self.obfs.recv()
        if IVLEN == 0:
            return data
        if self.dec is None:
            self.inbuf += data
            if len(self.inbuf) < IVLEN:
                return b""
            self.civ, data = self.inbuf[:IVLEN], self.inbuf[IVLEN:]
            self.dec = cfb(self.civ, False)
        return self.dec.update(data)

    def send(self, data):
        if IVLEN == 0:
            return self.obfs.send(data)
        if self.enc is None:
            iv = os.urandom(IVLEN)
            self.enc = cfb(iv, True)
            return self.obfs.send(iv + self.enc.update(data))
        self.obfs.send(self.enc.update(data))


# ---- protocols: server side ----


def user_key_for(form):
    parts = PARAM.split(":")
    if len(parts) >= 2 and parts[0].isdigit():
        k = parts[1].encode()
        if form == "md5":
            return hashlib.md5(k).digest(), int(parts[0])
        if form == "sha1":
            return hashlib.sha1(k).digest(), int(parts[0])
        if k:
            return k, int(parts[0])
    return KEY, None


class Origin:
    def __init__(self, name):
        pass

    def decode(self, buf, iv):
        return buf, b""

    def encode(self, data):
        return data

    def decode_packet(self, d):
        return d

    def encode_packet(self, d):
        return d


class AuthSha1V4:
    def __init__(self, name):
        self.first = True

    def decode(self, buf, iv):
        out = b""
        if self.first:
            if len(buf) < 2:
                return out, buf
            L = struct.unpack(">H", buf[:2])[0]
            if len(buf) < L:
                return out, buf
            pkt, buf = buf[:L], buf[L:]
            crc = zlib.crc32(pkt[:2] + b"auth_sha1_v4" + KEY) & 0xFFFFFFFF
            assert struct.unpack("<I", pkt[2:6])[0] == crc, "first packet crc"
            assert hmac_sha1(iv + KEY, pkt[:-10])[:10] == pkt[-10:], "first packet hmac"
            start = 6 + (pkt[6] if pkt[6] < 0xFF else struct.unpack(">H", pkt[7:9])[0])
            t = struct.unpack("<I", pkt[start : start + 4])[0]
            assert abs(t - time.time()) < 60, "first packet time"
            out += pkt[start + 12 : -10]
            self.first = False
        while len(buf) > 4:
            assert struct.unpack("<H", buf[2:4])[0] == zlib.crc32(buf[:2]) & 0xFFFF, "pack crc"
            L = struct.unpack(">H", buf[:2])[0]
            if len(buf) < L:
                break
            pkt, buf = buf[:L], buf[L:]
            assert struct.unpack("<I", pkt[-4:])[0] == zlib.adler32(pkt[:-4]), "pack adler32"
            start = 4 + (pkt[4] if pkt[4] < 0xFF else struct.unpack(">H", pkt[5:7])[0])
            out += pkt[start:-4]
        return out, buf

    def encode(self, data):
        out = b""
        while data:
            chunk, data = data[:8100], data[8100:]
            # Long packs carry no padding: a pack stays within 8191 bytes.
            r = 0 if len(chunk) > 1200 else random.randint(0, 300)
            pad = bytes([r + 1]) + os.urandom(r) if r < 128 else b"\xff" + struct.pack(">H", r + 3) + os.urandom(r)
            L = len(chunk) + len(pad) + 8
            head = struct.pack(">H", L)
            pkt = head + struct.pack("<H", zlib.crc32(head) & 0xFFFF) + pad + chunk
            out += pkt + struct.pack("<I", zlib.adler32(pkt))
        return out

    decode_packet = Origin.decode_packet
    encode_packet = Origin.encode_packet


class AuthAes128:
    def __init__(self, name):
        self.salt = name.encode()
        self.h = hashlib.sha1 if name.endswith("sha1") else hashlib.md5
        self.ukey, self.uid = user_key_for("sha1" if name.endswith("sha1") else "md5")
        self.first, self.recv_id, self.pack_id = True, 1, 1

    def mac(self, k, d):
        return hmac.new(k, d, self.h).digest()

    def decode(self, buf, iv):
        out = b""
        if self.first:
            if len(buf) < 31:
                return out, buf
            assert self.mac(iv + KEY, buf[:1])[:6] == buf[1:7], "first packet mac"
            assert self.mac(iv + KEY, buf[7:27])[:4] == buf[27:31], "first packet block mac"
            if self.uid is not None:
                assert struct.unpack("<I", buf[7:11])[0] == self.uid, "user id"
            key = hashlib.md5(base64.b64encode(self.ukey) + self.salt).digest()
            blk = aes_ecb_decrypt(key, buf[11:27])
            t, _, _, total, r = struct.unpack("<I4sIHH", blk)
            assert abs(t - time.time()) < 60, "first packet time"
            if len(buf) < total:
                return out, buf
            pkt, buf = buf[:total], buf[total:]
            assert self.mac(self.ukey, pkt[:-4])[:4] == pkt[-4:], "first packet tag"
            out += pkt[31 + r : -4]
            self.first = False
        while len(buf) > 4:
            k = self.ukey + struct.pack("<I", self.recv_id)
            assert self.mac(k, buf[:2])[:2] == buf[2:4], "pack length mac"
            L = struct.unpack("<H", buf[:2])[0]
            if len(buf) < L:
                break
            pkt, buf = buf[:L], buf[L:]
            assert self.mac(k, pkt[:-4])[:4] == pkt[-4:], "pack mac"
            start = 4 + (pkt[4] if pkt[4] < 0xFF else struct.unpack("<H", pkt[5:7])[0])
            out += pkt[start:-4]
            self.recv_id += 1
        return out, buf

    def encode(self, data):
        out = b""
        while data:
            chunk, data = data[:8100], data[8100:]
            # Long packs carry no padding: a pack stays within 8191 bytes.
            r = 0 if len(chunk) > 1200 else random.randint(0, 300)
            pad = bytes([r + 1]) + os.urandom(r) if r < 128 else b"\xff" + struct.pack("<H", r + 3) + os.urandom(r)
            L = len(chunk) + len(pad) + 8
            k = self.ukey + struct.pack("<I", self.pack_id)
            self.pack_id += 1
            head = struct.pack("<H", L)
            pkt = head + self.mac(k, head)[:2] + pad + chunk
            out += pkt + self.mac(k, pkt)[:4]
        return out

    def decode_packet(self, d):
        assert self.mac(self.ukey, d[:-4])[:4] == d[-4:], "datagram tag"
        if self.uid is not None:
            assert struct.unpack("<I", d[-8:-4])[0] == self.uid, "datagram user id"
        return d[:-8]

    def encode_packet(self, d):
        return d + self.mac(KEY, d)[:4]


class AuthChain:
    def __init__(self, name):
        self.salt = name.encode()
        self.b = name.endswith("_b")
        self.ukey, self.uid = user_key_for("raw")
        self.first, self.recv_id, self.pack_id = True, 1, 1
        # The receiving and the sending side run on two threads: one
        # generator each.
        self.rc, self.rs = XorShift(), XorShift()
        self.overhead = 0
        if self.b:
            g = XorShift()
            g.init(KEY)
            self.l1 = sorted(g.next() % 2340 % 2040 % 1440 for _ in range(g.next() % 8 + 4))
            self.l2 = sorted(g.next() % 2340 % 2040 % 1440 for _ in range(g.next() % 16 + 8))

    def by_len(self, n, g):
        m = 31 if n > 1300 else 127 if n > 900 else 521 if n > 400 else 1021
        return g.next() % m

    def rand_len(self, n, h, g):
        if not self.b:
            if n > 1440:
                return 0
            g.init_len(h, n)
            return self.by_len(n, g)
        if n >= 1440:
            return 0
        g.init_len(h, n)
        t = n + self.overhead
        for lst in (self.l1, self.l2):
            p = next((i for i, v in enumerate(lst) if v >= t), len(lst))
            f = p + g.next() % len(lst)
            if f < len(lst):
                return lst[f] - t
        if f < p + len(self.l2) - 1:
            return 0
        return self.by_len(n, g)

    def start(self, r, g):
        return 0 if r == 0 else (g.next() % 8589934609) % r

    def decode(self, buf, iv):
        out = b""
        if self.first:
            if len(buf) < 36:
                return out, buf
            hdr, buf = buf[:36], buf[36:]
            self.ch = hmac_md5(iv + KEY, hdr[:4])
            assert self.ch[:8] == hdr[4:12], "header hash"
            uid = bytes(a ^ b for a, b in zip(hdr[12:16], self.ch[8:12]))
            if self.uid is not None:
                assert struct.unpack("<I", uid)[0] == self.uid, "user id"
            key = hashlib.md5(base64.b64encode(self.ukey) + self.salt).digest()
            t, _, _, self.overhead, zero = struct.unpack("<I4sIHH", aes_ecb_decrypt(key, hdr[16:32]))
            assert abs(t - time.time()) < 60 and zero == 0, "header block"
            self.sh = hmac_md5(self.ukey, hdr[12:32])
            assert self.sh[:4] == hdr[32:36], "header server hash"
            rc4key = hashlib.md5(base64.b64encode(self.ukey) + base64.b64encode(self.ch)).digest()
            self.dec, self.enc = RC4(rc4key), RC4(rc4key)
            self.first = False
        while len(buf) > 4:
            n = struct.unpack("<H", buf[:2])[0] ^ struct.unpack("<H", self.ch[14:16])[0]
            r = self.rand_len(n, self.ch, self.rc)
            if len(buf) < n + r + 4:
                break
            s = self.start(r, self.rc) if n > 0 and r > 0 else 0
            h = hmac_md5(self.ukey + struct.pack("<I", self.pack_id), buf[: 2 + n + r])
            assert h[:2] == buf[2 + n + r : 4 + n + r], "pack hash"
            out += self.dec.xor(buf[2 + s : 2 + s + n])
            self.ch, self.pack_id = h, self.pack_id + 1
            buf = buf[4 + n + r :]
        return out, buf

    def encode(self, data):
        if self.recv_id == 1:
            data = os.urandom(2) + data
        out = b""
        while data:
            chunk, data = data[:2800], data[2800:]
            n = len(chunk)
            enc = self.enc.xor(chunk)
            pkt = struct.pack("<H", n ^ struct.unpack("<H", self.sh[14:16])[0])
            r = self.rand_len(n, self.sh, self.rs)
            s = self.start(r, self.rs) if r > 0 else 0
            pkt += os.urandom(s) + enc + os.urandom(r - s)
            h = hmac_md5(self.ukey + struct.pack("<I", self.recv_id), pkt)
            self.recv_id += 1
            self.sh = h
            out += pkt + h[:2]
        return out

    def decode_packet(self, d):
        assert hmac_md5(self.ukey, d[:-1])[0] == d[-1], "datagram tag"
        h = hmac_md5(KEY, d[-8:-5])
        uid = bytes(a ^ b for a, b in zip(d[-5:-1], h[:4]))
        if self.uid is not None:
            assert struct.unpack("<I", uid)[0] == self.uid, "datagram user id"
        g = XorShift()
        g.init(h)
        r = g.next() % 127
        key = hashlib.md5(base64.b64encode(self.ukey) + base64.b64encode(h)).digest()
        return RC4(key).xor(d[: len(d) - 8 - r])

    def encode_packet(self, d):
        auth = os.urandom(7)
        h = hmac_md5(KEY, auth)
        g = XorShift()
        g.init(h)
        r = g.next() % 127
        key = hashlib.md5(base64.b64encode(self.ukey) + base64.b64encode(h)).digest()
        out = RC4(key).xor(d) + os.urandom(r) + auth
        return out + hmac_md5(self.ukey, out)[:1]


PROTOCOLS = {"origin": Origin, "auth_sha1_v4": AuthSha1V4, "auth_aes128_md5": AuthAes128,
             "auth_aes128_sha1": AuthAes128, "auth_chain_a": AuthChain, "auth_chain_b": AuthChain}


def parse_addr(b):
    t = b[0]
    if t == 1:
        return socket.inet_ntoa(b[1:5]), struct.unpack(">H", b[5:7])[0], 7
    if t == 3:
        n = b[1]
        return b[2 : 2 + n].decode(), struct.unpack(">H", b[2 + n : 4 + n])[0], 4 + n
    if t == 4:
        return socket.inet_ntop(socket.AF_INET6, b[1:17]), struct.unpack(">H", b[17:19])[0], 19
    raise ValueError("address type %d" % t)


def addr_bytes(host, port):
    return b"\x01" + socket.inet_aton(host) + struct.pack(">H", port)


def serve_tcp(sock, obfs_name, proto_name):
    target = None
    try:
        st = Stream(sock)
        obfs = OBFS[obfs_name](st)
        layer = CipherLayer(obfs)
        proto = PROTOCOLS[proto_name](proto_name)
        pending, plain = b"", b""
        while True:
            pending += layer.recv()
            if IVLEN and layer.dec is None:
                continue
            data, pending = proto.decode(pending, layer.civ)
            plain += data
            if target is None and plain:
                try:
                    host, port, used = parse_addr(plain)
                except (IndexError, struct.error):
                    continue
                plain = plain[used:]
                target = socket.create_connection((host, port), timeout=10)
                target.settimeout(None)

                def back(t=target):
                    try:
                        while True:
                            d = t.recv(16384)
                            if not d:
                                break
                            layer.send(proto.encode(d))
                    except OSError:
                        pass
                    finally:
                        try:
                            sock.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass

                threading.Thread(target=back, daemon=True).start()
            if target is not None and plain:
                target.sendall(plain)
                plain = b""
    except Closed:
        pass
    except Exception as e:  # noqa: BLE001 - a test peer logs and closes
        log("tcp %s/%s: %r" % (obfs_name, proto_name, e))
    finally:
        if target is not None:
            try:
                target.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        else:
            sock.close()


def serve_udp(port, proto_name):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    proto = PROTOCOLS[proto_name](proto_name)
    while True:
        pkt, peer = s.recvfrom(65536)
        try:
            if IVLEN:
                iv, body = pkt[:IVLEN], pkt[IVLEN:]
                pkt = cfb(iv, False).update(body)
            data = proto.decode_packet(pkt)
            host, dport, used = parse_addr(data)
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.settimeout(5)
            u.sendto(data[used:], (host, dport))
            ans, src = u.recvfrom(65536)
            u.close()
            out = proto.encode_packet(addr_bytes(src[0], src[1]) + ans)
            if IVLEN:
                iv = os.urandom(IVLEN)
                out = iv + cfb(iv, True).update(out)
            s.sendto(out, peer)
        except Exception as e:  # noqa: BLE001
            log("udp %s: %r" % (proto_name, e))


def listen(listener):
    port, obfs_name, proto_name = listener.split(":")
    port = int(port)
    threading.Thread(target=serve_udp, args=(port, proto_name), daemon=True).start()
    ln = socket.socket()
    ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ln.bind(("127.0.0.1", port))
    ln.listen(64)

    def accept():
        while True:
            c, _ = ln.accept()
            threading.Thread(target=serve_tcp, args=(c, obfs_name, proto_name), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


for listener in sys.argv[4:]:
    listen(listener)
while True:
    time.sleep(3600)
