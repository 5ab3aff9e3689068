#!/usr/bin/env python3
"""A small development CDN for the shell: serves a configuration document and bundle archives
with ETags on a loopback port, and lets tests switch it off and collect page reports.

  tools/dev_cdn.py --site examples/demo [--port 0] [--port-file FILE]

The site folder holds "config.json" (the configuration document; "{CDN}" in it, and in the
bundles' .html/.js files, is replaced by this server's base URL) and one sub-folder per bundle under "bundles/"; each bundle folder is
served zipped as "/bundles/<name>.zip".

Routes:
  GET/HEAD /config.json           the document, ETag / If-None-Match (304)
  GET/HEAD /bundles/<name>.zip    the zipped bundle, ETag
  GET/HEAD /files/<path>          a file of the site's "files" folder, ETag
  POST     /report                a page's report (JSON body), kept in order
  GET      /reports               the reports so far, a JSON list
  POST     /control/down|up       down: every route but /control and /report answers 503
  GET      /health                200 (503 while down)
  GET      /status/<code>         an empty answer with that status (204: a navigation browsers abort)
"""
import argparse
import hashlib
import io
import json
import mimetypes
import os
import sys
import threading
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Site:
    def __init__(self, root):
        self.root = root
        self.lock = threading.Lock()
        self.reports = []
        self.down = False
        self.base = ''

    def config(self):
        with open(os.path.join(self.root, 'config.json'), 'rb') as f:
            return f.read().replace(b'{CDN}', self.base.encode())

    def bundle(self, name):
        folder = os.path.join(self.root, 'bundles', name)
        if not name or '/' in name or name.startswith('.') or not os.path.isdir(folder):
            return None
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:
            for dirpath, dirnames, filenames in os.walk(folder):
                dirnames.sort()
                for fn in sorted(filenames):
                    full = os.path.join(dirpath, fn)
                    rel = os.path.relpath(full, folder).replace(os.sep, '/')
                    info = zipfile.ZipInfo(rel, date_time=(2024, 1, 1, 0, 0, 0))
                    info.compress_type = zipfile.ZIP_DEFLATED
                    with open(full, 'rb') as f:
                        data = f.read()
                    # Pages learn the CDN's address the same way the document does.
                    if fn.endswith(('.html', '.js')):
                        data = data.replace(b'{CDN}', self.base.encode())
                    z.writestr(info, data)
        return buf.getvalue()


def etag_of(body):
    return '"' + hashlib.sha256(body).hexdigest()[:32] + '"'


def make_handler(site):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'

        def log_message(self, fmt, *args):
            if os.environ.get('DEV_CDN_VERBOSE'):
                sys.stderr.write('dev_cdn: ' + (fmt % args) + '\n')

        def send_body(self, status, body, ctype='application/octet-stream', etag=None, head=False):
            self.send_response(status)
            self.send_header('Content-Type', ctype)
            self.send_header('Content-Length', str(len(body)))
            self.send_header('Access-Control-Allow-Origin', '*')
            if etag:
                self.send_header('ETag', etag)
            self.end_headers()
            if not head:
                self.wfile.write(body)

        def serve(self, head):
            path = self.path.split('?', 1)[0]
            if path == '/reports':
                with site.lock:
                    body = json.dumps(site.reports).encode()
                return self.send_body(200, body, 'application/json', head=head)
            if site.down:
                return self.send_body(503, b'down', 'text/plain', head=head)
            if path == '/health':
                return self.send_body(200, b'ok', 'text/plain', head=head)
            if path.startswith('/status/') and path[len('/status/'):].isdigit():
                self.send_response(int(path[len('/status/'):]))
                self.send_header('Content-Length', '0')
                self.end_headers()
                return
            if path == '/config.json':
                body = site.config()
            elif path.startswith('/files/') and '..' not in path:
                full = os.path.join(site.root, 'files', path[len('/files/'):])
                if not os.path.isfile(full):
                    return self.send_body(404, b'not found', 'text/plain', head=head)
                with open(full, 'rb') as f:
                    body = f.read()
            elif path.startswith('/bundles/') and path.endswith('.zip'):
                body = site.bundle(path[len('/bundles/'):-len('.zip')])
                if body is None:
                    return self.send_body(404, b'not found', 'text/plain', head=head)
            else:
                return self.send_body(404, b'not found', 'text/plain', head=head)
            tag = etag_of(body)
            if self.headers.get('If-None-Match') == tag:
                self.send_response(304)
                self.send_header('ETag', tag)
                self.send_header('Content-Length', '0')
                self.end_headers()
                return
            ctype = mimetypes.guess_type(path)[0] or 'application/octet-stream'
            self.send_body(200, body, ctype, tag, head)

        def do_GET(self):
            self.serve(False)

        def do_HEAD(self):
            self.serve(True)

        def do_OPTIONS(self):
            self.send_response(204)
            self.send_header('Access-Control-Allow-Origin', '*')
            self.send_header('Access-Control-Allow-Methods', 'GET, POST, OPTIONS')
            self.send_header('Access-Control-Allow-Headers', '*')
            self.send_header('Content-Length', '0')
            self.end_headers()

        def do_POST(self):
            length = int(self.headers.get('Content-Length') or 0)
            data = self.rfile.read(length)
            path = self.path.split('?', 1)[0]
            if path == '/report':
                try:
                    report = json.loads(data.decode() or 'null')
                except ValueError:
                    report = {'unparsable': data.decode(errors='replace')}
                with site.lock:
                    site.reports.append(report)
                return self.send_body(200, b'{}', 'application/json')
            if path in ('/control/down', '/control/up'):
                site.down = path.endswith('down')
                return self.send_body(200, b'{}', 'application/json')
            self.send_body(404, b'not found', 'text/plain')

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--site', required=True)
    ap.add_argument('--port', type=int, default=0)
    ap.add_argument('--port-file')
    args = ap.parse_args()
    site = Site(os.path.abspath(args.site))
    server = ThreadingHTTPServer(('127.0.0.1', args.port), make_handler(site))
    port = server.server_address[1]
    site.base = 'http://127.0.0.1:%d' % port
    if args.port_file:
        tmp = args.port_file + '.tmp'
        with open(tmp, 'w') as f:
            f.write(str(port))
        os.replace(tmp, args.port_file)
    print(port, flush=True)
    server.serve_forever()


if __name__ == '__main__':
    main()
