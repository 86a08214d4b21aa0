#!/usr/bin/env python3
"""Small probes of the gateway test bed, run inside one of its namespaces.

  capture IFACE SECONDS [READY [STOP]]  IPv4 packets seen on IFACE: "src dst proto dport
                             payload sport"; READY, a file made once the capture listens;
                             STOP, a file whose appearance ends the capture half a second
                             after every packet it names ("proto dport" lines) was seen
  echo HOST IDENT COUNT      ICMP echoes with a fixed identifier; prints replies received
  udp-closed HOST PORT       a UDP datagram to a closed port; prints "refused" or "silent"
  late-server PORT           TCP server: reads "wait N", answers "late answer" N s later
  late-client HOST PORT N    asks the above and prints what came back within N + 10 s
  udp-flows HOST FIRST COUNT COUNT datagrams, each from a new socket to FIRST.. ports
  broadcasts                 UDP to broadcast, multicast and link-local destinations
  syn-flood SRC HOST RATE SECONDS [READY [STOP]]  raw SYNs to HOST:80 at up to RATE a
                             second from 4096 source ports; READY, a file made once the
                             first SYNs went; STOP, a file whose appearance ends the flood
  hello-server PORT COUNT    TCP server for COUNT connections: answers "whole" to each
                             once a whole TLS record came
  split-hello HOST PORT NAME a ClientHello naming NAME in two segments, 0.3 s apart;
                             prints "whole", "reset", "closed" or "nothing"
Every loop is bounded in count and time.
"""
import os
import socket
import struct
import sys
import threading
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def serve_each(srv, count, timeout, serve):
    """serve(connection) on a thread of its own for each of up to COUNT connections that
    srv accepts, each awaited timeout() seconds; returns once all are served."""
    served = []
    for _ in range(int(count)):
        srv.settimeout(timeout())
        try:
            c, _ = srv.accept()
        except socket.timeout:
            break
        served.append(threading.Thread(target=serve, args=(c,)))
        served[-1].start()
    for t in served:
        t.join()


def capture(iface, seconds, ready=None, stop=None):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0800))
    s.bind((iface, 0))
    if ready:
        open(ready, "w").close()
    s.settimeout(0.2)
    end = time.time() + float(seconds)
    awaited = None  # the packets the stop file names that were not seen yet
    seen = set()
    while time.time() < end:
        if stop and awaited is None and os.path.exists(stop):
            with open(stop) as f:
                awaited = {tuple(int(x) for x in line.split()) for line in f if line.strip()}
        if awaited is not None and not (awaited - seen):
            end = min(end, time.time() + 0.5)  # what is still on its way
            stop = None
            awaited = set()
        try:
            f = s.recv(65535)
        except socket.timeout:
            continue
        ip = f[14:]
        if len(ip) < 20 or ip[0] >> 4 != 4:
            continue
        ihl = (ip[0] & 15) * 4
        total = struct.unpack("!H", ip[2:4])[0]
        proto = ip[9]
        src = socket.inet_ntoa(ip[12:16])
        dst = socket.inet_ntoa(ip[16:20])
        l4 = ip[ihl:total]
        sport, dport, payload = 0, 0, 0
        if proto == 6 and len(l4) >= 20:
            sport, dport = struct.unpack("!HH", l4[0:4])
            payload = len(l4) - (l4[12] >> 4) * 4
        elif proto == 17 and len(l4) >= 8:
            sport, dport = struct.unpack("!HH", l4[0:4])
            payload = len(l4) - 8
        seen.add((proto, dport))
        print(src, dst, proto, dport, payload, sport, flush=True)


def echo(host, ident, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    ident = int(ident, 0)
    got = 0
    for seq in range(int(count)):
        body = b"quaywise" * 4
        msg = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + body
        msg = msg[:2] + struct.pack("!H", checksum(msg)) + msg[4:]
        s.sendto(msg, (host, 0))
        end = time.time() + 5.0  # a busy machine may answer late; a lost one costs this
        while time.time() < end:
            s.settimeout(max(0.01, end - time.time()))
            try:
                r = s.recv(2048)
            except socket.timeout:
                break
            icmp = r[(r[0] & 15) * 4:]
            if icmp[0] == 0 and struct.unpack("!HH", icmp[4:8]) == (ident, seq):
                got += 1
                break
    print(got)


def udp_closed(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((host, int(port)))
    s.settimeout(10)
    try:
        s.send(b"anyone?")
        s.recv(100)
        print("answered")
    except ConnectionRefusedError:
        print("refused")
    except socket.timeout:
        print("silent")


def late_server(port):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", int(port)))
    srv.listen(1)
    srv.settimeout(60)
    c, _ = srv.accept()
    c.settimeout(30)
    words = c.recv(100).split()
    time.sleep(min(float(words[1]), 120))
    c.sendall(b"late answer\n")
    time.sleep(1)


def late_client(host, port, wait):
    c = connect_within(host, port, 30)
    if c is None:
        print("refused")
        return
    c.sendall(b"wait %s\n" % wait.encode())
    c.settimeout(float(wait) + 10)
    try:
        print(c.recv(100).decode().strip() or "closed")
    except socket.timeout:
        print("nothing")


def udp_flows(host, first, count):
    for i in range(int(count)):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(b"flow", (host, int(first) + i))
        s.close()
        time.sleep(0.002)


def broadcasts():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 4)
    # The broadcast and network addresses of the LAN and of the gateway's WAN too: the
    # customer's stack sends those to the gateway as to any router.
    for dest in [("255.255.255.255", 137), ("10.1.2.255", 138), ("10.1.2.0", 139),
                 ("198.51.100.255", 140), ("198.51.100.0", 141), ("224.0.0.251", 5353),
                 ("224.0.0.252", 5355), ("239.255.255.250", 1900), ("169.254.7.7", 4444)]:
        for _ in range(3):
            try:
                s.sendto(b"lan chatter", dest)
            except OSError:
                pass
            time.sleep(0.05)


def connect_within(host, port, seconds):
    """A connection to a server that may still be starting; None when it never listened."""
    end = time.time() + seconds
    while True:
        try:
            return socket.create_connection((host, int(port)), timeout=5)
        except (ConnectionRefusedError, socket.timeout):
            if time.time() >= end:
                return None
            time.sleep(0.2)


def syn_flood(src, host, rate, seconds, ready=None, stop=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    srcb, dstb = socket.inet_aton(src), socket.inet_aton(host)
    packets = []
    for i in range(4096):
        sport = 1024 + (i * 7919) % 60000
        tcp = struct.pack("!HHIIBBHHH", sport, 80, i * 1000, 0, 5 << 4, 0x02, 64240, 0, 0)
        pseudo = srcb + dstb + struct.pack("!BBH", 0, 6, len(tcp))
        tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 40, i & 0xFFFF, 0, 64, 6, 0, srcb, dstb)
        packets.append(ip + tcp)
    rate = float(rate)
    end = time.time() + float(seconds)
    sent, start = 0, time.time()
    while time.time() < end and not (stop and os.path.exists(stop)):
        for p in packets[:256]:
            s.sendto(p, (host, 0))
        packets = packets[256:] + packets[:256]
        sent += 256
        if ready and sent == 256:
            open(ready, "w").close()
        ahead = sent / rate - (time.time() - start)
        if ahead > 0:
            time.sleep(ahead)
    print(sent)


def client_hello(name):
    """A TLS 1.3 ClientHello record naming `name`, as a browser opens with."""
    def u16(v):
        return struct.pack("!H", v)
    host = name.encode()
    entry = b"\0" + u16(len(host)) + host
    extensions = u16(0x000B) + u16(2) + b"\x01\x00"
    extensions += u16(0) + u16(len(entry) + 2) + u16(len(entry)) + entry
    extensions += u16(0x002B) + u16(3) + b"\x02\x03\x04"
    body = b"\x03\x03" + b"\x2a" * 32 + b"\0" + u16(2) + b"\x13\x01" + b"\x01\x00"
    body += u16(len(extensions)) + extensions
    handshake = b"\x01\0" + u16(len(body)) + body
    return b"\x16\x03\x01" + u16(len(handshake)) + handshake


def hello_server(port, count):
    def serve(c):
        c.settimeout(15)
        got = b""
        try:
            while len(got) < 5 or len(got) < 5 + struct.unpack("!H", got[3:5])[0]:
                part = c.recv(4096)
                if not part:
                    break
                got += part
            else:
                c.sendall(b"whole")
        except OSError:
            pass
        c.close()

    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", int(port)))
    srv.listen(4)
    serve_each(srv, count, lambda: 30, serve)


def split_hello(host, port, name):
    c = connect_within(host, port, 30)
    if c is None:
        print("refused")
        return
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    hello = client_hello(name)
    cut = hello.find(name.encode()) + 2  # the name itself is cut
    try:
        c.sendall(hello[:cut])
        time.sleep(0.3)
        c.sendall(hello[cut:])
        c.settimeout(15)
        print(c.recv(100).decode() or "closed")
    except ConnectionResetError:
        print("reset")
    except socket.timeout:
        print("nothing")


if __name__ == "__main__":
    commands = {"capture": capture, "echo": echo, "udp-closed": udp_closed,
                "late-server": late_server, "late-client": late_client,
                "udp-flows": udp_flows, "broadcasts": broadcasts, "syn-flood": syn_flood,
                "hello-server": hello_server, "split-hello": split_hello}
    commands[sys.argv[1]](*sys.argv[2:])
