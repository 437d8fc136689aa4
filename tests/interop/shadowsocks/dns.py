# A DNS responder for the UDP tests: every question gets one A record,
# 192.0.2.10, with the question's id.  Usage: python3 dns.py <port>
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
while True:
    q, src = s.recvfrom(2048)
    if len(q) < 12:
        continue
    i, end = 12, 12
    while end < len(q) and q[end] != 0:
        end += q[end] + 1
    question = q[12:end + 5]
    head = q[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, 1, 0, 0)
    answer = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([192, 0, 2, 10])
    s.sendto(head + question + answer, src)
