#!/usr/bin/env python3
"""HTTPS and HTTP stand-ins of outside services for the Windows tests, run as a Linux process
beside the Windows test program (which cannot run an OpenSSL server of its own under Wine).

  https_standin.py certs DIR   makes two throw-away CAs and their server certificates in DIR:
                               trusted-ca.pem (the test makes it trusted) and unknown-ca.pem
  https_standin.py serve DIR   serves on loopback and writes DIR/ports (name=port lines)

The servers, by name: "https" (127.0.0.1, certificate of the trusted CA for 127.0.0.1 and
localhost), "wronghost" (the same certificate on 127.0.0.2), "unknown" (127.0.0.1, certificate
of the unknown CA), "http" and "other" (plain HTTP), "clientcert" and "clientcert-required" (as
"https", but asking every client for a certificate of the trusted CA: one without may go on, or
must not), "proxy" (127.0.0.3, an HTTP proxy that may want the client to sign in, see below),
"closed" (a
port nobody listens on), and "control" (plain HTTP) where the test scripts the others:

  POST /reply/NAME     body {"status", "body", "content_type", "stall_ms", "headers": [[n, v]],
                       "cut_after"}: every request to NAME from now on gets this answer; with
                       cut_after the connection closes after that many bytes of the body.
                       For "proxy": {"mode", "stall_ms"}, see PROXY_MODES
  POST /requests/NAME  answers the requests NAME read so far, as a JSON array of
                       {"method", "target", "headers": [[n, v]], "body", "client_cert"}

The proxy forwards absolute-form requests ("POST http://127.0.0.1:PORT/path") and tunnels CONNECT
to loopback only, once it lets a request through; every 407 it sends names the schemes of its
mode and, after a CONNECT, closes the connection.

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
import urllib.parse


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
        self.challenged = 0  # 407s the proxy sent since it was last scripted


# What the proxy answers a request with: the schemes of its 407s, and whether the request may pass.
#   pass      lets everything through (a proxy that needs no sign-in)
#   sign-in   407 (Negotiate, NTLM) unless the request carries Proxy-Authorization for one of
#             them: a company proxy, as far as a stand-in without a domain can be one
#   once      407 (Negotiate, NTLM) to the first request after scripting, then lets all through,
#             to see what the client sends the second time
#   forever   407 (Negotiate, NTLM) to every request, signed in or not
#   basic     407 (Basic) to every request: a proxy that wants a user name and password
PROXY_MODES = {
    "pass": (None, lambda signed_in, challenged: True),
    "sign-in": (("Negotiate", "NTLM"), lambda signed_in, challenged: signed_in),
    "once": (("Negotiate", "NTLM"), lambda signed_in, challenged: challenged >= 1),
    "forever": (("Negotiate", "NTLM"), lambda signed_in, challenged: False),
    "basic": (('Basic realm="corp"',), lambda signed_in, challenged: False),
}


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

    def _record(self, script, body):
        peer_cert = None
        if isinstance(self.connection, ssl.SSLSocket):
            peer_cert = bool(self.connection.getpeercert(binary_form=True))
        script.requests.append({
            "method": self.command, "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"), "client_cert": peer_cert})

    def do_CONNECT(self):
        if self.server.name != "proxy":
            self._answer(405, "")
            return
        self._proxy(b"")

    def do_POST(self):
        body = self._read_body()
        name = self.server.name
        if name == "control":
            self._control(body)
            return
        if name == "proxy":
            self._proxy(body)
            return
        script = SCRIPTS[name]
        with script.lock:
            self._record(script, body)
            reply = dict(script.reply)
        time.sleep(reply.get("stall_ms", 0) / 1000)
        self._answer(reply.get("status", 200), reply.get("body", ""),
                     reply.get("content_type", "application/json"), reply.get("headers", []),
                     reply.get("cut_after"))

    def _proxy(self, body):
        script = SCRIPTS["proxy"]
        credentials = self.headers.get("Proxy-Authorization", "")
        with script.lock:
            self._record(script, body)
            reply = dict(script.reply)
            schemes, passes = PROXY_MODES[reply.get("mode", "pass")]
            signed_in = credentials.split(" ")[0].lower() in ("negotiate", "ntlm")
            let_through = passes(signed_in, script.challenged)
            if not let_through:
                script.challenged += 1
        time.sleep(reply.get("stall_ms", 0) / 1000)
        if not let_through:
            # A CONNECT that was refused leaves nothing to keep the connection for.
            if self.command == "CONNECT":
                self.close_connection = True
            self._answer(407, "proxy sign-in required", "text/plain",
                         [("Proxy-Authenticate", scheme) for scheme in schemes])
            return
        if self.command == "CONNECT":
            self._tunnel()
        else:
            self._forward(body)

    def _upstream(self, host, port):
        # Tests talk to loopback only, and so does the proxy.
        if not host.startswith("127."):
            raise OSError("not a loopback address: " + host)
        return socket.create_connection((host, int(port)), timeout=30)

    def _forward(self, body):
        target = urllib.parse.urlsplit(self.path)
        try:
            upstream = self._upstream(target.hostname or "", target.port or 80)
        except OSError:
            self._answer(502, "proxy: no upstream")
            return
        with upstream:
            head = [f"{self.command} {target.path or '/'}"
                    f"{'?' + target.query if target.query else ''} HTTP/1.1"]
            for name, value in self.headers.items():
                if name.lower() not in ("proxy-authorization", "proxy-connection", "connection"):
                    head.append(f"{name}: {value}")
            head.append("Connection: close")
            upstream.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body)
            answer = b""
            while chunk := upstream.recv(65536):
                answer += chunk
        # This connection ends with the answer: the client must not keep it for another request.
        self.close_connection = True
        self.wfile.write(answer.replace(b"\r\n", b"\r\nConnection: close\r\n", 1))

    def _tunnel(self):
        host, _, port = self.path.rpartition(":")
        try:
            upstream = self._upstream(host, port)
        except (OSError, ValueError):
            self._answer(502, "proxy: no upstream")
            return
        self.send_response_only(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        client = self.connection

        def pipe(src, dst):
            try:
                while data := src.recv(65536):
                    dst.sendall(data)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        back = threading.Thread(target=pipe, args=(upstream, client), daemon=True)
        back.start()
        pipe(client, upstream)
        back.join()
        upstream.close()

    def _control(self, body):
        _, verb, name = self.path.split("/", 2)
        script = SCRIPTS.get(name)
        if script is None:
            self._answer(404, json.dumps({"error": "no server " + name}))
            return
        with script.lock:
            if verb == "reply":
                script.reply = json.loads(body)
                script.challenged = 0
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
    def tls(ca, client_cert=ssl.CERT_NONE):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(f"{folder}/{ca}-server.pem", f"{folder}/{ca}-server.key")
        if client_cert != ssl.CERT_NONE:
            context.verify_mode = client_cert
            context.load_verify_locations(f"{folder}/trusted-ca.pem")
        return context

    servers = {
        "https": Server("https", "127.0.0.1", tls("trusted")),
        "wronghost": Server("wronghost", "127.0.0.2", tls("trusted")),
        "unknown": Server("unknown", "127.0.0.1", tls("unknown")),
        "http": Server("http", "127.0.0.1", None),
        "other": Server("other", "127.0.0.1", None),
        "clientcert": Server("clientcert", "127.0.0.1", tls("trusted", ssl.CERT_OPTIONAL)),
        "clientcert-required": Server("clientcert-required", "127.0.0.1",
                                      tls("trusted", ssl.CERT_REQUIRED)),
        # On an address of its own: Wine's WinHTTP goes direct, not through the proxy, to a server
        # of the proxy's host name, whatever the port.
        "proxy": Server("proxy", "127.0.0.3", None),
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
