#!/usr/bin/env python3
"""The sample plugin and agent over a PCoIP side channel, with its faults.

    side_channel_road_test.py BUILD_DIR

pcoip-client hosts the sample plugin; kyx-sample-agent --side-channel pcoip
pairs Echo and Bulk, both ends ask for the side channel and see it connected,
and Bulk's traffic moves to the "...#PSC" channel while Echo keeps answering
on the main channel. Cases, one client for all of them:

- transfer: 10,000 requests with replies and as many notifications over the
  side channel; the host's channel list shows the bytes on the PSC channel,
  and the main channel carried only a small part of them;
- RUVO falls back: --side-channel ruvo in this PCoIP session ends on the PSC
  channel at both ends (their Bulk objects offer no RUVO here);
- stream switch: Channel_SwitchToStreamDataMode on Bulk answers 0 with no
  socket (a PCoIP side channel has none) and the agent ends cleanly;
- drop: the host drops the PSC channel mid-transfer: both ends see Bulk
  lose its side channel, each request under way ends exactly once (answered
  or aborted, none left pending);
- kill: the agent is killed mid-transfer: the client ends the plugin
  instance cleanly and serves the next agent, whose transfer succeeds.

pcoip-client exits 0 at the end (under the sanitizers: nothing leaked).
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from pipe_lines import PipeLines  # noqa: E402

lines = PipeLines()
expect = lines.expect
count_seen = lines.count


def seen_or_expect(stream, prefix, seconds=30):
    """Whether a line starting with prefix was read already or comes."""
    return count_seen(prefix) > 0 or expect(stream, prefix, seconds) is not None


def channels(host):
    """{name: (sent, received)} of the host's open channels."""
    host.stdin.write("channels\n")
    host.stdin.flush()
    line = expect(host.stdout, "pcoip-client: channels", 10)
    if line is None:
        return None
    found = {}
    for item in line.split()[2:]:
        name, sent, received = item.rsplit(":", 2)
        found[name] = (int(sent), int(received))
    return found


def psc(found):
    names = [name for name in found if name.endswith("#PSC")]
    return names[0] if len(names) == 1 else None


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def start_agent(agent, env, *args):
    return subprocess.Popen([agent, "--calls", "5", "--timeout", "60", "--side-channel", "pcoip",
                             *args], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, bufsize=1)


def wait_closed(host, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if channels(host) == {}:
            return True
        time.sleep(0.1)
    return False


def transfer(host, agent, env):
    blobs, size = 10000, 1024
    child = start_agent(agent, env, "--blobs", str(blobs), "--blob-size", str(size),
                        "--hold-side-channel", "1")
    try:
        check(expect(child.stdout, "agent: side channel pcoip connected") is not None,
              "the agent's Bulk never saw its side channel connected")
        check(seen_or_expect(host.stdout, "sample: Bulk side channel connected"),
              "the plugin's Bulk never saw its side channel connected")
        outcome = expect(child.stdout, "agent: side channel pcoip: ")
        check(outcome is not None and outcome.endswith("outcome ok") and
              f"{blobs} blobs of {size} bytes" in outcome, f"transfer: {outcome}")
        echoes = re.search(r"Echo answered (\d+) calls", outcome)
        check(echoes and int(echoes.group(1)) == blobs // 1000,
              "Echo did not keep answering on the main channel")
        check(expect(child.stdout, "agent: side channel pcoip held") is not None,
              "the agent did not hold its side channel")
        found = channels(host)
        name = psc(found or {})
        check(name is not None, f"no PSC channel among {found}")
        sent, received = found[name]
        main = [value for key, value in found.items() if key != name]
        print(f"side_channel_road_test: {name}: {sent} bytes sent, {received} received; "
              f"main channel: {main}")
        # Each way: the blobs themselves plus their frames.
        check(sent >= blobs * size and received >= blobs * size,
              f"the PSC channel carried {sent}/{received} bytes")
        check(len(main) == 1 and main[0][0] < blobs * size // 10 and
              main[0][1] < blobs * size // 10, f"the main channel carried the bulk: {main}")
        child.stdin.write("go on\n")
        child.stdin.flush()
        check(child.wait(timeout=120) == 0, f"the agent exited with {child.returncode}")
        check(seen_or_expect(host.stdout, f"sample: Bulk received {blobs} blobs"),
              "the plugin did not report its totals")
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
    check(wait_closed(host), "the agent's channels stayed open")


def ruvo_falls_back(host, agent, env):
    """A RUVO side channel asked for in a PCoIP session: Bulk offers no RUVO
    here, so both ends' requests go on as the PCoIP side channel."""
    child = subprocess.Popen([agent, "--calls", "5", "--timeout", "60", "--side-channel", "ruvo",
                              "--blobs", "200", "--blob-size", "1024", "--hold-side-channel", "1"],
                             env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             bufsize=1)
    try:
        check(expect(child.stdout, "agent: side channel ruvo available here: no") is not None,
              "the agent found RUVO available in a PCoIP session")
        check(seen_or_expect(host.stdout,
                             "sample: Bulk asked for side channel type 3 (available here: no): "
                             "pending"),
              "the plugin's RUVO request did not go on")
        outcome = expect(child.stdout, "agent: side channel ruvo: ")
        check(outcome is not None and outcome.endswith("outcome ok"), f"transfer: {outcome}")
        check(expect(child.stdout, "agent: side channel ruvo held") is not None,
              "the agent did not hold its side channel")
        found = channels(host)
        name = psc(found or {})
        check(name is not None and min(found[name]) >= 200 * 1024,
              f"the blobs did not cross a PSC channel: {found}")
        child.stdin.write("go on\n")
        child.stdin.flush()
        check(child.wait(timeout=120) == 0, f"the agent exited with {child.returncode}")
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
    check(wait_closed(host), "the agent's channels stayed open")


def stream_switch(host, agent, env):
    child = start_agent(agent, env, "--blobs", "50", "--blob-size", "256", "--switch-stream", "1")
    try:
        line = expect(child.stdout, 'agent: Channel_SwitchToStreamDataMode("Bulk")')
        check(line is not None and line.endswith("-> 0, socket 0xFFFFFFFF"),
              f"stream switch: {line}")
        check(child.wait(timeout=120) == 0, f"the agent exited with {child.returncode}")
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
    check(wait_closed(host), "the switched agent's channels stayed open")


def drop(host, agent, env):
    lost_before = count_seen("sample: Bulk side channel lost")
    child = start_agent(agent, env, "--blobs", "100000000", "--blob-size", "4096")
    try:
        check(expect(child.stdout, "agent: side channel pcoip connected") is not None,
              "drop: the side channel did not connect")
        time.sleep(0.5)  # well inside the transfer
        found = channels(host)
        name = psc(found or {})
        check(name is not None, f"drop: no PSC channel among {found}")
        host.stdin.write(f"drop-channel {name}\n")
        host.stdin.flush()
        check(expect(host.stdout, f"pcoip-client: dropped {name}", 10) is not None,
              "the host did not drop the PSC channel")
        lost = expect(child.stdout, "agent: side channel pcoip lost: ", 60)
        print(f"side_channel_road_test: {lost}")
        check(lost is not None, "the agent's Bulk did not lose its side channel")
        numbers = re.search(r"(\d+) requests sent, (\d+) answered, (\d+) aborted, (\d+) still "
                            r"pending, (\d+) completed twice", lost)
        check(numbers is not None, lost)
        sent, answered, aborted, pending, twice = map(int, numbers.groups())
        check(sent > 0 and answered + aborted == sent and pending == 0 and twice == 0,
              f"drop: requests did not end exactly once: {lost}")
        check(child.wait(timeout=120) == 6, f"drop: the agent exited with {child.returncode}")
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
    if count_seen("sample: Bulk side channel lost") == lost_before:
        check(expect(host.stdout, "sample: Bulk side channel lost", 30) is not None,
              "the plugin's Bulk did not lose its side channel")
    check(wait_closed(host), "the dropping agent's channels stayed open")


def kill(host, agent, env):
    destroyed_before = count_seen("sample: instance destroyed")
    child = start_agent(agent, env, "--blobs", "100000000", "--blob-size", "4096")
    try:
        check(expect(child.stdout, "agent: side channel pcoip connected") is not None,
              "kill: the side channel did not connect")
        time.sleep(0.5)
        check(psc(channels(host) or {}) is not None, "kill: no PSC channel open")
        child.send_signal(signal.SIGKILL)
    finally:
        child.wait()
    check(wait_closed(host), "the killed agent's channels stayed open")
    if count_seen("sample: instance destroyed") == destroyed_before:
        check(expect(host.stdout, "sample: instance destroyed", 60) is not None,
              "the killed agent's plugin instance did not end")
    # The client still serves the next agent over a side channel.
    after = subprocess.run([agent, "--calls", "5", "--timeout", "60", "--side-channel", "pcoip",
                            "--blobs", "500", "--blob-size", "2048"], env=env,
                           stdout=subprocess.PIPE, text=True, timeout=300)
    check(after.returncode == 0 and "outcome ok" in after.stdout,
          f"the agent after the kill: {after.returncode}\n{after.stdout}")


def main():
    build = os.path.abspath(sys.argv[1])
    client = f"{build}/hosts/pcoip/pcoip-client"
    agent = f"{build}/hosts/plugins/sample/kyx-sample-agent"
    kyxreg = f"{build}/tools/kyxreg"
    with tempfile.TemporaryDirectory(prefix="kyx-side-road-") as work:
        os.chmod(work, 0o700)
        env = dict(os.environ)
        env["KYX_REGISTRY_MACHINE_ROOT"] = f"{work}/machine"
        env["KYX_REGISTRY_USER_ROOT"] = f"{work}/user"
        env["KYX_PCOIP_SESSION_DIR"] = f"{work}/session"
        env["KYX_SESSION_ID"] = "1"
        for d in ("machine", "user", "session", "logs"):
            os.mkdir(f"{work}/{d}", 0o700)
        svc = "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService"

        def reg(*args):
            subprocess.run([kyxreg, "--machine", "add", *args], env=env, check=True,
                           stdout=subprocess.DEVNULL)

        reg(svc, "logDirectory", "REG_SZ", f"{work}/logs")
        reg(svc + "\\Plugins\\Sample", "Dll", "REG_SZ",
            f"{build}/hosts/plugins/sample/libkyxSamplePlugin.so")
        reg("SOFTWARE\\Teradici\\Client\\VChan\\Plugins\\kyxService", "dll", "REG_SZ",
            f"{build}/libkyxService.so")
        reg("Software\\Teradici\\PCoIP", "AgentDLL", "REG_SZ",
            f"{build}/hosts/pcoip/pcoip_agent")

        client_env = dict(env)
        if os.environ.get("KYX_DEMO_CLIENT_PRELOAD"):
            client_env["LD_PRELOAD"] = os.environ["KYX_DEMO_CLIENT_PRELOAD"]
            options = os.environ.get("ASAN_OPTIONS")
            client_env["ASAN_OPTIONS"] = (options + ":" if options else "") + \
                "verify_asan_link_order=0"
        host = subprocess.Popen([client], env=client_env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True, bufsize=1)
        try:
            if expect(host.stdout, "pcoip-client: ready") is None:
                print("side_channel_road_test: pcoip-client did not start")
                return 1
            for case in (transfer, ruvo_falls_back, stream_switch, drop, kill):
                try:
                    case(host, agent, env)
                except Failure as failure:
                    print(f"side_channel_road_test: {case.__name__}: {failure}")
                    print("\n".join(lines.seen))
                    return 1
                print(f"side_channel_road_test: {case.__name__} OK")
            host.stdin.write("quit\n")
            host.stdin.flush()
            host.stdin.close()
            code = host.wait(timeout=60)
            if code != 0:
                print(f"side_channel_road_test: pcoip-client exited with {code}")
                return 1
            print("side_channel_road_test: OK")
            return 0
        finally:
            if host.poll() is None:
                host.kill()
            host.wait()


if __name__ == "__main__":
    sys.exit(main())
