#!/usr/bin/env python3
"""Runs the demo's core and checks its exit code and its transcript.

    demo_test.py DEMO_RUN BUILD_DIR [jex]

With "jex", DEMO_RUN is the JEX road's core (scripts/demo-run-jex): the
agent in a Flurn session with jex-client and kyx-privd instead of
pcoip-client, Bulk on a RUVO side channel through jex-client's gateway and
no stream data. The transcript must show, in
this order: the service started for the agent, the channel connected, Echo paired on both sides, the typed calls with their
right replies, the notification, the one-way request and the notification it
caused, the throughput line, Bulk's TCP side channel (handed over by
kyx-privd) connected on both ends and its transfer (all blobs each way, Echo
answering meanwhile), the switch to stream data and the raw messages, a
clean exit of the agent, pcoip-client and kyx-privd, the OK, and last the
throughput, side-channel and stream-data lines.
"""
import re
import subprocess
import sys

SIDE_CHANNEL_LINE = (
    r"^demo: side channel tcp: 2000 blobs of 4096 bytes each way \(7\.8 MiB\) in [0-9.]+ s, "
    r"[0-9.]+ MiB/s each way; Echo answered 2 calls on the main channel meanwhile; outcome ok$")

STREAM_DATA_LINE = (
    r"^demo: stream data tcp: 1000 messages of 4096 bytes each way \(3\.9 MiB\) in [0-9.]+ s, "
    r"[0-9.]+ MiB/s each way; outcome ok$")

# The agent's demo on either road, from the connected channel to the
# throughput line.
AGENT_LINES = [
    r"^agent: channel connected$",
    r'^agent: object "Echo" created here and by the plugin: paired$',
    r'^agent: call echo\("hello", 42, 2\.5\) -> code 0, \["hello", 42, 2\.5\]$',
    r"^agent: call add\(19, 23\) -> code 0, \[42\]$",
    r'^agent: call add\("nineteen"\) -> code 1 \(not a number\)$',
    r'^agent: call notify\("ping"\) -> code 0$',
    r'^agent: notification "notified" from the plugin: \["ping"\]$',
    r'^agent: one-way request notify\("one-way ping"\) sent, no reply expected$',
    r'^agent: notification "notified" from the plugin: \["one-way ping"\]$',
    r"^agent: throughput: 200 echo calls of 4096 bytes in [0-9.]+ s: round trip [0-9.]+ us, "
    r"[0-9.]+ MB/s each way$",
]

THROUGHPUT_LINE = (
    r"^demo: throughput: 200 echo calls of 4096 bytes in [0-9.]+ s: round trip [0-9.]+ us, ")

EXPECTED = [
    r"^privd: kyx-privd \(pid \d+\) listening on 127\.0\.0\.1:\d+$",
    r"^client: pcoip-client \(pid \d+\) loaded libkyxService\.so",
    r'^agent: KYXService_ServerInit\("Sample"\) -> channel 0x[0-9a-f]+, PCoIP session$',
] + AGENT_LINES + [
    r"^agent: side channel tcp available here: yes$",
    r"^agent: side channel tcp connected$",
    SIDE_CHANNEL_LINE.replace("^demo", "^agent"),
    r'^agent: Channel_SwitchToStreamDataMode\("Bulk"\) -> 1, socket \d+$',
    r"^agent: stream data tcp: socket 127\.0\.0\.1:\d+ -> 127\.0\.0\.1:\d+$",
    STREAM_DATA_LINE.replace("^demo", "^agent"),
    r"^agent: KYXService_ServerExit\(\) -> 1$",
    r"^demo: the agent exited with status 0$",
    r"^client: sample: Bulk asked for side channel type 2 \(available here: yes\): pending$",
    r"^client: sample: Bulk side channel connected$",
    r"^client: sample: Bulk received 2000 blobs, 8192000 bytes, and sent them back$",
    r"^client: sample: Bulk echoed 1000 stream-data messages$",
    r"^client: pcoip-client exited with status 0$",
    r"^privd: kyx-privd exited with status 0$",
    r"^demo: OK, every process shut down cleanly$",
    THROUGHPUT_LINE,
    SIDE_CHANNEL_LINE,
    STREAM_DATA_LINE,
]


RUVO_LINE = SIDE_CHANNEL_LINE.replace("side channel tcp", "side channel ruvo")

# The JEX road: the same agent lines in a Flurn session, then Bulk over a
# RUVO side channel through jex-client's gateway, its three processes up and
# shut down.
EXPECTED_JEX = [
    r"^privd: kyx-privd \(pid \d+\) listening on 127\.0\.0\.1:\d+$",
    r"^client: jex-client \(pid \d+\) loaded libkyxService\.so with the sample plugin; "
    r"Flurn session 1 up$",
    r"^client: jex-client: ruvo gateway 127\.0\.0\.1:\d+$",
    r'^agent: KYXService_ServerInit\("Sample"\) -> channel 0x[0-9a-f]+, Flurn session$',
] + AGENT_LINES + [
    r"^agent: side channel ruvo available here: yes$",
    r"^agent: side channel ruvo connected$",
    RUVO_LINE.replace("^demo", "^agent"),
    r"^agent: KYXService_ServerExit\(\) -> 1$",
    r"^demo: the agent exited with status 0$",
    r"^client: sample: Bulk asked for side channel type 3 \(available here: yes\): pending$",
    r"^client: sample: Bulk side channel connected$",
    r"^client: sample: Bulk received 2000 blobs, 8192000 bytes, and sent them back$",
    r"^client: jex-client exited with status 0$",
    r"^privd: kyx-privd exited with status 0$",
    r"^demo: OK, every process shut down cleanly$",
    THROUGHPUT_LINE,
    RUVO_LINE,
]


def main():
    demo_run, build = sys.argv[1], sys.argv[2]
    jex = sys.argv[3:] == ["jex"]
    expected = EXPECTED_JEX if jex else EXPECTED
    result = subprocess.run(
        ["bash", demo_run, build, "--calls", "200", "--timeout", "60", "--blobs", "2000",
         "--blob-size", "4096"],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=600,
    )
    lines = result.stdout.splitlines()
    print(result.stdout)
    if result.returncode != 0:
        print(f"demo_test: the demo exited with {result.returncode}")
        return 1
    # The PCoIP road ends with its side-channel and stream-data lines, the
    # JEX road (RUVO has no socket for stream data) with its side-channel
    # line.
    ending = (["demo: throughput: ", "demo: side channel ruvo: "] if jex else
              ["demo: throughput: ", "demo: side channel tcp: ", "demo: stream data tcp: "])
    if len(lines) < len(ending) or not all(
            line.startswith(start) for line, start in zip(lines[-len(ending):], ending)):
        print("demo_test: the transcript does not end with " + " and ".join(ending))
        return 1
    position = 0
    for pattern in expected:
        while position < len(lines) and not re.search(pattern, lines[position]):
            position += 1
        if position == len(lines):
            print(f"demo_test: no line (in order) matches {pattern}")
            return 1
        position += 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
