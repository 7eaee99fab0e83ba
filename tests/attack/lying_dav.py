"""A lying WebDAV server of the attack suite: it passes every request on to a real one (the Apache
service) and lies about one of them.

lying_dav.py --cert FILE --key FILE --cafile FILE --upstream HOST:PORT --port-file FILE --lie-file FILE

The lie file holds "TOKEN METHOD KIND [PART]" (tab-separated): the next request of METHOD (whose
path holds PART, when given) after the file got a new TOKEN gets the lie KIND (the attacked program
writes it at the step just before it sends that request):
  201-undone  answered 201 Created, not passed on (a MOVE that was not done)
  elsewhere   passed on with the Destination changed to another name, answered as the server did
  elsewhere-twin  a MOVE done elsewhere as above, and the next PROPFIND of the name it was to go to
              answered with what the server says of the file where it went (its size and time),
              under the name asked and with another entity tag
  retag       a MOVE passed on; from then on every PROPFIND of the name it went to answers with
              another entity tag for it (a server whose tags change as a file is moved: a MOVE
              made as a copy and a deletion); the file keeps that tag wherever it is moved later
  retag-other, retag-short, retag-html, retag-reset, retag-trickle
              a MOVE retagged as above, and the next GET of the name it went to lies as well:
              the file's bytes each changed (its length kept), one byte short, a login page
              answered 200, the connection dropped, or the bytes trickled
  500-done    passed on, answered 500 whatever the server did
  423         answered 423 Locked, not passed on
  reset       passed on, then the connection is dropped without an answer
  other-href  passed on, every href of the answer turned into the href of another name
  trickle     passed on, the server's answer sent a byte at a time, 0.2 s apart
The port listened on (127.0.0.1) is written to the port file; the process runs until it is
ended (SIGTERM) by the test that started it.
"""
import argparse
import http.client
import re
import socket
import ssl
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer
from socketserver import ThreadingMixIn

p = argparse.ArgumentParser()
p.add_argument("--cert")
p.add_argument("--key")
p.add_argument("--cafile")
p.add_argument("--upstream")
p.add_argument("--port-file")
p.add_argument("--lie-file")
a = p.parse_args()

consumed = set()
lock = threading.Lock()
twins = {}  # a path whose next PROPFIND describes the file at another path, with another tag
retagged = set()  # paths whose PROPFIND answers give another entity tag
read_lies = {}  # a path whose next GET lies, and how


def lie_for(method, path):
    """The lie for this request, used up once told."""
    try:
        with open(a.lie_file) as f:
            token, lie_method, kind, part = (f.read().strip().split("\t") + ["", "", "", ""])[:4]
    except OSError:
        return ""
    with lock:
        if not token or token in consumed or lie_method != method or part not in path:
            return ""
        consumed.add(token)
    return kind
upstream_ctx = ssl.create_default_context(cafile=a.cafile)
idle = []


def upstream(fresh=False):
    """A connection to the real server, kept open between requests (a proxy that answers about as
    fast as the server behind it), and whether it was kept; given back with release() once its
    answer is read."""
    with lock:
        if idle and not fresh:
            return idle.pop(), True
    host, port = a.upstream.rsplit(":", 1)
    return http.client.HTTPSConnection(host, int(port), context=upstream_ctx, timeout=60), False


def release(c, reusable):
    if reusable:
        with lock:
            idle.append(c)
    else:
        c.close()


HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "proxy-connection"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # An answer's head and body go out at once, not 40 ms apart.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def answer(self, status, headers=(), body=b""):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def trickle(self, status, headers, body):
        """The answer a byte at a time: a server that keeps sending, too slowly to be waited for."""
        head = "%s %d %s\r\n" % (self.protocol_version, status, self.responses.get(status, ("",))[0])
        for k, v in headers:
            head += "%s: %s\r\n" % (k, v)
        head += "Content-Length: %d\r\n\r\n" % len(body)
        self.close_connection = True
        try:
            for b in head.encode("latin-1") + body:
                self.wfile.write(bytes([b]))
                self.wfile.flush()
                time.sleep(0.2)
        except OSError:
            pass

    def reset(self):
        """The connection dropped without an answer."""
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        self.connection.close()

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def forward(self, body, destination=None, other=None):
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP and k.lower() != "host"}
        headers["Host"] = a.upstream
        dest = headers.pop("Destination", None) or headers.pop("destination", None)
        if dest is not None:
            path = re.sub(r"^https?://[^/]+", "", dest)
            if destination:
                path = destination(path)
            headers["Destination"] = "https://" + a.upstream + path
        headers["Content-Length"] = str(len(body))
        c, kept = upstream()
        try:
            c.request(self.command, other or self.path, body=body, headers=headers)
            r = c.getresponse()
        except (OSError, http.client.HTTPException):
            # A kept connection the server has closed meanwhile: nothing reached it.
            c.close()
            if not kept:
                raise
            c, kept = upstream(fresh=True)
            c.request(self.command, other or self.path, body=body, headers=headers)
            r = c.getresponse()
        data = r.read()
        out = [(k, v) for k, v in r.getheaders() if k.lower() not in HOP and k.lower() != "content-length"]
        release(c, not r.will_close)
        return r.status, out, data

    def handle_one(self):
        body = self.body()
        kind = lie_for(self.command, self.path)
        if kind == "201-undone":
            return self.answer(201)
        if kind == "423":
            return self.answer(423, [("Content-Type", "text/plain")], b"Locked")
        if kind in ("elsewhere", "elsewhere-twin"):
            status, headers, data = self.forward(body, lambda path: path + ".mashol")
            if kind == "elsewhere-twin":
                asked = re.sub(r"^https?://[^/]+", "", self.headers.get("Destination", ""))
                with lock:
                    twins[asked] = asked + ".mashol"
            return self.answer(status, headers, data)
        if kind.startswith("retag"):
            asked = re.sub(r"^https?://[^/]+", "", self.headers.get("Destination", ""))
            with lock:
                retagged.add(asked)
                if kind != "retag":
                    read_lies[asked] = kind[len("retag-"):]
        with lock:
            read_lie = read_lies.pop(self.path, None) if self.command == "GET" else None
        if read_lie:
            status, headers, data = self.forward(body)
            if read_lie == "other":
                data = bytes(b ^ 0x55 for b in data)
            elif read_lie == "short":
                data = data[:-1]
            elif read_lie == "html":
                headers = [(k, v) for k, v in headers if k.lower() != "content-type"] + [("Content-Type", "text/html")]
                data = b"<html><body><form action=/login>Jelentkezzen be</form></body></html>"
            elif read_lie == "reset":
                return self.reset()
            elif read_lie == "trickle":
                return self.trickle(status, headers, data)
            return self.answer(status, headers, data)
        with lock:
            twin = twins.pop(self.path, None) if self.command == "PROPFIND" else None
            retag = self.command == "PROPFIND" and self.path in retagged
        if twin:
            status, headers, data = self.forward(body, other=twin)
            data = re.sub(rb"(<[A-Za-z]*:?href>)[^<]*(</)", lambda m: m.group(1) + self.path.encode() + m.group(2), data)
            data = re.sub(rb'(getetag>(?:W/)?")', rb"\1masik-", data)
            return self.answer(status, headers, data)
        status, headers, data = self.forward(body)
        if self.command == "MOVE" and status in (201, 204):
            # The tag a file was given stays its own: a file that moves on keeps it (and the name
            # it left shows the server's own tags again).
            to = re.sub(r"^https?://[^/]+", "", self.headers.get("Destination", ""))
            with lock:
                if self.path in retagged:
                    retagged.discard(self.path)
                    retagged.add(to)
        if retag:
            data = re.sub(rb'(getetag>(?:W/)?")', rb"\1ujcimke-", data)
        if kind == "500-done":
            return self.answer(500, [("Content-Type", "text/plain")], b"Internal Server Error")
        if kind == "reset":
            return self.reset()
        if kind == "trickle":
            return self.trickle(status, headers, data)
        if kind == "other-href":
            data = re.sub(rb"(<[A-Za-z]*:?href>)([^<]*?)(/?)(</)", rb"\1\2-masik\3\4", data)
        self.answer(status, headers, data)

    do_GET = do_PUT = do_MOVE = do_COPY = do_DELETE = do_PROPFIND = do_MKCOL = do_HEAD = do_OPTIONS = handle_one


class Server(ThreadingMixIn, HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(a.cert, a.key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(a.port_file + ".part", "w") as f:
    f.write(str(server.server_address[1]))
import os

os.rename(a.port_file + ".part", a.port_file)
server.serve_forever()
