# A small UDP-over-TCP server for the tests (no packaged server speaks it):
# each TCP connection carries frames of (address, 16-bit length, payload);
# the server sends each payload as a UDP datagram to the address and frames
# every answer back with its source. Address families in frames: 0 IPv4,
# 1 IPv6, 2 domain name. Version 2 streams start with a request header:
# a connect flag and a SOCKS address (1 IPv4, 3 name, 4 IPv6); in connect
# mode frames carry no address.
# With "ss-none" the stream first carries a Shadowsocks request of the none
# method (a SOCKS address), which must name the placeholder destination of
# the version, as a Shadowsocks server that speaks UDP over TCP sees it.
# Usage: python3 uot_server.py <port> <1|2> [ss-none]
import socket, struct, sys, threading

def read_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b

def read_addr(s, fam_v4, fam_v6, fam_name):
    fam = read_exact(s, 1)[0]
    if fam == fam_v4:
        host = socket.inet_ntop(socket.AF_INET, read_exact(s, 4))
    elif fam == fam_v6:
        host = socket.inet_ntop(socket.AF_INET6, read_exact(s, 16))
    elif fam == fam_name:
        host = read_exact(s, read_exact(s, 1)[0]).decode()
    else:
        raise ValueError("family %d" % fam)
    port = struct.unpack(">H", read_exact(s, 2))[0]
    return host, port

def encode_addr(host, port):
    try:
        return b"\x00" + socket.inet_pton(socket.AF_INET, host) + struct.pack(">H", port)
    except OSError:
        return b"\x01" + socket.inet_pton(socket.AF_INET6, host) + struct.pack(">H", port)

PLACEHOLDER = {1: "sp.v1.udp-over-tcp.arpa", 2: "sp.v2.udp-over-tcp.arpa"}

def serve(conn, version, ss_none):
    if ss_none:
        try:
            if read_addr(conn, 1, 4, 3) != (PLACEHOLDER[version], 0):
                conn.close()
                return
        except (EOFError, OSError, ValueError):
            conn.close()
            return
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    connect, dest = False, None
    lock = threading.Lock()
    def back():
        while True:
            try:
                data, (h, p) = udp.recvfrom(65535)
            except OSError:
                return
            frame = (b"" if connect else encode_addr(h, p)) + struct.pack(">H", len(data)) + data
            with lock:
                try:
                    conn.sendall(frame)
                except OSError:
                    return
    try:
        if version == 2:
            connect = read_exact(conn, 1)[0] == 1
            dest = read_addr(conn, 1, 4, 3)
        threading.Thread(target=back, daemon=True).start()
        while True:
            to = dest if connect else read_addr(conn, 0, 1, 2)
            n = struct.unpack(">H", read_exact(conn, 2))[0]
            udp.sendto(read_exact(conn, n), to)
    except (EOFError, OSError, ValueError):
        pass
    finally:
        udp.close()
        conn.close()

def main():
    port, version = int(sys.argv[1]), int(sys.argv[2])
    ss_none = len(sys.argv) > 3 and sys.argv[3] == "ss-none"
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(16)
    while True:
        c, _ = ls.accept()
        threading.Thread(target=serve, args=(c, version, ss_none), daemon=True).start()

main()
