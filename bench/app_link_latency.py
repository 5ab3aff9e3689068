#!/usr/bin/env python3
"""Time from a second launch (`appshell appshell://...`) to the link reaching the running page.

  bench/app_link_latency.py <build-dir> [--bus] [--runs N]

Runs the shell under Xvfb against the browser tests' CDN and page (links mode), then starts
`appshell appshell://bench/<i>` N times (default 15). For each launch: the time until the page's
SdkReceiveMessage saw "APP_LINK_RECEIVED" (the page's Date.now() against this script's clock, one
machine) and the time until the launch process exited. Prints every run and the medians.
--bus: on a private session bus (org.freedesktop.Application); default: no bus (the socket).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'tests', 'e2e'))
import shell_e2e as e2e  # noqa: E402


def main():
    args = sys.argv[1:]
    build = args[0]
    bus = '--bus' in args
    runs = int(args[args.index('--runs') + 1]) if '--runs' in args else 15
    work = tempfile.mkdtemp(prefix='appshell-bench-links-')
    with e2e.Display() as display:
        cdn = e2e.Cdn(work, 'links')
        extra = {'XDG_RUNTIME_DIR': os.path.join(work, 'runtime'), 'DBUS_SESSION_BUS_ADDRESS': None}
        os.makedirs(extra['XDG_RUNTIME_DIR'], mode=0o700)
        daemon = None
        if bus:
            daemon, extra['DBUS_SESSION_BUS_ADDRESS'] = e2e.session_bus(work)
        shell = e2e.Shell(build, work, display.name, cdn.base + '/config.json', extra_env=extra)
        try:
            shell.wait_for(lambda: e2e.report_of(cdn, 'ready'), 60, 'READY')
            time.sleep(1.0)
            to_page, to_exit = [], []
            for i in range(runs):
                url = 'appshell://bench/%d' % i
                started = time.time()
                code = subprocess.run([os.path.join(build, 'src', 'appshell'), url], env=shell.env,
                                      capture_output=True).returncode
                exited = time.time() - started
                event = shell.wait_for(lambda: [r for r in cdn.reports() if isinstance(r, dict)
                                                and r.get('kind') == 'link-event' and r.get('url') == url], 10,
                                       'the link ' + url)[0]
                page = event['at'] / 1000.0 - started
                to_page.append(page * 1000)
                to_exit.append(exited * 1000)
                print('run %2d: exit %d after %6.1f ms, link at the page after %6.1f ms' % (i, code, exited * 1000,
                                                                                          page * 1000), flush=True)
                time.sleep(0.3)
            print('%s: median launch->page %.1f ms (min %.1f, max %.1f); median launch exit %.1f ms; %d runs' % (
                'session bus' if bus else 'socket, no bus', statistics.median(to_page), min(to_page), max(to_page),
                statistics.median(to_exit), runs))
        finally:
            shell.stop()
            cdn.stop()
            if daemon:
                daemon.kill()
                daemon.wait()


if __name__ == '__main__':
    main()
