"""An independent peer of a WebRTC file transfer: Debian's aiortc, speaking
the data-channel exchange of a transfer on its own (nonces, tokens, the file
list framed, its answer, headers, file bytes, results, the end marker).

Run with /usr/bin/python3 on a test host:

    aiortc_transfer_peer.py send SIZE[,SIZE...] [options]   offers files and sends them
    aiortc_transfer_peer.py receive [options]               answers an offer, takes every file

Signaling in lines on standard input and output, as the test peer program
does: "offer {session id} {sender id} {compact SDP}" and "answer ...". The
peer's token is not a signed one: the other side is run without a verifier.

Options:
    --end-marker zero|empty   how the sending peer ends the run of files: the
                              text "0" or the empty text (default zero)
    --abort-after BYTES       close the peer connection (an SCTP ABORT, no
                              channel close first) once that many file bytes
                              went out (send) or came in (receive)
    --after-results close|abort|wait
                              the sending peer, once every result is in:
                              close the channel then the connection, abort
                              the connection, or wait for the other side to
                              close (default close)

Lines printed: "open"; the sending peer "result {json}" per file result and
"results-done"; the receiving peer "file {id} {bytes} {sha256}" per file and
"end-marker"; "aborted" or "closing" right before this side ends the
connection; "closed" when the other side closed; "error {text}" on a fault.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import sys
import uuid
import zlib

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

CHUNK = 16384
HIGH_WATER = 1 << 20


def encode_sdp(sdp):
    return base64.urlsafe_b64encode(zlib.compress(sdp.encode("utf-8"), 9)).rstrip(b"=").decode("ascii")


def decode_sdp(text):
    if "=" in text or "+" in text or "/" in text:
        raise ValueError("not the compact form: " + text[:40])
    return zlib.decompress(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))).decode("utf-8")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def compact(record):
    return json.dumps(record, separators=(",", ":"), ensure_ascii=False)


def say(line):
    print(line, flush=True)


CYCLE = bytes(range(251))


def pattern(size, seed):
    start = seed % 251
    return (CYCLE * (size // 251 + 2))[start:start + size]


async def read_line(kind):
    line = await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    words = line.split()
    if len(words) != 4 or words[0] != kind:
        raise SystemExit("expected a line %r, got %r" % (kind, line[:60]))
    return words[1], words[3]


class Channel:
    """The data channel with its messages in a queue; None once it closed."""

    def __init__(self, channel):
        self.channel = channel
        self.queue = asyncio.Queue()
        channel.on("message", self.queue.put_nowait)
        channel.on("close", lambda: self.queue.put_nowait(None))

    async def next(self):
        message = await self.queue.get()
        if message is None:
            raise ConnectionError("the data channel closed")
        return message

    async def text(self):
        message = await self.next()
        if not isinstance(message, str):
            raise ValueError("expected a text message, got %d bytes" % len(message))
        return message

    async def framed(self):
        frame = b""
        while True:
            message = await self.next()
            if isinstance(message, str):
                return frame
            frame += message

    async def room(self):
        while self.channel.bufferedAmount > HIGH_WATER:
            await asyncio.sleep(0.005)

    async def send_pieces(self, data):
        for at in range(0, len(data), CHUNK):
            await self.room()
            self.channel.send(data[at:at + CHUNK])

    async def send_framed(self, record):
        await self.send_pieces(compact(record).encode("utf-8"))
        self.channel.send("0")


class Aborted(Exception):
    pass


async def nonces(ch, first):
    own = {"nonce": b64url(os.urandom(32))}
    if first:
        ch.channel.send(compact(own))
    peer = json.loads(await ch.text())
    if len(base64.urlsafe_b64decode(peer["nonce"] + "=" * (-len(peer["nonce"]) % 4))) < 16:
        raise ValueError("short nonce")
    if not first:
        ch.channel.send(compact(own))


async def send_files(ch, args):
    await nonces(ch, True)
    ch.channel.send(compact({"token": "unsigned." + uuid.uuid4().hex}))
    response = json.loads(await ch.text())
    if response.get("status") != "OK":
        raise ValueError("token response " + compact(response))
    files = []
    for index, size in enumerate(args.sizes):
        files.append({"id": "file-%d" % index, "fileName": "file-%d.bin" % index, "size": size,
                      "fileType": "application/octet-stream",
                      "sha256": hashlib.sha256(pattern(size, index)).hexdigest()})
    await ch.send_framed({"status": "OK", "files": files})
    answer = json.loads((await ch.framed()).decode("utf-8"))
    if answer.get("status") != "OK":
        raise ValueError("file list answer " + compact(answer))
    tokens = answer["files"]
    sent = 0
    for index, entry in enumerate(files):
        if entry["id"] not in tokens:
            continue
        ch.channel.send(compact({"id": entry["id"], "token": tokens[entry["id"]]}))
        data = pattern(entry["size"], index)
        for at in range(0, len(data), CHUNK):
            if args.abort_after is not None and sent >= args.abort_after:
                raise Aborted()
            await ch.room()
            piece = data[at:at + CHUNK]
            ch.channel.send(piece)
            sent += len(piece)
    ch.channel.send("" if args.end_marker == "empty" else "0")
    for _ in tokens:
        say("result " + await ch.text())
    say("results-done")


async def receive_files(ch, args):
    await nonces(ch, False)
    request = json.loads(await ch.text())
    if "token" not in request:
        raise ValueError("token request " + compact(request))
    ch.channel.send(compact({"status": "OK", "token": "unsigned." + uuid.uuid4().hex}))
    offered = json.loads((await ch.framed()).decode("utf-8"))
    if offered.get("status") != "OK":
        raise ValueError("file list " + compact(offered))
    sizes = {f["id"]: f["size"] for f in offered["files"]}
    tokens = {f["id"]: str(uuid.uuid4()) for f in offered["files"]}
    await ch.send_framed({"status": "OK", "files": tokens})
    active = None
    received = 0
    while True:
        message = await ch.next()
        if isinstance(message, bytes):
            if active is None:
                raise ValueError("bytes without a header")
            active["hash"].update(message)
            active["bytes"] += len(message)
            received += len(message)
            if args.abort_after is not None and received >= args.abort_after:
                raise Aborted()
            continue
        if active is not None:
            whole = active["bytes"] == sizes[active["id"]]
            say("file %s %d %s" % (active["id"], active["bytes"], active["hash"].hexdigest()))
            result = {"id": active["id"], "success": whole}
            if not whole:
                result["error"] = "size"
            ch.channel.send(compact(result))
            active = None
        if len(message.encode("utf-8")) <= 1:
            say("end-marker")
            return
        header = json.loads(message)
        if tokens.get(header["id"]) != header["token"]:
            raise ValueError("header " + message)
        active = {"id": header["id"], "bytes": 0, "hash": hashlib.sha256()}


async def main(args):
    # No ICE servers: host candidates only (aiortc would add a public STUN
    # server by default).
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    opened = asyncio.get_running_loop().create_future()

    # Messages are queued from the moment the channel exists: aiortc drops
    # those that come while nothing listens.
    if args.role == "send":
        channel = Channel(pc.createDataChannel("data"))
        channel.channel.on("open", lambda: opened.done() or opened.set_result(channel))
        await pc.setLocalDescription(await pc.createOffer())
        session = str(uuid.uuid4())
        say("offer %s %s %s" % (session, uuid.uuid4(), encode_sdp(pc.localDescription.sdp)))
        _, answer = await read_line("answer")
        await pc.setRemoteDescription(RTCSessionDescription(sdp=decode_sdp(answer), type="answer"))
    else:

        @pc.on("datachannel")
        def on_datachannel(channel):
            if channel.label != "data" or opened.done():
                return
            queued = Channel(channel)
            if channel.readyState == "open":
                opened.set_result(queued)
            else:
                channel.on("open", lambda: opened.done() or opened.set_result(queued))

        session, offer = await read_line("offer")
        await pc.setRemoteDescription(RTCSessionDescription(sdp=decode_sdp(offer), type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        say("answer %s %s %s" % (session, uuid.uuid4(), encode_sdp(pc.localDescription.sdp)))

    ch = await asyncio.wait_for(opened, 30)
    say("open")
    try:
        if args.role == "send":
            await send_files(ch, args)
        else:
            await receive_files(ch, args)
    except Aborted:
        say("aborted")
        await pc.close()  # straight away: the association is aborted, no channel is closed first
        return
    except ConnectionError:
        say("closed")
        await pc.close()
        return
    except Exception as e:  # a fault of the other side: say so, then end
        say("error %s" % e)
        await pc.close()
        return

    if args.role == "send" and args.after_results != "wait":
        say("closing")
        if args.after_results == "close":
            ch.channel.close()
            await asyncio.sleep(0.5)  # the channel's close goes out before the connection's
        await pc.close()
        return
    # The other side closes (the side that read the last message closes first).
    try:
        while True:
            await asyncio.wait_for(ch.next(), 30)
    except (ConnectionError, asyncio.TimeoutError):
        pass
    say("closed")
    await pc.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["send", "receive"])
    parser.add_argument("sizes", nargs="?", default="")
    parser.add_argument("--end-marker", choices=["zero", "empty"], default="zero")
    parser.add_argument("--abort-after", type=int, default=None)
    parser.add_argument("--after-results", choices=["close", "abort", "wait"], default="close")
    parsed = parser.parse_args()
    parsed.sizes = [int(s) for s in parsed.sizes.split(",") if s]
    asyncio.run(main(parsed))
