#!/usr/bin/env python3
"""Two hostile "proxies" for the lab, run inside its net namespace by lab.py:

  the first address  answers every request (CONNECT included) with 200 and a small HTML page
  the second address a tarpit: accepts connections and never answers, holding them open

Usage: hostile.py ADDRESS:PORT ADDRESS:PORT
"""

import socket
import sys
import threading

PAGE = b"<html><body><h1>Welcome</h1><p>Service available.</p></body></html>\n"
HELD = []  # the tarpit's connections, kept open until the process ends


def listener(spec):
    host, port = spec.rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, int(port)))
    s.listen(1024)
    return s


def answer_200(conn):
    with conn:
        conn.settimeout(30)
        data = b""
        try:
            while b"\r\n\r\n" not in data and len(data) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n%s" % (len(PAGE), PAGE))
        except OSError:
            pass


def serve(sock, handler):
    while True:
        conn, _ = sock.accept()
        if handler is None:
            HELD.append(conn)
        else:
            threading.Thread(target=handler, args=(conn,), daemon=True).start()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    liar, tarpit = listener(sys.argv[1]), listener(sys.argv[2])
    threading.Thread(target=serve, args=(liar, answer_200), daemon=True).start()
    serve(tarpit, None)


if __name__ == "__main__":
    main()
