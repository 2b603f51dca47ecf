#!/usr/bin/env python3
"""Hostile stand-ins for the lab's automation scenario (test_automation.py), run in the lab's net
namespace:

  ftp ADDRESS FOLDER           FTP servers on ADDRESS, one port per behaviour (FTP_PORTS):
                                 wrong-password  refuses every password with a 530 text that is not UTF-8
                                                 (Latin-1, an escape sequence) and echoes the password
                                 stor-refused    logs in, then answers STOR with 553
                                 silent          accepts and never sends a greeting
                                 pasv-loopback   refuses EPSV; its PASV answer names 127.0.0.1 and
                                                 PASV_PORT, where it listens on ADDRESS itself
                                 endless         answers USER with a multi-line reply that never ends
                                 stall           takes the upload, then never answers it
                               every connection, command (PASS hidden) and upload is appended to
                               FOLDER/standins.jsonl as {"who": "ftp:<behaviour>", ...}
  proxy ADDRESS PORT FOLDER    an HTTP "proxy" that answers every request (CONNECT included) with 200 and a
                               small page, so the program's tester finds it working; while FOLDER/proxy.hold
                               exists each request waits (up to two minutes) before its answer. Every
                               request line is logged as {"who": "proxy", "request": ...}.
"""

import json
import os
import socket
import sys
import threading
import time

FTP_PORTS = {"wrong-password": 2121, "stor-refused": 2122, "silent": 2123, "pasv-loopback": 2124,
             "endless": 2125, "stall": 2126}
PASV_PORT = 2140  # 8 * 256 + 92
HOLD_FILE = "proxy.hold"
PAGE = b"<html><body><h1>Welcome</h1><p>Service available.</p></body></html>\n"

LOCK = threading.Lock()
HELD = []  # connections kept open and silent until the process ends


def log(folder, record):
    record["t"] = time.time()
    with LOCK, open(os.path.join(folder, "standins.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


def listener(address, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(64)
    return s


def serve(sock, handler, *args):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=handler, args=(conn,) + args, daemon=True).start()


# --- FTP ------------------------------------------------------------------------------------------------

def endless(conn, prefix):
    """Lines of one reply, none of them its last, until the client goes away."""
    line = prefix + b"-and there is more of this reply\r\n"
    try:
        while True:
            conn.sendall(line * 64)
    except OSError:
        pass


def receive_upload(data_sock):
    data_sock.settimeout(20)
    conn, _ = data_sock.accept()
    data_sock.close()
    with conn:
        conn.settimeout(20)
        chunks = []
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks)


def ftp_session(conn, kind, address, folder):
    who = "ftp:" + kind
    log(folder, {"who": who, "event": "connect"})
    if kind == "silent":
        HELD.append(conn)
        return
    conn.settimeout(120)
    reader = conn.makefile("rb")
    data_sock = None
    user = b""
    try:
        conn.sendall(b"220 lab stand-in ready\r\n")
        while True:
            raw = reader.readline(4096)
            if not raw:
                return
            line = raw.rstrip(b"\r\n")
            verb, _, arg = line.partition(b" ")
            verb = verb.upper()
            log(folder, {"who": who, "command": "PASS ***" if verb == b"PASS" else line.decode("utf-8", "replace")})
            if verb == b"USER":
                user = arg
                if kind == "endless":
                    endless(conn, b"331")
                    return
                conn.sendall(b"331 Password required\r\n")
            elif verb == b"PASS":
                if kind == "wrong-password":
                    # Latin-1, an escape sequence, a byte that is never UTF-8, and the password echoed back.
                    conn.sendall(b"530 Kennwort f\xfcr '" + user + b"' falsch: " + arg + b" \x1b[31m\xff\r\n")
                else:
                    conn.sendall(b"230 Logged in\r\n")
            elif verb == b"MKD":
                conn.sendall(b"257 \"" + arg + b"\" created\r\n")
            elif verb == b"TYPE":
                conn.sendall(b"200 Type set\r\n")
            elif verb == b"EPSV":
                if kind == "pasv-loopback":
                    conn.sendall(b"500 EPSV not understood\r\n")
                else:
                    data_sock = listener(address, 0)
                    conn.sendall(b"229 Entering Extended Passive Mode (|||%d|)\r\n" % data_sock.getsockname()[1])
            elif verb == b"PASV":
                data_sock = listener(address, PASV_PORT if kind == "pasv-loopback" else 0)
                port = data_sock.getsockname()[1]
                named = b"127,0,0,1" if kind == "pasv-loopback" else address.replace(".", ",").encode()
                conn.sendall(b"227 Entering Passive Mode (%s,%d,%d).\r\n" % (named, port // 256, port % 256))
            elif verb == b"STOR":
                if kind == "stor-refused" or data_sock is None:
                    conn.sendall(b"553 Could not create file.\r\n")
                    if data_sock is not None:
                        data_sock.close()
                        data_sock = None
                    continue
                conn.sendall(b"150 Opening BINARY mode data connection\r\n")
                data = receive_upload(data_sock)
                data_sock = None
                log(folder, {"who": who, "upload": data.decode("utf-8", "replace"), "path": arg.decode("utf-8", "replace")})
                if kind == "stall":
                    HELD.append(conn)  # the upload is never answered
                    return
                conn.sendall(b"226 Transfer complete\r\n")
            elif verb == b"QUIT":
                conn.sendall(b"221 Goodbye\r\n")
                return
            else:
                conn.sendall(b"502 Command not implemented\r\n")
    except OSError:
        pass
    finally:
        if data_sock is not None:
            data_sock.close()
        if conn not in HELD:
            conn.close()


def run_ftp(address, folder):
    for kind, port in FTP_PORTS.items():
        threading.Thread(target=serve, args=(listener(address, port), ftp_session, kind, address, folder),
                         daemon=True).start()


# --- the held proxy -------------------------------------------------------------------------------------

def proxy_session(conn, folder):
    with conn:
        conn.settimeout(130)
        data = b""
        try:
            while b"\r\n\r\n" not in data and len(data) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            log(folder, {"who": "proxy", "request": data.split(b"\r\n", 1)[0].decode("utf-8", "replace")})
            deadline = time.monotonic() + 120
            while os.path.exists(os.path.join(folder, HOLD_FILE)) and time.monotonic() < deadline:
                time.sleep(0.05)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n%s" % (len(PAGE), PAGE))
        except OSError:
            pass


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "ftp":
        run_ftp(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 5 and sys.argv[1] == "proxy":
        threading.Thread(target=serve, args=(listener(sys.argv[2], int(sys.argv[3])), proxy_session, sys.argv[4]),
                         daemon=True).start()
    else:
        sys.exit(__doc__)
    threading.Event().wait()


if __name__ == "__main__":
    main()
