#!/usr/bin/env python3
"""Reads what the load benchmark's guest left (cases.sh) and prints, for each
arm, the time from each client's start to the answer its pppd logged (PAP
authentication succeeded or failed): the slowest and the median, per round
and over all rounds, with the ratios of the plug-in's to pppd's own. For each
arm it also counts the clients whose first LCP Configure-Request went
unanswered and was sent again after pppd's 3 s timer.

    measure.py RESULTS

Exit status 0 when every client had its answer, every answer was the right
one and each refusal of the plug-in's arm left its record, 1 otherwise.
"""
import json
import os
import re
import statistics
import sys

ARMS = ("plugin", "pap-secrets")
results = sys.argv[1]
syslog = open(os.path.join(results, "syslog"), errors="replace").read().splitlines()
line_re = re.compile(r"^(\d+) <\d+>.*? pppd\[(\d+)\]: (.*)$")


def read(path):
    with open(path) as f:
        return f.read().strip()


def clients_of(case):
    """{user: (arm, expected answer, start ms)} of one round's clients, and
    the users of those that never started."""
    base = os.path.join(results, case)
    clients, unstarted = {}, []
    for entry in os.listdir(base):
        if entry.isdigit():
            where = os.path.join(base, entry)
            try:
                clients[f"u{entry}"] = (read(os.path.join(where, "arm")),
                                        read(os.path.join(where, "expect")),
                                        int(read(os.path.join(where, "started_ms"))))
            except (OSError, ValueError):
                unstarted.append(f"u{entry}")
    return clients, unstarted


def answers_of(clients):
    """{user: (answer, ms from the start, LCP requests sent)}: the client
    pppd's lines, found by the user it sent."""
    first = min(start for _, _, start in clients.values())
    last = max(start for _, _, start in clients.values()) + 300000
    user_of, requests, answers = {}, {}, {}
    for line in syslog:
        m = line_re.match(line)
        if m is None or not first <= int(m[1]) <= last:
            continue
        when, pid, text = int(m[1]), m[2], m[3]
        if text.startswith("sent [LCP ConfReq"):
            requests[pid] = requests.get(pid, 0) + 1
        auth = re.match(r'sent \[PAP AuthReq id=0x\w+ user="([^"]+)"', text)
        if auth and auth[1] in clients:
            user_of.setdefault(pid, auth[1])
        answer = re.match(r"PAP authentication (succeeded|failed)", text)
        if answer and pid in user_of and user_of[pid] not in answers:
            user = user_of[pid]
            answers[user] = (answer[1], when - clients[user][2], requests.get(pid, 0))
    return answers


def figures(times):
    return max(times), statistics.median(times)


pooled = {arm: [] for arm in ARMS}
resent = {arm: 0 for arm in ARMS}
faults = 0
cases = sorted((c for c in os.listdir(results) if re.match(r"round-\d+$", c)),
               key=lambda c: int(c.split("-")[1]))
if not cases:
    sys.exit("measure: no rounds in " + results)
for case in cases:
    clients, unstarted = clients_of(case)
    for user in unstarted:
        print(f"measure: {case}: {user} never started", file=sys.stderr)
        faults += 1
    if not clients:
        continue
    answers = answers_of(clients)
    per_arm = {arm: [] for arm in ARMS}
    for user, (arm, expected, _) in sorted(clients.items()):
        if user not in answers:
            print(f"measure: {case}: {user} ({arm}) had no answer", file=sys.stderr)
            faults += 1
            continue
        answer, took, requests = answers[user]
        if answer != expected:
            print(f"measure: {case}: {user} ({arm}) was told {answer}, not {expected}",
                  file=sys.stderr)
            faults += 1
        per_arm[arm].append(took)
        resent[arm] += requests > 1
    # Every refusal of the plug-in's arm reached the service as a record.
    refused = sorted(u for u, (arm, expected, _) in clients.items()
                     if arm == "plugin" and expected == "failed")
    with open(os.path.join(results, case, "records")) as f:
        recorded = sorted(json.loads(line)["user_name"] for line in f if line.strip())
    if recorded != refused:
        print(f"measure: {case}: records for {recorded}, refusals {refused}", file=sys.stderr)
        faults += 1
    for arm in ARMS:
        if per_arm[arm]:
            slowest, median = figures(per_arm[arm])
            print(f"{case} {arm}: {len(per_arm[arm])} answers, slowest {slowest} ms, "
                  f"median {median:.0f} ms")
        pooled[arm].extend(per_arm[arm])
    if all(per_arm.values()):
        (ps, pm), (ss, sm) = figures(per_arm["plugin"]), figures(per_arm["pap-secrets"])
        print(f"{case}: slowest ratio {ps / ss:.3f}, median ratio {pm / sm:.3f}")

if not all(pooled.values()):
    sys.exit("measure: an arm had no answers at all")
for arm in ARMS:
    slowest, median = figures(pooled[arm])
    print(f"{arm}: {len(pooled[arm])} answers, slowest {slowest} ms, median {median:.0f} ms, "
          f"LCP request sent again for {resent[arm]}")
(ps, pm), (ss, sm) = figures(pooled["plugin"]), figures(pooled["pap-secrets"])
print(f"slowest ratio {ps / ss:.3f}, median ratio {pm / sm:.3f} (target: slowest <= 1.10)")
if faults:
    print(f"measure: {faults} clients without their right answer", file=sys.stderr)
sys.exit(1 if faults else 0)
