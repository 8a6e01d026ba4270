"""An independent WebRTC peer for the interoperability tests: Debian's aiortc.

Run with /usr/bin/python3 on a test host:  aiortc_peer.py offer|answer

Descriptions travel as lines "offer <compact>" and "answer <compact>" on
standard input and output, in the compact form of the core (the SDP text as
a zlib stream at level 9, in URL-safe base64 without padding). Once the data
channel "data" is open the peer prints "open", greets (the text "hello from
aiortc" and 16384 bytes 0..255 repeated) and echoes every message in its own
kind; the text "bye" makes it print "bye", close the channel and then the
connection, and exit.
"""

import asyncio
import base64
import sys
import zlib

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription


def encode_sdp(sdp):
    return base64.urlsafe_b64encode(zlib.compress(sdp.encode("utf-8"), 9)).rstrip(b"=").decode("ascii")


def decode_sdp(text):
    if "=" in text or "+" in text or "/" in text:
        raise ValueError("not the compact form: " + text[:40])
    data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    return zlib.decompress(data).decode("utf-8")


def say(line):
    print(line, flush=True)


async def read_line(prefix):
    line = await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    if not line.startswith(prefix):
        raise SystemExit("expected a line starting with %r, got %r" % (prefix, line[:60]))
    return line[len(prefix):].strip()


async def main(role):
    # No ICE servers at all: host candidates only (aiortc would add a public
    # STUN server by default).
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    done = asyncio.Event()

    def attach(channel):
        def greet():
            say("open")
            channel.send("hello from aiortc")
            channel.send(bytes(range(256)) * 64)

        @channel.on("message")
        def on_message(message):
            if message == "bye":
                say("bye")
                channel.close()
                done.set()
            else:
                channel.send(message)

        if channel.readyState == "open":
            greet()
        else:
            channel.on("open", greet)

    if role == "offer":
        attach(pc.createDataChannel("data"))
        await pc.setLocalDescription(await pc.createOffer())
        say("offer " + encode_sdp(pc.localDescription.sdp))
        answer = decode_sdp(await read_line("answer "))
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    else:

        @pc.on("datachannel")
        def on_datachannel(channel):
            if channel.label == "data":
                attach(channel)

        offer = decode_sdp(await read_line("offer "))
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        say("answer " + encode_sdp(pc.localDescription.sdp))

    try:
        await asyncio.wait_for(done.wait(), 60)
        await asyncio.sleep(0.5)  # the channel's close goes out before the connection's
    finally:
        await pc.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
