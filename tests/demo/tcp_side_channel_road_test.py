#!/usr/bin/env python3
"""The sample plugin and agent over a TCP side channel, with its faults.

    tcp_side_channel_road_test.py BUILD_DIR

kyx-privd listens on a free port; pcoip-client hosts the sample plugin and
names that port as "VChan.Sample.listener"; kyx-sample-agent --side-channel
tcp loads the private service library, whose registration with kyx-privd
hands it the client's connection. Cases, in this order:

- transfer: both ends see Bulk's side channel connected (state 4) and say
  it is available; 10,000 requests with replies and as many notifications
  cross it while the main channel's byte count in the host's channel list
  stays flat;
- stream: the agent switches to stream data, its socket is the one
  kyx-privd accepted (its own end is kyx-privd's listening address), and
  2000 raw messages go to the framed plugin and back, parsed raw;
- stream without integrity: the same with "dataIntegrityCheckEnabled" false
  at both ends;
- both switch: the agent's first raw message tells the plugin to switch
  too, from its Bulk's callback on the instance thread; the plugin answers
  raw and echoes 2000 raw messages raw on the same socket (kyx-privd's
  accepted connection seen from the client's end);
- privd killed: kyx-privd dies right after the hand-over; the transfer goes
  on to the end (a new kyx-privd then takes the same port);
- short time to live: with "handshakeTTL" 500 ms and the main channel
  slowed by 700 ms per message, the registration expires before the client
  comes: both ends report the side channel failed, both agents' exits are
  clean;
- client killed: pcoip-client is killed mid-transfer: the agent sees the
  side channel lost, every request under way ends exactly once, and the
  service's exit is clean (a new pcoip-client follows);
- no listener: a client without "VChan.Sample.listener": TCP is available on
  the agent, not on the client, whose request is refused;
- nothing listening: the client's listener names a closed port: the client
  fails at once, long before the time to live;
- no kyx-privd: the agent's open fails with "Failed to set server channel to
  listen.", both objects end disconnected, and the agent's Bulk request that
  the plugin held unanswered is aborted.
"""
import os
import re
import signal
import socket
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


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Road:
    """The processes of the road and the test's own registry and folders."""

    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.agent = f"{build}/hosts/plugins/sample/kyx-sample-agent"
        self.kyxreg = f"{build}/tools/kyxreg"
        env = dict(os.environ)
        env["KYX_REGISTRY_MACHINE_ROOT"] = f"{work}/machine"
        env["KYX_REGISTRY_USER_ROOT"] = f"{work}/user"
        env["KYX_PCOIP_SESSION_DIR"] = f"{work}/session"
        env["KYX_PRIV_SOCKET"] = f"{work}/privd.sock"
        env["KYX_SESSION_ID"] = "1"
        self.env = env
        for d in ("machine", "user", "session", "logs"):
            os.mkdir(f"{work}/{d}", 0o700)
        self.reg(SVC, "logDirectory", "REG_SZ", f"{work}/logs")
        self.reg(SVC + "\\Plugins\\Sample", "Dll", "REG_SZ",
                 f"{build}/hosts/plugins/sample/libkyxSamplePlugin.so")
        self.reg("SOFTWARE\\Teradici\\Client\\VChan\\Plugins\\kyxService", "dll", "REG_SZ",
                 f"{build}/libkyxService.so")
        self.reg("Software\\Teradici\\PCoIP", "AgentDLL", "REG_SZ",
                 f"{build}/hosts/pcoip/pcoip_agent")
        self.reg("Software\\Tarvex, Inc.\\Tarvex WZN\\PalvoAgent", "InstallPath", "REG_SZ",
                 f"{build}/hosts/priv/")
        self.privd = None
        self.port = 0
        self.host = None

    def reg(self, *args):
        subprocess.run([self.kyxreg, "--machine", "add", *args], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)

    def start_privd(self, port=0):
        self.privd = subprocess.Popen(
            [f"{self.build}/hosts/priv/kyx-privd", "--socket", self.env["KYX_PRIV_SOCKET"],
             "--port", str(port)], env=self.env, stdout=subprocess.PIPE,
            stderr=open(f"{self.work}/privd.err", "a"), text=True, bufsize=1)
        line = expect(self.privd.stdout, "listening on 127.0.0.1:", 30)
        check(line is not None, "kyx-privd did not start")
        self.port = int(line.rsplit(":", 1)[1])

    def stop_privd(self, sig=signal.SIGTERM):
        if self.privd is not None:
            if self.privd.poll() is None:
                self.privd.send_signal(sig)
            self.privd.wait(timeout=30)
            self.privd = None

    def start_host(self, listener="privd"):
        env = dict(self.env)
        if os.environ.get("KYX_DEMO_CLIENT_PRELOAD"):
            env["LD_PRELOAD"] = os.environ["KYX_DEMO_CLIENT_PRELOAD"]
            options = os.environ.get("ASAN_OPTIONS")
            env["ASAN_OPTIONS"] = (options + ":" if options else "") + "verify_asan_link_order=0"
        args = [f"{self.build}/hosts/pcoip/pcoip-client"]
        if listener == "privd":
            listener = f"127.0.0.1:{self.port}"
        if listener is not None:
            args += ["--args", f"VChan.Sample.listener,{listener}"]
        self.host = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        check(expect(self.host.stdout, "pcoip-client: ready") is not None,
              "pcoip-client did not start")

    def stop_host(self):
        if self.host is None:
            return 0
        code = None
        if self.host.poll() is None:
            try:
                self.host.stdin.write("quit\n")
                self.host.stdin.flush()
                self.host.stdin.close()
                code = self.host.wait(timeout=60)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.host.kill()
        self.host.wait()
        code = self.host.returncode if code is None else code
        self.host = None
        return code

    def command(self, text):
        self.host.stdin.write(text + "\n")
        self.host.stdin.flush()

    def channels(self):
        """{name: (sent, received)} of the host's open channels."""
        self.command("channels")
        line = expect(self.host.stdout, "pcoip-client: channels", 10)
        check(line is not None, "the host did not list its channels")
        found = {}
        for item in line.split()[2:]:
            name, sent, received = item.rsplit(":", 2)
            found[name] = (int(sent), int(received))
        return found

    def wait_closed(self, seconds=30):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.channels() == {}:
                return True
            time.sleep(0.1)
        return False

    def start_agent(self, *args, timeout=60):
        return subprocess.Popen(
            [self.agent, "--calls", "5", "--timeout", str(timeout), "--side-channel", "tcp",
             *args], env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            bufsize=1)

    def agent_log(self):
        text = ""
        for name in sorted(os.listdir(f"{self.work}/logs")):
            with open(f"{self.work}/logs/{name}", errors="replace") as f:
                text += f.read()
        return text


def seen_or_expect(stream, prefix, seconds=30):
    return count_seen(prefix) > 0 or expect(stream, prefix, seconds) is not None


def new_or_expect(stream, prefix, before, seconds=30):
    """A line with prefix beyond the `before` already seen, now or later."""
    return count_seen(prefix) > before or expect(stream, prefix, seconds) is not None


def finish(child, seconds=120):
    try:
        return child.wait(timeout=seconds)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def main_channel(found):
    check(len(found) == 1, f"a TCP side channel opens no virtual channel: {found}")
    return next(iter(found.values()))


def transfer(road):
    blobs, size = 10000, 1024
    connected_before = count_seen("sample: Bulk side channel connected")
    child = road.start_agent("--blobs", str(blobs), "--blob-size", str(size),
                             "--hold-side-channel", "1")
    try:
        check(expect(child.stdout, "agent: side channel tcp available here: yes") is not None,
              "TCP is not available on the agent")
        check(expect(child.stdout, "agent: side channel tcp connected") is not None,
              "the agent's Bulk never saw its side channel connected")
        check(new_or_expect(road.host.stdout,
                            "sample: Bulk asked for side channel type 2 (available here: yes): "
                            "pending", 0), "the plugin did not ask with TCP available")
        check(new_or_expect(road.host.stdout, "sample: Bulk side channel connected",
                            connected_before), "the plugin's Bulk never saw its side channel up")
        sent_before, received_before = main_channel(road.channels())
        outcome = expect(child.stdout, "agent: side channel tcp: ")
        check(outcome is not None and outcome.endswith("outcome ok") and
              f"{blobs} blobs of {size} bytes" in outcome, f"transfer: {outcome}")
        check(expect(child.stdout, "agent: side channel tcp held") is not None,
              "the agent did not hold its side channel")
        sent, received = main_channel(road.channels())
        print(f"tcp_side_channel_road_test: main channel during the transfer: "
              f"{sent - sent_before} bytes sent, {received - received_before} received")
        # Ten Echo calls cross it meanwhile; the blobs (10 MiB each way) do not.
        check(sent - sent_before < 64 * 1024 and received - received_before < 64 * 1024,
              f"the main channel carried the bulk: {sent_before}->{sent}, "
              f"{received_before}->{received}")
        child.stdin.write("go on\n")
        child.stdin.flush()
        check(finish(child) == 0, f"the agent exited with {child.returncode}")
        check(seen_or_expect(road.host.stdout, f"sample: Bulk received {blobs} blobs"),
              "the plugin did not report its totals")
    finally:
        finish(child, 5)
    check(road.wait_closed(), "the agent's channels stayed open")


def stream(road):
    messages = 2000
    child = road.start_agent("--blobs", "100", "--blob-size", "4096", "--stream-data",
                             str(messages))
    try:
        line = expect(child.stdout, "agent: stream data tcp: socket ")
        check(line is not None, "the agent did not switch to stream data")
        local, peer = re.match(r".*socket (\S+) -> (\S+)$", line).groups()
        check(local == f"127.0.0.1:{road.port}",
              f"the agent's socket {local} -> {peer} is not one kyx-privd accepted on port "
              f"{road.port}")
        outcome = expect(child.stdout, "agent: stream data tcp: ")
        check(outcome is not None and outcome.endswith("outcome ok") and
              f"{messages} messages of 4096 bytes" in outcome, f"stream data: {outcome}")
        check(finish(child) == 0, f"the agent exited with {child.returncode}")
        check(seen_or_expect(road.host.stdout,
                             f"sample: Bulk echoed {messages} stream-data messages"),
              "the plugin did not echo every raw message")
    finally:
        finish(child, 5)
    check("bytes read before the switch" not in road.agent_log(),
          "bytes were dropped at the switch although the plugin sent none")
    check(road.wait_closed(), "the switched agent's channels stayed open")


def stream_without_integrity(road):
    """The same across the boundary with the integrity check off at both ends
    (the frames then carry no hash; each end reads its own setting)."""
    keys = [SVC + "\\Plugins\\Sample", "SOFTWARE\\Tarvex, Inc.\\Tarvex Sample"]
    for key in keys:
        road.reg(key, "dataIntegrityCheckEnabled", "REG_SZ", "false")
    try:
        stream(road)
    finally:
        for key in keys:
            road.reg(key, "dataIntegrityCheckEnabled", "REG_SZ", "true")
    check(road.agent_log().count("Disabling the Data Integrity Check") >= 1,
          "the agent's side channel kept its integrity check")


def both_switch(road):
    messages = 2000
    child = road.start_agent("--blobs", "100", "--blob-size", "4096", "--stream-data",
                             str(messages), "--plugin-switch", "1")
    try:
        line = expect(child.stdout, "agent: stream data tcp: socket ")
        check(line is not None, "both switch: the agent did not switch")
        local, peer = re.match(r".*socket (\S+) -> (\S+)$", line).groups()
        check(expect(child.stdout, "agent: stream data tcp: the plugin switched too") is not None,
              "both switch: the plugin did not answer raw")
        switched = expect(road.host.stdout, "sample: Bulk switched to stream data, socket ", 30)
        check(switched is not None, "both switch: the plugin did not switch")
        client_local, client_peer = re.match(r".*socket (\S+) -> (\S+)$", switched).groups()
        check(client_peer == local and client_local == peer,
              f"both switch: the plugin's socket {client_local} -> {client_peer} is not the "
              f"agent's {local} -> {peer}")
        outcome = expect(child.stdout, "agent: stream data tcp: ")
        check(outcome is not None and outcome.endswith("outcome ok") and
              f"{messages} messages of 4096 bytes" in outcome, f"both switch: {outcome}")
        check(finish(child) == 0, f"both switch: the agent exited with {child.returncode}")
        check(seen_or_expect(road.host.stdout,
                             f"sample: Bulk echoed {messages} raw stream-data messages"),
              "both switch: the plugin did not echo every raw message raw")
    finally:
        finish(child, 5)
    log = road.agent_log()
    check("bytes read before the switch" not in log,
          "both switch: bytes were dropped at a switch")
    check(road.wait_closed(), "both switch: the agent's channels stayed open")


def privd_killed(road):
    child = road.start_agent("--blobs", "3000", "--blob-size", "4096")
    try:
        check(expect(child.stdout, "agent: side channel tcp connected") is not None,
              "privd killed: the side channel did not connect")
        road.stop_privd(signal.SIGKILL)
        outcome = expect(child.stdout, "agent: side channel tcp: ")
        check(outcome is not None and outcome.endswith("outcome ok"),
              f"the side channel did not outlive kyx-privd: {outcome}")
        check(finish(child) == 0, f"the agent exited with {child.returncode}")
    finally:
        finish(child, 5)
    check(road.wait_closed(), "the agent's channels stayed open")
    road.start_privd(road.port)


def short_ttl(road):
    lost_before = count_seen("sample: Bulk side channel lost")
    road.reg(SVC, "handshakeTTL", "REG_DWORD", "500")
    try:
        child = road.start_agent("--blobs", "10", "--hold-side-channel", "1", timeout=20)
        try:
            check(expect(child.stdout, "agent: side channel tcp available here: yes") is not None,
                  "short TTL: the agent did not get to Bulk")
            road.command("slow 0 700")
            line = expect(child.stdout, "agent: side channel tcp: did not connect", 60)
            check(line is not None and line.endswith("(object state 0)"),
                  f"short TTL: the agent did not report the side channel failed: {line}")
            check(expect(child.stdout, "agent: side channel tcp held") is not None,
                  "short TTL: the agent did not hold its Bulk")
            # The client learns it when kyx-privd gives up on its unknown id.
            check(new_or_expect(road.host.stdout, "sample: Bulk side channel lost", lost_before),
                  "short TTL: the plugin did not report the side channel failed")
            road.command("slow 0 0")
            child.stdin.write("go on\n")
            child.stdin.flush()
            check(expect(child.stdout, "agent: KYXService_ServerExit() -> 1", 30) is not None,
                  "short TTL: the service's exit was not clean")
            check(finish(child) == 6, f"short TTL: the agent exited with {child.returncode}")
        finally:
            road.command("slow 0 0")
            finish(child, 5)
    finally:
        road.reg(SVC, "handshakeTTL", "REG_DWORD", "180000")
    check(road.wait_closed(), "the agent's channels stayed open")


def client_killed(road):
    child = road.start_agent("--blobs", "100000000", "--blob-size", "4096")
    try:
        check(expect(child.stdout, "agent: side channel tcp connected") is not None,
              "client killed: the side channel did not connect")
        time.sleep(0.5)  # well inside the transfer
        road.host.kill()
        road.host.wait()
        road.host = None
        lost = expect(child.stdout, "agent: side channel tcp lost: ", 60)
        print(f"tcp_side_channel_road_test: {lost}")
        check(lost is not None, "the agent's Bulk did not lose its side channel")
        numbers = re.search(r"(\d+) requests sent, (\d+) answered, (\d+) aborted, (\d+) still "
                            r"pending, (\d+) completed twice", lost)
        check(numbers is not None, lost)
        sent, answered, aborted, pending, twice = map(int, numbers.groups())
        check(sent > 0 and answered + aborted == sent and pending == 0 and twice == 0,
              f"client killed: requests did not end exactly once: {lost}")
        check(expect(child.stdout, "agent: KYXService_ServerExit() -> 1", 60) is not None,
              "client killed: the service's exit was not clean")
        check(finish(child) == 6, f"client killed: the agent exited with {child.returncode}")
    finally:
        finish(child, 5)
    road.start_host()


def refused_without_listener(road):
    check(road.stop_host() == 0, "pcoip-client did not end cleanly")
    road.start_host(listener=None)
    child = road.start_agent("--blobs", "10")
    try:
        check(expect(child.stdout, "agent: side channel tcp available here: yes") is not None,
              "TCP is not available on the agent")
        check(expect(road.host.stdout,
                     "sample: Bulk asked for side channel type 2 (available here: no): refused",
                     30) is not None, "a client without a listener did not refuse TCP")
        check(expect(child.stdout, "agent: side channel tcp: refused by the plugin") is not None,
              "the agent did not hear the refusal")
        check(finish(child) == 6, f"the agent exited with {child.returncode}")
    finally:
        finish(child, 5)
    check(road.stop_host() == 0, "pcoip-client did not end cleanly")


def nothing_listening(road):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()  # bound once, never listening
    road.reg(SVC, "handshakeTTL", "REG_DWORD", "5000")
    try:
        road.start_host(listener=f"127.0.0.1:{port}")
        child = road.start_agent("--blobs", "10", "--hold-side-channel", "1", timeout=30)
        try:
            check(expect(road.host.stdout, "sample: Bulk asked for side channel type 2 "
                         "(available here: yes): pending", 60) is not None,
                  "nothing listening: the plugin did not ask")
            asked = time.monotonic()
            check(expect(road.host.stdout, "sample: Bulk side channel lost", 30) is not None,
                  "nothing listening: the plugin's side channel did not fail")
            took = time.monotonic() - asked
            check(took < 3.0, f"nothing listening: the client took {took:.1f} s to fail")
            # The agent's registration expires in its own time.
            line = expect(child.stdout, "agent: side channel tcp: did not connect", 30)
            check(line is not None and line.endswith("(object state 0)"),
                  f"nothing listening: the agent did not report the failure: {line}")
            child.stdin.write("go on\n")
            child.stdin.flush()
            check(finish(child) == 6, f"the agent exited with {child.returncode}")
        finally:
            finish(child, 5)
        check(road.stop_host() == 0, "pcoip-client did not end cleanly")
    finally:
        road.reg(SVC, "handshakeTTL", "REG_DWORD", "180000")


def no_privd(road):
    road.stop_privd()
    road.start_host()
    lost_before = count_seen("sample: Bulk side channel lost")
    child = road.start_agent("--blobs", "10", "--hold-side-channel", "1", "--bulk-pending", "1")
    try:
        line = expect(child.stdout, "agent: side channel tcp: ", 60)
        check(line is not None and ("refused here" in line or "object state 0" in line),
              f"no kyx-privd: the agent's side channel did not fail: {line}")
        line = expect(child.stdout, "agent: Bulk's held request ", 30)
        check(line is not None and line.endswith("aborted, error 0xC0C70006"),
              f"no kyx-privd: the request under way did not end aborted: {line}")
        check(new_or_expect(road.host.stdout, "sample: Bulk side channel lost", lost_before),
              "no kyx-privd: the plugin's Bulk did not end disconnected")
        child.stdin.write("go on\n")
        child.stdin.flush()
        check(finish(child) == 6, f"no kyx-privd: the agent exited with {child.returncode}")
    finally:
        finish(child, 5)
    check("Failed to set server channel to listen." in road.agent_log(),
          "no kyx-privd: the open did not fail as it should")
    check(road.stop_host() == 0, "pcoip-client did not end cleanly")


def main():
    build = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="kyx-tcp-road-") as work:
        os.chmod(work, 0o700)
        road = Road(build, work)
        try:
            road.start_privd()
            road.start_host()
            for case in (transfer, stream, stream_without_integrity, both_switch, privd_killed,
                         short_ttl, client_killed, refused_without_listener, nothing_listening,
                         no_privd):
                try:
                    case(road)
                except Failure as failure:
                    print(f"tcp_side_channel_road_test: {case.__name__}: {failure}")
                    print("\n".join(lines.seen))
                    return 1
                print(f"tcp_side_channel_road_test: {case.__name__} OK")
            print("tcp_side_channel_road_test: OK")
            return 0
        finally:
            if road.host is not None:
                road.host.kill()
                road.host.wait()
            road.stop_privd(signal.SIGKILL)


if __name__ == "__main__":
    sys.exit(main())
