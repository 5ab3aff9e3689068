#!/usr/bin/env python3
"""Cold start to READY and idle memory: the shell (second start, bundle cached) against a minimal
QWebEngineView program loading the same page from the same development CDN, under Xvfb.

  bench/bench_cold_start.py <build-dir> [runs]

Start time: process start until READY (the shell's "Bridge ← READY" log line; the minimal
program's READY line). Memory: resident set of the process and all its children (the browser
processes), 3 s after READY.
"""
import os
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
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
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
    # The minimal program as Qt runs it by default, and composing in software as the shell does
    # on a display without a GPU (its log names the choice).
    minimal_modes = [('default', {}), ('software', {'QT_QUICK_BACKEND': 'software'})]
    shell_ms, shell_rss = [], []
    min_ms = {label: [] for label, _ in minimal_modes}
    min_rss = {label: [] for label, _ in minimal_modes}
    compositing = '?'
    shell_cmd = [os.path.join(build, 'src', 'appshell')]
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
        return (t1 - t0) * 1000, rss

    try:
        # A first start downloads and caches the bundle and makes the certificate.
        if measure(shell_cmd, env, 'Bridge ← READY', os.path.join(work, 'shell-first.log')) is None:
            print('shell never sent READY; see ' + os.path.join(work, 'shell-first.log'))
            return 1
        # Rounds interleave the programs, so that a slow spell of the machine hits all of them.
        for i in range(runs):
            log = os.path.join(work, 'shell%d.log' % i)
            result = measure(shell_cmd, env, 'Bridge ← READY', log)
            if result is None:
                print('shell never sent READY; see ' + log)
                return 1
            shell_ms.append(result[0])
            shell_rss.append(result[1])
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
    print('  shell runs: %s ms' % [round(x) for x in shell_ms])
    for label, _ in minimal_modes:
        print('cold start to READY (median of %d): shell %.0f ms, minimal (%s) %.0f ms, ratio %.2f' %
              (runs, med(shell_ms), label, med(min_ms[label]), med(shell_ms) / med(min_ms[label])))
        print('  minimal (%s) runs: %s ms' % (label, [round(x) for x in min_ms[label]]))
    for label, _ in minimal_modes:
        print('RSS idle after READY (median): shell %.1f MB, minimal (%s) %.1f MB, difference %.1f MB' %
              (med(shell_rss) / 1024, label, med(min_rss[label]) / 1024,
               (med(shell_rss) - med(min_rss[label])) / 1024))
    return 0


if __name__ == '__main__':
    sys.exit(main())
