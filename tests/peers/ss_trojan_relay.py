# A Trojan server front with a Shadowsocks AEAD layer inside its transport:
# it ends TLS (Python's ssl) or a websocket on TLS (python3-websockets),
# strips the Shadowsocks AEAD stream encryption (python3-cryptography;
# salt, HKDF-SHA1 "ss-subkey" subkey, length and payload chunks with
# little-endian counter nonces, no Shadowsocks address) and relays the plain
# Trojan stream to a Trojan server without TLS; the answer goes back
# encrypted under the relay's own salt. Any authentication failure closes
# the connection and is logged as "bad ...".
#
# usage: ss_trojan_relay.py PASSWORD UPSTREAM_PORT CERT KEY LISTEN...
#   LISTEN: tls:METHOD:PORT or ws:METHOD:PORT (METHOD: aes-128-gcm,
#   aes-256-gcm or chacha20-ietf-poly1305)
import asyncio, hashlib, os, ssl, sys

import websockets
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PASSWORD, UPSTREAM = sys.argv[1].encode(), int(sys.argv[2])
TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
TLS.load_cert_chain(sys.argv[3], sys.argv[4])
METHODS = {"aes-128-gcm": (16, AESGCM), "aes-256-gcm": (32, AESGCM), "chacha20-ietf-poly1305": (32, ChaCha20Poly1305)}
TAG, MAX_PAYLOAD = 16, 0x3FFF


def log(line):
    print(line, file=sys.stderr, flush=True)


def master_key(size):
    key, prev = b"", b""
    while len(key) < size:
        prev = hashlib.md5(prev + PASSWORD).digest()
        key += prev
    return key[:size]


class Aead:
    def __init__(self, method, salt):
        size, kind = METHODS[method]
        sub = HKDF(hashes.SHA1(), size, salt, b"ss-subkey").derive(master_key(size))
        self.aead, self.counter = kind(sub), 0

    def _nonce(self):
        n = self.counter.to_bytes(12, "little")
        self.counter += 1
        return n

    def seal(self, data):
        return self.aead.encrypt(self._nonce(), data, None)

    def open(self, data):
        return self.aead.decrypt(self._nonce(), data, None)


class Reader:
    """Exact reads over a transport whose receive gives arbitrary pieces."""

    def __init__(self, recv):
        self.recv, self.buf = recv, bytearray()

    async def exactly(self, n):
        while len(self.buf) < n:
            piece = await self.recv()
            if not piece:
                raise EOFError
            self.buf.extend(piece)
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out


async def relay(method, recv, send, close, name):
    size = METHODS[method][0]
    r, w = await asyncio.open_connection("127.0.0.1", UPSTREAM)
    reader = Reader(recv)

    async def up():
        try:
            dec = Aead(method, await reader.exactly(size))
            while True:
                n = int.from_bytes(dec.open(await reader.exactly(2 + TAG)), "big")
                if n == 0 or n > MAX_PAYLOAD:
                    log(f"bad {name} chunk length {n}")
                    return
                w.write(dec.open(await reader.exactly(n + TAG)))
                await w.drain()
        except EOFError:
            pass
        except Exception as e:  # an authentication failure is the client's fault
            log(f"bad {name} {method}: {type(e).__name__}")
        finally:
            w.close()

    async def down():
        salt = os.urandom(size)
        enc = Aead(method, salt)
        first = True
        try:
            while True:
                data = await r.read(MAX_PAYLOAD)
                if not data:
                    break
                out = (salt if first else b"") + enc.seal(len(data).to_bytes(2, "big")) + enc.seal(data)
                first = False
                await send(out)
        except Exception:
            pass
        finally:
            await close()

    u = asyncio.ensure_future(up())
    await down()
    u.cancel()


async def serve_tls(method, port):
    async def handle(r, w):
        async def send(b):
            w.write(b)
            await w.drain()

        async def close():
            w.close()

        await relay(method, lambda: r.read(65536), send, close, "tls")

    await asyncio.start_server(handle, "127.0.0.1", port, ssl=TLS)


async def serve_ws(method, port):
    async def handle(ws, path):
        async def recv():
            try:
                m = await ws.recv()
            except websockets.ConnectionClosed:
                return b""
            return m if isinstance(m, bytes) else m.encode()

        await relay(method, recv, ws.send, ws.close, "ws")

    await websockets.serve(handle, "127.0.0.1", port, ssl=TLS, max_size=None, compression=None)


async def main():
    for listener in sys.argv[5:]:
        kind, method, port = listener.split(":")
        await (serve_tls if kind == "tls" else serve_ws)(method, int(port))
    await asyncio.Event().wait()


asyncio.run(main())
