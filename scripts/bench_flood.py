#!/usr/bin/env python3
"""Flood benchmark: a hostile device on the LAN against the running program.

Three test hosts in network namespaces (scripts/netns): flood-1 runs the
program in interactive mode (under a pseudo-terminal), flood-2 is the hostile
device (with extra addresses in the same /24), flood-3 is a legitimate client
that asks for the info record with curl during and after each flood. Every
case starts a fresh program and prints peak RSS, CPU, open descriptors and
whether the legitimate request was answered during and after the flood.
Nothing leaves the namespaces. Run as root; scripts/bench-flood builds and
calls this.
"""
import argparse
import asyncio
import json
import os
import pty
import random
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NETNS = os.path.join(HERE, "netns")
NAME = "flood"
VICTIM, ATTACKER, CLIENT = f"{NAME}-1", f"{NAME}-2", f"{NAME}-3"
VICTIM_IP, ATTACKER_IP, CLIENT_IP = "198.18.0.11", "198.18.0.12", "198.18.0.13"
ATTACKER_EXTRA = [f"198.18.0.{100 + i}" for i in range(8)]
PORT = 53317
GROUP = "224.0.0.167"
INFO_URL = f"https://{VICTIM_IP}:{PORT}/api/quillvane/v2/info"
REGISTER_PATH = "/api/quillvane/v2/register"


def sh(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, **kw)


def in_ns(host, *args):
    return ["ip", "netns", "exec", host, *args]


# ---------------------------------------------------------------- the program

class Victim:
    """The program on flood-1, with its own configuration folder."""

    def __init__(self, program, config_template, extra_addresses=()):
        self.config = tempfile.mkdtemp(prefix="flood-config-")
        if config_template:
            shutil.copytree(config_template, os.path.join(self.config, "tallowmere-cli"))
        self.program = program
        self.destination = tempfile.mkdtemp(prefix="flood-dest-")
        self.extra = list(extra_addresses)
        for address in self.extra:
            sh(*in_ns(VICTIM, "ip", "addr", "add", f"{address}/24", "dev", "eth0"))
        master, slave = pty.openpty()
        env = dict(os.environ, XDG_CONFIG_HOME=self.config, TERM="xterm")
        self.proc = subprocess.Popen(
            in_ns(VICTIM, program, "--alias", "victim", "--destination", self.destination),
            stdin=slave, stdout=slave, stderr=slave, env=env, close_fds=True)
        os.close(slave)
        self.master = master
        self.output = bytearray()
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()
        self.pid = self.proc.pid  # ip netns exec execs the program

    def _drain(self):
        while True:
            try:
                ready, _, _ = select.select([self.master], [], [], 0.5)
                if ready:
                    data = os.read(self.master, 65536)
                    if not data:
                        return
                    self.output = (self.output + data)[-65536:]
            except OSError:
                return

    def status(self, key):
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith(key + ":"):
                        return int(line.split()[1]) // 1024  # MiB
        except OSError:
            return None
        return None

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tick = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / tick

    def fds(self):
        try:
            return len(os.listdir(f"/proc/{self.pid}/fd"))
        except OSError:
            return None

    def alive(self):
        return self.proc.poll() is None

    def wait_listening(self, limit=30):
        deadline = time.time() + limit
        while time.time() < deadline:
            r = subprocess.run(in_ns(VICTIM, "ss", "-Hltn", f"sport = :{PORT}"), capture_output=True, text=True)
            if r.stdout.strip():
                return True
            time.sleep(0.1)
        return False

    def stop(self):
        if self.alive():
            os.write(self.master, b"q")
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.close(self.master)
        for address in self.extra:
            sh(*in_ns(VICTIM, "ip", "addr", "del", f"{address}/24", "dev", "eth0"), check=False)
        shutil.rmtree(self.config, ignore_errors=True)
        shutil.rmtree(self.destination, ignore_errors=True)


class Sampler:
    """Samples the program's RSS and descriptors every 50 ms in a thread."""

    def __init__(self, victim):
        self.victim = victim
        self.peak_rss = 0
        self.peak_fds = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.cpu_start = victim.cpu_seconds()
        self.time_start = time.time()
        self.thread.start()

    def _run(self):
        while self.running:
            rss = self.victim.status("VmRSS")
            fds = self.victim.fds()
            if rss is not None:
                self.peak_rss = max(self.peak_rss, rss)
            if fds is not None:
                self.peak_fds = max(self.peak_fds, fds)
            time.sleep(0.05)

    def finish(self):
        self.running = False
        self.thread.join()
        cpu = self.victim.cpu_seconds() - self.cpu_start if self.victim.alive() else float("nan")
        wall = time.time() - self.time_start
        return cpu, wall


def legit_info(certs, limit=2.0):
    """The legitimate client's info request from flood-3: (answered, seconds)."""
    start = time.time()
    r = subprocess.run(in_ns(CLIENT, "curl", "-sk", "--max-time", str(limit), "--cert", certs["cert"], "--key",
                             certs["key"], "-o", "/dev/null", "-w", "%{http_code}", INFO_URL),
                       capture_output=True, text=True)
    return r.stdout.strip() == "200", time.time() - start


class LegitProbe:
    """Asks for the info record every `interval` seconds (after `delay`) while a flood runs."""

    def __init__(self, certs, limit=2.0, interval=1.0, delay=1.0):
        self.results = []
        self.running = True
        self.certs, self.limit, self.interval, self.delay = certs, limit, interval, delay
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        time.sleep(self.delay)
        while self.running:
            self.results.append(legit_info(self.certs, self.limit))
            time.sleep(self.interval)

    def finish(self):
        self.running = False
        self.thread.join()
        return self.results


def describe_probes(results):
    if not results:
        return "not tried"
    ok = sum(1 for answered, _ in results if answered)
    times = sorted(seconds for _, seconds in results)
    return f"{ok}/{len(results)} answered (median {times[len(times) // 2]:.3f} s, slowest {times[-1]:.3f} s)"


# ---------------------------------------------------------------- hostile tools
# Run on flood-2 as child processes of this script ("python3 bench_flood.py tool ...").

def tool_silent(args):
    """Opens 8 TCP connections from each of 8 addresses that never send a byte."""
    sockets = []
    for address in ATTACKER_EXTRA:
        for _ in range(8):
            s = socket.socket()
            s.bind((address, 0))
            try:
                s.connect((VICTIM_IP, PORT))
                sockets.append(s)
            except OSError:
                pass
    print(len(sockets), flush=True)
    time.sleep(float(args[0]))


def tls_context(certs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.load_cert_chain(certs[0], certs[1])
    return ctx


def tool_json(args):
    """`count` connections (from 8 addresses) each POST a [0,0,...] body of `mib` MiB to register."""
    count, mib, cert, key = int(args[0]), float(args[1]), args[2], args[3]
    size = int(mib * 1024 * 1024)
    body = b"[" + b"0," * ((size - 2) // 2) + b"0]"
    ctx = tls_context((cert, key))
    statuses = []

    def one(i):
        try:
            raw = socket.socket()
            raw.bind((ATTACKER_EXTRA[i % 8], 0))
            raw.settimeout(120)
            raw.connect((VICTIM_IP, PORT))
            s = ctx.wrap_socket(raw)
            head = (f"POST {REGISTER_PATH} HTTP/1.1\r\nHost: {VICTIM_IP}\r\nContent-Type: application/json\r\n"
                    f"Content-Length: {len(body)}\r\n\r\n").encode()
            s.sendall(head)
            s.sendall(body)
            answer = s.recv(256)
            statuses.append(answer.split(b" ")[1].decode() if answer else "closed")
            s.close()
        except OSError as e:
            statuses.append(type(e).__name__)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    tally = {}
    for s in statuses:
        tally[s] = tally.get(s, 0) + 1
    print(json.dumps(tally), flush=True)


def announcement(fingerprint, port, protocol="http", alias=None):
    return json.dumps({
        "alias": alias or ("flood-" + fingerprint[:8]), "version": "2.2", "deviceModel": "bench",
        "deviceType": "headless", "fingerprint": fingerprint, "port": port, "protocol": protocol,
        "download": False, "announce": True,
    }).encode()


def tool_announce(args):
    """`rate` announcements a second for `seconds`, distinct fingerprints, pointing at `port`."""
    rate, seconds, port, alias_bytes = float(args[0]), float(args[1]), int(args[2]), int(args[3])
    same = len(args) > 4 and args[4] == "same"
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ATTACKER_IP))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    alias = "a" * alias_bytes if alias_bytes else None
    sent = 0
    start = time.time()
    total = int(rate * seconds)
    fixed = "%064X" % random.getrandbits(256)
    while sent < total:
        due = start + sent / rate
        now = time.time()
        if due > now:
            time.sleep(due - now)
        fingerprint = fixed if same else "%064X" % random.getrandbits(256)
        try:
            s.sendto(announcement(fingerprint, port, alias=alias), (GROUP, PORT))
        except OSError:
            pass
        sent += 1
    print(sent, flush=True)


def register_answer(alias_bytes):
    alias = "b" * alias_bytes if alias_bytes else "answering-peer"
    return json.dumps({"alias": alias, "version": "2.2", "deviceModel": "bench", "deviceType": "headless",
                       "fingerprint": "%064X" % random.getrandbits(256), "download": False}).encode()


def tool_peer(args):
    """An HTTP peer on `port`: mode "answer" (a register answer of `alias_bytes`), "never"
    (accepts and never answers) or "count" (accepts, counts, closes). Runs until killed;
    prints the number of connections and requests it saw when told to (SIGTERM)."""
    port, mode, alias_bytes = int(args[0]), args[1], int(args[2])
    body = register_answer(alias_bytes)
    stats = {"connections": 0, "requests": 0}
    held = []

    async def handle(reader, writer):
        stats["connections"] += 1
        if mode == "count":
            writer.close()
            return
        if mode == "never":
            held.append(writer)
            return
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                if length:
                    await reader.readexactly(length)
                stats["requests"] += 1
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                             % len(body) + body)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            writer.close()
        except asyncio.CancelledError:
            pass  # the peer stops with connections still open

    async def main():
        server = await asyncio.start_server(handle, ATTACKER_IP, port, backlog=4096)
        loop = asyncio.get_running_loop()
        stop = loop.create_future()
        import signal
        loop.add_signal_handler(signal.SIGTERM, lambda: stop.done() or stop.set_result(None))
        print("ready", flush=True)
        await stop
        print(json.dumps(stats), flush=True)
        server.close()

    asyncio.run(main())


def tool_chunked(args):
    """Malformed chunked bodies to register; prints each status."""
    cert, key = args[0], args[1]
    ctx = tls_context((cert, key))
    cases = {"bad size": b"zz\r\n{}\r\n0\r\n\r\n", "overflow": b"ffffffffffffffffff\r\n{}\r\n0\r\n\r\n",
             "missing CRLF": b"2\r\n{}XX0\r\n\r\n"}
    out = {}
    for name, body in cases.items():
        raw = socket.create_connection((VICTIM_IP, PORT), timeout=5)
        s = ctx.wrap_socket(raw)
        s.sendall(f"POST {REGISTER_PATH} HTTP/1.1\r\nHost: {VICTIM_IP}\r\nTransfer-Encoding: chunked\r\n"
                  "Content-Type: application/json\r\n\r\n".encode() + body)
        try:
            answer = s.recv(256)
            out[name] = answer.split(b" ")[1].decode() if answer else "closed"
        except OSError as e:
            out[name] = type(e).__name__
        s.close()
    print(json.dumps(out), flush=True)


TOOLS = {"silent": tool_silent, "json": tool_json, "announce": tool_announce, "peer": tool_peer,
         "chunked": tool_chunked}


def run_tool(name, *args, wait=True):
    command = in_ns(ATTACKER, sys.executable, os.path.abspath(__file__), "tool", name, *map(str, args))
    if wait:
        return subprocess.run(command, capture_output=True, text=True).stdout.strip()
    return subprocess.Popen(command, stdout=subprocess.PIPE, text=True)


class Peer:
    def __init__(self, port, mode, alias_bytes=0):
        self.proc = run_tool("peer", port, mode, alias_bytes, wait=False)
        assert self.proc.stdout.readline().strip() == "ready"

    def stop(self):
        self.proc.terminate()
        out = self.proc.stdout.read().strip()
        self.proc.wait()
        return json.loads(out) if out else {}


# ---------------------------------------------------------------- cases

def settle(victim, seconds=4.0):
    """Lets the start-up pass (announcements, probes, the /24 scan) end."""
    time.sleep(seconds)


def case_silent(victim, certs):
    tool = run_tool("silent", 20, wait=False)
    opened = tool.stdout.readline().strip()
    time.sleep(0.5)
    during = [legit_info(certs, 1.0)]
    time.sleep(12)  # past the handshake time-out
    during.append(legit_info(certs, 1.0))
    tool.wait()
    return {"opened": opened, "during": during}


def case_json(count, mib, limit=2.0, interval=1.0, delay=1.0):
    def run(victim, certs):
        probe = LegitProbe(certs, limit, interval, delay)
        tally = run_tool("json", count, mib, certs["cert"], certs["key"])
        during = probe.finish()
        return {"answers": tally, "during": during}
    return run


def case_upload(mib):
    """The program on flood-3 sends a file of `mib` MiB to the victim, whose user
    accepts; the info record is asked for every 0.1 s while it goes."""
    def run(victim, certs):
        work = tempfile.mkdtemp(prefix="flood-upload-")
        try:
            path = os.path.join(work, "big.bin")
            with open(path, "wb") as f:
                block = os.urandom(1 << 20)
                for _ in range(mib):
                    f.write(block)
            env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"))
            start = time.time()
            sender = subprocess.Popen(in_ns(CLIENT, victim.program, "--alias", "sender", "send", "--to", VICTIM_IP,
                                            path), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
            deadline = time.time() + 60
            while b"Accept?" not in victim.output and time.time() < deadline:
                time.sleep(0.05)
            os.write(victim.master, b"y")
            probe = LegitProbe(certs, 5.0, 0.1, 0.5)
            out, _ = sender.communicate(timeout=600)
            took = time.time() - start
            during = probe.finish()
            sent = [line for line in out.decode(errors="replace").splitlines() if "Sent" in line]
            return {"sender": sent[-1].strip() if sent else "", "sender_status": sender.returncode,
                    "send_seconds": round(took, 1), "during": during}
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return run


def case_announce(rate, seconds, mode, alias_bytes=0, peer_alias=0):
    def run(victim, certs):
        peer = Peer(9000, mode, peer_alias)
        probe = LegitProbe(certs, 2.0)
        sent = run_tool("announce", rate, seconds, 9000, alias_bytes)
        time.sleep(1.0)
        during = probe.finish()
        stats = peer.stop()
        return {"sent": sent, "peer": stats, "during": during}
    return run


def case_subnet(victim, certs):
    # Counted by a listener on the hostile host's own port: one connection per scan.
    return {}


CASES = {
    "silent-64": ("64 silent TCP connections (8 from each of 8 addresses)", case_silent, {}),
    "json-1": ("one 63.9 MiB [0,0,...] body to register", case_json(1, 63.9), {}),
    "json-64": ("64 connections, each a 63.9 MiB [0,0,...] body to register", case_json(64, 63.9), {}),
    "json-4": ("4 connections at once, each a 63.9 MiB [0,0,...] body to register; info every 0.1 s",
               case_json(4, 63.9, 5.0, 0.1, 0.2), {}),
    "upload-1g": ("a 1 GiB file sent by the program from another host and accepted; info every 0.1 s",
                  case_upload(1024), {}),
    "register-8mb": ("100 announcements pointing at a peer answering 8 MB",
                     case_announce(100, 1, "answer", 0, 8 * 1024 * 1024 - 512), {}),
    "announce-2000": ("2000 announcements/s for 10 s, distinct fingerprints, peer answers",
                      case_announce(2000, 10, "answer"), {}),
    "never-answer": ("2000 announcements/s for 10 s at a port that accepts and never answers",
                     case_announce(2000, 10, "never"), {}),
    "store-10000": ("10,000 announcements, distinct fingerprints, 30 KB aliases, peer answers",
                    case_announce(1000, 10, "answer", 30000, 30000), {}),
}


def run_case(name, program, template, certs):
    title, body, _ = CASES[name]
    victim = Victim(program, template)
    try:
        if not victim.wait_listening():
            print(f"{name}: the program did not start", flush=True)
            return
        settle(victim)
        base_rss = victim.status("VmRSS")
        idle = [legit_info(certs, 2.0) for _ in range(5)]
        sampler = Sampler(victim)
        result = body(victim, certs)
        cpu, wall = sampler.finish()
        time.sleep(3.0)
        after = legit_info(certs, 2.0)
        rss_after = victim.status("VmRSS")
        line = {
            "case": name, "what": title, "rss_before_mib": base_rss, "peak_rss_mib": sampler.peak_rss,
            "rss_after_mib": rss_after, "cpu_cores": round(cpu / wall, 2) if wall else None,
            "cpu_seconds": round(cpu, 2), "wall_seconds": round(wall, 1), "peak_fds": sampler.peak_fds,
            "idle": describe_probes(idle), "during": describe_probes(result.pop("during", [])),
            "after": "answered" if after[0] else "NOT answered", "alive": victim.alive(), **result,
        }
        print(json.dumps(line), flush=True)
    finally:
        victim.stop()


def run_subnet(program, template, certs):
    """20 addresses of the program in one /24: scans seen and register-backs per announcement."""
    counter = Peer(PORT, "count")  # the hostile host's own port 53317: each scan probes it once
    extra = [f"198.18.0.{150 + i}" for i in range(19)]
    victim = Victim(program, template, extra)
    try:
        victim.wait_listening()
        sampler = Sampler(victim)
        time.sleep(8.0)
        cpu, wall = sampler.finish()
        scans = counter.stop()
        peer = Peer(9000, "answer")
        time.sleep(0.5)
        run_tool("announce", 1, 1, 9000, 0)
        time.sleep(2.0)
        answered = peer.stop()
        print(json.dumps({"case": "subnet-20", "what": "20 own addresses in one /24: start-up scans and "
                          "register-backs for one announcement", "peak_rss_mib": sampler.peak_rss,
                          "cpu_seconds": round(cpu, 2), "scans_seen": scans.get("connections"),
                          "register_backs_for_one_datagram": answered.get("requests"),
                          "alive": victim.alive()}), flush=True)
    finally:
        victim.stop()


def run_chunked(program, template, certs):
    victim = Victim(program, template)
    try:
        victim.wait_listening()
        settle(victim, 1.0)
        out = run_tool("chunked", certs["cert"], certs["key"])
        print(json.dumps({"case": "chunked", "what": "malformed chunked bodies to register: status",
                          "statuses": json.loads(out) if out else None}), flush=True)
    finally:
        victim.stop()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "tool":
        TOOLS[sys.argv[2]](sys.argv[3:])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args()
    names = args.cases or [*CASES, "subnet-20", "chunked"]
    if os.geteuid() != 0:
        sys.exit("bench-flood: needs root (network namespaces)")
    work = tempfile.mkdtemp(prefix="flood-")
    sh(NETNS, "down", NAME, check=False)
    sh(NETNS, "up", NAME, "3")
    try:
        for address in ATTACKER_EXTRA:
            sh(*in_ns(ATTACKER, "ip", "addr", "add", f"{address}/24", "dev", "eth0"))
        certs = {"cert": os.path.join(work, "client.pem"), "key": os.path.join(work, "client.key")}
        sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", certs["key"], "-out",
           certs["cert"], "-days", "30", "-subj", "/CN=legit", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # One identity for every run: generated once by a first start.
        template_root = os.path.join(work, "config")
        os.makedirs(template_root)
        first = Victim(args.program, None)
        first.wait_listening()
        time.sleep(1.0)
        shutil.copytree(os.path.join(first.config, "tallowmere-cli"), os.path.join(template_root, "tallowmere-cli"))
        first.stop()
        template = os.path.join(template_root, "tallowmere-cli")
        for name in names:
            if name == "subnet-20":
                run_subnet(args.program, template, certs)
            elif name == "chunked":
                run_chunked(args.program, template, certs)
            else:
                run_case(name, args.program, template, certs)
    finally:
        sh(NETNS, "down", NAME, check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
