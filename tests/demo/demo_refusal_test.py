#!/usr/bin/env python3
"""scripts/demo and the sample agent refuse what they do not know.

    demo_refusal_test.py DEMO_SCRIPT SAMPLE_AGENT SAMPLE_MULTI_AGENT

An unknown road of scripts/demo is refused with its name and exit code 2
before anything is set up or built (the test runs in seconds, without
root). The agent refuses, with exit code 1 and the reason on standard
error, an unknown option, an option without its value, a value out of
range and a combination it cannot serve, before it starts the service (so
no session is needed); so does the multi-session agent.
"""
import subprocess
import sys


def main():
    demo, agent, multi_agent = sys.argv[1], sys.argv[2], sys.argv[3]
    failures = []

    for road in ["single", "Multi", "jex2"]:
        result = subprocess.run(["bash", demo, road], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=60)
        if result.returncode != 2 or f'unknown road "{road}"' not in result.stderr \
                or result.stdout:
            failures.append(f"scripts/demo {road}: {result.returncode} {result.stdout!r} "
                            f"{result.stderr!r}")

    cases = [
        (["--bogus", "1"], 'unknown option "--bogus"'),
        (["--calls"], "--calls needs a value"),
        (["--calls", "12x"], '--calls takes a number from 1 to 100000000, not "12x"'),
        (["--calls", "0"], "--calls takes a number"),
        (["--side-channel", "udp"], '--side-channel takes pcoip, tcp or ruvo, not "udp"'),
        (["--timeout", "-1"], "--timeout takes seconds"),
        (["--side-channel", "pcoip", "--stream-data", "5"], "--stream-data needs --side-channel tcp"),
        (["--side-channel", "tcp", "--stream-data", "5", "--switch-stream", "1"],
         "give one"),
        (["stray"], 'unexpected argument "stray"'),
        (["--calls", "5", "--blobs", "3", "--blob-size", "2"], "--blob-size takes a number"),
    ]
    for args, reason in cases:
        result = subprocess.run([agent, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, timeout=60)
        if result.returncode != 1 or reason not in result.stderr or "usage:" not in result.stderr \
                or result.stdout:
            failures.append(f"kyx-sample-agent {' '.join(args)}: {result.returncode} "
                            f"{result.stdout!r} {result.stderr!r}")

    multi_cases = [
        (["--bogus", "1"], 'unknown option "--bogus"'),
        (["--calls"], "--calls needs a value"),
        (["--calls", "0"], '--calls takes a number from 1 to 1000000, not "0"'),
        (["--timeout", "soon"], '--timeout takes seconds'),
        (["stray"], 'unexpected argument "stray"'),
    ]
    for args, reason in multi_cases:
        result = subprocess.run([multi_agent, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                                timeout=60)
        if result.returncode != 1 or reason not in result.stderr or "usage:" not in result.stderr \
                or result.stdout:
            failures.append(f"kyx-sample-multiagent {' '.join(args)}: {result.returncode} "
                            f"{result.stdout!r} {result.stderr!r}")

    for failure in failures:
        print(f"demo_refusal_test: {failure}")
    if not failures:
        print("demo_refusal_test: OK")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
