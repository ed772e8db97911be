#!/usr/bin/env python3
"""kyxService as an outside project sees it.

    package_test.py BUILD_DIR SOURCE_DIR CMAKE PCOIP_CLIENT

Installs the build into a temporary prefix and moves the prefix (an
installed tree must not depend on where it was put), checks what it holds,
and builds the sample plugin and the sample agent against it twice: with
pkg-config and a plain C99 compiler, and with CMake's find_package. Each
pair then talks: pcoip-client (the host, from the build tree) loads the
installed libkyxService.so, which loads the outside plugin, and the outside
agent, linked against the installed library, pairs with it and finishes its
calls.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from pipe_lines import PipeLines  # noqa: E402

STRICT_C = ["-std=c99", "-pedantic", "-Werror", "-Wall", "-Wextra"]


def run(args, **kw):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            **kw)
    if result.returncode != 0:
        raise SystemExit(f"package_test: {' '.join(args)} failed:\n{result.stdout}")
    return result.stdout


def check_tree(prefix, forbidden):
    """The installed files, and no path of the build, the sources or the
    first prefix in any of them."""
    libdirs = glob.glob(f"{prefix}/lib*/libkyxService.so")
    if len(libdirs) != 1:
        raise SystemExit(f"package_test: no single libkyxService.so under {prefix}")
    libdir = os.path.dirname(libdirs[0])
    for path in [f"{prefix}/include/kyxService/kyxService.h",
                 f"{prefix}/include/kyxService/kyxServiceAgent.h",
                 f"{prefix}/include/kyxService/kyxServicePlugin.h",
                 f"{prefix}/bin/kyxreg",
                 f"{libdir}/pkgconfig/kyxservice.pc",
                 f"{libdir}/cmake/kyxService/kyxServiceConfig.cmake",
                 f"{libdir}/cmake/kyxService/kyxServiceConfigVersion.cmake"]:
        if not os.path.exists(path):
            raise SystemExit(f"package_test: {path} was not installed")
    dynamic = run(["readelf", "-d", f"{libdir}/libkyxService.so"])
    if "Library soname: [libkyxService.so.1]" not in dynamic:
        raise SystemExit(f"package_test: the library has no SONAME libkyxService.so.1:\n{dynamic}")
    if not os.path.islink(f"{libdir}/libkyxService.so"):
        raise SystemExit("package_test: libkyxService.so is not the link to the versioned file")
    for binary in [f"{libdir}/libkyxService.so", f"{prefix}/bin/kyxreg"]:
        for line in run(["readelf", "-d", binary]).splitlines():
            if "RPATH" in line or "RUNPATH" in line:
                raise SystemExit(f"package_test: {binary} keeps a search path: {line}")
    for root, _, files in os.walk(prefix):
        for name in files:
            path = os.path.join(root, name)
            if os.path.islink(path) or not name.endswith((".h", ".pc", ".cmake")):
                continue
            text = open(path, encoding="utf-8").read()
            for leak in forbidden:
                if leak in text:
                    raise SystemExit(f"package_test: {path} names {leak}")
    return libdir


def build_with_pkg_config(prefix, libdir, samples, out):
    env = dict(os.environ, PKG_CONFIG_PATH=f"{libdir}/pkgconfig")
    cflags = run(["pkg-config", "--cflags", "kyxservice"], env=env).split()
    libs = run(["pkg-config", "--libs", "kyxservice"], env=env).split()
    if not any(flag.startswith(f"-I{prefix}") for flag in cflags):
        raise SystemExit(f"package_test: pkg-config names no header folder in the prefix: {cflags}")
    os.makedirs(out)
    plugin = f"{out}/libSamplePlugin.so"
    agent = f"{out}/sample-agent"
    run(["cc", *STRICT_C, "-fPIC", "-shared", f"{samples}/sample_plugin.c", *cflags, "-o", plugin])
    run(["cc", *STRICT_C, f"{samples}/sample_agent.c", *cflags, *libs, f"-Wl,-rpath,{libdir}",
         "-o", agent])
    return plugin, agent


def build_with_cmake(cmake, prefix, samples, out):
    source = f"{out}/src"
    os.makedirs(source)
    with open(f"{source}/CMakeLists.txt", "w") as f:
        f.write(f"""cmake_minimum_required(VERSION 3.25)
project(outside C)
find_package(kyxService 1 CONFIG REQUIRED)
add_library(sample_plugin MODULE {samples}/sample_plugin.c)
target_link_libraries(sample_plugin PRIVATE kyxService::kyxService)
add_executable(sample_agent {samples}/sample_agent.c)
target_link_libraries(sample_agent PRIVATE kyxService::kyxService)
""")
    run([cmake, "-S", source, "-B", f"{out}/build", "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={prefix}",
         "-DCMAKE_BUILD_TYPE=Release"])
    run([cmake, "--build", f"{out}/build"])
    return f"{out}/build/libsample_plugin.so", f"{out}/build/sample_agent"


def expect(stream, prefix, seconds):
    return PipeLines().expect(stream, prefix, seconds) is not None


def talk(what, build, client, prefix, libdir, plugin, agent, work):
    """The outside agent against the outside plugin, over the installed
    library."""
    linked = run(["ldd", agent])
    if f"{libdir}/libkyxService.so.1" not in linked:
        raise SystemExit(f"package_test ({what}): the agent does not use the installed "
                         f"library:\n{linked}")
    env = dict(os.environ)
    env["KYX_REGISTRY_MACHINE_ROOT"] = f"{work}/machine"
    env["KYX_REGISTRY_USER_ROOT"] = f"{work}/user"
    env["KYX_PCOIP_SESSION_DIR"] = f"{work}/session"
    env["KYX_SESSION_ID"] = "1"
    for d in ("machine", "user", "session", "logs"):
        os.mkdir(f"{work}/{d}", 0o700)
    svc = "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService"
    kyxreg = f"{prefix}/bin/kyxreg"
    for args in [(svc, "logDirectory", "REG_SZ", f"{work}/logs"),
                 (svc + "\\Plugins\\Sample", "Dll", "REG_SZ", plugin),
                 ("Software\\Teradici\\PCoIP", "AgentDLL", "REG_SZ",
                  f"{build}/hosts/pcoip/pcoip_agent")]:
        run([kyxreg, "--machine", "add", *args], env=env)
    host = subprocess.Popen([client, "--plugin", f"{libdir}/libkyxService.so"], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    try:
        if not expect(host.stdout, "pcoip-client: ready", 60):
            raise SystemExit(f"package_test ({what}): pcoip-client did not start")
        result = subprocess.run([agent, "--calls", "20", "--timeout", "60"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=120)
        print(result.stdout)
        for line in ['agent: object "Echo" created here and by the plugin: paired',
                     "agent: KYXService_ServerExit() -> 1"]:
            if line not in result.stdout:
                raise SystemExit(f"package_test ({what}): the agent did not say {line!r}")
        if result.returncode != 0:
            raise SystemExit(f"package_test ({what}): the agent exited {result.returncode}")
        host.stdin.close()
        if host.wait(60) != 0:
            raise SystemExit(f"package_test ({what}): pcoip-client exited {host.returncode}")
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()


def main():
    build, source, cmake, client = (os.path.abspath(a) for a in sys.argv[1:5])
    samples = f"{source}/hosts/plugins/sample"
    with tempfile.TemporaryDirectory(prefix="kyx-package-") as work:
        os.chmod(work, 0o700)
        first = f"{work}/first-prefix"
        run([cmake, "--install", build, "--prefix", first])
        prefix = f"{work}/moved-prefix"
        shutil.move(first, prefix)
        libdir = check_tree(prefix, [build, source, first])
        pairs = {
            "pkg-config": build_with_pkg_config(prefix, libdir, samples, f"{work}/pc"),
            "find_package": build_with_cmake(cmake, prefix, samples, f"{work}/cm"),
        }
        for what, (plugin, agent) in pairs.items():
            session = f"{work}/run-{what}"
            os.mkdir(session, 0o700)
            talk(what, build, client, prefix, libdir, plugin, agent, session)
            print(f"package_test: {what}: the outside plugin and agent talked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
