# A Trojan server over websocket for the early-data proof, on the
# python3-websockets server: the upgrade and the framing are that library's,
# the early data is taken from Sec-WebSocket-Protocol (URL-safe base64
# without padding), and the Trojan request is checked against the password
# before the destination is dialled and relayed. Each accepted connection
# logs how many bytes came as early data.
#
# usage: ws_trojan_server.py PORT PASSWORD LOGFILE CERT KEY  (websocket over TLS)
import asyncio, base64, hashlib, ssl, sys

import websockets

PORT, PASSWORD, LOG = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]
TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
TLS.load_cert_chain(sys.argv[4], sys.argv[5])
KEY = hashlib.sha224(PASSWORD).hexdigest().encode()


def log(line):
    with open(LOG, "a") as f:
        f.write(line + "\n")


async def handler(ws, path):
    ed = ws.request_headers.get("Sec-WebSocket-Protocol", "")
    buf = bytearray(base64.urlsafe_b64decode(ed + "=" * (-len(ed) % 4)) if ed else b"")
    log(f"path {path} early {len(buf)}")

    async def need(n):
        while len(buf) < n:
            m = await ws.recv()
            buf.extend(m if isinstance(m, bytes) else m.encode())

    await need(59)
    if bytes(buf[:56]) != KEY or buf[56:58] != b"\r\n" or buf[58] != 1:
        log("bad request")
        return
    await need(60)
    atyp = buf[59]
    if atyp == 1:
        end = 60 + 4
        await need(end + 4)
        host = ".".join(str(b) for b in buf[60:64])
    elif atyp == 3:
        await need(61)
        end = 61 + buf[60]
        await need(end + 4)
        host = buf[61:end].decode()
    else:
        log("bad address")
        return
    port = buf[end] << 8 | buf[end + 1]
    rest = bytes(buf[end + 4:])
    reader, writer = await asyncio.open_connection(host, port)
    writer.write(rest)

    async def up():
        async for m in ws:
            writer.write(m if isinstance(m, bytes) else m.encode())
            await writer.drain()
        writer.write_eof()

    async def down():
        while True:
            d = await reader.read(65536)
            if not d:
                break
            await ws.send(d)
        await ws.close()

    await asyncio.gather(up(), down(), return_exceptions=True)
    writer.close()


async def main():
    async with websockets.serve(handler, "127.0.0.1", PORT, max_size=None, ssl=TLS):
        await asyncio.Future()


asyncio.run(main())
