# The origin every proxy test fetches from: plain HTTP on the first port,
# HTTPS on the second ("-": none). "/big?n=N" answers N bytes; anything else
# echoes the path as JSON, and a path that starts with "/hangup" closes the
# connection right after the answer (the proxy's session then ends from its
# far side while the client is still reading); POST answers the count of
# body bytes received.
# It listens on 127.0.0.1, or on ORIGIN_HOST when that is set (the tunnel
# tests serve every address of a network namespace). It prints "listening" once
# it listens on every port.
import http.server, json, os, socketserver, ssl, sys, threading

class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if self.path.startswith("/big?n="):
            n = int(self.path.split("=")[1])
            self.send_response(200); self.send_header("Content-Length", str(n)); self.end_headers()
            chunk = b"x" * 65536
            while n > 0:
                k = min(n, len(chunk)); self.wfile.write(chunk[:k]); n -= k
            return
        b = (json.dumps({"path": self.path}) + "\n").encode()
        self.send_response(200); self.send_header("Content-Type", "application/json")
        if self.path.startswith("/hangup"):
            self.send_header("Connection", "close"); self.close_connection = True
        self.send_header("Content-Length", str(len(b))); self.end_headers(); self.wfile.write(b)
    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0)); got = 0
        while got < n:
            chunk = self.rfile.read(min(65536, n - got))
            if not chunk: break
            got += len(chunk)
        b = (json.dumps({"received": got}) + "\n").encode()
        self.send_response(200); self.send_header("Content-Length", str(len(b))); self.end_headers(); self.wfile.write(b)
    def log_message(self, *a): pass

class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True; allow_reuse_address = True

host = os.environ.get("ORIGIN_HOST", "127.0.0.1")
plain = S((host, int(sys.argv[1])), H)
if sys.argv[2] != "-":
    tls = S((host, int(sys.argv[2])), H)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
    threading.Thread(target=tls.serve_forever, daemon=True).start()
print("listening", flush=True)
plain.serve_forever()
