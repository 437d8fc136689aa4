# Captures the UDP datagrams to one port on a network interface (a packet
# socket: run inside the interface's network namespace, as root) and prints
# one line per datagram: "<length> <hex of the first 32 bytes>".
#
#   udp_sniffer.py IFACE PORT
import socket, struct, sys

iface, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0800))
s.bind((iface, 0))
print("ready", flush=True)
while True:
    frame, addr = s.recvfrom(65535)
    if addr[2] == socket.PACKET_OUTGOING:
        continue
    ip = frame[14:]
    if len(ip) < 28 or ip[9] != 17:
        continue
    ihl = (ip[0] & 0xF) * 4
    dport = struct.unpack("!H", ip[ihl + 2:ihl + 4])[0]
    if dport != port:
        continue
    payload = ip[ihl + 8:]
    print(len(payload), payload[:32].hex(), flush=True)
