#!/usr/bin/env python3
"""Runs the multi-session road's core and checks its transcript, then the
road with a display client that cannot start.

    demo_multi_test.py DEMO_RUN_MULTI BUILD_DIR

The road (scripts/demo-run-multi): kyx-privd, pcoip-client and two
jex-clients in one Windows session, and kyx-sample-multiagent serving all
three from one process. The transcript must show the three servers (one
PCoIP, two Flurn), each one's Echo calls answered right on its own line, each
Flurn server's serialized id as its jex-client was given it, owned by that
server and by no other, both Flurn servers' message channel "chat" open, the
first jex-client's message to the agent's member reaching exactly the server
of its Flurn session (with the jex-client's pid and feature as the member's
information) and that server's answer reaching the jex-client, the second
jex-client quitting and exactly its server stopping, then the agent's exit with every server stopped, every process's
clean exit, the OK and last the agent's summary.

With a jex-client that fails to start (the second one, once the other
clients run), the road must fail with its reason, and leave no process it
started running and no temporary folder behind.
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

CALLS = 10


def run(demo_run, build):
    result = subprocess.run(["bash", demo_run, build, "--calls", str(CALLS), "--timeout", "60"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=600)
    print(result.stdout)
    return result.returncode, result.stdout.splitlines()


def in_order(lines, patterns):
    """The first pattern that no line (after the previous match) matches."""
    position = 0
    for pattern in patterns:
        while position < len(lines) and not re.search(pattern, lines[position]):
            position += 1
        if position == len(lines):
            return pattern
        position += 1
    return None


def check_road(demo_run, build):
    code, lines = run(demo_run, build)
    failures = []
    if code != 0:
        return [f"the road exited with {code}"]
    text = "\n".join(lines)

    ids = dict(re.findall(r"^client: jex-client (\d) \(pid \d+\) .* serialized id (\S+)$", text,
                          re.M))
    servers = dict(re.findall(r"^multiagent: server (\d+) connected: (PCoIP|Flurn) session, "
                              r"handle 0x[0-9a-f]+$", text, re.M))
    if sorted(servers.values()) != ["Flurn", "Flurn", "PCoIP"]:
        failures.append(f"servers {servers}, not one PCoIP and two Flurn")
    for server in servers:
        missing = in_order(lines, [
            rf"^multiagent: server {server}: thread started, channel 0x[0-9a-f]+$",
            rf"^multiagent: server {server}: channel connected$",
            rf'^multiagent: server {server}: object "Echo" created here and by the plugin: '
            r"paired$",
            rf'^multiagent: server {server}: call echo\("hello from server {server}"\) -> code 0, '
            rf'\["hello from server {server}"\]$',
            rf"^multiagent: server {server}: {CALLS} of {CALLS} calls add\(i, 1000\) answered "
            r"right$",
        ])
        if missing:
            failures.append(f"server {server}: no line (in order) matches {missing}")

    # Each Flurn server owns the id its display client was given, and no
    # other server's.
    owned = dict(re.findall(r'^multiagent: server (\d+): serialized id "([^"]*)" \(size \d+\), '
                            r"owner of it: yes$", text, re.M))
    if sorted(owned.values()) != sorted(ids.values()) or len(ids) != 2:
        failures.append(f"serialized ids {owned}, not those of the jex-clients {ids}")
    if any(servers.get(s) != "Flurn" for s in owned):
        failures.append(f"a serialized id on a PCoIP server: {owned}")
    foreign = re.findall(r"^multiagent: server \d+: owner of server \d+'s serialized id: (\w+)$",
                         text, re.M)
    if foreign != ["no"]:
        failures.append(f"the owner checks of the other server's id: {foreign}")
    served = re.search(r"^demo: Flurn session 1 is served by server (\d+), Flurn session 2 by "
                       r"server (\d+)$", text, re.M)
    if not served or owned.get(served.group(1)) != ids.get("1") or \
            owned.get(served.group(2)) != ids.get("2"):
        failures.append("the road did not find each Flurn session's server")
        return failures
    first, second = served.group(1), served.group(2)

    # The chat: jex-client 1 to the agent's member in Flurn session 1, whose
    # server answers; the other Flurn server hears nothing.
    for server in (first, second):
        missing = in_order(lines, [
            rf'^multiagent: server {server}: Server_OpenMsgChannel\("chat"\) -> 1$',
            rf'^multiagent: server {server}: message channel "chat" open, handle 0x[0-9a-f]+$',
        ])
        if missing:
            failures.append(f"server {server}: no line (in order) matches {missing}")
    pids = dict(re.findall(r"^client: (jex-client 1|jex-client 2|pcoip-client) \(pid (\d+)\)",
                           text, re.M))
    agent_pid = re.search(r"^agent: kyx-sample-multiagent \(pid (\d+)\)", text, re.M)
    member = re.search(r'^client: jex-client 1 joined "chat" as member (\d+)$', text, re.M)
    agent_member = re.search(rf'^client: jex-client 1 sees the agent \(pid '
                             rf'{agent_pid.group(1) if agent_pid else "-"}\) in "chat" as member '
                             r"(\d+)$", text, re.M)
    source = re.search(rf'^multiagent: server {first}: chat message from member (0x[0-9a-f]+) '
                       rf'\(pid {pids.get("jex-client 1")}, token "Sample"\) to this server: '
                       r'"hello from jex-client 1"$', text, re.M)
    if not member or not agent_member or not source:
        failures.append("jex-client 1's message did not reach its server with the member's "
                        "information")
    else:
        missing = in_order(lines, [
            rf'^client: jex-client 1 sent "hello from jex-client 1" to member '
            rf"{agent_member.group(1)}$",
            rf"^multiagent: server {first}: chat message from member {source.group(1)} ",
            rf'^multiagent: server {first}: chat answer to member {source.group(1)}: '
            rf'"server {first} heard: hello from jex-client 1" -> 1$',
            rf"^client: jex-client 1 received from member {agent_member.group(1)}: "
            rf'"server {first} heard: hello from jex-client 1"$',
        ])
        if missing:
            failures.append(f"the chat: no line (in order) matches {missing}")
    heard = re.findall(r"^multiagent: server (\d+): chat message ", text, re.M)
    if heard != [first]:
        failures.append(f"chat messages heard by the servers {heard}, not once by {first}")

    # The second jex-client quits: its server stops first, alone; the rest
    # stop with the agent's exit.
    stopped = re.findall(r"^multiagent: server (\d+): stopped$", text, re.M)
    if sorted(stopped) != sorted(servers) or not stopped or stopped[0] != second:
        failures.append(f"servers stopped in the order {stopped}, not {second} first")
    missing = in_order(lines, [
        r"^privd: kyx-privd \(pid \d+\) listening on 127\.0\.0\.1:\d+$",
        r"^client: pcoip-client \(pid \d+\) loaded libkyxService\.so",
        r"^client: jex-client 1 \(pid \d+\) loaded libkyxService\.so",
        r"^client: jex-client 2 \(pid \d+\) loaded libkyxService\.so",
        r"^agent: kyx-sample-multiagent \(pid \d+\) started in Windows session 1$",
        r'^multiagent: KYXService_MultiServerInit\(-1, "Sample"\) -> multi-server 0x[0-9a-f]+$',
        r"^multiagent: Server_RegisterServerNotifySink -> 1, sink 0x[0-9a-f]+$",
        r"^demo: Flurn session 1 is served by server",
        r"^client: jex-client 2 exited with status 0$",
        rf"^multiagent: server {second}: stopped$",
        rf"^multiagent: server {second}: thread exited$",
        r"^multiagent: end of input: KYXService_MultiServerExit -> 1$",
        r"^multiagent: served 3 servers \(1 PCoIP, 2 Flurn\): calls right on 3, chat answers 1, "
        r"not stopped 0, not served 0$",
        r"^demo: the agent exited with status 0$",
        r"^client: pcoip-client exited with status 0$",
        r"^client: jex-client 1 exited with status 0$",
        r"^privd: kyx-privd exited with status 0$",
        r"^demo: OK, every process shut down cleanly$",
        r"^demo: served 3 servers",
    ])
    if missing:
        failures.append(f"no line (in order) matches {missing}")
    if not lines or not lines[-1].startswith("demo: served 3 servers"):
        failures.append("the transcript does not end with the agent's summary")
    return failures


FAILING_CLIENT = """#!/bin/sh
# The second display client cannot start; the first is the real one.
case " $* " in
  *" --flurn 2 "*) echo "jex-client: cannot start (test)" >&2; exit 1 ;;
esac
exec {real} "$@"
"""


def check_client_that_cannot_start(demo_run, build):
    """The road over a copy of the build whose second jex-client fails."""
    fake = tempfile.mkdtemp(prefix="kyx-demo-multi-test-")
    try:
        os.makedirs(os.path.join(fake, "hosts", "jex"))
        for name in ["libkyxService.so", "tools"]:
            os.symlink(os.path.join(build, name), os.path.join(fake, name))
        for name in ["pcoip", "priv", "plugins"]:
            os.symlink(os.path.join(build, "hosts", name), os.path.join(fake, "hosts", name))
        os.symlink(os.path.join(build, "hosts", "jex", "x64"), os.path.join(fake, "hosts", "jex",
                                                                            "x64"))
        client = os.path.join(fake, "hosts", "jex", "jex-client")
        with open(client, "w") as out:
            out.write(FAILING_CLIENT.replace("{real}", os.path.join(build, "hosts", "jex",
                                                                    "jex-client")))
        os.chmod(client, stat.S_IRWXU)
        code, lines = run(demo_run, fake)
    finally:
        shutil.rmtree(fake, ignore_errors=True)
    failures = []
    text = "\n".join(lines)
    if code != 1 or "demo: FAILED: jex-client 2 did not start" not in lines or \
            "jex-client: cannot start (test)" not in text:
        failures.append(f"a jex-client that cannot start: exit {code}, not the failure")
    pids = [int(p) for p in re.findall(r"^(?:privd|client): .*?\(pid (\d+)\)", text, re.M)]
    if len(pids) != 3:
        failures.append(f"the road should have started three processes first: {pids}")
    for pid in pids:
        try:
            os.kill(pid, 0)
            failures.append(f"process {pid} still runs after the road failed")
        except ProcessLookupError:
            pass
    folder = re.search(r"^demo: registry store, session folders, kyx-privd socket and logs in "
                       r"(\S+)$", text, re.M)
    if not folder or os.path.exists(folder.group(1)):
        failures.append("the road's temporary folder was left behind")
    return failures


def main():
    demo_run, build = sys.argv[1], os.path.abspath(sys.argv[2])
    os.environ.pop("KYX_DEMO_KEEP", None)
    failures = check_road(demo_run, build) + check_client_that_cannot_start(demo_run, build)
    for failure in failures:
        print(f"demo_multi_test: {failure}")
    if not failures:
        print("demo_multi_test: OK")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
