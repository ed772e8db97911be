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

jex-client exits 0 at the end (under the sanitizers: nothing leaked).
"""
import os
import re
import signal
import subprocess
import sys
import tempfile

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

    def service_log(self, process):
        text = ""
        for name in sorted(os.listdir(f"{self.work}/logs")):
            if f"-{process}-" not in name:
                continue
            with open(f"{self.work}/logs/{name}", errors="replace") as f:
                text += f.read()
        return text


def transfer(road):
    blobs, size = 10000, 1024
    before = road.counts()
    child = road.start_agent("--blobs", str(blobs), "--blob-size", str(size),
                             "--hold-side-channel", "1")
    try:
        line = expect(child.stdout, "agent: KYXService_ServerInit(\"Sample\") -> channel", 60)
        check(line is not None and line.endswith("Flurn session"),
              f"the agent did not start in the Flurn session: {line}")
        check(expect(child.stdout, "agent: side channel ruvo available here: yes", 60) is not None,
              "RUVO is not available on the agent")
        check(expect(child.stdout, "agent: side channel ruvo connected", 60) is not None,
              "the agent's Bulk never saw its RUVO side channel connected")
        check(seen_or_expect(host_out(road),
                             "sample: Bulk asked for side channel type 3 (available here: yes)"),
              "the plugin did not ask for RUVO with RUVO available")
        check(seen_or_expect(host_out(road), "sample: Bulk side channel connected"),
              "the plugin's Bulk never saw its side channel up")
        outcome = expect(child.stdout, "agent: side channel ruvo: ", 120)
        check(outcome is not None and outcome.endswith("outcome ok") and
              f"{blobs} blobs of {size} bytes" in outcome, f"transfer: {outcome}")
        print(f"ruvo_road_test: {outcome}")
        check(expect(child.stdout, "agent: side channel ruvo held") is not None,
              "the agent did not hold its side channel")
        after = road.counts()
        relayed = {k: after.get(k, 0) - before.get(k, 0) for k in after}
        print(f"ruvo_road_test: gateway during the transfer: {relayed}")
        # 10 MiB each way in datagrams below 1500 bytes: thousands each way.
        check(relayed.get("up", 0) > 7000 and relayed.get("down", 0) > 7000,
              f"the side channel did not go through the gateway: {before} -> {after}")
        check(relayed.get("refused", 0) == 0, f"the gateway refused datagrams: {after}")
        child.stdin.write("go on\n")
        child.stdin.flush()
        check(finish(child) == 0, f"the agent exited with {child.returncode}")
        check(seen_or_expect(host_out(road), f"sample: Bulk received {blobs} blobs"),
              "the plugin did not report its totals")
    finally:
        finish(child, 5)
    agent_log, client_log = road.service_log(os.path.basename(road.agent)), road.service_log("Client")
    # RUVO_REQUEST with the agent's listening port, RUVO_REPLY 0 from the client.
    request = re.search(r"Obj\[Bulk\] request RUVO @ (\d+)", agent_log)
    check(request is not None and 0 < int(request.group(1)) < 65536,
          "the agent's Bulk sent no RUVO_REQUEST with a port")
    check("Obj[Bulk] Client RUVO connected on" in agent_log,
          "the agent's Bulk did not hear RUVO_REPLY 0")
    check("Obj[Bulk] RUVO connected." in client_log or
          "Obj[Bulk] RUVO socket connected" in client_log,
          "the plugin's Bulk did not connect its RUVO socket")
    for text in ("RUVO side channel requested but not initialized", "Failed to add sidechannel",
                 "downgrade", "Downgrade", "RUVO not connected", "RUVO req failed"):
        check(text not in agent_log + client_log, f"the service logged \"{text}\"")


def host_out(road):
    return road.host.stdout


def main():
    build = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="kyx-ruvo-road-") as work:
        os.chmod(work, 0o700)
        road = Road(build, work, os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]))
        failed = None
        try:
            road.start_privd()
            road.start_host()
            transfer(road)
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
