#!/usr/bin/env python3
# Sends bare TCP segments through a raw socket, for packets no ordinary connection makes:
#   send_tcp.py DST FLAGS FIRST_PORT LAST_PORT [OPTION_KIND]
# FLAGS is a combination of the letters FSRPAU (or "-" for none); OPTION_KIND adds a TCP option
# of that kind (length 4) to each segment.
import socket, struct, sys

dst, flags, first, last = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
kind = int(sys.argv[5]) if len(sys.argv) > 5 else None
bits = {"F": 1, "S": 2, "R": 4, "P": 8, "A": 16, "U": 32}
flag = sum(bits[c] for c in flags if c in bits)
options = struct.pack("!BBH", kind, 4, 0) if kind is not None else b""

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF

sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
sock.connect((dst, 0))
src = sock.getsockname()[0]
for port in range(first, last + 1):
    offset = (5 + len(options) // 4) << 4
    header = struct.pack("!HHIIBBHHH", 40000, port, 1, 0, offset, flag, 1024, 0, 0) + options
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 6, len(header))
    header = header[:16] + struct.pack("!H", checksum(pseudo + header)) + header[18:]
    sock.send(header)
