#!/usr/bin/env python3
"""Cold start to READY and idle memory: the shell (second start, bundle cached) against a minimal
QWebEngineView program loading the same page from the same development CDN, under Xvfb.

  bench/bench_cold_start.py <build-dir> [runs] [--base <build-dir>] [--json <file>] [--timeline]

With --base, that build's shell runs in the same rounds (before and after a change). --json writes
the medians for bench/report; --timeline prints the start-up of the median run of each shell from
its log's own timestamps (milliseconds since the process started).

Start time: process start until READY (the shell's "Bridge ← READY" log line; the minimal
program's READY line). Memory: resident set of the process and all its children (the browser
processes), 3 s after READY.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def tree_rss_kb(pid):
    out = subprocess.run(['ps', '-e', '-o', 'pid=,ppid=,rss='], capture_output=True, text=True).stdout
    children, rss = {}, {}
    rows = [l.split() for l in out.splitlines() if l.strip()]
    for p, pp, r in rows:
        children.setdefault(int(pp), []).append(int(p))
        rss[int(p)] = int(r)
    total, stack = 0, [pid]
    while stack:
        p = stack.pop()
        total += rss.get(p, 0)
        stack.extend(children.get(p, []))
    return total


def wait_line(path, text, proc, timeout=90):
    deadline = time.time() + timeout
    while time.time() < deadline:
        with open(path, errors='replace') as f:
            for line in f:
                if text in line:
                    return line
        if proc.poll() is not None:
            return None
        time.sleep(0.01)
    return None


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('build')
    parser.add_argument('runs', nargs='?', type=int, default=3)
    parser.add_argument('--base')
    parser.add_argument('--json')
    parser.add_argument('--timeline', action='store_true')
    args = parser.parse_args()
    build, runs = args.build, args.runs
    shells = [('shell', build)] + ([('base', args.base)] if args.base else [])
    work = tempfile.mkdtemp(prefix='appshell-cold-')
    display = ':%d' % (200 + os.getpid() % 50)
    xvfb = subprocess.Popen(['Xvfb', display, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    cdn = subprocess.Popen([sys.executable, os.path.join(ROOT, 'tools', 'dev_cdn.py'), '--site',
                            os.path.join(HERE, 'fixtures', 'cold_site'), '--port-file', work + '/port'],
                           stdout=subprocess.DEVNULL)
    while not os.path.exists(work + '/port'):
        time.sleep(0.05)
    base = 'http://127.0.0.1:' + open(work + '/port').read().strip()
    env = dict(os.environ, DISPLAY=display, XDG_DATA_HOME=work + '/data', TMPDIR=work,
               APPSHELL_CONFIG_MIRRORS=base + '/config.json', APPSHELL_LOG_STDERR='1',
               QTWEBENGINE_CHROMIUM_FLAGS='--disable-gpu', APPSHELL_ASSETS_DIR=os.path.join(ROOT, 'assets'))
    if os.geteuid() == 0:
        env_min = dict(env, QTWEBENGINE_CHROMIUM_FLAGS='--disable-gpu --no-sandbox')
    else:
        env_min = env
    # The minimal program as Qt runs it by default, composing in software as the shell does on a
    # display without a GPU (its log names the choice), and composing in software without loading
    # OpenGL, as the shell does then: the reference on equal terms.
    minimal_modes = [('default', {}), ('software', {'QT_QUICK_BACKEND': 'software'}),
                     ('no-opengl', {'QT_QUICK_BACKEND': 'software', 'QT_XCB_GL_INTEGRATION': 'none'})]
    shell_ms = {name: [] for name, _ in shells}
    shell_rss = {name: [] for name, _ in shells}
    timelines = {name: [] for name, _ in shells}
    min_ms = {label: [] for label, _ in minimal_modes}
    min_rss = {label: [] for label, _ in minimal_modes}
    compositing = '?'
    shell_cmd = {name: [os.path.join(b, 'src', 'appshell')] for name, b in shells}
    minimal_cmd = [os.path.join(build, 'bench', 'minimal_webview'), base + '/files/index.html']

    def measure(cmd, run_env, ready_text, log):
        """Start to the ready line in ms and the tree's RSS 3 s later; None when it never came."""
        t0 = time.time()
        proc = subprocess.Popen(cmd, env=run_env, stdout=open(log, 'w'), stderr=subprocess.STDOUT)
        line = wait_line(log, ready_text, proc)
        t1 = time.time()
        if line is None:
            stop(proc)
            return None
        time.sleep(3)
        rss = tree_rss_kb(proc.pid)
        stop(proc)
        return (t1 - t0) * 1000, rss, t0

    try:
        # A first start downloads and caches the bundle and makes the certificate; each build has
        # a data folder of its own, so that neither reads what the other wrote.
        envs = {name: dict(env, XDG_DATA_HOME='%s/data-%s' % (work, name)) for name, _ in shells}
        for name, _ in shells:
            if measure(shell_cmd[name], envs[name], 'Bridge ← READY', os.path.join(work, name + '-first.log')) is None:
                print('%s never sent READY; see %s' % (name, os.path.join(work, name + '-first.log')))
                return 1
        # Rounds interleave the programs, so that a slow spell of the machine hits all of them.
        for i in range(runs):
            for name, _ in (shells if i % 2 == 0 else shells[::-1]):
                log = os.path.join(work, '%s%d.log' % (name, i))
                result = measure(shell_cmd[name], envs[name], 'Bridge ← READY', log)
                if result is None:
                    print('%s never sent READY; see %s' % (name, log))
                    return 1
                shell_ms[name].append(result[0])
                shell_rss[name].append(result[1])
                timelines[name].append((result[0], timeline(log, result[2])))
                if name == 'shell':
                    compositing = next((l.split('Compositing: ', 1)[1].strip() for l in open(log, errors='replace')
                                        if 'Compositing: ' in l), '?')
            for label, extra in minimal_modes:
                # The minimal program prints READY on stdout; its stderr is the engine's chatter.
                log = os.path.join(work, 'min-%s%d.log' % (label, i))
                result = measure(minimal_cmd, dict(env_min, **extra), 'READY ', log)
                if result is None:
                    print('minimal program never got READY; see ' + log)
                    return 1
                min_ms[label].append(result[0])
                min_rss[label].append(result[1])
    finally:
        stop(cdn)
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    med = statistics.median
    print('shell compositing: ' + compositing)
    for name, b in shells:
        print('  %s (%s) runs: %s ms' % (name, b, [round(x) for x in shell_ms[name]]))
        for label, _ in minimal_modes:
            print('cold start to READY (median of %d): %s %.0f ms, minimal (%s) %.0f ms, ratio %.2f' %
                  (runs, name, med(shell_ms[name]), label, med(min_ms[label]), med(shell_ms[name]) / med(min_ms[label])))
    for label, _ in minimal_modes:
        print('  minimal (%s) runs: %s ms' % (label, [round(x) for x in min_ms[label]]))
    for name, _ in shells:
        for label, _ in minimal_modes:
            print('RSS idle after READY (median): %s %.1f MB, minimal (%s) %.1f MB, difference %.1f MB' %
                  (name, med(shell_rss[name]) / 1024, label, med(min_rss[label]) / 1024,
                   (med(shell_rss[name]) - med(min_rss[label])) / 1024))
    if args.timeline:
        for name, b in shells:
            # The run whose start time is the median one.
            runs_by_time = sorted(timelines[name], key=lambda r: r[0])
            total, lines = runs_by_time[len(runs_by_time) // 2]
            print('\nstart-up of %s (%s), the median run (%.0f ms to READY); ms since the process started:' %
                  (name, b, total))
            for offset, text in lines:
                print('  %6.0f  %s' % (offset, text))
    if args.json:
        result = {'minimal_ms': {l: med(v) for l, v in min_ms.items()},
                  'minimal_rss_kb': {l: med(v) for l, v in min_rss.items()}}
        for name, _ in shells:
            result[name] = {'ready_ms': med(shell_ms[name]), 'rss_kb': med(shell_rss[name])}
        with open(args.json, 'w') as f:
            json.dump(result, f)
    return 0


LINE = re.compile(r'^(\d\d):(\d\d):(\d\d)\.(\d\d\d) (.*)$')


def timeline(log, t0):
    """The shell's log lines up to READY, as (ms since t0, text): the log's own clock of the day."""
    start = datetime.datetime.fromtimestamp(t0)
    day = start.replace(hour=0, minute=0, second=0, microsecond=0).timestamp()
    out = []
    for line in open(log, errors='replace'):
        m = LINE.match(line.rstrip('\n'))
        if not m:
            continue
        h, mi, sec, ms = (int(x) for x in m.groups()[:4])
        at = day + h * 3600 + mi * 60 + sec + ms / 1000
        out.append(((at - t0) * 1000, m.group(5)[:110]))
        if 'Bridge ← READY' in line:
            break
    return out


if __name__ == '__main__':
    sys.exit(main())
