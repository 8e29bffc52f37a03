"""Times whole-process runs of several commands, interleaved run by run so
that a change in the machine's load touches every command alike, and prints
medians and ratios.

    measure.py RUNS NAME=COMMAND...   (the first NAME is kestrad_cli)
"""
import os
import statistics
import sys
import time


def run_once(argv):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"measure.py: {argv} failed")
    return elapsed / 1000.0


def main():
    runs = int(sys.argv[1])
    commands = [arg.split("=", 1) for arg in sys.argv[2:]]
    times = {name: [] for name, _ in commands}
    for i in range(runs + runs // 10):
        for name, command in commands:
            elapsed = run_once(command.split())
            if i >= runs // 10:  # the first tenth warms the caches
                times[name].append(elapsed)
    median = {name: statistics.median(values) for name, values in times.items()}
    for name, _ in commands:
        q = statistics.quantiles(times[name], n=4)
        print(f"{name:12s} median {median[name]:8.1f} us   quartiles {q[0]:8.1f} {q[2]:8.1f} us")
    first = commands[0][0]
    for name, _ in commands[1:]:
        print(f"{first} / {name}: {median[first] / median[name]:.2f}")


main()
