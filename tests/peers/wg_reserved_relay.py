# A UDP relay between a WireGuard client and wireguard-go that checks the
# client's reserved header bytes: wireguard-go drops datagrams whose first
# four bytes are not a known message type, so the relay asserts that bytes
# 1 to 3 of every datagram longer than 3 bytes from the client hold the
# expected values, clears them, and forwards; on the way back it writes the
# values into the server's datagrams, which the client must clear again.
#
#   wg_reserved_relay.py LISTEN_IP LISTEN_PORT SERVER_IP SERVER_PORT R1,R2,R3
#
# Prints "ready", then "ok" or "bad <hex>" per datagram from the client.
import select, socket, sys

listen = (sys.argv[1], int(sys.argv[2]))
server = (sys.argv[3], int(sys.argv[4]))
want = bytes(int(x) for x in sys.argv[5].split(","))

front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
front.bind(listen)
back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
back.connect(server)
client = None
print("ready", flush=True)
while True:
    ready, _, _ = select.select([front, back], [], [])
    if front in ready:
        d, client = front.recvfrom(65535)
        if len(d) > 3:
            if d[1:4] == want:
                print("ok", flush=True)
            else:
                print("bad", d[:4].hex(), flush=True)
            d = d[:1] + b"\0\0\0" + d[4:]
        back.send(d)
    if back in ready:
        d = back.recv(65535)
        if client is None:
            continue
        if len(d) > 3:
            d = d[:1] + want + d[4:]
        front.sendto(d, client)
