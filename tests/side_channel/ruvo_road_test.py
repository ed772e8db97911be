#!/usr/bin/env python3
"""The sample plugin and agent over a RUVO side channel in a Flurn session.

    ruvo_road_test.py BUILD_DIR AGENT PLUGIN

AGENT and PLUGIN are the sample agent and plugin; in a Flurn session their
Bulk objects offer RUVO (the agent's when --side-channel ruvo asks for it).

jex-client hosts the sample plugin in Flurn session 7 and runs the session's
RUVO gateway; kyx-privd hands the agent its UDP socket; kyx-sample-agent
--side-channel ruvo starts in the Flurn session, pairs Echo and Bulk, and
both ends ask for a side channel of type 3. The agent's object listens and
sends RUVO_REQUEST with its listener's port, the plugin's object connects
through the gateway and answers RUVO_REPLY 0, both sinks reach state 4, and
10,000 requests with replies (and as many one-way blobs back) travel over
RUVO while Echo keeps answering on the main channel. The gateway's counts
show the datagrams went through it, the service's log the negotiation.

Then, against the same jex-client: the gateway dropping everything (the
client's connect fails through its error callback, RUVO_REPLY -1, both ends
on a PCoIP side channel that carries the transfer), and the impairing relay
in front of the gateway at 5 % loss each way (64 MiB each way over RUVO, 16
under a sanitizer).

jex-client exits 0 at the end (under the sanitizers: nothing leaked).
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
SVC = "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService"
FLURN = 7


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def seen_or_expect(stream, prefix, seconds=30):
    return count_seen(prefix) > 0 or expect(stream, prefix, seconds) is not None


def finish(child, seconds=120):
    try:
        return child.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        return None
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


class Road:
    def __init__(self, build, work, agent, plugin):
        self.build = build
        self.agent = agent
        self.work = work
        env = dict(os.environ)
        env["KYX_REGISTRY_MACHINE_ROOT"] = f"{work}/machine"
        env["KYX_REGISTRY_USER_ROOT"] = f"{work}/user"
        env["KYX_JEX_SESSION_DIR"] = f"{work}/jex"
        env["KYX_PCOIP_SESSION_DIR"] = f"{work}/pcoip"
        env["KYX_PRIV_SOCKET"] = f"{work}/privd.sock"
        env["KYX_SESSION_ID"] = "1"
        env.pop("KYX_JEX_FLURN_SESSION", None)
        self.env = env
        for d in ("machine", "user", "jex", "pcoip", "logs"):
            os.mkdir(f"{work}/{d}", 0o700)
        self.reg(SVC, "logDirectory", "REG_SZ", f"{work}/logs")
        self.reg(SVC + "\\Plugins\\Sample", "Dll", "REG_SZ",
                 plugin)
        self.reg("Software\\Tarvex, Inc.\\Tarvex WZN\\PalvoAgent", "InstallPath", "REG_SZ",
                 f"{build}/hosts/priv/")
        self.reg("Software\\Tarvex, Inc.\\Tarvex Flurn\\jex\\lib\\x64\\", "", "REG_SZ",
                 f"{build}/hosts/jex/x64/libkyxjex.so")
        self.privd = None
        self.host = None

    def reg(self, *args):
        subprocess.run([f"{self.build}/tools/kyxreg", "--machine", "add", *args], env=self.env,
                       check=True, stdout=subprocess.DEVNULL)

    def start_privd(self):
        self.privd = subprocess.Popen(
            [f"{self.build}/hosts/priv/kyx-privd", "--socket", self.env["KYX_PRIV_SOCKET"],
             "--port", "0"], env=self.env, stdout=subprocess.PIPE,
            stderr=open(f"{self.work}/privd.err", "a"), text=True, bufsize=1)
        check(expect(self.privd.stdout, "listening on 127.0.0.1:", 30) is not None,
              "kyx-privd did not start")

    def stop_privd(self):
        if self.privd is not None:
            if self.privd.poll() is None:
                self.privd.send_signal(signal.SIGTERM)
            self.privd.wait(timeout=30)
            self.privd = None

    def start_host(self):
        env = dict(self.env)
        if os.environ.get("KYX_DEMO_CLIENT_PRELOAD"):
            env["LD_PRELOAD"] = os.environ["KYX_DEMO_CLIENT_PRELOAD"]
            options = os.environ.get("ASAN_OPTIONS")
            env["ASAN_OPTIONS"] = (options + ":" if options else "") + "verify_asan_link_order=0"
        self.host = subprocess.Popen(
            [f"{self.build}/hosts/jex/jex-client", "--service", f"{self.build}/libkyxService.so",
             "--flurn", str(FLURN), "--ruvo-gateway", "--ruvo-port", "0"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        line = expect(self.host.stdout, "jex-client: ruvo gateway 127.0.0.1:", 30)
        check(line is not None, "jex-client did not start its gateway")
        self.gateway_port = int(line.rsplit(":", 1)[1])
        check(seen_or_expect(self.host.stdout, f"jex-client: ready flurn={FLURN}"),
              "jex-client did not start")

    def counts(self):
        self.host.stdin.write("ruvo-counts\n")
        self.host.stdin.flush()
        line = expect(self.host.stdout, "jex-client: ruvo-counts", 10)
        check(line is not None, "jex-client did not give its gateway's counts")
        return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", line)}

    def stop_host(self):
        if self.host is None:
            return 0
        if self.host.poll() is None:
            try:
                self.host.stdin.close()
                return self.host.wait(timeout=60)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.host.kill()
        self.host.wait()
        return self.host.returncode

    def start_agent(self, *args, timeout=60):
        return subprocess.Popen(
            [self.agent, "--calls", "5", "--timeout",
             str(timeout), "--side-channel", "ruvo", *args], env=self.env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def control(self, line, answer):
        self.host.stdin.write(line + "\n")
        self.host.stdin.flush()
        check(expect(self.host.stdout, f"jex-client: {answer}", 10) is not None,
              f"jex-client did not take \"{line}\"")

    def log_marks(self):
        """Where every service log ends now: a case reads only what follows."""
        folder = f"{self.work}/logs"
        return {name: os.path.getsize(f"{folder}/{name}") for name in os.listdir(folder)}

    def service_log(self, process, marks):
        text = ""
        for name in sorted(os.listdir(f"{self.work}/logs")):
            if f"-{process}-" not in name:
                continue
            with open(f"{self.work}/logs/{name}", errors="replace") as f:
                f.seek(marks.get(name, 0))
                text += f.read()
        return text


class Relay:
    """The impairing relay in front of the gateway, named to the plugin's
    object instead of the gateway (ruvo-advertise)."""

    def __init__(self, road, loss):
        self.road = road
        link = f"loss={loss}"
        self.child = subprocess.Popen(
            [f"{road.build}/tests/support/udp_impair_relay/udp_impair_relay", "127.0.0.1", "0",
             "127.0.0.1", str(road.gateway_port), "--seed", "53", "--up", link, "--down", link],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        line = expect(self.child.stdout, "relay ", 30)
        check(line is not None, "the relay did not start")
        road.control(f"ruvo-advertise {int(line.split()[1])}", "ruvo-advertise")

    def lost(self):
        self.child.stdin.write("counts\n")
        self.child.stdin.flush()
        up, down = expect(self.child.stdout, "up ", 10), expect(self.child.stdout, "down ", 10)
        check(up is not None and down is not None, "the relay gave no counts")
        return [int(re.search(r" lost (\d+)", line).group(1)) for line in (up, down)]

    def stop(self):
        self.road.control("ruvo-advertise 0", "ruvo-advertise 0")
        finish(self.child, 10)


def host_line(road, prefix, before, seconds=60):
    """Whether jex-client printed a line starting with prefix beyond the
    `before` such lines of earlier cases."""
    end = time.monotonic() + seconds
    while count_seen(prefix) <= before:
        if time.monotonic() > end or expect(road.host.stdout, prefix,
                                            max(0.1, end - time.monotonic())) is None:
            return False
    return True


SANITIZED = os.environ.get("KYX_SANITIZER_BUILD") == "1"

# The road's cases, one agent each, against the same jex-client: how the
# gateway is set before the agent starts, the transfer, which side channel
# both ends end on, and what the service must (and must not) log.
CASES = [
    {
        # Both objects ask; RUVO_REQUEST with the listener's port, RUVO_REPLY
        # 0, and the transfer over RUVO through the gateway.
        "name": "transfer",
        "blobs": 10000, "size": 1024,
        "type": 3,
        "agent_log": [r"Obj\[Bulk\] Client RUVO connected on"],
        "client_log": [r"Obj\[Bulk\] RUVO connected\."],
        "forbidden": ["RUVO side channel requested but not initialized",
                      "Failed to add sidechannel", "downgrade", "Downgrade",
                      "RUVO not connected", "RUVO req failed"],
    },
    {
        # Nothing reaches the agent's listener: the client's connect fails
        # through its error callback, RUVO_REPLY -1, and both ends go on
        # over a PCoIP side channel.
        "name": "gateway drops everything",
        "drop": True,
        "blobs": 200, "size": 1024,
        "type": 1,
        "agent_log": [r"Obj\[Bulk\] Client RUVO not connected on"],
        "client_log": [r"Obj\[Bulk\] RUVO connected -?\d+ failed"],
        "forbidden": ["Failed to add sidechannel", "Obj[Bulk] Client RUVO connected on"],
    },
    {
        # The impairing relay in front of the gateway at 5 % loss each way:
        # 64 MiB each way (16 under a sanitizer) intact over RUVO.
        "name": "lossy relay",
        "loss": 0.05,
        "blobs": 256 if SANITIZED else 1024, "size": 65536,
        "type": 3,
        "agent_log": [r"Obj\[Bulk\] Client RUVO connected on"],
        "client_log": [r"Obj\[Bulk\] RUVO connected\."],
        "forbidden": ["Failed to add sidechannel", "downgrade", "Downgrade",
                      "RUVO not connected", "RUVO req failed"],
    },
]


def run_case(road, case):
    blobs, size = case["blobs"], case["size"]
    marks = road.log_marks()
    seen = {prefix: count_seen(prefix) for prefix in (
        "sample: Bulk asked for side channel type 3 (available here: yes)",
        "sample: Bulk side channel connected", f"sample: Bulk received {blobs} blobs")}
    relay = Relay(road, case["loss"]) if "loss" in case else None
    if case.get("drop"):
        road.control("ruvo-drop on", "ruvo-drop on")
    before = road.counts()
    child = road.start_agent("--blobs", str(blobs), "--blob-size", str(size),
                             "--hold-side-channel", "1", timeout=120)
    try:
        line = expect(child.stdout, "agent: KYXService_ServerInit(\"Sample\") -> channel", 60)
        check(line is not None and line.endswith("Flurn session"),
              f"the agent did not start in the Flurn session: {line}")
        check(expect(child.stdout, "agent: side channel ruvo available here: yes", 60) is not None,
              "RUVO is not available on the agent")
        check(expect(child.stdout, "agent: side channel ruvo connected", 60) is not None,
              "the agent's Bulk never saw its side channel connected")
        for prefix, before_count in seen.items():
            if "received" in prefix:
                continue
            check(host_line(road, prefix, before_count), f"jex-client never said \"{prefix}\"")
        outcome = expect(child.stdout, "agent: side channel ruvo: ", 300)
        check(outcome is not None and outcome.endswith("outcome ok") and
              f"{blobs} blobs of {size} bytes" in outcome, f"transfer: {outcome}")
        print(f"ruvo_road_test: {case['name']}: {outcome}")
        check(expect(child.stdout, "agent: side channel ruvo held") is not None,
              "the agent did not hold its side channel")
        after = road.counts()
        relayed = {k: after.get(k, 0) - before.get(k, 0) for k in after}
        print(f"ruvo_road_test: {case['name']}: gateway during the case: {relayed}")
        check(relayed.get("refused", 0) == 0, f"the gateway refused datagrams: {after}")
        if case["type"] == 3:
            # The blobs in datagrams below 1500 bytes: thousands each way.
            least = blobs * size // 1500 * 7 // 10
            check(relayed.get("up", 0) > least and relayed.get("down", 0) > least,
                  f"the side channel did not go through the gateway: {before} -> {after}")
        else:
            check(relayed.get("dropped", 0) > 0 and relayed.get("down", 0) == 0,
                  f"the gateway let the connect through: {before} -> {after}")
        if relay is not None:
            lost = relay.lost()
            print(f"ruvo_road_test: {case['name']}: the relay lost {lost[0]} up, {lost[1]} down")
            check(min(lost) > 0, f"the relay lost nothing: {lost}")
        child.stdin.write("go on\n")
        child.stdin.flush()
        check(finish(child) == 0, f"the agent exited with {child.returncode}")
        received = f"sample: Bulk received {blobs} blobs"
        check(host_line(road, received, seen[received]), "the plugin did not report its totals")
    finally:
        finish(child, 5)
        if case.get("drop"):
            road.control("ruvo-drop off", "ruvo-drop off")
        if relay is not None:
            relay.stop()
    agent_log = road.service_log(os.path.basename(road.agent), marks)
    # jex-client goes on: its logger may not have written the case's last
    # lines yet.
    end = time.monotonic() + 20
    while True:
        client_log = road.service_log("Client", marks)
        if (all(re.search(pattern, client_log) for pattern in case["client_log"]) and
                "with type (" in client_log) or time.monotonic() > end:
            break
        time.sleep(0.2)
    # RUVO_REQUEST with the agent's listening port.
    request = re.search(r"Obj\[Bulk\] request RUVO @ (\d+)", agent_log)
    check(request is not None and 0 < int(request.group(1)) < 65536,
          "the agent's Bulk sent no RUVO_REQUEST with a port")
    for pattern in case["agent_log"]:
        check(re.search(pattern, agent_log), f"the agent's service did not log /{pattern}/")
    for pattern in case["client_log"]:
        check(re.search(pattern, client_log), f"the client's service did not log /{pattern}/")
    for text in case["forbidden"]:
        check(text not in agent_log + client_log, f"the service logged \"{text}\"")
    # Both ends add the object's side channel of the same type.
    for end, log in (("agent", agent_log), ("client", client_log)):
        types = re.findall(r"add sideChannel\[\d+\] with type \((\d)\)", log)
        check(types == [str(case["type"])], f"the {end} added side channels of types {types}")


def main():
    build = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="kyx-ruvo-road-") as work:
        os.chmod(work, 0o700)
        road = Road(build, work, os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]))
        failed = None
        try:
            road.start_privd()
            road.start_host()
            for case in CASES:
                try:
                    run_case(road, case)
                except Failure as failure:
                    raise Failure(f"{case['name']}: {failure}")
                print(f"ruvo_road_test: {case['name']} OK")
            code = road.stop_host()
            check(code == 0, f"jex-client exited with {code}")
        except Failure as failure:
            failed = str(failure)
        finally:
            if road.host is not None and road.host.poll() is None:
                road.host.kill()
                road.host.wait()
            road.stop_privd()
            if failed is not None:
                print(f"ruvo_road_test: FAILED: {failed}")
                print("--- the last lines read\n" + "\n".join(lines.seen[-40:]))
                for name in sorted(os.listdir(f"{work}/logs")):
                    with open(f"{work}/logs/{name}", errors="replace") as f:
                        found = [t for t in f.read().splitlines() if "RUVO" in t.upper()]
                    print(f"--- {name}\n" + "\n".join(found[-60:]))
        if failed is not None:
            return 1
    print("ruvo_road_test: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
