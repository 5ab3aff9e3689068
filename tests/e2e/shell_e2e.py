#!/usr/bin/env python3
"""Browser tests: the real appshell binary under Xvfb against the development CDN.

  shell_e2e.py <build-dir> <case>     cases: ready, offline, nocache, noready, payment, children, nodata, attacks,
                                      notify, links, links_nobus, links_race, checkout

Each case gets its own data folder and its own CDN serving a copy of tests/fixtures/e2e_site.
Screenshots go to <build-dir>/e2e-shots/<case>-*.png.
"""
import json
import os
import shutil
import signal
import ssl
import subprocess
import threading
import sys
import tempfile
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SITE = os.path.join(ROOT, 'tests', 'fixtures', 'e2e_site')


def fail(message):
    print('FAIL: ' + message, flush=True)
    sys.exit(1)


class Display:
    def __enter__(self):
        for n in range(120, 180):
            if not os.path.exists('/tmp/.X11-unix/X%d' % n) and not os.path.exists('/tmp/.X%d-lock' % n):
                self.name = ':%d' % n
                break
        self.proc = subprocess.Popen(['Xvfb', self.name, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if subprocess.call(['xdpyinfo', '-display', self.name], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL) == 0:
                return self
            time.sleep(0.1)
        fail('Xvfb did not start')

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()


class Cdn:
    def __init__(self, work, mode='normal'):
        self.site = os.path.join(work, 'site')
        shutil.copytree(SITE, self.site)
        self.set_mode(mode)
        port_file = os.path.join(work, 'cdn.port')
        self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, 'tools', 'dev_cdn.py'), '--site', self.site,
                                      '--port-file', port_file], stdout=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        self.base = 'http://127.0.0.1:%s' % open(port_file).read().strip()

    def set_mode(self, mode):
        page = os.path.join(self.site, 'bundles', 'e2e', 'index.html')
        text = open(page).read()
        start = text.index("const MODE = '")
        end = text.index("';", start)
        open(page, 'w').write(text[:start] + "const MODE = '" + mode + text[end:])

    def post(self, path):
        urllib.request.urlopen(urllib.request.Request(self.base + path, data=b'', method='POST')).read()

    def reports(self):
        try:
            return json.loads(urllib.request.urlopen(self.base + '/reports').read())
        except OSError:
            return []

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Shell:
    def __init__(self, build, work, display, mirrors, path=None, args=(), extra_env=None, log_name='appshell.log'):
        self.log_path = os.path.join(work, log_name)
        env = dict(os.environ)
        env.update({
            'DISPLAY': display, 'XDG_DATA_HOME': os.path.join(work, 'data'), 'TMPDIR': work,
            'APPSHELL_CONFIG_MIRRORS': mirrors, 'APPSHELL_LOG_STDERR': '1',
            'QTWEBENGINE_CHROMIUM_FLAGS': '--disable-gpu', 'APPSHELL_ASSETS_DIR': os.path.join(ROOT, 'assets'),
        })
        if path:
            env['PATH'] = path + os.pathsep + env.get('PATH', '')
        for name, value in (extra_env or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        self.env = env
        self.log = open(self.log_path, 'w')
        self.proc = subprocess.Popen([os.path.join(build, 'src', 'appshell')] + list(args), env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self.display = display

    def lines(self):
        with open(self.log_path, errors='replace') as f:
            return f.read().splitlines()

    def has(self, text):
        return any(text in line for line in self.lines())

    def wait_for(self, what, timeout, describe):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = what()
            if value:
                return value
            if self.proc.poll() is not None:
                break
            time.sleep(0.2)
        print('\n'.join(l for l in self.lines() if 'AppShell' in l or 'SdkManager' in l or 'App ' in l
                        or 'PaymentWebView' in l or 'Bridge [' in l)[-4000:])
        fail('timed out waiting for ' + describe)

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.call(['import', '-display', self.display, '-window', 'root', path])
        print('screenshot: ' + path, flush=True)

    def click_center(self):
        env = dict(os.environ, DISPLAY=self.display)
        win = subprocess.run(['xdotool', 'search', '--onlyvisible', '--class', 'appshell'], env=env,
                             capture_output=True, text=True).stdout.split()
        if not win:
            fail('no appshell window to click')
        subprocess.call(['xdotool', 'windowactivate', '--sync', win[0]], env=env)
        subprocess.call(['xdotool', 'mousemove', '--window', win[0], '300', '300', 'click', '1'], env=env)

    def key(self, keys):
        env = dict(os.environ, DISPLAY=self.display)
        win = subprocess.run(['xdotool', 'search', '--onlyvisible', '--class', 'appshell'], env=env,
                             capture_output=True, text=True).stdout.split()
        if win:
            subprocess.call(['xdotool', 'windowactivate', '--sync', win[0]], env=env)
        subprocess.call(['xdotool', 'key'] + keys.split(), env=env)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def proc_stat(pid):
    """(ppid, start time, state) of a process, or None when it is gone."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return int(fields[1]), fields[19], fields[0]
    except (OSError, IndexError, ValueError):
        return None


def descendants(root):
    """{pid: start time} of every process below root."""
    children = {}
    for name in os.listdir('/proc'):
        if name.isdigit():
            stat = proc_stat(int(name))
            if stat:
                children.setdefault(stat[0], []).append((int(name), stat[1]))
    found, todo = {}, [root]
    while todo:
        for pid, start in children.get(todo.pop(), []):
            found[pid] = start
            todo.append(pid)
    return found


def alive(pid, start):
    stat = proc_stat(pid)
    return stat is not None and stat[1] == start and stat[2] != 'Z'


def command_of(pid):
    try:
        with open('/proc/%d/cmdline' % pid) as f:
            return f.read().replace('\0', ' ')[:120]
    except OSError:
        return '(gone)'


def report_of(cdn, kind):
    for r in cdn.reports():
        if isinstance(r, dict) and r.get('kind') == 'failed':
            fail('page failed: ' + r.get('error', ''))
        if isinstance(r, dict) and r.get('kind') == kind:
            return r
    return None


def check_answers(answers):
    t = answers['table']
    if os.environ.get('E2E_VERBOSE'):
        print(json.dumps(answers, indent=1))
    expect = {
        'deviceType': {'ok': True, 'value': 'desktop'},
        'deviceTypeAsText': {'ok': True, 'value': 'desktop'},
        'lowerCase': {'ok': True, 'value': None},
        'unknownHandler': {'ok': False, 'error': 'No handler named NoSuchHandler'},
        'frame': {'ok': True, 'value': 'desktop'},
        'parallel': {'ok': True, 'value': ['desktop'] * 20},
        'navColor': {'ok': True, 'value': {'success': True}},
    }
    for key, value in expect.items():
        if t.get(key) != value:
            fail('%s: expected %r, got %r' % (key, value, t.get(key)))
    if t['badJson']['ok']:
        fail('a call whose text is not JSON must reject: %r' % t['badJson'])
    if not (t['displayCount']['ok'] and t['displayCount']['value'] >= 1):
        fail('displayCount %r' % t['displayCount'])
    if not (t['storage']['ok'] and t['storage']['value'] > 0):
        fail('storage %r' % t['storage'])
    if not (t['wakelock']['ok'] and isinstance(t['wakelock']['value'].get('success'), bool)):
        fail('wakelock %r' % t['wakelock'])
    if not (t['localServer']['ok'] and str(t['localServer']['value']).startswith('https://localhost:')):
        fail('localServer %r' % t['localServer'])
    d = t['download']
    if not (d['ok'] and d['value'].get('success') is True and d['value'].get('size', 0) > 0):
        fail('download %r' % d)
    progress = [e for e in answers['events'] if e.get('action') == 'E2E_PROGRESS']
    if not progress:
        fail('no progress event reached SdkReceiveMessage: %r' % answers['events'])
    last = progress[-1]
    if list(last.keys())[:4] != ['action', 'received', 'total', 'progress'] or last.get('tag') != 'e2e' \
            or last['received'] != d['value']['size']:
        fail('progress event %r' % last)


def fake_browser(work):
    """A desktop 'browser' (xdg-open first in PATH) that only notes the URLs it is given."""
    folder = os.path.join(work, 'bin')
    os.makedirs(folder)
    log = os.path.join(work, 'xdg-open.log')
    script = os.path.join(folder, 'xdg-open')
    with open(script, 'w') as f:
        f.write('#!/bin/sh\necho "$@" >> %s\n' % log)
    os.chmod(script, 0o755)
    return folder, log


def run_attacks(build, work, display, shots):
    """Pages of another loopback origin (the CDN's, which the configuration names) and downloaded
    files try every path to GET_DEVICE_TYPE and RUN_COMMAND; the app's page keeps working."""
    cdn = Cdn(work, 'attack')
    folder, browser_log = fake_browser(work)
    shell = Shell(build, work, display, cdn.base + '/config.json', path=folder)
    try:
        def of(kind, **match):
            return [r for r in cdn.reports() if isinstance(r, dict) and r.get('kind') == kind
                    and all(r.get(k) == v for k, v in match.items())]
        page = shell.wait_for(lambda: of('attack-page'), 90, 'the app page in attack mode')[0]
        shell.wait_for(lambda: of('attacker', who='iframe'), 60, "the attacker frame's results")
        time.sleep(2.0)  # the overlay has gone; a click reaches the page
        shell.click_center()
        deadline = time.time() + 30
        while not of('alive') and time.time() < deadline:
            time.sleep(0.5)
        time.sleep(3.0)  # anything that got through has time to report
        shell.screenshot(os.path.join(shots, 'attacks.png'))
        reports = cdn.reports()
    finally:
        shell.stop()
        cdn.stop()

    table = []
    problems = []
    for r in reports:
        if isinstance(r, dict) and r.get('kind') == 'attacker':
            for path, outcome in r['results'].items():
                table.append((r['who'], path, outcome))
                if outcome.startswith('ANSWERED'):
                    problems.append('%s reached the shell via %s: %s' % (r['who'], path, outcome))
    loaded = [r for r in reports if isinstance(r, dict) and r.get('kind') == 'attacker-loaded']
    for r in loaded:
        if r.get('top') or r.get('who') != 'iframe':
            problems.append('an attacker page ran as %s (top=%s)' % (r.get('who'), r.get('top')))
    if not any(r.get('who') == 'iframe' for r in loaded):
        problems.append('the attacker frame never ran, so nothing was tried')
    for r in reports:
        if isinstance(r, dict) and r.get('kind') == 'attachment-ran':
            problems.append('a downloaded file ran script: %r' % r)
        if isinstance(r, dict) and r.get('kind') == 'page-start' and 'forced' in r.get('search', ''):
            problems.append('a frame moved the app page: %r' % r)
    if not any(isinstance(r, dict) and r.get('kind') == 'alive' for r in reports):
        problems.append('the app page did not outlive the attacks')
    if page['mine'] != {'ok': True, 'value': 'desktop'} or page['ownFrame'] != {'ok': True, 'value': 'desktop'}:
        problems.append('the app page or its own frame lost the bridge: %r' % page)
    if page['popupOpened']:
        problems.append('window.open without a click opened a window')
    for name, h in page['headers'].items():
        if h != {'csp': 'sandbox', 'nosniff': 'nosniff'}:
            problems.append('downloaded %s served without sandbox headers: %r' % (name, h))
    opened = open(browser_log).read() if os.path.exists(browser_log) else ''
    if 'who=clicked-popup' not in opened:
        problems.append("a click's window.open of another origin did not reach the desktop's browser: %r" % opened)
    lines = shell.lines()
    if any('ATTACKER-CONSOLE-LINE' in l for l in lines):
        problems.append("the attacker frame's console lines were logged")
    if not any('SDK: OWN-CONSOLE-LINE' in l for l in lines):
        problems.append("the app page's console line was not logged")

    print('attack table (who | path | outcome):')
    for row in table:
        print('  %s | %s | %s' % row)
    print('  popup without a click: %s' % ('window opened' if page['popupOpened'] else 'no window'))
    print('  popup on a click: desktop browser got %r' % opened.strip())
    print('  attachments: headers %r, script ran: %s' % (page['headers'],
          any(isinstance(r, dict) and r.get('kind') == 'attachment-ran' for r in reports)))
    moved = any(r.get('top') for r in loaded) or any('moved' in p or 'outlive' in p for p in problems)
    print('  top navigation by the frame: %s' % ('page moved' if moved else 'page stayed'))
    if problems:
        fail('; '.join(problems))


class PrivateBus:
    """A session bus of the case's own, with dunst as its notification server and the fixture
    push distributor; nothing is started on demand."""

    def __init__(self, build, display):
        self.daemon = subprocess.Popen(['dbus-daemon', '--config-file=' + os.path.join(ROOT, 'tests', 'fixtures', 'dbus', 'session.conf'),
                                        '--nofork', '--print-address=1'], stdout=subprocess.PIPE, text=True)
        self.address = self.daemon.stdout.readline().strip()
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address, DISPLAY=display)
        self.dunst = subprocess.Popen(['dunst', '-conf', os.path.join(ROOT, 'tests', 'fixtures', 'dbus', 'dunstrc')],
                                      env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.distributor = subprocess.Popen([os.path.join(build, 'tests', 'fixtures', 'push_distributor_fixture')],
                                            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if json.loads(self.distributor.stdout.readline()).get('ready') is not True:
            fail('the fixture distributor did not start')

    def dunstctl(self, *args):
        return subprocess.run(['dunstctl'] + list(args), env=self.env, capture_output=True, text=True).stdout

    def send(self, subscription, plaintext, message_id):
        import base64
        line = 'send %s %s %s\n' % (base64.b64encode(subscription.encode()).decode(),
                                    base64.b64encode(plaintext.encode()).decode(), message_id)
        self.distributor.stdin.write(line)
        self.distributor.stdin.flush()

    def stop(self):
        for proc in (self.distributor, self.dunst, self.daemon):
            proc.terminate()
            proc.wait()


def events_of(cdn, action):
    return [r['event'] for r in cdn.reports() if isinstance(r, dict) and r.get('kind') == 'event'
            and r['event'].get('action') == action]


def run_notify(build, work, display, shots):
    """A notification shown by dunst, clicked as a user would click it, comes back to the page as
    LOCAL_NOTIFICATION_TAPPED; a push message through the fixture distributor, encrypted to the
    page's subscription, comes back as FCM_FOREGROUND_MESSAGE."""
    bus = PrivateBus(build, display)
    cdn = Cdn(work, 'notify')
    saved = os.environ.get('DBUS_SESSION_BUS_ADDRESS')
    os.environ['DBUS_SESSION_BUS_ADDRESS'] = bus.address
    try:
        shell = Shell(build, work, display, cdn.base + '/config.json')
    finally:
        if saved is None:
            os.environ.pop('DBUS_SESSION_BUS_ADDRESS')
        else:
            os.environ['DBUS_SESSION_BUS_ADDRESS'] = saved
    try:
        shown = shell.wait_for(lambda: report_of(cdn, 'shown'), 60, 'the notification')
        if shown['shown'] != {'ok': True, 'value': {'success': True}}:
            fail('SHOW_LOCAL_NOTIFICATION answered %r (init %r)' % (shown['shown'], shown['init']))
        time.sleep(0.5)
        shell.screenshot(os.path.join(shots, 'notify-shown.png'))
        bus.dunstctl('action', '0')
        tap = shell.wait_for(lambda: events_of(cdn, 'LOCAL_NOTIFICATION_TAPPED'), 10, 'the tap event')[0]
        if tap['payload'] != {'id': 5, 'actionId': None, 'input': None, 'payload': 'e2e-payload',
                              'notificationResponseType': 'selectedNotificationAction'}:
            fail('tap event %r' % tap)

        push = report_of(cdn, 'push')['push']
        token = push['token']
        if not (token['ok'] and token['value']['success']):
            fail('GET_FCM_TOKEN answered %r' % token)
        subscription = json.loads(token['value']['token'])
        if not subscription['endpoint'].startswith('https://push.fixture.test/up/'):
            fail('subscription %r' % subscription)
        bus.send(token['value']['token'], json.dumps({'messageId': 'e2e-1', 'data': {'k': 'v'}}), 'up-1')
        message = shell.wait_for(lambda: events_of(cdn, 'FCM_FOREGROUND_MESSAGE'), 10, 'the push event')[0]
        if message['payload']['messageId'] != 'e2e-1' or message['payload']['data'] != {'k': 'v'}:
            fail('push event %r' % message)
    finally:
        shell.stop()
        cdn.stop()
        bus.stop()


def session_bus(work):
    """A private session bus for one case: (process, address)."""
    proc = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1'], stdout=subprocess.PIPE,
                            text=True)
    address = proc.stdout.readline().strip()
    if not address:
        fail('dbus-daemon gave no address')
    return proc, address


def windows(display, *query):
    env = dict(os.environ, DISPLAY=display)
    return subprocess.run(['xdotool', 'search', '--onlyvisible'] + list(query), env=env, capture_output=True,
                          text=True).stdout.split()


def second_launch(build, shell, args):
    """Starts appshell again with the running shell's environment: (exit code, seconds, stderr)."""
    started = time.time()
    proc = subprocess.run([os.path.join(build, 'src', 'appshell')] + list(args), env=shell.env, capture_output=True,
                          text=True, timeout=20)
    return proc.returncode, time.time() - started, proc.stderr


def run_links(build, work, display, shots, bus):
    """A running shell takes the links of later launches: over a private session bus, or without a bus over
    its socket. The launch's own link is kept for GET_APP_LINK and sends no event."""
    cdn = Cdn(work, 'links')
    extra = {'XDG_RUNTIME_DIR': os.path.join(work, 'runtime')}
    daemon = None
    if bus:
        daemon, extra['DBUS_SESSION_BUS_ADDRESS'] = session_bus(work)
        extra['APPSHELL_DEVTOOLS'] = '1'
    else:
        extra['DBUS_SESSION_BUS_ADDRESS'] = None
    os.makedirs(extra['XDG_RUNTIME_DIR'], mode=0o700)
    shell = Shell(build, work, display, cdn.base + '/config.json', args=['appshell://open/first?from=launch'],
                  extra_env=extra)
    try:
        early = shell.wait_for(lambda: report_of(cdn, 'early-link'), 60, "the page's first GET_APP_LINK")
        answer = early['early']
        if not (answer['ok'] and answer['value'].get('url') == 'appshell://open/first?from=launch'
                and str(answer['value'].get('receivedAt', '')).endswith('Z')):
            fail("the launch's own link was not kept for GET_APP_LINK: %r" % answer)
        shell.wait_for(lambda: report_of(cdn, 'ready'), 60, 'READY')
        problems = []
        code, took, err = second_launch(build, shell, ['appshell://open/item?id=7'])
        if code != 0 or took >= 1.0:
            problems.append('the second launch exited %r after %.2f s: %s' % (code, took, err.strip()))
        event = shell.wait_for(lambda: report_of(cdn, 'link-event'), 10, 'APP_LINK_RECEIVED')
        expect = {'url': 'appshell://open/item?id=7'}
        if event['url'] != expect['url'] or event['get'].get('value', {}).get('url') != expect['url'] \
                or event['consumed'].get('value', {}).get('url') != expect['url'] \
                or event['after'].get('value') != {'success': True, 'url': None, 'receivedAt': None}:
            problems.append('event and GET_APP_LINK answers: %r' % event)
        # A bare launch only raises the window; a foreign scheme is ignored.
        for args in ([], ['https://example.org/']):
            code, took, err = second_launch(build, shell, args)
            if code != 0 or took >= 1.0:
                problems.append('launch %r exited %r after %.2f s: %s' % (args, code, took, err.strip()))
        time.sleep(1.5)
        events = [r for r in cdn.reports() if isinstance(r, dict) and r.get('kind') == 'link-event']
        if len(events) != 1 or events[0]['count'] != 1:
            problems.append('expected one APP_LINK_RECEIVED, got %r' % events)
        if [e for e in early.get('events', []) if e.get('action') == 'APP_LINK_RECEIVED']:
            problems.append('the launch link sent an event before READY')
        if not shell.has('Link ignored, its scheme is not registered: https://example.org/'):
            problems.append('the foreign link was not logged as ignored')
        serving = shell.has('Serving org.freedesktop.Application as dev.appshell.desktop.f')
        if serving != bus:
            problems.append('bus name served: %r with a bus: %r' % (serving, bus))
        # Developer tools: a window of their own on F12 with APPSHELL_DEVTOOLS=1, none without.
        shell.key('F12')
        time.sleep(2.0)
        tools = windows(display, '--name', 'developer tools')
        if bool(tools) != bus:
            problems.append('developer tools windows %r (APPSHELL_DEVTOOLS=%s)' % (tools, '1' if bus else 'unset'))
        shell.screenshot(os.path.join(shots, ('links' if bus else 'links_nobus') + '.png'))
        if problems:
            fail('; '.join(problems))
    finally:
        shell.stop()
        cdn.stop()
        if daemon:
            daemon.kill()
            daemon.wait()


def run_links_race(build, work, display, shots):
    """Two shells started at once on one data folder give one window; a shell killed with -9 leaves a lock that
    the next start takes over; the headless bridge refuses a folder in use."""
    extra = {'XDG_RUNTIME_DIR': os.path.join(work, 'runtime'), 'DBUS_SESSION_BUS_ADDRESS': None}
    os.makedirs(extra['XDG_RUNTIME_DIR'], mode=0o700)
    mirrors = 'http://127.0.0.1:9/config.json'
    shells = [Shell(build, work, display, mirrors, extra_env=extra, log_name='race%d.log' % i) for i in (1, 2)]
    try:
        ended = shells[0].wait_for(lambda: [s for s in shells if s.proc.poll() is not None], 10, 'one of two shells to end')
        if len(ended) != 1 or ended[0].proc.returncode != 0:
            fail('two shells at once: %r ended with %r' % (len(ended), [s.proc.returncode for s in ended]))
        running = [s for s in shells if s.proc.poll() is None][0]
        time.sleep(3.0)
        found = windows(display, '--class', 'appshell')
        if len(found) != 1:
            fail('two shells at once gave %d windows' % len(found))
        tool = subprocess.run([os.path.join(build, 'src', 'appshell-bridge')], env=running.env, input='',
                              capture_output=True, text=True, timeout=20)
        if tool.returncode != 2 or 'in use by another appshell process' not in tool.stderr:
            fail('appshell-bridge on a folder in use: %r %r' % (tool.returncode, tool.stderr))
        running.proc.kill()
        running.proc.wait()
        again = Shell(build, work, display, mirrors, extra_env=extra, log_name='again.log')
        shells.append(again)
        again.wait_for(lambda: windows(display, '--class', 'appshell'), 30, 'a window after kill -9')
        time.sleep(1.0)
        if again.proc.poll() is not None:
            fail('the start after kill -9 ended with %r' % again.proc.returncode)
        shell_text = '\n'.join(again.lines())
        if 'in use by another program' in shell_text:
            fail('the stale lock was not taken over')
        again.screenshot(os.path.join(shots, 'links_race.png'))
    finally:
        for s in shells:
            s.stop()


class GatewayServers:
    """Two gateways the payment screen cannot use: one over TLS with a certificate nobody trusts,
    and one whose page never finishes loading."""

    def __init__(self, work):
        key, cert = os.path.join(work, 'gw.key'), os.path.join(work, 'gw.crt')
        subprocess.check_call(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj',
                               '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path.startswith('/slow'):
                    time.sleep(60)
                    return
                body = b'<!doctype html><title>untrusted</title>never shown'
                self.send_response(200)
                self.send_header('Content-Type', 'text/html')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.servers = []
        for tls in (True, False):
            server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
            server.daemon_threads = True
            if tls:
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain(cert, key)
                server.socket = ctx.wrap_socket(server.socket, server_side=True)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.servers.append(server)
        self.tls, self.slow = (srv.server_address[1] for srv in self.servers)

    def stop(self):
        for server in self.servers:
            server.shutdown()


def run_checkout(build, work, display, shots):
    """OPEN_WEBVIEW end to end: a gateway page of another origin with its popups, every outcome,
    the leave dialog, the error view, intent:// links through a recording launcher, and the
    gateway's attempts to reach the app's actions."""
    cdn = Cdn(work, 'checkout')
    gateways = GatewayServers(work)
    with open(os.path.join(cdn.site, 'files', 'pay', 'ports.json'), 'w') as f:
        json.dump({'tls': gateways.tls, 'slow': gateways.slow}, f)
    folder, launched_log = fake_browser(work)
    shell = Shell(build, work, display, cdn.base + '/config.json', path=folder)

    def of(kind, **match):
        return [r for r in cdn.reports() if isinstance(r, dict) and r.get('kind') == kind
                and all(r.get(k) == v for k, v in match.items())]

    def count(text):
        return sum(text in line for line in shell.lines())

    def shot(name):
        shell.screenshot(os.path.join(shots, 'checkout-' + name + '.png'))

    try:
        shell.wait_for(lambda: of('gw-attacks'), 90, "the gateway page's attempts")
        time.sleep(0.5)
        shot('gateway')
        shell.wait_for(lambda: of('bank-loaded'), 30, 'the bank popup')
        time.sleep(0.5)
        shot('popup')
        # A certificate nobody trusts: the error view; Alt+Left asks, Tab Enter leaves.
        shell.wait_for(lambda: of('step', name='untrusted') and shell.has('Payment page failed to load'), 60,
                       'the error view of the untrusted gateway')
        time.sleep(0.8)
        shot('error')
        shell.key('alt+Left')
        shell.wait_for(lambda: shell.has('Leave dialog shown (payment screen)'), 10, 'the leave dialog')
        shell.key('Tab')
        shell.key('Return')
        # A gateway that never loads: the loading panel; Back twice shows one dialog (Alt+Left:
        # Escape would answer the open dialog); Stay keeps the screen; then Escape and Leave.
        shell.wait_for(lambda: of('step', name='slow'), 30, 'the slow gateway')
        time.sleep(1.5)
        shot('loading')
        shown = count('Leave dialog shown')
        shell.key('alt+Left alt+Left')
        time.sleep(1.0)
        dialogs_for_two_presses = count('Leave dialog shown') - shown
        shot('leave-dialog')
        shell.key('Return')
        shell.wait_for(lambda: shell.has('Leave dialog: stay'), 10, 'Stay')
        time.sleep(0.5)
        stayed = not of('step-done', name='slow')
        shell.key('Escape')
        shell.wait_for(lambda: count('Leave dialog shown') == shown + 2, 10, 'the second dialog')
        shell.key('Tab')
        shell.key('Return')
        done = shell.wait_for(lambda: of('checkout'), 30, 'the end of the checkout steps')[0]
        reports = cdn.reports()
    finally:
        if os.environ.get('E2E_VERBOSE'):
            print('\n'.join(json.dumps(r)[:300] for r in cdn.reports()))
        shell.stop()
        gateways.stop()
        cdn.stop()

    results = done['results']
    problems = []
    if os.environ.get('E2E_VERBOSE'):
        print('\n'.join(l for l in shell.lines() if 'PaymentWebView' in l or 'UrlLauncher' in l))

    def outcome(step, expected):
        got = results.get(step)
        if got != {'ok': True, 'value': {'success': True, 'outcome': expected}}:
            problems.append('%s answered %r, expected outcome %r' % (step, got, expected))

    outcome('success', 'qx_pay_status=success&qx_order_ids=12%2C13&qx_order_amount=499.00')
    outcome('failed', 'qx_pay_status=failed')
    outcome('callback', 'qx_pay_status=unverified')
    for step in ('goback', 'mailto', 'intent', 'storm', 'abort', 'close', 'untrusted', 'slow'):
        outcome(step, None)
    if results.get('missing') != {'ok': True, 'value': {'success': False, 'error': 'Missing url'}}:
        problems.append('no url answered %r' % results.get('missing'))

    by_kind = lambda kind: [r for r in reports if isinstance(r, dict) and r.get('kind') == kind]
    attacks = by_kind('gw-attacks')[0]['results']
    bank = by_kind('bank-loaded')[0]
    otp = by_kind('otp-loaded')[0]
    # A frame of the gateway's own origin may read its page (the browser's rules); the shell is
    # what must stay out of reach.
    reached = ['%s: %s' % (p, o) for p, o in attacks.items() if o.startswith('ANSWERED') and not p.endswith('.document')]
    if bank['viaOpener'].startswith('ANSWERED'):
        reached.append("bank popup via the opener's shellHost: " + bank['viaOpener'])
    if reached:
        problems.append('the gateway reached the shell: %r' % reached)
    if attacks.get('GET_DEVICE_TYPE via shellHost') != 'refused: No handler named AppBridge':
        problems.append('GET_DEVICE_TYPE from the gateway: %r' % attacks.get('GET_DEVICE_TYPE via shellHost'))
    if otp['goBack'] != 'refused: No handler named AppSDKWebBridge':
        problems.append('a popup reached goBack: %r' % otp['goBack'])
    if otp['notObject'] != 'ANSWERED null' or not any('cross-window relay failed: ' in l for l in shell.lines()):
        problems.append('a relay call that is no object: %r' % otp['notObject'])
    if not by_kind('gw-loaded')[0]['init'] or bank['init']:
        problems.append('initScript: screen %r, popup %r' % (by_kind('gw-loaded')[0]['init'], bank['init']))
    if [r['data'] for r in by_kind('bank-delivered')] != [{'otp': '123456'}] or by_kind('bank-delivered')[0]['origin'] != '*':
        problems.append('the nested popup did not relay to its opener: %r' % by_kind('bank-delivered'))
    if [r['data'] for r in by_kind('gw-delivered')] != [{'bank': 'verified', 'otp': '123456'}]:
        problems.append('the popup did not relay to the gateway: %r' % by_kind('gw-delivered'))
    if sorted(r['flow'] for r in by_kind('gw-stayed')) != ['abort', 'close', 'intent', 'mailto']:
        problems.append('a screen did not stay: %r' % by_kind('gw-stayed'))
    # window.close() from the screen's page pops the popup above it, not the whole checkout.
    if [r.get('popupClosed') for r in by_kind('gw-stayed') if r['flow'] == 'close'] != [True]:
        problems.append('window.close() with a popup above: %r' % by_kind('gw-stayed'))
    if not by_kind('gw-storm'):
        problems.append('the popup storm page never reported')
    if count('Refused a new window: the payment screen already shows 5 windows') != 3:
        problems.append('popup storm: %d refusals logged' % count('Refused a new window'))
    launched = open(launched_log).read().split() if os.path.exists(launched_log) else []
    if launched != ['upi://pay?x=1', 'https://fallback.example/pay?a=1']:
        problems.append('the launcher got %r' % launched)
    if dialogs_for_two_presses != 1:
        problems.append('two quick back presses showed %d dialogs' % dialogs_for_two_presses)
    if not stayed:
        problems.append('Stay closed the screen')
    if count('Payment page failed to load') != 1:
        problems.append('error views: %r' % [l for l in shell.lines() if 'Payment page failed to load' in l])
    for text in ['PaymentWebView [INF] onCreateWindow → opening popup (windowId=1)',
                 'PaymentWebView [INF] Detected payment outcome URL (popup): http://localhost:',
                 'PaymentWebView [INF] Payment flow complete → qx_pay_status=success&qx_order_ids=12%2C13&qx_order_amount=499.00',
                 'PaymentWebView [INF] Detected payment outcome URL: http://localhost:',
                 'PaymentWebView [INF] Landed on payment callback w/o redirect → unverified: ']:
        if not shell.has(text):
            problems.append('missing log line: ' + text)
    print('checkout results:')
    for step, result in results.items():
        print('  %s: %s' % (step, json.dumps(result)))
    print('  gateway attempts: %s' % json.dumps(attacks, indent=1))
    print('  launcher: %r' % launched)
    if problems:
        fail('; '.join(problems))


def boot_to_ready(build, work, display, cdn, shots, name):
    shell = Shell(build, work, display, cdn.base + '/config.json')
    try:
        ready = shell.wait_for(lambda: report_of(cdn, 'ready'), 60, 'READY')
        if ready['ready'] != {'ok': True, 'value': None}:
            fail('READY answered %r' % ready['ready'])
        answers = report_of(cdn, 'answers')
        time.sleep(2.5)
        shell.screenshot(os.path.join(shots, name + '-running.png'))
        if shell.has('[ERR] SDK TIMED OUT') or shell.has('PAGE LOAD TIMED OUT'):
            fail('a load timer fired after READY')
        return shell, answers
    except BaseException:
        shell.stop()
        raise


def main():
    build, case = sys.argv[1], sys.argv[2]
    shots = os.path.join(build, 'e2e-shots')
    work = tempfile.mkdtemp(prefix='appshell-e2e-')
    try:
        with Display() as display:
            run_case(build, case, work, display.name, shots)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print('PASS ' + case)


def run_case(build, case, work, display, shots):
    if case == 'ready':
        cdn = Cdn(work)
        shell, answers = boot_to_ready(build, work, display, cdn, shots, 'ready')
        shell.stop()
        cdn.stop()
        check_answers(answers)
        lines = shell.lines()
        for text in ['WebView2 browser arguments: ', 'WebView2 user data folder: ', '--- AppShell: _boot() ---']:
            if not any(text in l for l in lines):
                fail('missing log line: ' + text)
        # The local certificate is accepted by the page for the server's own origin, never by a
        # switch that trusts its key for every host.
        if any('ignore-certificate-errors-spki-list' in l for l in lines):
            fail('the browser was given the SPKI switch')
        if not os.path.isdir(os.path.join(work, 'data', 'dev.appshell.desktop', 'av5t6v9we43')):
            fail('no browser data folder under the application support directory')
        mode = os.stat(os.path.join(work, 'data', 'dev.appshell.desktop')).st_mode & 0o777
        if mode != 0o700:
            fail('the data folder is open to others: %o' % mode)
    elif case == 'offline':
        cdn = Cdn(work)
        shell, _ = boot_to_ready(build, work, display, cdn, shots, 'offline-first')
        shell.stop()
        cdn.stop()
        # Second start: the CDN is gone; the cached document and bundle carry the boot.
        os.rename(os.path.join(work, 'appshell.log'), os.path.join(work, 'first.log'))
        shell = Shell(build, work, display, 'http://127.0.0.1:9/config.json')
        try:
            # The page reports to the old CDN, which is gone: READY is seen in the log instead.
            shell.wait_for(lambda: shell.has('BridgeProto [DBG] Bridge ← READY') or shell.has('Bridge ← READY'),
                           60, 'READY from the cached bundle')
            time.sleep(2.5)
            shell.screenshot(os.path.join(shots, 'offline-second.png'))
            if shell.has('Failed to download SDK') or shell.has('GlobalState failed'):
                fail('the cached copy was not used')
        finally:
            shell.stop()
    elif case == 'nocache':
        shell = Shell(build, work, display, 'http://127.0.0.1:9/config.json')
        try:
            shell.wait_for(lambda: shell.has('AppShell [ERR] GlobalState failed or config is null'), 60,
                           'the configuration error')
            time.sleep(1.5)
            shell.screenshot(os.path.join(shots, 'nocache-error.png'))
        finally:
            shell.stop()
    elif case == 'noready':
        # The page sends READY only while the CDN answers; the CDN goes down once the bundle is in.
        cdn = Cdn(work, 'needcdn')
        shell = Shell(build, work, display, cdn.base + '/config.json')
        try:
            shell.wait_for(lambda: report_of(cdn, 'answers'), 60, 'the page to load')
            cdn.post('/control/down')
            loaded = time.time()
            time.sleep(1.0)
            shell.screenshot(os.path.join(shots, 'noready-overlay.png'))
            time.sleep(9.0)
            shell.screenshot(os.path.join(shots, 'noready-overlay-help.png'))
            shell.wait_for(lambda: shell.has('SDK TIMED OUT after 15s — no READY received'), 25, 'the READY timer')
            waited = time.time() - loaded
            if waited < 13:
                fail('the READY timer fired after %.1f s' % waited)
            time.sleep(1.0)
            shell.screenshot(os.path.join(shots, 'noready-error.png'))
            # The CDN is back: Try Again boots the page again, and it sends READY.
            cdn.post('/control/up')
            shell.key('space')
            shell.wait_for(lambda: report_of(cdn, 'ready'), 60, 'READY after Try Again')
            time.sleep(2.5)
            shell.screenshot(os.path.join(shots, 'noready-retried.png'))
        finally:
            shell.stop()
            cdn.stop()
    elif case == 'payment':
        cdn = Cdn(work, 'payment')
        shell = Shell(build, work, display, cdn.base + '/config.json')
        try:
            ready = shell.wait_for(lambda: report_of(cdn, 'ready'), 60, 'READY after the payment redirect')
            if 'qx_pay_status=success&qx_order_ids=12%2C13&qx_order_amount=499.00' not in ready['search']:
                fail('reloaded without the outcome: %r' % ready['search'])
            if not shell.has('AppShell [INF] Intercepted payment redirect, handling in-app: '):
                fail('the interception was not logged')
        finally:
            shell.stop()
            cdn.stop()
    elif case == 'children':
        # A program started by the page must hold nothing of the shell: after the shell has
        # ended, none of its browser processes may still run while the program does.
        cdn = Cdn(work, 'spawn')
        shell = Shell(build, work, display, cdn.base + '/config.json')
        child = None
        try:
            shell.wait_for(lambda: report_of(cdn, 'ready'), 60, 'READY')
            spawned = report_of(cdn, 'spawned')['spawned']
            if not (spawned['ok'] and spawned['value'].get('success') is True):
                fail('SPAWN_DETACHED_PROCESS answered %r' % spawned)
            child = spawned['value']['pid']
            problems = []
            fds = sorted(os.listdir('/proc/%d/fd' % child), key=int)
            if fds != ['0', '1', '2']:
                problems.append('the spawned program holds %d descriptors of the shell' % (len(fds) - 3))
            browser = descendants(shell.proc.pid)
            browser.pop(child, None)
            if not browser:
                fail('no browser processes found under the shell')
            shell.stop()
            time.sleep(3)
            left = [pid for pid, start in browser.items() if alive(pid, start)]
            if left:
                problems.append('browser processes outlived the shell: %r' % [command_of(pid) for pid in left])
            if proc_stat(child) is None:
                problems.append('the spawned program did not outlive the shell')
            if problems:
                fail('; '.join(problems))
        finally:
            if child:
                try:
                    os.kill(child, signal.SIGKILL)
                except OSError:
                    pass
            shell.stop()
            cdn.stop()
    elif case == 'nodata':
        # The data folder cannot be made: the user sees why, and closing that ends the process.
        open(os.path.join(work, 'data'), 'w').close()
        shell = Shell(build, work, display, 'http://127.0.0.1:9/config.json')
        try:
            env = dict(os.environ, DISPLAY=display)
            shell.wait_for(lambda: subprocess.run(['xdotool', 'search', '--onlyvisible', '--class', 'appshell'], env=env,
                                                  capture_output=True, text=True).stdout.split(), 30, 'a window')
            time.sleep(1.0)
            shell.screenshot(os.path.join(shots, 'nodata-error.png'))
            if not shell.has("Cannot create folder '%s/data/dev.appshell.desktop': Not a directory" % work):
                fail('the reason was not logged')
            shell.key('Return')
            try:
                code = shell.proc.wait(10)
            except subprocess.TimeoutExpired:
                fail('closing the message did not end the process')
            if code != 1:
                fail('exit code %r after a failed start' % code)
        finally:
            shell.stop()
    elif case == 'attacks':
        run_attacks(build, work, display, shots)
    elif case == 'notify':
        run_notify(build, work, display, shots)
    elif case == 'links':
        run_links(build, work, display, shots, bus=True)
    elif case == 'links_nobus':
        run_links(build, work, display, shots, bus=False)
    elif case == 'links_race':
        run_links_race(build, work, display, shots)
    elif case == 'checkout':
        run_checkout(build, work, display, shots)
    else:
        fail('unknown case ' + case)


if __name__ == '__main__':
    main()
