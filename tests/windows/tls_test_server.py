#!/usr/bin/env python3
"""Two small HTTPS servers on 127.0.0.1 for the Windows TLS tests: one presents the localhost
certificate signed by the test CA, the other the self-signed one no client may trust. Both answer
every GET with "brivane-test-ok". Once both listen, their ports are written to the given file as
"<trusted port> <untrusted port>"; then it serves until it is stopped.
    tls_test_server.py <certificate folder> <port file>
"""
import http.server
import os
import ssl
import sys
import threading


class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"brivane-test-ok"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


def server(certificates, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(certificates, name + ".pem"), os.path.join(certificates, name + ".key"))
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
    httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    return httpd


def main():
    certificates, port_file = sys.argv[1], sys.argv[2]
    servers = [server(certificates, "localhost"), server(certificates, "untrusted_localhost")]
    for httpd in servers:
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
    with open(port_file + ".tmp", "w") as out:
        out.write(" ".join(str(httpd.server_address[1]) for httpd in servers) + "\n")
    os.replace(port_file + ".tmp", port_file)
    threading.Event().wait()


if __name__ == "__main__":
    main()
