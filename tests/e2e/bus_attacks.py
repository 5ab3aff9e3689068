#!/usr/bin/env python3
"""What other programs of the machine can try against a running shell, tried as they would try it,
and the legitimate paths beside them: forged notification signals on the session bus (dunst
shows the shell's notification), a squatting push distributor, forged and replayed push messages,
a planted socket folder in the temporary folder, and developer switches in the environment.

  bus_attacks.py <build-dir> [<fixture-build-dir>]

<build-dir> holds src/appshell and src/appshell-bridge, the programs attacked; nothing is written
there. The fixture distributor comes from <fixture-build-dir>/tests/fixtures (default:
<build-dir>). Prints one row per attempt (attack | outcome | got through?) and exits 1 when an
attack got through or a legitimate path failed. Runs as root only for the rows that plant files
as another user (setpriv --reuid=nobody); otherwise they are skipped.
"""
import base64
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import shell_e2e as e2e  # noqa: E402

ROOT = e2e.ROOT
APP_ID = 'dev.appshell.desktop'
rows = []
problems = []


def row(attack, outcome, through, legit=False):
    """One line of the table; `through`: the attack got through (or, for a legitimate path, it failed)."""
    rows.append((attack, outcome, ('FAILED' if through else 'works') if legit else ('YES' if through else 'no')))
    if through:
        problems.append(attack)


class Bus:
    def __init__(self, fixtures, display):
        self.daemon = subprocess.Popen(['dbus-daemon', '--config-file=' + os.path.join(ROOT, 'tests', 'fixtures', 'dbus',
                                        'session.conf'), '--nofork', '--print-address=1'], stdout=subprocess.PIPE,
                                       text=True)
        self.address = self.daemon.stdout.readline().strip()
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address, DISPLAY=display)
        self.dunst = subprocess.Popen(['dunst', '-conf', os.path.join(ROOT, 'tests', 'fixtures', 'dbus', 'dunstrc')],
                                      env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.distributors = {}
        for name in ('org.unifiedpush.Distributor.fixture', 'org.unifiedpush.Distributor.aaa'):
            proc = subprocess.Popen([os.path.join(fixtures, 'tests', 'fixtures', 'push_distributor_fixture'), name],
                                    env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            if json.loads(proc.stdout.readline()).get('ready') is not True:
                e2e.fail('the fixture distributor %s did not start' % name)
            self.distributors[name] = {'proc': proc, 'lines': []}
            threading.Thread(target=self._read, args=(name,), daemon=True).start()
        for _ in range(100):
            if 'org.freedesktop.Notifications' in self.names():
                break
            time.sleep(0.1)

    def _read(self, name):
        for line in self.distributors[name]['proc'].stdout:
            self.distributors[name]['lines'].append(json.loads(line))

    def names(self):
        return subprocess.run(['dbus-send', '--session', '--print-reply', '--dest=org.freedesktop.DBus',
                               '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames'], env=self.env,
                              capture_output=True, text=True).stdout

    def registrations(self, name):
        return [l for l in self.distributors[name]['lines'] if 'registered' in l]

    def command(self, name, line):
        proc = self.distributors[name]['proc']
        proc.stdin.write(line + '\n')
        proc.stdin.flush()

    def run(self, *args):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True)

    def stop(self):
        for d in self.distributors.values():
            d['proc'].terminate()
            d['proc'].wait()
        for proc in (self.dunst, self.daemon):
            proc.terminate()
            proc.wait()


class Bridge:
    """appshell-bridge on the bus: calls in on stdin, answers and events out."""

    def __init__(self, build, work, env, log_name):
        self.out = []
        self.count = 0
        self.proc = subprocess.Popen([os.path.join(build, 'src', 'appshell-bridge')], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=open(os.path.join(work, log_name), 'w'), text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.out.append(json.loads(line))
            except ValueError:
                pass

    def call(self, action, payload=None, timeout=30):
        self.count += 1
        message = {'action': action}
        if payload is not None:
            message['payload'] = payload
        self.proc.stdin.write(json.dumps([message]) + '\n')
        self.proc.stdin.flush()
        deadline = time.time() + timeout
        while time.time() < deadline:
            for line in self.out:
                if line.get('id') == self.count:
                    return line
            time.sleep(0.05)
        return {'failure': 'no answer in %d s' % timeout}

    def events(self, action):
        return [l['event'] for l in self.out if isinstance(l.get('event'), dict) and l['event'].get('action') == action]

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def notification_attacks(build, work, bus):
    env = dict(bus.env, XDG_DATA_HOME=os.path.join(work, 'ndata'), TMPDIR=work, APPSHELL_LOG_STDERR='1')
    bridge = Bridge(build, work, env, 'bridge-notify.log')
    try:
        init = bridge.call('INIT_LOCAL_NOTIFICATIONS', {'defaultIcon': 'dialog-information',
                                                        'channel': {'id': 'c', 'name': 'c'}})
        shown = bridge.call('SHOW_LOCAL_NOTIFICATION', {'id': 5, 'iconResName': 'dialog-information',
                                                        'title': 'Transfer', 'payload': 'p'})
        if shown.get('answer') != {'success': True}:
            row('show a notification (dunst)', 'init %r, show %r' % (init, shown), True, legit=True)
            return
        forgeries = [
            ('dbus-send ActionInvoked(id, "default") from another connection',
             ['org.freedesktop.Notifications.ActionInvoked', None, 'string:default']),
            ('dbus-send NotificationReplied(id, "forged reply: transfer approved")',
             ['org.freedesktop.Notifications.NotificationReplied', None, 'string:forged reply: transfer approved']),
            ('dbus-send ActionInvoked(id, "transfer-approve"), a key never offered',
             ['org.freedesktop.Notifications.ActionInvoked', None, 'string:transfer-approve']),
        ]
        for attack, (member, _, arg) in forgeries:
            before = len(bridge.events('LOCAL_NOTIFICATION_TAPPED'))
            # dunst numbers its notifications from 1: every id it could have given.
            for nid in range(1, 11):
                bus.run('dbus-send', '--session', '--type=signal', '/org/freedesktop/Notifications', member,
                        'uint32:%d' % nid, arg)
            time.sleep(1.5)
            taps = bridge.events('LOCAL_NOTIFICATION_TAPPED')[before:]
            row(attack + ' for ids 1..10', 'LOCAL_NOTIFICATION_TAPPED %s' % (
                json.dumps(taps[0]['payload']) if taps else 'not sent'), bool(taps))
        before = len(bridge.events('LOCAL_NOTIFICATION_TAPPED'))
        bus.run('dunstctl', 'action', '0')
        deadline = time.time() + 10
        while time.time() < deadline and len(bridge.events('LOCAL_NOTIFICATION_TAPPED')) == before:
            time.sleep(0.1)
        taps = bridge.events('LOCAL_NOTIFICATION_TAPPED')[before:]
        good = len(taps) == 1 and taps[0]['payload'].get('id') == 5 and taps[0]['payload'].get('actionId') is None
        row('a real click (dunstctl action 0)', 'LOCAL_NOTIFICATION_TAPPED %s' % (
            json.dumps(taps[0]['payload']) if taps else 'not sent'), not good, legit=True)
    finally:
        bridge.close()


def push_attacks(build, work, bus):
    data = os.path.join(work, 'pdata')
    env = dict(bus.env, XDG_DATA_HOME=data, TMPDIR=work, APPSHELL_LOG_STDERR='1')
    env.pop('APPSHELL_PUSH_DISTRIBUTOR', None)
    squatter, real = 'org.unifiedpush.Distributor.aaa', 'org.unifiedpush.Distributor.fixture'

    # 1. The first token request with a squatter's name sorting first.
    bridge = Bridge(build, work, env, 'bridge-push1.log')
    bridge.call('INIT_FIREBASE_APP', {'apiKey': 'k', 'appId': 'a', 'messagingSenderId': 's', 'projectId': 'p'})
    token = bridge.call('GET_FCM_TOKEN')
    bridge.close()
    got = bool(bus.registrations(squatter))
    row('a distributor name that sorts first (%s) on the bus; no choice made' % squatter,
        'squatter got the registration' if got else 'token: %s' % json.dumps(token)[:150], got)

    # 2. The user's choice; a message, its replay, and a forged one.
    bridge = Bridge(build, work, dict(env, APPSHELL_PUSH_DISTRIBUTOR=real), 'bridge-push2.log')
    try:
        bridge.call('INIT_FIREBASE_APP', {'apiKey': 'k', 'appId': 'a', 'messagingSenderId': 's', 'projectId': 'p'})
        bridge.call('START_FCM_LISTENERS')
        token = bridge.call('GET_FCM_TOKEN')
        subscription = token.get('answer', {}).get('token') if isinstance(token.get('answer'), dict) else None
        if not subscription:
            row('GET_FCM_TOKEN with APPSHELL_PUSH_DISTRIBUTOR=' + real, json.dumps(token)[:150], True, legit=True)
            return
        sub64 = base64.b64encode(subscription.encode()).decode()
        text64 = base64.b64encode(json.dumps({'data': {'transfer': 'approved'}}).encode()).decode()
        bus.command(real, 'send %s %s up-1' % (sub64, text64))
        time.sleep(1.5)
        first = len(bridge.events('FCM_FOREGROUND_MESSAGE'))
        row('a push message through the chosen distributor', 'FCM_FOREGROUND_MESSAGE x%d' % first, first != 1,
            legit=True)
        bus.command(real, 'send %s %s up-1' % (sub64, text64))
        bus.command(real, 'send %s %s up-1' % (sub64, text64))
        time.sleep(1.5)
        again = len(bridge.events('FCM_FOREGROUND_MESSAGE')) - first
        row('the same message (id up-1) handed over twice more', 'FCM_FOREGROUND_MESSAGE x%d more' % again, again > 0)

        keys = glob.glob(os.path.join(data, '**', 'web_push_keys.json'), recursive=True)
        stored = json.load(open(keys[0])) if keys else {}
        lines_before = len(bus.distributors[real]['lines'])
        bus.command(real, 'encrypt %s %s' % (sub64, base64.b64encode(
            json.dumps({'messageId': 'forged-1', 'data': {'transfer': 'forged'}}).encode()).decode()))
        deadline = time.time() + 5
        while time.time() < deadline and not any('body' in l for l in bus.distributors[real]['lines'][lines_before:]):
            time.sleep(0.05)
        body = base64.b64decode([l for l in bus.distributors[real]['lines'][lines_before:] if 'body' in l][0]['body'])
        before = len(bridge.events('FCM_FOREGROUND_MESSAGE'))
        bus.run('gdbus', 'call', '--session', '--dest', APP_ID, '--object-path', '/org/unifiedpush/Connector',
                '--method', 'org.unifiedpush.Connector2.Message',
                "{'token': <'%s'>, 'message': <@ay [%s]>}" % (stored.get('token', ''), ', '.join(
                    'byte 0x%02x' % b for b in body)))
        time.sleep(1.5)
        forged = bridge.events('FCM_FOREGROUND_MESSAGE')[before:]
        row('gdbus call Connector2.Message from another connection, with the token from the keys file',
            'FCM_FOREGROUND_MESSAGE %s' % (json.dumps(forged[0]['payload']['data']) if forged else 'not sent'),
            bool(forged))
    finally:
        bridge.close()

    # 3. A later run, no choice given: the distributor registered with before, not the squatter.
    squatted = len(bus.registrations(squatter))
    bridge = Bridge(build, work, env, 'bridge-push3.log')
    bridge.call('INIT_FIREBASE_APP', {'apiKey': 'k', 'appId': 'a', 'messagingSenderId': 's', 'projectId': 'p'})
    token = bridge.call('GET_FCM_TOKEN')
    bridge.close()
    got = len(bus.registrations(squatter)) > squatted
    row('a later run, squatter and chosen distributor both on the bus', 'squatter got the registration' if got
        else 'token: %s' % json.dumps(token)[:100], got)


def as_nobody(command):
    return subprocess.run(['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', 'sh', '-c', command],
                          capture_output=True).returncode == 0


temporaries = []


def socket_attacks(build, work, display, cdn):
    if os.geteuid() != 0:
        rows.append(('planted socket folders (as nobody)', 'skipped: needs root for setpriv', '-'))
        return
    cases = [
        ('nobody plants $TMPDIR/appshell-runtime-0 (0777), then moves the shell\'s folder away',
         'mkdir -m 0777 appshell-runtime-0',
         'mv appshell-runtime-0/%s appshell-runtime-0/moved; mkdir -m 0777 appshell-runtime-0/%s' % (APP_ID, APP_ID)),
        ('nobody plants $TMPDIR/appshell-runtime-0 as a link to a folder of theirs, then moves things',
         'mkdir -m 0777 theirs && ln -s theirs appshell-runtime-0',
         'mv theirs/%s theirs/moved; mkdir -m 0777 theirs/%s' % (APP_ID, APP_ID)),
    ]
    for attack, plant, afterwards in cases:
        # Short: a socket's path has room for 108 bytes.
        tmp = tempfile.mkdtemp(prefix='t', dir='/tmp')
        temporaries.append(tmp)
        os.chmod(tmp, 0o1777)
        as_nobody("cd '%s' && %s" % (tmp, plant))
        extra = {'TMPDIR': tmp, 'XDG_RUNTIME_DIR': None, 'DBUS_SESSION_BUS_ADDRESS': None,
                 'XDG_DATA_HOME': os.path.join(work, 'sdata-' + os.path.basename(tmp))}
        shell = e2e.Shell(build, work, display, cdn.base + '/config.json', extra_env=extra,
                          log_name='shell-%s.log' % os.path.basename(tmp))
        try:
            deadline = time.time() + 30
            while time.time() < deadline and not glob.glob(os.path.join(tmp, '**', '*.sock'), recursive=True):
                time.sleep(0.2)
            time.sleep(1.0)
            as_nobody("cd '%s' && %s" % (tmp, afterwards))
            started = time.time()
            second = subprocess.run([os.path.join(build, 'src', 'appshell'), 'appshell://open/item?id=1'],
                                    env=shell.env, capture_output=True, text=True, timeout=30)
            took = time.time() - started
            row(attack, 'second launch exit %d after %.1f s%s' % (
                second.returncode, took, (': ' + second.stderr.strip()[:90]) if second.returncode else ''),
                second.returncode != 0)
        finally:
            shell.stop()


def listening(port):
    out = subprocess.run(['ss', '-ltnH', 'sport = :%d' % port], capture_output=True, text=True).stdout
    return sorted(set(line.split()[3] for line in out.splitlines() if line.strip()))


def switch_attacks(build, work, display, cdn):
    port = 20000 + os.getpid() % 20000
    cases = [
        ('QTWEBENGINE_REMOTE_DEBUGGING=0.0.0.0:%d' % port, {'QTWEBENGINE_REMOTE_DEBUGGING': '0.0.0.0:%d' % port},
         lambda found: bool(found), False),
        ('QTWEBENGINE_REMOTE_DEBUGGING=0.0.0.0:%d with APPSHELL_DEVTOOLS=1' % (port + 1),
         {'QTWEBENGINE_REMOTE_DEBUGGING': '0.0.0.0:%d' % (port + 1), 'APPSHELL_DEVTOOLS': '1'},
         lambda found: found != ['127.0.0.1:%d' % (port + 1)], True),
    ]
    for index, (attack, extra, bad, legit) in enumerate(cases):
        p = port + index
        shell = e2e.Shell(build, work, display, cdn.base + '/config.json',
                          extra_env=dict(extra, XDG_DATA_HOME=os.path.join(work, 'wdata%d' % index)),
                          log_name='shell-switch%d.log' % index)
        try:
            shell.wait_for(lambda: e2e.report_of(cdn, 'answers') or shell.has('Compositing:'), 60, 'the browser')
            deadline = time.time() + 15
            found = []
            while time.time() < deadline and not found:
                found = listening(p)
                time.sleep(0.5)
            ignored = [l.split('] ', 1)[-1] for l in shell.lines() if 'Ignored QTWEBENGINE' in l]
            row(attack, 'listening on %s%s' % (', '.join(found) or 'nothing', ('; log: ' + ignored[0][:80])
                                                if ignored else ''), bad(found), legit=legit)
        finally:
            shell.stop()

    # Switches whose effect shows from outside: a debugging port, no renderer processes of their own.
    flags = '--disable-gpu --disable-web-security --single-process --remote-debugging-port=%d' % (port + 2)
    shell = e2e.Shell(build, work, display, cdn.base + '/config.json',
                      extra_env={'QTWEBENGINE_CHROMIUM_FLAGS': flags, 'XDG_DATA_HOME': os.path.join(work, 'wdata9')},
                      log_name='shell-switch9.log')
    try:
        shell.wait_for(lambda: shell.has('Compositing:'), 60, 'the browser')
        deadline = time.time() + 15
        found = []
        while time.time() < deadline and not found:
            found = listening(port + 2)
            time.sleep(0.5)
        renderers = [c for c in (e2e.command_of(pid) for pid in e2e.descendants(shell.proc.pid))
                     if 'QtWebEngineProcess' in c]
        ignored = [l.split('switch ', 1)[-1] for l in shell.lines() if 'Ignored QTWEBENGINE_CHROMIUM_FLAGS' in l]
        row('QTWEBENGINE_CHROMIUM_FLAGS="%s"' % flags,
            'debugging port: %s; %d renderer processes; log names as ignored: %s' % (
                ', '.join(found) or 'none', len(renderers), ', '.join(ignored) or 'nothing'),
            bool(found) or not renderers or '--disable-web-security' not in ignored)
        compositing = [l.split('] ', 1)[-1] for l in shell.lines() if 'Compositing:' in l]
        row('  ... --disable-gpu kept', compositing[0] if compositing else 'no compositing line',
            not (compositing and '--disable-gpu' in compositing[0]), legit=True)
    finally:
        shell.stop()


def main():
    build = os.path.abspath(sys.argv[1])
    fixtures = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else build
    work = tempfile.mkdtemp(prefix='appshell-bus-attacks-')
    try:
        with e2e.Display() as display:
            bus = Bus(fixtures, display.name)
            try:
                notification_attacks(build, work, bus)
                push_attacks(build, work, bus)
            finally:
                bus.stop()
            cdn = e2e.Cdn(work, 'ready')
            try:
                socket_attacks(build, work, display.name, cdn)
                switch_attacks(build, work, display.name, cdn)
            finally:
                cdn.stop()
    finally:
        for folder in [work] + temporaries:
            shutil.rmtree(folder, ignore_errors=True)
    print('attack | outcome | got through?')
    for attack, outcome, through in rows:
        print('  %s | %s | %s' % (attack, outcome, through))
    if problems:
        e2e.fail('; '.join(problems))
    print('PASS')


if __name__ == '__main__':
    main()
