#!/usr/bin/env python3
"""Push while the shell is closed: the time from the distributor's send to the notification on
screen, when the session bus has to start the shell for the message (D-Bus activation).

  push_while_closed.py <build-dir> [runs=10]

A private session bus whose service folder starts <build-dir>/src/appshell, dunst as the
notification server and the fixture distributor; the shell registers once (its page calls
INIT_FIREBASE_APP and GET_FCM_TOKEN) and is ended. Each run then sends one message with no shell
running and waits until dunst displays the notification (`dunstctl count displayed`, polled every
5 ms), then ends the shell the bus started. Printed: every run, and the median, with the part up
to the shell's first log line (process start and library loading) apart.
"""
import datetime
import json
import os
import signal
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'tests', 'e2e'))
import shell_e2e as e  # noqa: E402


def first_line_time(lines, day):
    """Wall-clock time of the shell's first log line ("HH:MM:SS.mmm Console [PRN] ... starting")."""
    for line in lines:
        if line.endswith(' starting') and 'Console [PRN]' in line:
            stamp = datetime.datetime.strptime(line[:12], '%H:%M:%S.%f').time()
            return datetime.datetime.combine(day, stamp).timestamp()
    return None


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    work = tempfile.mkdtemp(prefix='appshell-push-bench-')
    with e.Display() as display:
        cdn = e.Cdn(work, 'pushopen')
        bus = e.ActivatingBus(build, work, display.name, e.shell_environment(work, display.name, cdn))
        try:
            subscription = e.register_then_close(build, work, display.name, cdn, bus)
            totals, starts = [], []
            for i in range(runs):
                bus.dunstctl('close-all')
                e.wait_until(lambda: bus.displayed() == 0, 5, 'no notification on screen')
                seen = len(bus.activated_lines())
                message = {'messageId': 'bench-%d' % i, 'notification': {'title': 'Run %d' % i, 'body': 'bench'}}
                sent = time.time()
                bus.send(subscription, json.dumps(message), 'up-%d' % i)
                e.wait_until(lambda: bus.displayed() >= 1, 20, 'the notification', 0.005)
                total = (time.time() - sent) * 1000
                pid = bus.shell_pid()
                first = first_line_time(bus.activated_lines()[seen:], datetime.date.today())
                start = (first - sent) * 1000 if first else float('nan')
                totals.append(total)
                starts.append(start)
                print('run %2d: send -> on screen %6.0f ms (send -> first log line %5.0f ms)' % (i + 1, total, start),
                      flush=True)
                if pid:
                    os.kill(pid, signal.SIGTERM)
                e.wait_until(lambda: bus.shell_pid() is None, 15, 'the shell to end', 0.05)
            print('median of %d: send -> on screen %.0f ms; send -> first log line %.0f ms' %
                  (runs, statistics.median(totals), statistics.median(starts)))
        finally:
            bus.stop()
            cdn.stop()


if __name__ == '__main__':
    main()
