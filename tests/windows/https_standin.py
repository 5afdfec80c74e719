#!/usr/bin/env python3
"""HTTPS and HTTP stand-ins of outside services for the Windows tests, run as a Linux process
beside the Windows test program (which cannot run an OpenSSL server of its own under Wine).

  https_standin.py certs DIR   makes two throw-away CAs and their server certificates in DIR:
                               trusted-ca.pem (the test makes it trusted) and unknown-ca.pem
  https_standin.py serve DIR   serves on loopback and writes DIR/ports (name=port lines)

The servers, by name: "https" (127.0.0.1, certificate of the trusted CA for 127.0.0.1 and
localhost), "wronghost" (the same certificate on 127.0.0.2), "unknown" (127.0.0.1, certificate
of the unknown CA), "http" and "other" (plain HTTP), "closed" (a port nobody listens on), and
"control" (plain HTTP) where the test scripts the others:

  POST /reply/NAME     body {"status", "body", "content_type", "stall_ms", "headers": [[n, v]],
                       "cut_after"}: every request to NAME from now on gets this answer; with
                       cut_after the connection closes after that many bytes of the body
  POST /requests/NAME  answers the requests NAME read so far, as a JSON array of
                       {"method", "target", "headers": [[n, v]], "body"}

Nothing here listens beyond 127.0.0.0/8.
"""
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time


def make_certs(folder):
    os.makedirs(folder, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    for ca in ("trusted", "unknown"):
        key, crt = f"{folder}/{ca}-ca.key", f"{folder}/{ca}-ca.pem"
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes",
            "-keyout", key, "-out", crt, "-days", "2", "-subj", f"/CN=kelvaro {ca} test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        skey, csr, scrt = (f"{folder}/{ca}-server.key", f"{folder}/{ca}-server.csr",
                           f"{folder}/{ca}-server.pem")
        run("req", "-newkey", "rsa:2048", "-nodes",
            "-keyout", skey, "-out", csr, "-subj", "/CN=127.0.0.1")
        ext = f"{folder}/{ca}-server.ext"
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost\n"
                    "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        run("x509", "-req", "-in", csr, "-CA", crt, "-CAkey", key, "-CAcreateserial",
            "-out", scrt, "-days", "1", "-extfile", ext)


class Script:
    def __init__(self):
        self.lock = threading.Lock()
        self.reply = {"status": 200, "body": "{}"}
        self.requests = []


SCRIPTS = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the client expects of a real server

    def log_message(self, *args):
        pass

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _answer(self, status, body, content_type="application/json", headers=(), cut_after=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response_only(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if cut_after is None:
            self.wfile.write(data)
            return
        self.wfile.write(data[:cut_after])
        self.wfile.flush()
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def do_POST(self):
        body = self._read_body()
        name = self.server.name
        if name == "control":
            self._control(body)
            return
        script = SCRIPTS[name]
        with script.lock:
            script.requests.append({
                "method": self.command, "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace")})
            reply = dict(script.reply)
        time.sleep(reply.get("stall_ms", 0) / 1000)
        self._answer(reply.get("status", 200), reply.get("body", ""),
                     reply.get("content_type", "application/json"), reply.get("headers", []),
                     reply.get("cut_after"))

    def _control(self, body):
        _, verb, name = self.path.split("/", 2)
        script = SCRIPTS.get(name)
        if script is None:
            self._answer(404, json.dumps({"error": "no server " + name}))
            return
        with script.lock:
            if verb == "reply":
                script.reply = json.loads(body)
                answer = "{}"
            else:
                answer = json.dumps(script.requests, ensure_ascii=False)
        self._answer(200, answer)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, name, host, tls):
        self.name = name
        super().__init__((host, 0), Handler)
        if tls is not None:
            # The handshake happens on the connection's own thread, at its first read, so a
            # client that refuses the certificate holds up no one else.
            self.socket = tls.wrap_socket(self.socket, server_side=True,
                                          do_handshake_on_connect=False)

    def handle_error(self, request, client_address):
        pass  # refused handshakes and cut connections are what the tests make happen


def serve(folder):
    def tls(ca):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(f"{folder}/{ca}-server.pem", f"{folder}/{ca}-server.key")
        return context

    servers = {
        "https": Server("https", "127.0.0.1", tls("trusted")),
        "wronghost": Server("wronghost", "127.0.0.2", tls("trusted")),
        "unknown": Server("unknown", "127.0.0.1", tls("unknown")),
        "http": Server("http", "127.0.0.1", None),
        "other": Server("other", "127.0.0.1", None),
        "control": Server("control", "127.0.0.1", None),
    }
    for name in servers:
        SCRIPTS[name] = Script()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    ports = {name: srv.server_address[1] for name, srv in servers.items()}
    ports["closed"] = closed
    for srv in servers.values():
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    with open(f"{folder}/ports.tmp", "w") as f:
        f.writelines(f"{name}={port}\n" for name, port in ports.items())
    os.rename(f"{folder}/ports.tmp", f"{folder}/ports")
    threading.Event().wait()


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("certs", "serve"):
        sys.exit(__doc__)
    (make_certs if sys.argv[1] == "certs" else serve)(sys.argv[2])
