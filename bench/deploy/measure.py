#!/usr/bin/env python3
"""Reads what the load benchmark's guest left (cases.sh) and prints, for each
arm, the time from each client's start to the answer its pppd logged (PAP
authentication succeeded or failed): the slowest and the median, per round
and over all rounds; then the ratios of the plug-in's to pppd's own, per
round and over all.

    measure.py RESULTS SESSIONS

Exit status 0 when every client of every arm had its answer, 1 otherwise.
"""
import os
import re
import statistics
import sys

results, sessions = sys.argv[1], int(sys.argv[2])
syslog = open(os.path.join(results, "syslog"), errors="replace").read().splitlines()
line_re = re.compile(r"^(\d+) <\d+>.*? pppd\[(\d+)\]: (.*)$")


def arm_times(case):
    """Start-to-answer times (ms) of the clients of one case."""
    base = os.path.join(results, case)
    starts = {}
    for n in range(1, sessions + 1):
        try:
            with open(os.path.join(base, str(n), "started_ms")) as f:
                starts[f"u{n}"] = int(f.read())
        except (OSError, ValueError):
            pass  # never started: counted as without an answer
    if not starts:
        return {}, sessions
    first, last = min(starts.values()), max(starts.values()) + 600000
    user_of, times = {}, {}
    for line in syslog:
        m = line_re.match(line)
        if m is None or not first <= int(m[1]) <= last:
            continue
        when, pid, text = int(m[1]), m[2], m[3]
        auth = re.match(r'sent \[PAP AuthReq id=0x\w+ user="([^"]+)"', text)
        if auth:
            user_of.setdefault(pid, auth[1])
        elif re.match(r"PAP authentication (succeeded|failed)", text) and pid in user_of:
            times.setdefault(user_of[pid], when - starts[user_of[pid]])
    return times, sessions - len(times)


arms = {}
rounds = {}
missing = 0
for case in sorted(os.listdir(results)):
    m = re.match(r"(plugin|pap-secrets)-(\d+)$", case)
    if m and os.path.isdir(os.path.join(results, case)):
        times, lost = arm_times(case)
        missing += lost
        arms.setdefault(m[1], []).extend(times.values())
        if times:
            rounds.setdefault(int(m[2]), {})[m[1]] = (max(times.values()),
                                                      statistics.median(times.values()))
        print(f"{case}: {len(times)} answers, slowest {max(times.values(), default=0)} ms, "
              f"median {statistics.median(times.values()) if times else 0:.0f} ms")
for number, pair in sorted(rounds.items()):
    if len(pair) == 2:
        print(f"round {number}: slowest ratio {pair['plugin'][0] / pair['pap-secrets'][0]:.3f}, "
              f"median ratio {pair['plugin'][1] / pair['pap-secrets'][1]:.3f}")

figures = {}
for arm in ("plugin", "pap-secrets"):
    values = arms.get(arm, [])
    if not values:
        sys.exit(f"measure: no answers of the arm {arm}")
    figures[arm] = (max(values), statistics.median(values))
    print(f"{arm}: {len(values)} answers, slowest {figures[arm][0]} ms, "
          f"median {figures[arm][1]:.0f} ms")
print(f"slowest ratio {figures['plugin'][0] / figures['pap-secrets'][0]:.3f}, "
      f"median ratio {figures['plugin'][1] / figures['pap-secrets'][1]:.3f} (target: slowest <= 1.10)")
if missing:
    print(f"measure: {missing} clients had no answer", file=sys.stderr)
sys.exit(1 if missing else 0)
