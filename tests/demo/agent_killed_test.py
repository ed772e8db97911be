#!/usr/bin/env python3
"""The sample agent ending in the middle of its calls.

    agent_killed_test.py BUILD_DIR

pcoip-client hosts the sample plugin; the sample agent pairs Echo, holds a
request of the plugin unanswered and runs echo calls without end; it is
killed (SIGKILL) mid-call. The client side must then abort the plugin's
pending request (once) and end the plugin instance of that channel cleanly
(the channel is gone, the instance is destroyed), stay usable (a second agent
pairs and finishes its calls). A third agent, with every message held up by
the host, ends the service while its calls are pending and its object is
alive: its exit must succeed and the process end cleanly (under the
sanitizers: nothing leaked). pcoip-client then exits 0 when asked to quit.
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from pipe_lines import PipeLines  # noqa: E402
from scratch_folder import ScratchFolder  # noqa: E402


def main():
    build = os.path.abspath(sys.argv[1])
    client = f"{build}/hosts/pcoip/pcoip-client"
    agent = f"{build}/hosts/plugins/sample/kyx-sample-agent"
    kyxreg = f"{build}/tools/kyxreg"
    with ScratchFolder("kyx-agent-killed-") as work:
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
        reg(svc, "logLevel", "REG_SZ", "DEBUG")
        # The endless echo calls log at DEBUG as long as the first agent runs
        # (and without end if the test is stopped before it kills that
        # agent): the logs roll at 1 MiB and keep two old files, so the
        # folder stays small however long that takes.
        reg(svc, "logMaxFileSizeMB", "REG_DWORD", "1")
        reg(svc, "logMaxRollingFiles", "REG_DWORD", "2")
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
            return run(host, agent, env, work)
        finally:
            if host.poll() is None:
                host.kill()
            host.wait()


# Every line read from the children's pipes, for checks of lines that other
# waits passed over.
lines = PipeLines()
expect = lines.expect
count_seen = lines.count
seen = lines.seen


def channels(host):
    host.stdin.write("channels\n")
    host.stdin.flush()
    line = expect(host.stdout, "pcoip-client: channels", 10)
    return None if line is None else line.split()[2:]


def run(host, agent, env, work):
    if expect(host.stdout, "pcoip-client: ready") is None:
        print("agent_killed_test: pcoip-client did not start")
        return 1
    first = subprocess.Popen([agent, "--calls", "100000000", "--timeout", "60",
                              "--hold-plugin-request", "1"], env=env,
                             stdout=subprocess.PIPE, text=True, bufsize=1)
    try:
        if expect(first.stdout, 'agent: object "Echo" created here and by the plugin') is None:
            print("agent_killed_test: the first agent did not pair")
            return 1
        if expect(first.stdout, 'agent: the plugin\'s request "asked" is held') is None:
            print("agent_killed_test: the first agent did not hold the plugin's request")
            return 1
        if expect(first.stdout, "agent: call notify") is None:
            print("agent_killed_test: the first agent made no calls")
            return 1
        time.sleep(0.5)  # well inside the endless echo calls
        open_before = channels(host)
        first.send_signal(signal.SIGKILL)
    finally:
        if first.poll() is None:
            first.kill()
        first.wait()
    print(f"agent_killed_test: channels before the kill: {open_before}")
    if not open_before:
        print("agent_killed_test: no channel was open while the agent ran")
        return 1
    end = time.monotonic() + 20
    while time.monotonic() < end and channels(host):
        time.sleep(0.1)
    if channels(host):
        print("agent_killed_test: the killed agent's channel stayed open")
        return 1
    # The instance thread destroys the plugin instance as it ends. The client
    # log is no witness: at DEBUG, the flood of echo calls before the kill can
    # make its writer drop lines, the end of the instance among them.
    destroyed = "sample: instance destroyed"
    if count_seen(destroyed) == 0 and expect(host.stdout, destroyed, 60) is None:
        print("agent_killed_test: the plugin instance did not end")
        print("\n".join(seen))
        return 1
    aborted = 'sample: request "asked" aborted'
    if count_seen(aborted) == 0:
        expect(host.stdout, aborted, 30)
    if count_seen(aborted) != 1 or count_seen('sample: request "asked" answered') != 0:
        print("agent_killed_test: the plugin's pending request was not aborted exactly once")
        print("\n".join(seen))
        return 1
    print(f"agent_killed_test: {[l for l in seen if l.startswith(aborted)][0]}")
    second = subprocess.run([agent, "--calls", "20", "--timeout", "60"], env=env,
                            stdout=subprocess.PIPE, text=True, timeout=300)
    print(second.stdout)
    if second.returncode != 0:
        print(f"agent_killed_test: the second agent exited with {second.returncode}")
        return 1
    host.stdin.write("slow 0 300\n")
    host.stdin.flush()
    if expect(host.stdout, "pcoip-client: slow", 10) is None:
        print("agent_killed_test: pcoip-client did not slow its links")
        return 1
    third = subprocess.run([agent, "--exit-with-pending", "16", "--timeout", "60"], env=env,
                           stdout=subprocess.PIPE, text=True, timeout=300)
    print(third.stdout)
    if third.returncode != 0 or "16 calls sent" not in third.stdout:
        print(f"agent_killed_test: the agent that exits with pending calls ended with "
              f"{third.returncode}")
        return 1
    end = time.monotonic() + 30
    while time.monotonic() < end and channels(host):
        time.sleep(0.1)
    if channels(host):
        print("agent_killed_test: the third agent's channel stayed open")
        return 1
    host.stdin.write("quit\n")
    host.stdin.flush()
    host.stdin.close()
    code = host.wait(timeout=60)
    if code != 0:
        print(f"agent_killed_test: pcoip-client exited with {code}")
        return 1
    print("agent_killed_test: OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
