#!/usr/bin/python3
"""Drives `tallowmere-cli --desktop-json` bridges over pipes, as a desktop front
end would, on the test hosts (network namespaces) that desktop_e2e_test makes.

  desktop_driver.py SCENARIO CONFIG.json   runs one scenario; exit 0 when it held
  desktop_driver.py listen                 (inside a host) prints each multicast
                                           announcement heard, with its time

Every line a bridge writes on standard output is checked as it arrives: one
compact JSON object, keys in ascending order, UTF-8 not escaped."""
import hashlib
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

CONFIG = {}
TEXTS = {}


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


# ---- one bridge ----

class Bridge:
    def __init__(self, host, alias, folder, extra=(), destination=None, environment=()):
        self.alias = alias
        self.home = os.path.join(folder, alias)
        os.makedirs(self.home, exist_ok=True)
        self.destination = destination if destination is not None else os.path.join(self.home, "in").encode()
        command = ["ip", "netns", "exec", CONFIG["hosts"][host], "env", "-i", "HOME=" + self.home,
                   "XDG_CONFIG_HOME=" + os.path.join(self.home, "config"), "PATH=/usr/bin:/bin", *environment,
                   CONFIG["binary"], "--alias", alias, "--destination", self.destination, "--desktop-json"]
        command += list(extra)
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.events = []
        self.bad_lines = []
        self.err = b""
        self.err_ended = False
        self.out_ended = False  # the output read to its end: every event is in `events`
        self.cursor = 0
        self.changed = threading.Condition()
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read_out(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", errors="strict") if is_utf8(raw) else None
            with self.changed:
                problem = line_problem(raw, line)
                if problem:
                    self.bad_lines.append((raw, problem))
                else:
                    self.events.append(json.loads(line))
                self.changed.notify_all()
        with self.changed:
            self.out_ended = True
            self.changed.notify_all()

    def _read_err(self):
        for raw in self.process.stderr:
            with self.changed:
                self.err += raw
                self.changed.notify_all()
        with self.changed:
            self.err_ended = True
            self.changed.notify_all()

    def err_holding(self, text=None, timeout=15.0):
        """Standard error once it holds `text` (with no text: once it has
        ended), or as it is when the time is up: its reader runs apart from
        the events'."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not self.err_ended and (text is None or text not in self.err):
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.changed.wait(min(left, 0.2))
            return self.err

    def send(self, command):
        data = command if isinstance(command, bytes) else (json.dumps(command, ensure_ascii=False) + "\n").encode()
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def next(self, what, timeout=15.0, where=None):
        """The next event not yet taken that `where` accepts; events before it
        are taken too."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                check(not self.bad_lines, f"{self.alias}: malformed event lines: {self.bad_lines}")
                while self.cursor < len(self.events):
                    event = self.events[self.cursor]
                    self.cursor += 1
                    if where is None or where(event):
                        return event
                left = deadline - time.monotonic()
                # The process may have ended before its last lines were read.
                if left <= 0 or (self.out_ended and self.cursor >= len(self.events)):
                    raise Failure(f"{self.alias}: no {what} within {timeout} s; events {self.events}, "
                                  f"stderr {self.err!r}")
                self.changed.wait(min(left, 0.2))

    def exact(self, expected, what, timeout=15.0):
        """The next event that is not a device list (those come whenever
        discovery learns something) is `expected`."""
        event = self.next(what, timeout, lambda e: e["type"] != "devices" or expected["type"] == "devices")
        check(event == expected, f"{self.alias}: {what}: expected {expected}, got {event}")
        return event

    def pending(self):
        """Events not taken yet, device lists aside."""
        with self.changed:
            return [e for e in self.events[self.cursor:] if e["type"] != "devices"]

    def quiet(self, seconds, what):
        """No event arrives within `seconds`."""
        time.sleep(seconds)
        check(not self.pending(), f"{self.alias}: {what}: unexpected events {self.pending()}")

    def wait_exit(self, timeout=15.0):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"{self.alias}: did not end within {timeout} s")

    def stop(self):
        if self.process.poll() is None:
            try:
                self.send({"type": "shutdown"})
            except OSError:
                pass
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def ready_and_devices(self):
        ready = self.next("ready")
        check(ready["type"] == "ready", f"{self.alias}: first event {ready}")
        check(ready["alias"] == self.alias and ready["port"] == 53317, f"{self.alias}: ready {ready}")
        devices = self.next("devices")
        check(devices["type"] == "devices", f"{self.alias}: second event {devices}")
        return ready

    def device_named(self, alias, timeout=15.0):
        event = self.next(f"a device {alias}", timeout,
                          lambda e: e["type"] == "devices" and any(d["alias"] == alias for d in e["devices"]))
        return next(d for d in event["devices"] if d["alias"] == alias)


def is_utf8(raw):
    try:
        raw.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def line_problem(raw, line):
    if line is None:
        return "not UTF-8"
    if not line.endswith("\n") or line.count("\n") != 1:
        return "not one line"
    try:
        value = json.loads(line, object_pairs_hook=ordered_pairs)
    except ValueError as e:
        return f"not JSON: {e}"
    if not isinstance(value, dict):
        return "not an object"
    again = json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True) + "\n"
    if again != line:
        return f"not compact, sorted or unescaped UTF-8 (expected {again!r})"
    return None


def ordered_pairs(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys, key=lambda k: k.encode()):
        raise ValueError(f"keys out of order: {keys}")
    return dict(pairs)


def transfer(direction, state, message, bytes_=None, total=None):
    def accepts(event):
        return (event["type"] == "transfer" and event["direction"] == direction and event["state"] == state and
                event["message"] == message and (bytes_ is None or event["bytes"] == bytes_) and
                (total is None or event["total"] == total))
    return accepts


def error_event(operation, key):
    return {"message": TEXTS[key], "operation": operation, "type": "error"}


def transfers_until(bridge, direction, final_states, what, timeout=60.0):
    """The transfer events of `direction` up to one in a final state."""
    seen = []
    while True:
        event = bridge.next(what, timeout, lambda e: e["type"] == "transfer" and e["direction"] == direction)
        seen.append(event)
        if event["state"] in final_states:
            return seen


def check_progress(events, first_state, final, total, what):
    """States in order: `first_state`, then "active" with growing bytes, then `final`."""
    states = [e["state"] for e in events]
    check(states[0] == first_state and states[-1] == final[0] and all(s == "active" for s in states[1:-1]),
          f"{what}: states {states}")
    check(events[-1]["message"] == final[1], f"{what}: final {events[-1]}")
    moved = [e["bytes"] for e in events[1:]]
    check(moved == sorted(moved), f"{what}: bytes go back: {moved}")
    check(all(e["total"] == total for e in events[1:]), f"{what}: totals {events}")
    check(events[-1]["bytes"] == total, f"{what}: final bytes {events[-1]}")


# ---- helpers ----

def make_file(path, size, seed):
    block = hashlib.sha256(seed.encode()).digest() * 2048  # 64 KiB
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= len(block)
    return path


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


class CurlPeer:
    """A foreign device: curl with a client certificate of its own."""

    def __init__(self, folder, host):
        self.host = host
        self.key = os.path.join(folder, "peer-key.pem")
        self.cert = os.path.join(folder, "peer-cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=peer"],
                       check=True, capture_output=True)
        der = subprocess.run(["openssl", "x509", "-in", self.cert, "-outform", "DER"], check=True,
                             capture_output=True).stdout
        self.fingerprint = hashlib.sha256(der).hexdigest().upper()
        self.folder = folder

    def offer(self, files, alias="Curl"):
        info = {"alias": alias, "version": "2.2", "deviceModel": "curl", "deviceType": "headless",
                "fingerprint": self.fingerprint, "port": 53317, "protocol": "https", "download": False}
        return {"info": info, "files": {f["id"]: f for f in files}}

    def prepare(self, target_ip, body, certificate=True):
        """Starts a prepare-upload request; its process prints the status."""
        path = os.path.join(self.folder, f"body-{time.monotonic_ns()}.json")
        with open(path, "w") as f:
            json.dump(body, f)
        url = f"https://{target_ip}:53317/api/quillvane/v2/prepare-upload"
        command = ["ip", "netns", "exec", self.host, "curl", "-sk", "--max-time", "20", "-o", "/dev/null",
                   "-w", "%{http_code}", "-X", "POST", "--data-binary", "@" + path]
        if certificate:
            command += ["--cert", self.cert, "--key", self.key]
        return subprocess.Popen(command + [url], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def status_of(process, timeout=25):
    out, _ = process.communicate(timeout=timeout)
    return out.decode()


def file_entry(i, name, size, file_type="application/octet-stream", preview=None):
    entry = {"id": f"f{i}", "fileName": name, "size": size, "fileType": file_type}
    if preview is not None:
        entry["preview"] = preview
    return entry


# ---- scenarios ----

def scenario_transfer(folder):
    """Two bridges find each other and send files both ways; accept, reject,
    collisions, the file limits, and requests refused while one is pending."""
    alpha = Bridge(0, "Alpha", folder)
    beta = Bridge(1, "Beta", folder, destination=os.path.join(folder.encode(), b"Beta", b"in\xff-bytes"))
    bridges = [alpha, beta]
    try:
        alpha.ready_and_devices()
        ready = beta.ready_and_devices()
        check(ready["destination"] == os.path.join(folder, "Beta", "in\ufffd-bytes"), f"destination {ready}")
        check(CONFIG["ipv4"][1] + ":53317" in ready["addresses"] and
              "[" + CONFIG["ipv6"][1] + "]:53317" in ready["addresses"], f"addresses {ready}")
        to_beta = alpha.device_named("Beta")
        to_alpha = beta.device_named("Alpha")
        check(to_beta["kind"] == "desktop" and to_alpha["kind"] == "desktop", f"kinds {to_beta} {to_alpha}")

        # Files of 0 B to 12 MB, one whose name is taken at the receiver.
        source = os.path.join(folder, "source")
        os.makedirs(source)
        paths = [make_file(os.path.join(source, "big.bin"), 12 << 20, "big"),
                 make_file(os.path.join(source, "report.txt"), 1000, "report"),
                 make_file(os.path.join(source, "empty"), 0, "empty"),
                 make_file(os.path.join(source, "sp ace é.txt"), 5, "accent")]
        beta_in = beta.destination
        os.makedirs(beta_in, exist_ok=True)
        with open(os.path.join(beta_in, b"report.txt"), "wb") as f:
            f.write(b"already here")
        total = sum(os.path.getsize(p) for p in paths)
        alpha.send({"type": "send", "device": to_beta["id"], "paths": paths})
        incoming = beta.next("incoming", 15, lambda e: e["type"] == "incoming")
        check(incoming["alias"] == "Alpha", f"incoming {incoming}")
        check(incoming["files"] == [{"name": "big.bin", "size": 12 << 20}, {"name": "empty", "size": 0},
                                    {"name": "report.txt", "size": 1000}, {"name": "sp ace é.txt", "size": 5}],
              f"incoming files {incoming}")

        # A second request while this one is pending is refused without a
        # trace (by the server itself, which holds the pending session).
        peer = CurlPeer(folder, CONFIG["hosts"][2])
        second = status_of(peer.prepare(CONFIG["ipv4"][1], peer.offer([file_entry(1, "x.txt", 1)])))
        check(second in ("403", "409"), f"second request answered {second}")
        beta.send({"type": "accept", "id": incoming["id"]})
        sent = transfers_until(alpha, "send", ("completed", "failed"), "the send's end")
        received = transfers_until(beta, "receive", ("completed", "failed"), "the receive's end")
        check(sent[0] == {"bytes": 0, "direction": "send", "message": TEXTS["send.pending"], "state": "pending",
                          "total": total, "type": "transfer"}, f"first send event {sent[0]}")
        check_progress(sent, "pending", ("completed", TEXTS["send.completed"].replace("{}", "Beta")), total, "send")
        check(received[0] == {"bytes": 0, "direction": "receive", "message": TEXTS["receive.active"],
                              "state": "active", "total": total, "type": "transfer"}, f"accept {received[0]}")
        check_progress(received, "active", ("completed", TEXTS["receive.completed"].replace("{}", "Alpha")), total,
                       "receive")
        expected_names = {b"big.bin": paths[0], b"report (1).txt": paths[1], b"empty": paths[2],
                          "sp ace é.txt".encode(): paths[3]}
        for name, origin in expected_names.items():
            got = os.path.join(beta_in, name)
            check(os.path.exists(got) and digest(got) == digest(origin), f"received {name!r}")
        with open(os.path.join(beta_in, b"report.txt"), "rb") as f:
            check(f.read() == b"already here", "the taken name was overwritten")

        # The foreign peer is heard once nothing is pending; a rejected
        # request is declined for it and for the front end.
        asked = peer.prepare(CONFIG["ipv4"][1], peer.offer([file_entry(1, "x.txt", 1)], alias="Cu\trl\x1b"))
        incoming = beta.next("incoming from curl", 15, lambda e: e["type"] == "incoming")
        check(incoming["alias"] == "Cu rl" and incoming["files"] == [{"name": "x.txt", "size": 1}], f"{incoming}")
        beta.send({"type": "accept", "id": "not-" + incoming["id"]})
        beta.exact(error_event("answer", "error.answer_changed"), "accept with another id")
        beta.send({"type": "reject", "id": incoming["id"]})
        beta.exact({"bytes": 0, "direction": "receive", "message": TEXTS["receive.declined"], "state": "declined",
                    "total": 0, "type": "transfer"}, "reject")
        check(status_of(asked) == "403", "a rejected peer is refused")
        beta.send({"type": "reject", "id": incoming["id"]})
        beta.exact({"message": TEXTS["receive.request_ended"], "operation": "answer", "type": "error"},
                   "reject again")

        # Requests the bridge refuses without a trace, and a text message.
        for what, files in [("257 files", [file_entry(i, f"n{i}", 1) for i in range(257)]),
                            ("sizes past 64 bits", [file_entry(1, "a", 1 << 63), file_entry(2, "b", 1 << 63)])]:
            check(status_of(peer.prepare(CONFIG["ipv4"][1], peer.offer(files))) == "403", f"{what}: status")
        check(status_of(peer.prepare(CONFIG["ipv4"][1], peer.offer([]))) == "400", "no file: status")
        check(status_of(peer.prepare(CONFIG["ipv4"][1], peer.offer([file_entry(1, "x", 1)]), certificate=False))
              == "000", "no certificate: the connection is refused")
        text = "Olá\r\nmundo\x07\tfim"
        asked = peer.prepare(CONFIG["ipv4"][1], peer.offer([file_entry(1, "t.txt", len(text.encode()), "text/plain", text)]))
        incoming = beta.next("a text message", 15, lambda e: e["type"] != "devices")
        check(incoming["type"] == "incoming" and incoming["files"] == [{"name": "t.txt", "size": len(text.encode())}],
              f"text incoming {incoming}")
        beta.send(["accept", incoming["id"]])
        beta.exact({"bytes": 0, "direction": "receive", "message": "Olá\nmundo\tfim", "state": "completed",
                    "total": 0, "type": "transfer"}, "accepted text")
        check(status_of(asked) == "204", "a text message is accepted with nothing to upload")

        # A send is refused while a request is pending.
        asked = peer.prepare(CONFIG["ipv4"][1], peer.offer([file_entry(1, "y.bin", 9)]))
        incoming = beta.next("incoming", 15, lambda e: e["type"] == "incoming")
        beta.send({"type": "send", "device": to_alpha["id"], "paths": [paths[1]]})
        beta.exact(error_event("send", "error.send_busy"), "send while pending")
        beta.send({"type": "reject", "id": incoming["id"]})
        beta.next("reject", 15, transfer("receive", "declined", TEXTS["receive.declined"]))
        status_of(asked)

        # 256 files go, 257 and unusable paths do not; the other way round,
        # the receiver rejects.
        many = os.path.join(folder, "many")
        os.makedirs(many)
        names = [make_file(os.path.join(many, f"m{i:03}.txt"), i, f"m{i}") for i in range(256)]
        beta.send({"type": "send", "device": to_alpha["id"], "paths": names + [names[0]]})
        beta.exact(error_event("send", "error.send_files"), "257 paths")
        # A NUL in a path: the part before it names a file, the whole does not.
        for bad in [[], [many], ["relative.txt"], [os.path.join(many, "missing")], [names[1] + "\u0000.exe"]]:
            beta.send({"type": "send", "device": to_alpha["id"], "paths": bad})
            beta.exact(error_event("send", "error.send_files"), f"paths {bad}")
        beta.send({"type": "send", "device": "0" * 64, "paths": names[:1]})
        beta.exact(error_event("send", "error.send_device"), "an unknown device")
        beta.send({"type": "send", "device": to_alpha["id"], "paths": names})
        beta.next("pending", 10, transfer("send", "pending", TEXTS["send.pending"], 0, sum(range(256))))
        incoming = alpha.next("256 files", 15, lambda e: e["type"] == "incoming")
        # While it sends, the bridge itself refuses a request, silently.
        check(status_of(peer.prepare(CONFIG["ipv4"][1], peer.offer([file_entry(1, "z", 1)]))) == "403",
              "a request while sending")
        check(len(incoming["files"]) == 256, f"{len(incoming['files'])} files offered")
        alpha.send({"type": "accept", "id": incoming["id"]})
        alpha.next("256 received", 60, transfer("receive", "completed",
                                                TEXTS["receive.completed"].replace("{}", "Beta")))
        beta.next("256 sent", 60, transfer("send", "completed", TEXTS["send.completed"].replace("{}", "Alpha")))
        alpha_in = alpha.destination.decode()
        check(all(digest(os.path.join(alpha_in, os.path.basename(n))) == digest(n) for n in names), "256 files")

        beta.send({"type": "send", "device": to_alpha["id"], "paths": names[:2]})
        incoming = alpha.next("incoming", 15, lambda e: e["type"] == "incoming")
        alpha.send({"type": "reject", "id": incoming["id"]})
        alpha.next("reject", 10, transfer("receive", "declined", TEXTS["receive.declined"]))
        beta.next("refused send", 15, transfer("send", "failed", TEXTS["send.failed"]))
        check(not os.path.exists(os.path.join(alpha_in, "m000 (1).txt")), "a rejected file arrived")
        check(b"Declined" in beta.err_holding(b"Declined"), f"the send's log line on standard error: {beta.err!r}")

        for bridge in bridges:
            bridge.send({"type": "shutdown"})
            check(bridge.wait_exit() == 0, f"{bridge.alias}: exit status")
    finally:
        for bridge in bridges:
            bridge.stop()


def scenario_probe(folder):
    """Without multicast, devices are found by probing their addresses; the
    probe task's events never mix with a running transfer's."""
    listener = Listener(2)
    alpha = Bridge(0, "Alpha", folder, ["--desktop-no-multicast"])
    beta = Bridge(1, "Beta", folder, ["--desktop-no-multicast"])
    try:
        alpha.ready_and_devices()
        beta.ready_and_devices()
        for refused in ["198.18.0.12", "198.18.0.12:53317", "8.8.8.8", "[fd18::12]", "fd18::12%1", "beta.local",
                        "192.168.1.20:0"]:
            alpha.send({"type": "probe", "address": refused})
            alpha.exact(error_event("probe", "error.probe_address"), f"probe {refused}")
        alpha.send({"type": "probe", "address": "fd18::99"})
        alpha.send({"type": "probe", "address": "[fd18::12]:53317"})
        alpha.exact(error_event("probe", "error.probe_running"), "a second probe while one runs")
        alpha.exact(error_event("probe", "error.probe_not_found"), "probe of nobody")
        # A probe's request has half a second; on a machine this loaded that
        # can pass, so a probe that finds nobody is tried again.
        for attempt in range(3):
            alpha.send({"type": "probe", "address": " [fd18::12]:53317 "})
            found = alpha.next("a device Beta or a failed probe", 15,
                               lambda e: (e["type"] == "devices" and any(d["alias"] == "Beta" for d in e["devices"]))
                               or e == error_event("probe", "error.probe_not_found"))
            if found["type"] == "devices":
                break
        check(found["type"] == "devices", "three probes of Beta found nobody")
        to_beta = next(d for d in found["devices"] if d["alias"] == "Beta")
        check(to_beta["address"] == "fd18::12", f"probed device {to_beta}")
        alpha.send({"type": "refresh"})
        event = alpha.next("devices after refresh")
        check(event["type"] == "devices" and [d["alias"] for d in event["devices"]] == ["Beta"], f"refresh {event}")

        # A large transfer while probes of a closed port report from their
        # task, quickly and often.
        big = make_file(os.path.join(folder, "large.bin"), 160 << 20, "large")
        alpha.send({"type": "send", "device": to_beta["id"], "paths": [big]})
        incoming = beta.next("incoming", 15, lambda e: e["type"] == "incoming")
        beta.send({"type": "accept", "id": incoming["id"]})
        probes = 0
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            alpha.send({"type": "probe", "address": "127.0.0.1:9"})
            probes += 1
            time.sleep(0.01)
            done = [e for e in alpha.pending() if e["type"] == "transfer" and e["state"] in ("completed", "failed")]
            if done:
                break
        sent = transfers_until(alpha, "send", ("completed", "failed"), "the large send")
        check(sent[-1]["state"] == "completed", f"large send {sent[-1]}")
        beta.next("large receive", 30, transfer("receive", "completed",
                                                TEXTS["receive.completed"].replace("{}", "Alpha")))
        check(digest(os.path.join(beta.destination, b"large.bin")) == digest(big), "large file")
        os.remove(big)
        reported = [e for e in alpha.events if e["type"] == "error" and e["message"] == TEXTS["error.probe_not_found"]]
        check(len(reported) >= 3, f"only {len(reported)} probes reported during the transfer")
        print(f"{probes} probes during the transfer, {len(reported)} reported by their task; "
              f"{len(alpha.events)} events of the sender", flush=True)

        for bridge in (alpha, beta):
            bridge.send({"type": "shutdown"})
            check(bridge.wait_exit() == 0, f"{bridge.alias}: exit status")
            lines = [l for l in bridge.err_holding().decode().splitlines() if l.startswith("Multicast unavailable: ")]
            check(len(lines) == 1 and len(lines[0]) > len("Multicast unavailable: "), f"stderr {bridge.err!r}")
        heard = listener.stop()
        check(not heard, f"announcements without multicast: {heard}")
    finally:
        for bridge in (alpha, beta):
            bridge.stop()
        listener.stop()


class Listener:
    """The announcements heard on one host, with their times."""

    def __init__(self, host):
        self.process = subprocess.Popen(["ip", "netns", "exec", CONFIG["hosts"][host], sys.executable,
                                         os.path.abspath(__file__), "listen"], stdout=subprocess.PIPE)
        check(self.process.stdout.readline().strip() == b"listening", "the listener did not start")
        self.heard = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.process.stdout:
            when, alias = line.decode().rstrip("\n").split(" ", 1)
            self.heard.append((float(when), alias))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.thread.join(5)
        return self.heard


def listen():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", 53317))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton("224.0.0.167"), socket.inet_aton("0.0.0.0")))
    print("listening", flush=True)
    while True:
        data, _ = sock.recvfrom(65536)
        try:
            message = json.loads(data)
        except ValueError:
            continue
        if message.get("announce") is True:
            print(f"{time.monotonic():.3f} {message.get('alias')}", flush=True)


def scenario_lifecycle(folder):
    """Announcement rounds, the ends of input, non-UTF-8 input, invalid lines,
    and a closed output."""
    listener = Listener(1)
    alpha = Bridge(0, "Alpha", folder)
    try:
        started = time.monotonic()
        alpha.ready_and_devices()
        # Refreshes during the first round start nothing new.
        for _ in range(3):
            alpha.send({"type": "refresh"})
            alpha.next("devices", 5, lambda e: e["type"] == "devices")
            time.sleep(0.3)
        while len(listener.heard) < 3 and time.monotonic() - started < 10:
            time.sleep(0.1)
        time.sleep(1.0)
        first = [t for t, a in listener.heard if a == "Alpha"]
        check(len(first) == 3, f"first round: {first}")
        gaps = [round(b - a, 2) for a, b in zip(first, first[1:])]
        check(0.3 <= gaps[0] <= 0.9 and 1.7 <= gaps[1] <= 2.6, f"first round gaps {gaps}")
        alpha.send({"type": "refresh"})
        alpha.next("devices", 5, lambda e: e["type"] == "devices")
        time.sleep(0.8)
        alpha.send(["refresh"])  # while the second round runs
        alpha.next("devices", 5, lambda e: e["type"] == "devices")
        time.sleep(3.0)
        heard = [t for t, a in listener.heard if a == "Alpha"]
        check(len(heard) == 6, f"two rounds: {heard}")
        check(heard[3] > first[2], "the rounds overlap")

        # Invalid lines answer with one event each and the bridge goes on.
        for line in [b"\n", b"   \n", b"{\"type\":\"Refresh\"}\n", b"{}{}\n", b"[]\r\n", b"{\"type\":\"probe\"}\n",
                     b"{\"type\":\"refresh\",\"type\":\"shutdown\"}\n"]:
            alpha.send(line)
            alpha.exact(error_event("command", "error.command"), f"invalid line {line!r}")
        alpha.send(b'{"type":"refresh","unknown":true}\r\n')
        alpha.next("devices", 5, lambda e: e["type"] == "devices")
        # Input that is not UTF-8 ends it: the bridge ends by itself.
        alpha.send(b"oops\n\xff\xfe{\"type\":\"refresh\"}\n{\"type\":\"refresh\"}\n")
        alpha.exact(error_event("command", "error.command"), "the line before the bad bytes")
        check(alpha.wait_exit() == 0, "exit status after non-UTF-8 input")
        check(not alpha.pending(), f"lines after the bad bytes were read: {alpha.pending()}")
    finally:
        alpha.stop()
        listener.stop()

    # A shutdown ends it, and nothing after it is read.
    beta = Bridge(0, "Beta", folder)
    try:
        beta.ready_and_devices()
        beta.send(b'{"type":"shutdown"}\n{"type":"Refresh"}\n')
        check(beta.wait_exit() == 0, "exit status after shutdown")
        check(not beta.pending(), f"events after shutdown: {beta.pending()}")
    finally:
        beta.stop()

    # The end of input at once.
    gamma = Bridge(0, "Gamma", folder)
    try:
        gamma.process.stdin.close()
        gamma.ready_and_devices()
        check(gamma.wait_exit() == 0, "exit status at the end of input")
    finally:
        gamma.stop()

    # A front end that closes our output: the next event fails, the bridge
    # shuts down and ends with status 1 (not killed by a signal).
    home = os.path.join(folder, "Delta")
    read_end, write_end = os.pipe()
    delta = subprocess.Popen(["ip", "netns", "exec", CONFIG["hosts"][0], "env", "-i", "HOME=" + home,
                              "XDG_CONFIG_HOME=" + os.path.join(home, "config"), CONFIG["binary"], "--alias",
                              "Delta", "--destination", os.path.join(home, "in"), "--desktop-json"],
                             stdin=subprocess.PIPE, stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    try:
        seen = b""
        deadline = time.monotonic() + 15
        while seen.count(b"\n") < 2 and time.monotonic() < deadline:
            if select.select([read_end], [], [], 0.5)[0]:
                seen += os.read(read_end, 65536)
        check(seen.count(b"\n") == 2, f"Delta: ready and devices: {seen!r}")
        os.close(read_end)
        read_end = -1
        delta.stdin.write(b'{"type":"refresh"}\n')
        delta.stdin.flush()
        try:
            _, err = delta.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            raise Failure("Delta did not end after its output was closed")
        check(delta.returncode == 1, f"exit status after a closed output: {delta.returncode}")
        check(b"Error: " in err, f"stderr {err!r}")
    finally:
        if read_end >= 0:
            os.close(read_end)
        if delta.poll() is None:
            delta.kill()
            delta.wait()


def scenario_startup(folder):
    """The receive folder cannot be made; the port is taken."""
    blocked = os.path.join(folder, "blocked")
    with open(blocked, "w") as f:
        f.write("a file")
    alpha = Bridge(0, "Alpha", folder, destination=os.path.join(blocked, "in").encode())
    try:
        alpha.exact(error_event("startup", "error.startup_folder"), "a folder that cannot be made")
        check(alpha.wait_exit() == 1, "exit status")
        check(not alpha.pending(), f"events after the folder error {alpha.pending()}")
    finally:
        alpha.stop()

    holder = Bridge(0, "Holder", folder)
    try:
        holder.ready_and_devices()
        second = Bridge(0, "Second", folder)
        try:
            second.exact(error_event("startup", "error.startup_network"), "a port taken")
            check(second.wait_exit() == 1, "exit status")
            check(b"Error: " in second.err_holding(b"Error: "), f"stderr {second.err!r}")
        finally:
            second.stop()
    finally:
        holder.stop()


# Short limits for a silent peer (the defaults are 30 s and 60 s).
SILENCE_LIMIT = 3.0
SILENCE_ENVIRONMENT = [f"TALLOWMERE_{name}_TIMEOUT_MS={int(SILENCE_LIMIT * 1000)}" for name in ("IDLE", "STALL", "ANSWER")]


def curl_json(peer, arguments, timeout=30):
    """Runs curl as `peer` on its host; the status and the answer body."""
    out = os.path.join(peer.folder, f"answer-{time.monotonic_ns()}")
    command = ["ip", "netns", "exec", peer.host, "curl", "-sk", "--max-time", str(timeout), "--cert", peer.cert,
               "--key", peer.key, "-o", out, "-w", "%{http_code}"] + arguments
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL), out


def finished(started, timeout=40):
    process, out = started
    status = process.communicate(timeout=timeout)[0].decode()
    body = open(out, "rb").read() if os.path.exists(out) else b""
    return status, body


def accepted_session(bridge, peer, target_ip, files):
    """`peer` offers `files` and the front end accepts: the session id and tokens."""
    body_path = os.path.join(peer.folder, f"offer-{time.monotonic_ns()}.json")
    with open(body_path, "w") as f:
        json.dump(peer.offer(files), f)
    asked = curl_json(peer, ["-X", "POST", "--data-binary", "@" + body_path,
                             f"https://{target_ip}:53317/api/quillvane/v2/prepare-upload"])
    incoming = bridge.next("incoming", 15, lambda e: e["type"] == "incoming")
    bridge.send({"type": "accept", "id": incoming["id"]})
    status, body = finished(asked)
    check(status == "200", f"prepare-upload answered {status} {body!r}")
    bridge.next("the accept", 10, transfer("receive", "active", TEXTS["receive.active"]))
    session = json.loads(body)
    check(session["sessionId"] == incoming["id"], f"accepted {incoming} but answered {session}")
    return session


def upload(peer, target_ip, session, file_id, path, extra=()):
    url = (f"https://{target_ip}:53317/api/quillvane/v2/upload?sessionId={session['sessionId']}&fileId={file_id}"
           f"&token={session['files'][file_id]}")
    # Streamed from the file (-T), not read into memory first: the session's
    # idle limit runs meanwhile.
    return curl_json(peer, ["-X", "POST", "-T", path, *extra, url])


def receive_ends_failed(bridge, since, what):
    bridge.next(what, SILENCE_LIMIT + 10, transfer("receive", "failed", TEXTS["receive.failed"]))
    took = time.monotonic() - since
    check(took < SILENCE_LIMIT + 2, f"{what}: the receive ended after {took:.1f} s")


def sha_entry(i, name, path, sha=None):
    entry = file_entry(i, name, os.path.getsize(path))
    entry["sha256"] = sha if sha is not None else digest(path)
    return entry


def scenario_silence(folder):
    """Silent peers end transfers by themselves. A receiving bridge whose
    sender is killed mid-file with a file pending, never uploads, or fails one
    checksum and goes quiet reports the receive failed within its limit and
    answers the next device; a one-shot send to a bridge that is stopped
    (SIGSTOP) or whose link is cut mid-file ends with status 1 and a line that
    says so."""
    receiver_ip = CONFIG["ipv4"][0]
    receiver = Bridge(0, "Receiver", folder, extra=["--desktop-no-multicast"], environment=SILENCE_ENVIRONMENT)
    try:
        receiver.ready_and_devices()
        source = os.path.join(folder, "source")
        os.makedirs(source)
        big = make_file(os.path.join(source, "big.bin"), 64 << 20, "big")
        small = make_file(os.path.join(source, "small.txt"), 1000, "small")
        peers = []
        for i in (1, 2):
            home = os.path.join(folder, f"peer-{i}")
            os.makedirs(home)
            peers.append(CurlPeer(home, CONFIG["hosts"][i]))
        silent, other = peers

        # Killed mid-file, another file pending.
        session = accepted_session(receiver, silent, receiver_ip,
                                   [sha_entry(1, "big.bin", big), sha_entry(2, "small.txt", small)])
        sending = upload(silent, receiver_ip, session, "f1", big, ["--limit-rate", "2M"])
        try:
            receiver.next("bytes arriving", 20, lambda e: e["type"] == "transfer" and e["bytes"] > 0)
        except Failure as e:
            raise Failure(f"{e}; the upload: {finished(sending)}")
        sending[0].kill()
        sending[0].wait()
        receive_ends_failed(receiver, time.monotonic(), "killed mid-file")

        # Accepted, no upload.
        accepted_session(receiver, silent, receiver_ip, [sha_entry(1, "small.txt", small)])
        receive_ends_failed(receiver, time.monotonic(), "no upload")

        # One checksum mismatch, then silence.
        session = accepted_session(receiver, silent, receiver_ip,
                                   [sha_entry(1, "small.txt", small, "0" * 64), sha_entry(2, "big.bin", big)])
        status, body = finished(upload(silent, receiver_ip, session, "f1", small))
        check(status == "422", f"a wrong checksum answered {status} {body!r}")
        receive_ends_failed(receiver, time.monotonic(), "checksum then silence")

        # Another device is answered and its file received.
        session = accepted_session(receiver, other, receiver_ip, [sha_entry(1, "small.txt", small)])
        status, body = finished(upload(other, receiver_ip, session, "f1", small))
        check(status == "200", f"the next device's upload answered {status} {body!r}")
        receiver.next("the next device's receive", 15,
                      transfer("receive", "completed", TEXTS["receive.completed"].replace("{}", "Curl")))

        # The receiver stops mid-file; then its link is cut mid-file. The
        # sender's link is slowed meanwhile (64 MiB take about 5 s), so that
        # the file is still on its way when the receiver stops or its link goes.
        sender_home = os.path.join(folder, "Sender")
        os.makedirs(sender_home)
        subprocess.run(["ip", "netns", "exec", CONFIG["hosts"][1], "tc", "qdisc", "add", "dev", "eth0", "root", "tbf",
                        "rate", "100mbit", "burst", "256kb", "latency", "100ms"], check=True)
        for way in ("stopped", "cut"):
            command = ["ip", "netns", "exec", CONFIG["hosts"][1], "env", "-i", "HOME=" + sender_home,
                       "XDG_CONFIG_HOME=" + os.path.join(sender_home, "config"), "PATH=/usr/bin:/bin",
                       *SILENCE_ENVIRONMENT, CONFIG["binary"], "--alias", "Sender", "send", "--to", receiver_ip, big]
            sender = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            incoming = receiver.next("incoming from the sender", 30, lambda e: e["type"] == "incoming")
            receiver.send({"type": "accept", "id": incoming["id"]})
            receiver.next("bytes arriving", 20, lambda e: e["type"] == "transfer" and e["bytes"] > 0)
            if way == "stopped":
                os.kill(receiver.process.pid, 19)  # SIGSTOP
            else:
                subprocess.run(["ip", "netns", "exec", CONFIG["hosts"][0], "ip", "link", "set", "eth0", "down"],
                               check=True)
            since = time.monotonic()
            try:
                out, err = sender.communicate(timeout=SILENCE_LIMIT + 30)
            except subprocess.TimeoutExpired:
                sender.kill()
                out, err = sender.communicate()
                raise Failure(f"{way}: the send did not end; out {out!r} err {err!r}")
            finally:
                if way == "stopped":
                    os.kill(receiver.process.pid, 18)  # SIGCONT
                else:
                    subprocess.run(["ip", "netns", "exec", CONFIG["hosts"][0], "ip", "link", "set", "eth0", "up"],
                                   check=True)
            took = time.monotonic() - since
            check(sender.returncode == 1, f"{way}: exit status {sender.returncode}; out {out!r} err {err!r}")
            check(b"Receiver: Receiver took no data for 3s (0 file(s) sent)" in out, f"{way}: out {out!r}")
            check(err == b"Error: Transfer failed\n", f"{way}: err {err!r}")
            # The stall, the cancel request's 5 s and the shutdown's 2 s at most.
            check(took < SILENCE_LIMIT + 5 + 2 + 2, f"{way}: the send ended after {took:.1f} s")
            # The receiver's side of it ends too.
            receiver.next(f"{way}: the receive's end", SILENCE_LIMIT + 15,
                          transfer("receive", "failed", TEXTS["receive.failed"]))
    finally:
        subprocess.run(["ip", "netns", "exec", CONFIG["hosts"][1], "tc", "qdisc", "del", "dev", "eth0", "root"],
                       stderr=subprocess.DEVNULL)
        receiver.stop()


def main():
    if sys.argv[1] == "listen":
        listen()
        return 0
    CONFIG.update(json.load(open(sys.argv[2])))
    with open(CONFIG["texts"], encoding="utf-8") as f:
        for line in f:
            key, text = line.rstrip("\n").split("\t", 1)
            TEXTS[key] = text
    scenario = globals()["scenario_" + sys.argv[1]]
    try:
        scenario(CONFIG["folder"])
    except Failure as e:
        print(f"FAILED: {e}", flush=True)
        return 1
    print("OK", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
