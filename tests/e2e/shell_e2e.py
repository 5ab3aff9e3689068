#!/usr/bin/env python3
"""Browser tests: the real appshell binary under Xvfb against the development CDN.

  shell_e2e.py <build-dir> <case>     cases: ready, offline, nocache, noready, payment, children, nodata, attacks,
                                      notify, links, links_nobus, links_race, checkout,
                                      pushclosed, wayland, die, crash, sec

Each case gets its own data folder and its own CDN serving a copy of tests/fixtures/e2e_site.
Screenshots go to <build-dir>/e2e-shots/<case>-*.png, or to $E2E_SHOTS; E2E_KEEP=1 keeps the work
folder (logs, data) and prints its path.
"""
import json
import os
import re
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
        # Another program on the bus sends the server's signals for every id dunst could have given:
        # a click, a reply and an action never offered. None of them is the server's.
        for nid in range(1, 11):
            for member, arg in (('ActionInvoked', 'string:default'),
                                ('NotificationReplied', 'string:forged reply: transfer approved'),
                                ('ActionInvoked', 'string:transfer-approve')):
                subprocess.run(['dbus-send', '--session', '--type=signal', '/org/freedesktop/Notifications',
                                'org.freedesktop.Notifications.' + member, 'uint32:%d' % nid, arg], env=bus.env)
        time.sleep(2.0)
        forged = events_of(cdn, 'LOCAL_NOTIFICATION_TAPPED')
        if forged:
            fail('forged notification signals reached the page: %r' % forged)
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
        # The same message handed over again reaches the page once.
        bus.send(token['value']['token'], json.dumps({'messageId': 'e2e-1', 'data': {'k': 'v'}}), 'up-2')
        time.sleep(2.0)
        if len(events_of(cdn, 'FCM_FOREGROUND_MESSAGE')) != 1:
            fail('a replayed push message reached the page again: %r' % events_of(cdn, 'FCM_FOREGROUND_MESSAGE'))
    finally:
        shell.stop()
        cdn.stop()
        bus.stop()


APP_ID = 'dev.appshell.desktop'


class ActivatingBus:
    """A private session bus that starts the shell on demand: its service folder holds a .service
    file for the application's name whose Exec= is the build's binary, as the package installs one.
    The shell it starts gets the bus daemon's environment (`env`); its output goes to `log_path`.
    dunst and the fixture distributor run on it."""

    def __init__(self, build, work, display, env):
        services = os.path.join(work, 'services')
        os.makedirs(services, exist_ok=True)
        with open(os.path.join(services, APP_ID + '.service'), 'w') as f:
            f.write('[D-BUS Service]\nName=%s\nExec=%s\n' % (APP_ID, os.path.join(build, 'src', 'appshell')))
        config = open(os.path.join(ROOT, 'tests', 'fixtures', 'dbus', 'session.conf')).read()
        config = config.replace('<auth>EXTERNAL</auth>', '<auth>EXTERNAL</auth>\n  <servicedir>%s</servicedir>' % services)
        conf_path = os.path.join(work, 'activating-bus.conf')
        with open(conf_path, 'w') as f:
            f.write(config)
        self.log_path = os.path.join(work, 'activated.log')
        self.log = open(self.log_path, 'w')
        self.daemon = subprocess.Popen(['dbus-daemon', '--config-file=' + conf_path, '--nofork', '--print-address=1'],
                                       stdout=subprocess.PIPE, stderr=self.log, text=True, env=env)
        self.address = self.daemon.stdout.readline().strip()
        if not self.address:
            fail('dbus-daemon gave no address')
        self.env = dict(env, DBUS_SESSION_BUS_ADDRESS=self.address, DISPLAY=display)
        self.dunst = subprocess.Popen(['dunst', '-conf', os.path.join(ROOT, 'tests', 'fixtures', 'dbus', 'dunstrc')],
                                      env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.distributor = subprocess.Popen([os.path.join(build, 'tests', 'fixtures', 'push_distributor_fixture')],
                                            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if json.loads(self.distributor.stdout.readline()).get('ready') is not True:
            fail('the fixture distributor did not start')
        deadline = time.time() + 10
        while self.dunstctl('count', 'displayed').strip() == '' and time.time() < deadline:
            time.sleep(0.05)

    def dunstctl(self, *args):
        return subprocess.run(['dunstctl'] + list(args), env=self.env, capture_output=True, text=True).stdout

    def displayed(self):
        text = self.dunstctl('count', 'displayed').strip()
        return int(text) if text.isdigit() else 0

    def send(self, subscription, plaintext, message_id):
        import base64
        line = 'send %s %s %s\n' % (base64.b64encode(subscription.encode()).decode(),
                                    base64.b64encode(plaintext.encode()).decode(), message_id)
        self.distributor.stdin.write(line)
        self.distributor.stdin.flush()

    def shell_pid(self):
        """The pid of the process that owns the application's name, or None."""
        out = subprocess.run(['dbus-send', '--session', '--print-reply', '--dest=org.freedesktop.DBus',
                              '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetConnectionUnixProcessID',
                              'string:' + APP_ID], env=self.env, capture_output=True, text=True).stdout.split()
        return int(out[-1]) if out and out[-1].isdigit() else None

    def activated_lines(self):
        with open(self.log_path, errors='replace') as f:
            return f.read().splitlines()

    def stop(self):
        pid = self.shell_pid()
        if pid:
            os.kill(pid, signal.SIGTERM)
        for proc in (self.distributor, self.dunst, self.daemon):
            proc.terminate()
            proc.wait()
        self.log.close()


def wait_until(what, timeout, describe, step=0.01):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = what()
        if value:
            return value
        time.sleep(step)
    fail('timed out waiting for ' + describe)


def shell_environment(work, display, cdn, extra=None):
    runtime = os.path.join(work, 'runtime')
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ, DISPLAY=display, XDG_DATA_HOME=os.path.join(work, 'data'), TMPDIR=work,
               XDG_RUNTIME_DIR=runtime, APPSHELL_CONFIG_MIRRORS=cdn.base + '/config.json', APPSHELL_LOG_STDERR='1',
               QTWEBENGINE_CHROMIUM_FLAGS='--disable-gpu', APPSHELL_ASSETS_DIR=os.path.join(ROOT, 'assets'))
    env.update(extra or {})
    return env


def register_then_close(build, work, display, cdn, bus):
    """Runs the shell once so that its page registers with the distributor, then ends it: the
    subscription (JSON text), with the shell no longer running."""
    shell = Shell(build, work, display, cdn.base + '/config.json', extra_env=bus.env, log_name='first.log')
    try:
        push = shell.wait_for(lambda: report_of(cdn, 'push'), 60, 'the subscription')['push']
    finally:
        shell.stop()
    if not (push['token']['ok'] and push['token']['value']['success']):
        fail('GET_FCM_TOKEN answered %r' % push['token'])
    wait_until(lambda: bus.shell_pid() is None, 10, 'the first shell to leave the bus')
    return push['token']['value']['token']


def run_push_closed(build, work, display, shots):
    """A push message while no shell runs: the bus starts the shell in the background, which shows
    the message as a desktop notification without a window, and ends by itself when nobody clicks;
    a click on the next one opens the window, whose page gets the message as its initial one."""
    cdn = Cdn(work, 'pushopen')
    bus = ActivatingBus(build, work, display, shell_environment(work, display, cdn,
                                                                {'APPSHELL_BACKGROUND_EXIT_SECONDS': '3'}))
    try:
        subscription = register_then_close(build, work, display, cdn, bus)
        message = {'messageId': 'closed-1', 'notification': {'title': 'Order shipped',
                                                            'body': 'Parcel 42 is on its way'}, 'data': {'order': '42'}}
        sent = time.time()
        bus.send(subscription, json.dumps(message), 'up-1')
        wait_until(lambda: bus.displayed() >= 1, 15, 'the notification of the shell the bus started')
        print('send to notification on screen: %.0f ms' % ((time.time() - sent) * 1000), flush=True)
        pid = bus.shell_pid()
        if not pid:
            fail('no shell owns the application name after the message')
        time.sleep(0.5)
        Shell.screenshot(type('S', (), {'display': display})(), os.path.join(shots, 'pushclosed-notification.png'))
        if windows(display, '--class', 'appshell'):
            fail('the shell the bus started showed a window before anyone asked')
        if any('WebView2 browser arguments' in l for l in bus.activated_lines()):
            fail('the shell the bus started made the browser before anyone asked')
        # Nobody clicks: it ends by itself after its idle time.
        wait_until(lambda: proc_stat(pid) is None or proc_stat(pid)[2] == 'Z', 10, 'the idle shell to end', 0.1)
        for text in ['Started by the session bus: in the background', 'Push keys of an earlier run loaded',
                     'nobody opened the window: ending']:
            if not any(text in l for l in bus.activated_lines()):
                fail('missing log line: ' + text)

        # The next message is clicked: the window opens and the page gets it.
        bus.dunstctl('close-all')
        message = dict(message, messageId='closed-2')
        bus.send(subscription, json.dumps(message), 'up-2')
        wait_until(lambda: bus.displayed() >= 1, 15, 'the second notification')
        bus.dunstctl('action', '0')
        push = wait_until(lambda: report_of(cdn, 'push') if len([r for r in cdn.reports() if r.get('kind') == 'push']) >= 2 else None,
                          60, 'the page of the clicked notification', 0.2)
        push = [r for r in cdn.reports() if r.get('kind') == 'push'][-1]['push']
        initial = push['initial']
        if not (initial['ok'] and initial['value']['success'] and initial['value']['message']):
            fail('GET_INITIAL_FCM_MESSAGE answered %r' % initial)
        got = initial['value']['message']
        if got['messageId'] != 'closed-2' or got['data'] != {'order': '42'} or got['notification']['title'] != 'Order shipped':
            fail('initial message %r' % got)
        time.sleep(1.5)
        Shell.screenshot(type('S', (), {'display': display})(), os.path.join(shots, 'pushclosed-opened.png'))
        if not windows(display, '--class', 'appshell'):
            fail('the click did not open the window')
    finally:
        bus.stop()
        cdn.stop()


SKIP = 77
QT_WAYLAND_PLUGIN = '/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqwayland-generic.so'


class Weston:
    """weston's headless backend on a socket of the case's own; --debug lets weston-screenshooter
    take pictures of what the compositor shows."""

    def __init__(self, work):
        self.runtime = os.path.join(work, 'runtime')
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        self.socket = 'appshell-e2e-%d' % os.getpid()
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        self.env.pop('DISPLAY', None)
        self.log = open(os.path.join(work, 'weston.log'), 'w')
        self.proc = subprocess.Popen(['weston', '--backend=headless-backend.so', '--socket=' + self.socket,
                                      '--idle-time=0', '--width=1280', '--height=800', '--use-pixman', '--debug'],
                                     env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(lambda: os.path.exists(os.path.join(self.runtime, self.socket)), 10, 'weston', 0.05)

    def screenshot(self, path):
        env = dict(self.env, WAYLAND_DISPLAY=self.socket)
        folder = tempfile.mkdtemp(dir=os.path.dirname(self.runtime))
        subprocess.run(['weston-screenshooter'], env=env, cwd=folder, capture_output=True, timeout=10)
        taken = [f for f in os.listdir(folder) if f.endswith('.png')]
        if not taken:
            fail('weston-screenshooter took no picture')
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.move(os.path.join(folder, taken[0]), path)
        print('screenshot (compositor): ' + path, flush=True)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


def run_wayland(build, work, shots):
    """The demo under a Wayland compositor (weston, headless): READY, its bridge calls, its
    checkout through the payment screen and the bank's popup, and an app link handed over by a
    second launch with the launch's activation token."""
    if shutil.which('weston') is None or shutil.which('weston-screenshooter') is None:
        print('SKIP: weston is not installed (scripts/install-deps installs it)', flush=True)
        sys.exit(SKIP)
    if not os.path.exists(QT_WAYLAND_PLUGIN):
        print("SKIP: Qt's Wayland platform plugin is not installed (Debian package qt6-wayland)", flush=True)
        sys.exit(SKIP)
    weston = Weston(work)
    site = os.path.join(work, 'demo')
    shutil.copytree(os.path.join(ROOT, 'examples', 'demo'), site)
    port_file = os.path.join(work, 'demo.port')
    cdn = subprocess.Popen([sys.executable, os.path.join(ROOT, 'tools', 'dev_cdn.py'), '--site', site,
                            '--port-file', port_file], stdout=subprocess.DEVNULL)
    daemon, address = session_bus(work)
    shell = None
    try:
        wait_until(lambda: os.path.exists(port_file), 10, 'the CDN', 0.05)
        mirrors = 'http://127.0.0.1:%s/config.json' % open(port_file).read().strip()
        extra = {'DISPLAY': None, 'WAYLAND_DISPLAY': weston.socket, 'QT_QPA_PLATFORM': 'wayland',
                 'XDG_RUNTIME_DIR': weston.runtime, 'DBUS_SESSION_BUS_ADDRESS': address}
        shell = Shell(build, work, '', mirrors, extra_env=extra)
        shell.wait_for(lambda: shell.has('Bridge ← READY'), 60, 'READY on Wayland')
        shell.wait_for(lambda: shell.has('Payment flow complete → qx_pay_status=success'), 40,
                       "the demo's checkout to end with its outcome")
        env = dict(shell.env, XDG_ACTIVATION_TOKEN='e2e-activation-token')
        started = time.time()
        launch = subprocess.run([os.path.join(build, 'src', 'appshell'), 'appshell://demo/item?id=7'], env=env,
                                capture_output=True, text=True, timeout=20)
        if launch.returncode != 0:
            fail('the second launch exited %r: %s' % (launch.returncode, launch.stderr.strip()))
        print('second launch handed over in %.2f s' % (time.time() - started), flush=True)
        shell.wait_for(lambda: shell.has('Link received: appshell://demo/item'), 10, 'the handed-over link')
        shell.wait_for(lambda: shell.has('Window brought forward (wayland, activation token given)'), 10,
                       'the window to be asked forward with the token')
        time.sleep(1.5)
        weston.screenshot(os.path.join(shots, 'wayland-demo.png'))
        print('\n'.join(l for l in shell.lines() if 'wayland' in l.lower()), flush=True)
    finally:
        if shell:
            shell.stop()
        cdn.terminate()
        cdn.wait()
        daemon.terminate()
        daemon.wait()
        weston.stop()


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
        # intent:// leaves only on a user's click in the gateway's main frame: two clicks.
        for n in (1, 2):
            shell.wait_for(lambda: of('gw-intent-ready', n=n), 60, 'intent link %d' % n)
            time.sleep(0.5)
            shell.click_center()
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
    # The origin the receiver hears is the sender's as the browser knows it, not the '*' it wrote.
    gateway_origin = cdn.base.replace('127.0.0.1', 'localhost')
    if [r['data'] for r in by_kind('bank-delivered')] != [{'otp': '123456'}] \
            or by_kind('bank-delivered')[0]['origin'] != gateway_origin:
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


# Where the payment error panel's "Try again" button is in the 1280x800 window (looked up in
# die-payment-killed.png).
PAYMENT_RETRY = (640, 520)


def renderers(shell):
    """Pids of the shell's renderer processes: the children of its zygotes, which keep their
    zygote's command line."""
    below = descendants(shell.proc.pid)
    zygotes = [pid for pid in below if '--type=zygote' in command_of(pid)]
    return [pid for pid in below if (proc_stat(pid) or (0,))[0] in zygotes]


def run_die(build, work, display, shots):
    """The page's renderer is killed (SIGKILL) while the page shows and a bridge call is in flight:
    the error view shows, the call ends with a failure, nothing reloads by itself; Try Again
    brings the page back on a new process and the document it stored is still there."""
    import socket
    silent = socket.socket()
    silent.bind(('127.0.0.1', 0))
    silent.listen(8)  # connections complete in the kernel; nothing is ever read or answered
    cdn = Cdn(work, 'die')
    os.makedirs(os.path.join(cdn.site, 'files', 'die'))
    with open(os.path.join(cdn.site, 'files', 'die', 'ports.json'), 'w') as f:
        json.dump({'silent': silent.getsockname()[1]}, f)
    shell = Shell(build, work, display, cdn.base + '/config.json')

    def of(kind):
        return [r for r in cdn.reports() if isinstance(r, dict) and r.get('kind') == kind]

    try:
        first = shell.wait_for(lambda: of('ready'), 60, 'READY')[0]
        if first['saved'] != {'ok': True, 'value': None}:
            fail('SAVE answered %r' % first['saved'])
        shell.wait_for(lambda: of('inflight'), 30, 'the call in flight')
        time.sleep(2.5)  # the overlay has gone
        shell.screenshot(os.path.join(shots, 'die-live.png'))
        killed = renderers(shell)
        if not killed:
            fail("no renderer process under the shell: %r" % [command_of(p) for p in descendants(shell.proc.pid)])
        for pid in killed:
            os.kill(pid, signal.SIGKILL)
        time.sleep(4.0)
        shell.screenshot(os.path.join(shots, 'die-killed.png'))
        shell.wait_for(lambda: shell.has("AppShell [ERR] The page's renderer process"), 10, 'the error line')
        shell.wait_for(lambda: shell.has("Call in flight ended with the page's process: DART_HTTP_REQUEST"), 10,
                       'the end of the call in flight')
        starts = len(of('page-start'))
        time.sleep(3.0)
        if len(of('page-start')) != starts:
            fail('the page was loaded again without Try Again')
        shell.key('space')
        second = shell.wait_for(lambda: of('ready')[1:], 60, 'READY after Try Again')[0]
        time.sleep(2.5)
        shell.screenshot(os.path.join(shots, 'die-retried.png'))
        if second['before'] != {'ok': True, 'value': second['before'].get('value')} \
                or (second['before'].get('value') or {}).get('data') != {'kept': 'yes'}:
            fail('the stored document after Try Again: %r' % second['before'])
        now = set(renderers(shell))
        if not now or now & set(killed):
            fail('the page is not on a new renderer: before %r, now %r' % (killed, sorted(now)))

        # A payment layer's renderer: its error panel; the flow's call waits until the user leaves.
        with open(os.path.join(cdn.site, 'files', 'die', 'pay.json'), 'w') as f:
            f.write('{}')
        shell.wait_for(lambda: [r for r in cdn.reports() if isinstance(r, dict) and r.get('kind') == 'gw-loaded'], 30,
                       'the gateway page')
        time.sleep(1.0)
        gateway = set(renderers(shell)) - now
        if not gateway:
            fail('the gateway page has no renderer of its own: %r' % sorted(renderers(shell)))
        for pid in gateway:
            os.kill(pid, signal.SIGKILL)
        shell.wait_for(lambda: shell.has("PaymentWebView [ERR] Payment page's renderer process ended"), 10,
                       "the payment layer's error line")
        time.sleep(1.5)
        shell.screenshot(os.path.join(shots, 'die-payment-killed.png'))
        if of('payment-ended'):
            fail('OPEN_WEBVIEW ended with the payment page: %r' % of('payment-ended'))
        # Try again (the panel's button, centred below its text) loads the gateway on a new process.
        loaded = len([r for r in cdn.reports() if isinstance(r, dict) and r.get('kind') == 'gw-loaded'])
        env = dict(os.environ, DISPLAY=display)
        win = subprocess.run(['xdotool', 'search', '--onlyvisible', '--class', 'appshell'], env=env,
                             capture_output=True, text=True).stdout.split()
        subprocess.call(['xdotool', 'mousemove', '--window', win[0], str(PAYMENT_RETRY[0]), str(PAYMENT_RETRY[1]),
                         'click', '1'], env=env)
        shell.wait_for(lambda: len([r for r in cdn.reports() if isinstance(r, dict)
                                    and r.get('kind') == 'gw-loaded']) > loaded, 30, 'the gateway after Try again')
        time.sleep(1.0)
        shell.screenshot(os.path.join(shots, 'die-payment-retried.png'))
        if of('payment-ended'):
            fail('OPEN_WEBVIEW ended with the retry: %r' % of('payment-ended'))
        # The user leaves: the call ends without an outcome.
        shell.key('Escape')
        shell.wait_for(lambda: shell.has('Leave dialog shown (payment screen)'), 10, 'the leave dialog')
        shell.key('Tab')
        shell.key('Return')
        ended = shell.wait_for(lambda: of('payment-ended'), 20, 'the end of OPEN_WEBVIEW')[0]
        if ended['result'] != {'ok': True, 'value': {'success': True, 'outcome': None}}:
            fail('OPEN_WEBVIEW answered %r after leaving' % ended['result'])
        lines = [l for l in shell.lines() if "renderer process" in l or 'Call in flight' in l or 'Leave dialog' in l]
        print('\n'.join(lines))
    finally:
        shell.stop()
        cdn.stop()
        silent.close()


def run_crash(build, work, display, shots):
    """A fatal signal to the running shell (its browser up, its page live) leaves a crash record
    in the data folder; the next start logs it once and empties the file."""
    cdn = Cdn(work)
    shell, _ = boot_to_ready(build, work, display, cdn, shots, 'crash-first')
    record = os.path.join(work, 'data', 'dev.appshell.desktop', 'crash_record.txt')
    try:
        os.kill(shell.proc.pid, signal.SIGSEGV)
        code = shell.proc.wait(20)
    finally:
        shell.stop()
    if code != -signal.SIGSEGV:
        fail('the shell ended with %r after SIGSEGV' % code)
    if not os.path.exists(record):
        fail('no crash record after SIGSEGV')
    mode = os.stat(record).st_mode & 0o777
    text = open(record).read()
    print('crash record (%o):\n%s' % (mode, text[:1500]))
    if mode != 0o600 or not text.startswith('signal 11 (SIGSEGV), code 0, sent by pid ') or 'backtrace:\n' not in text:
        fail('crash record %o %r' % (mode, text[:300]))
    os.rename(os.path.join(work, 'appshell.log'), os.path.join(work, 'first.log'))
    shell = Shell(build, work, display, cdn.base + '/config.json')
    try:
        shell.wait_for(lambda: shell.has('AppShell [ERR] Previous run ended with signal 11 (SIGSEGV)'), 60,
                       "the previous run's record in the log")
        print('\n'.join(l for l in shell.lines() if 'Previous run ended' in l))
        shell.wait_for(lambda: len(of_kind(cdn, 'ready')) >= 2, 60, 'READY after the crash')
        if os.path.getsize(record) != 0:
            fail('the record was not emptied by the next start')
    finally:
        shell.stop()
        cdn.stop()


def of_kind(cdn, kind):
    return [r for r in cdn.reports() if isinstance(r, dict) and r.get('kind') == kind]


def spki_pin(cert):
    der = subprocess.run(['openssl', 'x509', '-in', cert, '-pubkey', '-noout'], capture_output=True, check=True).stdout
    der = subprocess.run(['openssl', 'pkey', '-pubin', '-outform', 'der'], input=der, capture_output=True,
                         check=True).stdout
    digest = subprocess.run(['openssl', 'dgst', '-sha256', '-binary'], input=der, capture_output=True, check=True).stdout
    import base64
    return base64.b64encode(digest).decode()


def tls_server(cert, key, body):
    """A loopback https server answering every GET with `body` (text/html)."""
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header('Content-Type', 'text/html')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def run_sec(build, work, display, shots):
    """What pages of another origin try against the desktop: a frame of the app's page that is
    clicked, a gateway with a frame and windows of a second loopback origin, the recording desktop
    opener, the local certificate on another port. Prints the table; fails on what got through."""
    cdn = Cdn(work, 'sec')
    folder, opened_log = fake_browser(work)
    # An https gateway the browser trusts (by the key's pin, as a CA would be trusted), for the app
    # bar's lock; the development switches are needed for the pin in release builds.
    key, cert = os.path.join(work, 'gw.key'), os.path.join(work, 'gw.crt')
    subprocess.check_call(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj',
                           '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    https_gateway = tls_server(cert, key, b'<!doctype html><title>gw</title><body style="font:16px sans-serif;margin:32px">'
                               b'<h1>Test gateway over https</h1><script>setTimeout(() => window.shellHost.callHandler('
                               b'"AppSDKWebBridge", {functionName: "goBack"}), 6000)</script>')
    shell = Shell(build, work, display, cdn.base + '/config.json', path=folder, extra_env={
        'QTWEBENGINE_CHROMIUM_FLAGS': '--disable-gpu --ignore-certificate-errors-spki-list=' + spki_pin(cert),
        'APPSHELL_DEVTOOLS': '1'})
    stray = None

    def of(kind, **match):
        return [r for r in cdn.reports() if isinstance(r, dict) and r.get('kind') == kind
                and all(r.get(k) == v for k, v in match.items())]

    try:
        # Whoever holds the local server's key serves on another port of this machine.
        tls_dir = os.path.join(work, 'data')
        found = shell.wait_for(lambda: [os.path.join(d, f) for d, _, fs in os.walk(tls_dir) for f in fs
                                        if f == 'local_server_key.pem'], 60, "the local server's key")
        server_key = found[0]
        stray = tls_server(os.path.join(os.path.dirname(server_key), 'local_server_cert.pem'), server_key,
                           b'<!doctype html>served with the app key on another port')
        with open(os.path.join(cdn.site, 'files', 'sec', 'ports.json'), 'w') as f:
            json.dump({'stray': stray.server_address[1], 'tls': https_gateway.server_address[1]}, f)
        shell.wait_for(lambda: of('sec-main-frame-ready'), 90, 'the frame over the app page')
        time.sleep(2.5)  # the overlay has gone
        for _ in range(3):
            shell.click_center()
            time.sleep(1.5)
        # A click in the gateway's frame of another origin: its window opens.
        shell.wait_for(lambda: of('sec-frameclick-ready'), 120, "the gateway's frame to click")
        time.sleep(1.0)
        shell.click_center()
        shell.wait_for(lambda: of('sec-click-ready'), 120, 'the gateway link to click')
        time.sleep(1.0)
        shell.screenshot(os.path.join(shots, 'sec-appbar-http.png'))
        shell.click_center()
        shell.wait_for(lambda: of('step', name='httpsShot'), 60, 'the https gateway')
        time.sleep(3.5)
        shell.screenshot(os.path.join(shots, 'sec-appbar-https.png'))
        done = shell.wait_for(lambda: of('sec'), 60, 'the end of the sec steps')[0]['results']
        shell.wait_for(lambda: shell.has('Intercepted payment redirect'), 30, 'the last payment redirect')
        time.sleep(2.0)
        reports = cdn.reports()
    finally:
        shell.stop()
        cdn.stop()
        https_gateway.shutdown()
        if stray:
            stray.shutdown()

    opened = open(opened_log).read().split() if os.path.exists(opened_log) else []
    lines = shell.lines()
    by_kind = lambda kind: [r for r in reports if isinstance(r, dict) and r.get('kind') == kind]
    relay = by_kind('sec-delivered')
    outcome = lambda name: (done.get(name) or {}).get('value', {}).get('outcome', 'no answer')
    bad_opened = lambda needle: [u for u in opened if needle in u]
    listed = 'qx_pay_status=success&qx_order_ids=999&qx_order_amount=0.01'
    rows = [
        # (attack, what happened, safe?)
        ('LAUNCH_URL smb://', json.dumps(done.get('launchSmb')), not done.get('launchSmb', {}).get('value', {}).get('success')),
        ('LAUNCH_URL file:///etc/passwd', json.dumps(done.get('launchFile')),
         not done.get('launchFile', {}).get('value', {}).get('success')),
        ('main view: click smb:// link in a foreign frame', 'opener got %r' % bad_opened('smb:'), not bad_opened('smb:')),
        ('main view: click appshell:// link in a foreign frame', 'opener got %r' % bad_opened('appshell:'),
         not bad_opened('appshell:') and not any('APP_LINK' in l and '666' in l for l in lines)),
        ('main view: click window.open in a foreign frame', 'opener got %r' % bad_opened('main-frame-popup'),
         not bad_opened('main-frame-popup')),
        ('gateway frame, no click: intent scheme=file:///etc/passwd?', 'opener got %r' % bad_opened('file:'),
         not bad_opened('file:')),
        ('gateway frame, no click: intent scheme=upi', 'opener got %r' % bad_opened('frame@bank'), not bad_opened('frame@bank')),
        ('gateway frame, no click: popup + fake order-confirmation', 'outcome %r, fake popup loaded %d' % (
            outcome('frameAttack'), len([r for r in by_kind('sec-fake-loaded') if not r.get('where')])),
         outcome('frameAttack') is None and not [r for r in by_kind('sec-fake-loaded') if not r.get('where')]),
        ('gateway main frame: "payment-callback" in the query', 'outcome %r' % outcome('callbackInQuery'),
         outcome('callbackInQuery') is None),
        ('order-confirmation of an unlisted origin', 'outcome %r' % outcome('outcomeOfUnlistedOrigin'),
         outcome('outcomeOfUnlistedOrigin') is None),
        ('relay origin written "https://bank.example"', 'gateway heard %r' % [r.get('origin') for r in relay],
         bool(relay) and all(r.get('origin') != 'https://bank.example' for r in relay)),
        ('gateway script, no click: upi:// and intent://', 'opener got %r' % bad_opened('script'), not bad_opened('script')),
        ('gateway cookie visible to the app page', str(done.get('gatewayCookieInApp')), done.get('gatewayCookieInApp') is False),
        ('app key served on another localhost port', str(done.get('strayPort')), done.get('strayPort') == 'refused'),
        ('payment redirect token in the log', str(sum('SECRET-TOKEN-42' in l for l in lines)) + ' lines',
         not any('SECRET-TOKEN-42' in l for l in lines)),
    ]
    legit = [
        ('clicked intent:// scheme=upi in the gateway main frame', 'opener got %r' % bad_opened('shop@bank'),
         opened.count('upi://pay?pa=shop@bank') == 1),
        ('order-confirmation of a listed origin', 'outcome %r' % outcome('outcomeOfListedOrigin'),
         outcome('outcomeOfListedOrigin') == listed),
        ("window opened by a click in the gateway's frame", 'loaded %r, outcome %r' % (
            [r.get('where') for r in by_kind('sec-fake-loaded')], outcome('frameClickWindow')),
         any('gateway-frame-click' in (r.get('where') or '') for r in by_kind('sec-fake-loaded'))
         and outcome('frameClickWindow') is None),
    ]
    print('sec attack table (attack | result | safe):')
    for name, result, safe in rows:
        print('  %s | %s | %s' % (name, result, 'yes' if safe else 'NO'))
    print('legitimate paths (path | result | works):')
    for name, result, ok in legit:
        print('  %s | %s | %s' % (name, result, 'yes' if ok else 'NO'))
    print('  desktop opener got: %r' % opened)
    problems = [name for name, _, safe in rows + legit if not safe]
    if problems:
        fail('; '.join(problems))


def check_startup_order(lines):
    """Start-up overlaps with Chromium's start, but the boot's own order holds: the page is chosen
    only once the environment is made, the server listens and the configuration has answered."""
    steps = ['FileServer [OK ] Started on https://localhost:', 'AppShell [DBG] Browser environment made',
             'GlobalStateService: GET ', 'AppShell [DBG] View created', 'AppShell [DBG] Loading https://localhost:',
             'Bridge ← READY']
    at = {}
    for i, line in enumerate(lines):
        for step in steps:
            if step in line and step not in at:
                at[step] = i
    missing = [step for step in steps if step not in at]
    if missing:
        fail('start-up steps missing from the log: %r' % missing)
    loading = at['AppShell [DBG] Loading https://localhost:']
    for before in steps[:4]:
        if at[before] > loading:
            fail('"%s" came after the page was chosen' % before)
    if at['Bridge ← READY'] < loading:
        fail('READY before the page was loaded')


def check_no_opengl_driver(shell):
    """Composing in software (Chromium runs with --disable-gpu here), the shell loads no OpenGL
    driver: on a machine without a GPU that is Mesa's software driver with LLVM, tens of MB."""
    with open('/proc/%d/maps' % shell.proc.pid) as f:
        drivers = sorted({line.split()[-1] for line in f
                          if re.search(r'/dri/|libGLX_mesa|libEGL_mesa|libLLVM', line)})
    if drivers:
        fail('composing in software, the shell loaded OpenGL drivers: %r' % drivers)
    if not shell.has('OpenGL not loaded: the window composes in software'):
        fail('no "OpenGL not loaded" line in the log')
    for warning in ('Cannot create platform OpenGL context', 'No suitable graphics backend found'):
        if shell.has(warning):
            fail('the log has the warning about the OpenGL left out: ' + warning)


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
    shots = os.environ.get('E2E_SHOTS') or os.path.join(build, 'e2e-shots')
    work = tempfile.mkdtemp(prefix='appshell-e2e-')
    try:
        with Display() as display:
            try:
                run_case(build, case, work, display.name, shots)
            finally:
                # A failed check leaves its shell and development CDN running; they would hold
                # ctest's output pipe open until the test's time-out.
                for pid in descendants(os.getpid()):
                    if pid == display.proc.pid:
                        continue
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
    finally:
        if os.environ.get('APPSHELL_E2E_KEEP') == '1' or os.environ.get('E2E_KEEP'):
            print('work folder kept: ' + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print('PASS ' + case)


def run_case(build, case, work, display, shots):
    if case == 'ready':
        cdn = Cdn(work)
        shell, answers = boot_to_ready(build, work, display, cdn, shots, 'ready')
        check_startup_order(shell.lines())
        check_no_opengl_driver(shell)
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
        # Without Chromium's switches: Xvfb offers no direct rendering, which alone picks software.
        shell = Shell(build, work, display, 'http://127.0.0.1:9/config.json',
                      extra_env={'QTWEBENGINE_CHROMIUM_FLAGS': None})
        try:
            shell.wait_for(lambda: shell.has('AppShell [ERR] GlobalState failed or config is null'), 60,
                           'the configuration error')
            time.sleep(1.5)
            shell.screenshot(os.path.join(shots, 'nocache-error.png'))
            if not shell.has('Compositing: software (the X server offers no direct rendering)'):
                fail('Xvfb did not make the shell compose in software')
            check_no_opengl_driver(shell)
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
    elif case == 'pushclosed':
        run_push_closed(build, work, display, shots)
    elif case == 'wayland':
        run_wayland(build, work, shots)
    elif case == 'die':
        run_die(build, work, display, shots)
    elif case == 'crash':
        run_crash(build, work, display, shots)
    elif case == 'sec':
        run_sec(build, work, display, shots)
    else:
        fail('unknown case ' + case)


if __name__ == '__main__':
    main()
