#!/usr/bin/python3
# Writes offer.sdp in its compact signaling form with Python's zlib, at
# another level than the core's encoder and in two DEFLATE blocks, so that
# the core's decoder is shown to read streams it did not make itself.
#   /usr/bin/python3 make_compact_sdp.py > offer.sdp.compact
import base64
import pathlib
import sys
import zlib

sdp = (pathlib.Path(__file__).parent / "offer.sdp").read_bytes()
z = zlib.compressobj(level=6)
half = len(sdp) // 2
stream = z.compress(sdp[:half]) + z.flush(zlib.Z_FULL_FLUSH) + z.compress(sdp[half:]) + z.flush()
sys.stdout.write(base64.urlsafe_b64encode(stream).decode().rstrip("="))
