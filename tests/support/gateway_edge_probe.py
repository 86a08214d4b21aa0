#!/usr/bin/env python3
"""Probes of the gateway test bed for the gateway's own ports and edges, run inside one of
its namespaces (more probes in netbed_probe.py).

  tcp-answer PORT COUNT SECONDS READY  TCP server on every address (IPv6 too when the
                             namespace has it): answers "answer" to up to COUNT
                             connections within SECONDS; READY, a file made once it listens
  tcp-ask HOST PORT          connects (3 s) and prints the first line answered, or
                             "refused", "timeout", "closed"
  udp-send HOST PORT TEXT [SPORT]   TEXT as a datagram (three times, 0.2 s apart), from
                             SPORT when given
  udp-peers PORT COUNT SECONDS READY   prints "address port word" of each sender (the
                             first word of its first datagram), up to COUNT within SECONDS
  count-server PORT SECONDS READY  TCP server for one connection: prints the bytes it
                             received once the peer closes or sends nothing for 4 s
  head-server PORT COUNT SECONDS READY  TCP server for up to COUNT connections, each on
                             its own: answers "HTTP/1.0 200 OK" once a request head ended
  split-request HOST PORT NAME CUT   a request head for host NAME in two segments, 0.3 s
                             apart, cut before the Host line (CUT "line") or inside the host
                             ("host"); prints the answer's first line, or "reset", "closed",
                             "nothing"
  syn-again SRC HOST PORT CHUNK ROUNDS RESEND  a connection to HOST:PORT sending ROUNDS
                             chunks of CHUNK bytes (no blank line: a request head that
                             never ends); RESEND 1: a SYN of the same connection, sent raw
                             from SRC, after each chunk
Every loop is bounded in count and time.
"""
import os
import random
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netbed_probe import checksum, serve_each  # noqa: E402


def listening_socket(kind, port):
    try:
        s = socket.socket(socket.AF_INET6, kind)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("::", int(port)))
        return s
    except OSError:
        s = socket.socket(socket.AF_INET, kind)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", int(port)))
        return s


def ready_file(path):
    if path:
        open(path, "w").close()


def until(end):
    """The time left to END, as a socket's timeout."""
    return lambda: max(0.1, end - time.time())


def tcp_answer(port, count, seconds, ready=None):
    srv = listening_socket(socket.SOCK_STREAM, port)
    srv.listen(8)
    ready_file(ready)

    def serve(c):
        c.sendall(b"answer\n")
        c.close()

    serve_each(srv, count, until(time.time() + float(seconds)), serve)


def tcp_ask(host, port):
    try:
        c = socket.create_connection((host, int(port)), timeout=3)
        c.settimeout(3)
        print(c.recv(100).decode().strip() or "closed")
    except ConnectionRefusedError:
        print("refused")
    except (socket.timeout, OSError):
        print("timeout")


def udp_send(host, port, text, sport=None):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    if sport:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("", int(sport)))
    for _ in range(3):  # datagrams may be lost; the receiver counts each peer once
        s.sendto(text.encode(), (host, int(port)))
        time.sleep(0.2)


def udp_peers(port, count, seconds, ready=None):
    s = listening_socket(socket.SOCK_DGRAM, port)
    ready_file(ready)
    end = time.time() + float(seconds)
    left = until(end)
    seen = []
    while len(seen) < int(count) and time.time() < end:
        s.settimeout(left())
        try:
            data, peer = s.recvfrom(2048)
        except socket.timeout:
            break
        key = (peer[0].replace("::ffff:", ""), peer[1])
        if key not in seen:
            seen.append(key)
            print(key[0], key[1], data.decode(errors="replace").split()[0], flush=True)


def count_server(port, seconds, ready=None):
    srv = listening_socket(socket.SOCK_STREAM, port)
    srv.listen(1)
    ready_file(ready)
    srv.settimeout(float(seconds))
    try:
        c, _ = srv.accept()
    except socket.timeout:
        print(0)
        return
    end = time.time() + float(seconds)
    got = 0
    c.settimeout(4)
    while time.time() < end:
        try:
            part = c.recv(65536)
        except (socket.timeout, OSError):
            break
        if not part:
            break
        got += len(part)
    print(got)


def head_server(port, count, seconds, ready=None):
    def serve(c):
        c.settimeout(5)
        got = b""
        try:
            while b"\r\n\r\n" not in got and len(got) < 65536:
                part = c.recv(4096)
                if not part:
                    break
                got += part
            else:
                c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nwhole\n")
        except OSError:
            pass
        c.close()

    srv = listening_socket(socket.SOCK_STREAM, port)
    srv.listen(4)
    ready_file(ready)
    serve_each(srv, count, until(time.time() + float(seconds)), serve)


def split_request(host, port, name, where):
    c = socket.create_connection((host, int(port)), timeout=5)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    head = ("GET /news HTTP/1.1\r\nUser-Agent: probe\r\nHost: %s\r\nAccept: */*\r\n\r\n"
            % name).encode()
    cut = head.find(b"Host:") if where == "line" else head.find(name.encode()) + 2
    try:
        c.sendall(head[:cut])
        time.sleep(0.3)
        c.sendall(head[cut:])
        c.settimeout(5)
        answer = c.recv(4096).decode(errors="replace")
        print(answer.split("\r\n")[0] if answer else "closed")
    except ConnectionResetError:
        print("reset")
    except socket.timeout:
        print("nothing")


def raw_syn(src, dst, sport, dport):
    srcb, dstb = socket.inet_aton(src), socket.inet_aton(dst)
    tcp = struct.pack("!HHIIBBHHH", sport, dport, random.getrandbits(32), 0, 5 << 4, 0x02,
                      64240, 0, 0)
    pseudo = srcb + dstb + struct.pack("!BBH", 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 40, random.getrandbits(16), 0, 64, 6, 0,
                     srcb, dstb)
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    s.sendto(ip + tcp, (dst, 0))
    s.close()


def syn_again(src, host, port, chunk, rounds, resend):
    c = socket.create_connection((host, int(port)), timeout=5)
    sport = c.getsockname()[1]
    c.settimeout(2)
    sent = 0
    for _ in range(int(rounds)):
        try:
            c.sendall(b"A" * int(chunk))
            sent += int(chunk)
        except socket.timeout:
            pass  # held back: the kernel keeps trying
        time.sleep(0.5)
        if resend == "1":
            raw_syn(src, host, sport, int(port))
            time.sleep(0.3)
    time.sleep(1)
    c.close()
    print("sent", sent)


if __name__ == "__main__":
    commands = {"tcp-answer": tcp_answer, "tcp-ask": tcp_ask, "udp-send": udp_send,
                "udp-peers": udp_peers, "count-server": count_server, "syn-again": syn_again,
                "head-server": head_server, "split-request": split_request}
    commands[sys.argv[1]](*sys.argv[2:])
