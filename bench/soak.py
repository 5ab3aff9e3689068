#!/usr/bin/env python3
"""Soak: mixed load on one appshell-bridge process, with its memory, descriptors and threads.

usage: soak.py <build-dir> [--seconds 600] [--warmup 60] [--streams 50]

For the whole run, at the same time:
  - bridge calls at a steady rate (about 50 a second: device type, file probes, reading a file,
    listing a folder, the local server's address), each answer checked;
  - <streams> clients asking the local server for random byte ranges over kept-alive TLS
    connections, half of a plain file (/__custom/) and half of an encrypted one through
    /decrypt-audio, each body compared with the expected bytes;
  - a download every 2 s (DOWNLOAD_TO_PATH from a local HTTP origin), size and content checked.
Every 10 s it prints the process's resident memory, open descriptors and threads. At the end:
growth of each after warm-up (median of the last three samples against the median of the first
three after warm-up), errors seen
(wrong answers, failed requests, "[ERR]" lines of the log), and exit status 1 when a goal is
missed (growth over 10 %, any error). Not part of CI: it takes the full time it is given.
"""
import argparse
import hashlib
import http.client
import http.server
import json
import os
import random
import shutil
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

MEDIA_SIZE = 8 * 1024 * 1024
AUDIO_SIZE = 4 * 1024 * 1024
KEY_HEX = '000102030405060708090a0b0c0d0e0f'
IV_HEX = 'f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff'


class Counters:
    def __init__(self):
        self.lock = threading.RLock()
        self.values = {}
        self.errors = []

    def add(self, name, n=1):
        with self.lock:
            self.values[name] = self.values.get(name, 0) + n

    def error(self, text):
        with self.lock:
            self.add('errors')
            if len(self.errors) < 20:
                self.errors.append(text)


class Tool:
    """appshell-bridge with one call per line; answers are matched to calls by line number."""

    def __init__(self, build, env, counters):
        self.proc = subprocess.Popen([os.path.join(build, 'src', 'appshell-bridge')], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.counters = counters
        self.lock = threading.Lock()
        self.next_id = 0
        self.waiting = {}
        self.err_lines = []
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read_out(self):
        for raw in self.proc.stdout:
            line = json.loads(raw)
            if 'event' in line:
                continue
            with self.lock:
                slot = self.waiting.pop(line['id'], None)
            if slot:
                slot[1].append(line)
                slot[0].set()

    def _read_err(self):
        for raw in self.proc.stderr:
            text = raw.decode('utf-8', 'replace').rstrip()
            if '[ERR]' in text or '\u2717' in text:
                self.counters.error('log: ' + text[:300])

    def call(self, message, timeout=60):
        done, box = threading.Event(), []
        with self.lock:
            self.next_id += 1
            self.waiting[self.next_id] = (done, box)
            self.proc.stdin.write((json.dumps([message]) + '\n').encode())
            self.proc.stdin.flush()
        if not done.wait(timeout):
            raise TimeoutError('no answer to %r' % message)
        if 'failure' in box[0]:
            raise RuntimeError('%s failed: %s' % (message.get('action'), box[0]['failure']))
        return box[0]['answer']

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(60)


def serve_folder(folder):
    handler = lambda *a: http.server.SimpleHTTPRequestHandler(*a, directory=folder)
    http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
    server = socketserver.ThreadingTCPServer(('127.0.0.1', 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def sample(pid):
    with open('/proc/%d/status' % pid) as f:
        status = dict(line.split(':', 1) for line in f if ':' in line)
    return {'rss_kb': int(status['VmRSS'].split()[0]), 'threads': int(status['Threads']),
            'fds': len(os.listdir('/proc/%d/fd' % pid))}


def stream_client(base, routes, stop, counters):
    parsed = urllib.parse.urlsplit(base)
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    rng = random.Random()
    conn = None
    while not stop.is_set():
        path, expected = rng.choice(routes)
        first = rng.randrange(0, len(expected) - 1)
        last = min(len(expected) - 1, first + rng.randrange(1, 256 * 1024))
        try:
            if conn is None:
                conn = http.client.HTTPSConnection(parsed.hostname, parsed.port, context=context, timeout=30)
            conn.request('GET', path, headers={'Range': 'bytes=%d-%d' % (first, last)})
            response = conn.getresponse()
            body = response.read()
            if response.status != 206 or body != expected[first:last + 1]:
                counters.error('range %s %d-%d: status %d, %d bytes' % (path[:40], first, last, response.status,
                                                                        len(body)))
            counters.add('ranges')
            counters.add('range_bytes', len(body))
        except Exception as e:  # noqa: BLE001 - every failure counts, the soak goes on
            counters.error('range %s: %r' % (path[:40], e))
            conn = None
            time.sleep(0.2)


def call_loop(tool, checks, stop, counters, rate):
    period = 1.0 / rate
    start = time.monotonic()
    n = 0
    results = []

    def run(message, check):
        try:
            answer = tool.call(message)
            if not check(answer):
                counters.error('%s answered %r' % (message['action'], answer))
            counters.add('calls')
        except Exception as e:  # noqa: BLE001
            counters.error(repr(e))

    while not stop.is_set():
        message, check = checks[n % len(checks)]
        t = threading.Thread(target=run, args=(message, check), daemon=True)
        t.start()
        results.append(t)
        n += 1
        results = [t for t in results if t.is_alive()]
        delay = start + n * period - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    for t in results:
        t.join(60)


def download_loop(tool, origin, folder, media_hash, stop, counters):
    n = 0
    while not stop.is_set():
        dest = os.path.join(folder, 'download-%d.bin' % (n % 2))
        try:
            answer = tool.call({'action': 'DOWNLOAD_TO_PATH', 'payload': {'url': origin + '/media.bin', 'destPath': dest}})
            with open(dest, 'rb') as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            if not (answer.get('success') is True and answer.get('size') == MEDIA_SIZE and digest == media_hash):
                counters.error('download answered %r' % answer)
            counters.add('downloads')
        except Exception as e:  # noqa: BLE001
            counters.error('download: %r' % e)
        n += 1
        stop.wait(2.0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('build')
    parser.add_argument('--seconds', type=int, default=600)
    parser.add_argument('--warmup', type=int, default=60)
    parser.add_argument('--streams', type=int, default=50)
    parser.add_argument('--rate', type=float, default=50.0, help='bridge calls per second')
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix='appshell-soak-')
    counters = Counters()
    try:
        origin_dir = os.path.join(work, 'origin')
        os.makedirs(origin_dir)
        media = os.urandom(MEDIA_SIZE)
        audio = os.urandom(AUDIO_SIZE)
        media_path = os.path.join(origin_dir, 'media.bin')
        with open(media_path, 'wb') as f:
            f.write(media)
        with open(os.path.join(origin_dir, 'audio.plain'), 'wb') as f:
            f.write(audio)
        subprocess.check_call(['openssl', 'enc', '-aes-128-ctr', '-K', KEY_HEX, '-iv', IV_HEX, '-nopad',
                               '-in', os.path.join(origin_dir, 'audio.plain'),
                               '-out', os.path.join(origin_dir, 'audio.enc')])
        origin = serve_folder(origin_dir)
        origin_url = 'http://127.0.0.1:%d' % origin.server_address[1]
        # The configuration the tool loads at start-up: no bundles, nothing fetched later.
        with open(os.path.join(origin_dir, 'config.json'), 'w') as f:
            json.dump({'id': 'soak', 'base_api_urls': [], 'base_cdn_urls': [origin_url], 'all_flutter_sdks': []}, f)

        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, 'data'), TMPDIR=work, APPSHELL_LOG_STDERR='1',
                   APPSHELL_CONFIG_MIRRORS=origin_url + '/config.json')
        tool = Tool(args.build, env, counters)
        base = tool.call({'action': 'GET_LOCAL_SERVER_URL'})
        if not (isinstance(base, str) and base.startswith('https://')):
            sys.exit('no local server: %r' % base)
        base = base.rstrip('/')
        got = tool.call({'action': 'DOWNLOAD_FILE', 'payload': {'url': origin_url + '/audio.enc', 'path': 'soak/audio.enc'}})
        stream = tool.call({'action': 'INIT_STREAM', 'payload': {'assetId': 'soak', 'keyHex': KEY_HEX, 'ivHex': IV_HEX}})
        if not (got.get('success') and stream.get('success')):
            sys.exit('set-up failed: %r %r' % (got, stream))
        prefix = urllib.parse.urlsplit(base).path
        routes = [
            (prefix + '/__custom' + urllib.parse.quote(media_path), media),
            (prefix + '/decrypt-audio?sid=%s&p=soak/audio.enc' % urllib.parse.quote(stream['streamId']), audio),
        ]
        small = os.path.join(origin_dir, 'small.txt')
        with open(small, 'w') as f:
            f.write('soak\n')
        checks = [
            ({'action': 'GET_DEVICE_TYPE'}, lambda a: a == 'desktop'),
            ({'action': 'FILE_EXISTS', 'payload': media_path}, lambda a: a is True),
            ({'action': 'DIR_EXISTS', 'payload': media_path}, lambda a: a is False),
            ({'action': 'READ_SYSTEM_FILE', 'payload': small}, lambda a: a == 'soak\n'),
            ({'action': 'LIST_DIR', 'payload': {'path': origin_dir}}, lambda a: a.get('success') is True),
            ({'action': 'GET_LOCAL_SERVER_URL'}, lambda a: isinstance(a, str) and a.rstrip('/') == base),
        ]

        stop = threading.Event()
        workers = [threading.Thread(target=stream_client, args=(base, routes, stop, counters), daemon=True)
                   for _ in range(args.streams)]
        workers.append(threading.Thread(target=call_loop, args=(tool, checks, stop, counters, args.rate), daemon=True))
        dl_dir = os.path.join(work, 'downloads')
        os.makedirs(dl_dir)
        workers.append(threading.Thread(target=download_loop, args=(tool, origin_url, dl_dir,
                                                                    hashlib.sha256(media).hexdigest(), stop, counters),
                                        daemon=True))
        for w in workers:
            w.start()

        samples = []
        began = time.monotonic()
        print('%6s %10s %6s %8s %8s %8s %10s %7s' % ('t_s', 'rss_kb', 'fds', 'threads', 'calls', 'ranges',
                                                      'range_MiB', 'errors'), flush=True)
        while time.monotonic() - began < args.seconds:
            time.sleep(10 - (time.monotonic() - began) % 10)
            if tool.proc.poll() is not None:
                counters.error('the tool ended with %r' % tool.proc.returncode)
                break
            s = sample(tool.proc.pid)
            s['t'] = round(time.monotonic() - began)
            samples.append(s)
            v = counters.values
            print('%6d %10d %6d %8d %8d %8d %10.0f %7d' % (s['t'], s['rss_kb'], s['fds'], s['threads'], v.get('calls', 0),
                                                           v.get('ranges', 0), v.get('range_bytes', 0) / 2**20,
                                                           v.get('errors', 0)), flush=True)
        stop.set()
        deadline = time.monotonic() + 90
        for w in workers:
            w.join(max(0.1, deadline - time.monotonic()))
        code = tool.close()
        if code != 0:
            counters.error('the tool exited with %r' % code)

        after = [s for s in samples if s['t'] >= args.warmup]
        failed = False
        if len(after) >= 2:
            # Descriptors and threads move with the requests in flight: the median of the first
            # three samples after warm-up against the median of the last three.
            def median3(rows, key):
                return sorted(r[key] for r in rows)[len(rows) // 2]
            for key in ('rss_kb', 'fds', 'threads'):
                first, last, peak = median3(after[:3], key), median3(after[-3:], key), max(s[key] for s in after)
                growth = (last - first) / first * 100 if first else 0.0
                verdict = 'ok' if growth <= 10 else 'GROWTH'
                failed |= growth > 10
                print('%-8s after warm-up %d -> %d (peak %d): %+.1f %% %s' % (key, first, last, peak, growth, verdict))
        v = counters.values
        print('calls %d, ranges %d (%.0f MiB), downloads %d, errors %d' % (
            v.get('calls', 0), v.get('ranges', 0), v.get('range_bytes', 0) / 2**20, v.get('downloads', 0),
            v.get('errors', 0)))
        for text in counters.errors:
            print('  error: ' + text)
        failed |= v.get('errors', 0) > 0
        print('RESULT ' + ('FAIL' if failed else 'PASS'))
        sys.exit(1 if failed else 0)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
