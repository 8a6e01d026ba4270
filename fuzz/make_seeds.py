#!/usr/bin/env python3
"""Writes the seed inputs of the checked-in corpora (fuzz/corpus/<target>/).
Run once when a target is added; inputs that fuzzing found worth keeping
(crashes fixed, new coverage) are added beside them by hand."""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def write(target, data):
    if isinstance(data, str):
        data = data.encode()
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, hashlib.sha1(data).hexdigest()[:16]), "wb") as f:
        f.write(data)


FP = "A" * 64
device = {"alias": "Desk", "version": "2.2", "deviceModel": "CLI", "deviceType": "headless", "fingerprint": FP}
register_v2 = dict(device, port=53317, protocol="https", download=False)
file_dto = {"id": "f1", "fileName": "a b/../c.txt", "size": 3, "fileType": "text/plain", "sha256": "ab" * 32,
            "preview": "hi", "metadata": {"modified": "2024-05-01T12:00:00.5+02:00", "accessed": "1970-01-01T00:00:00Z"}}
records = [
    (0, dict(register_v2, announce=True)),
    (0, ["Desk", "2.2", "CLI", "headless", FP, 53317, "https", False]),
    (1, register_v2),
    (2, dict(device, download=True)),
    (3, dict(device, download=False)),
    (4, {"info": register_v2, "files": {"f1": file_dto, "f2": dict(file_dto, id="f2", metadata=None)}}),
    (5, {"sessionId": "s", "files": {"f1": "t1"}}),
    (6, {"info": dict(device, download=True), "sessionId": "s", "files": {"f1": file_dto}}),
    (7, {"alias": "A", "version": "2.2", "deviceModel": None, "deviceType": "HEADLESS", "token": "sha256.a.b.ed25519.c",
         "port": 53317, "protocol": "HTTPS", "hasWebInterface": False}),
    (8, {"alias": "A", "version": "2.2", "deviceModel": "m", "deviceType": "DESKTOP", "token": "t", "hasWebInterface": True}),
    (9, {"nonce": "AAAA"}),
    (10, {"nonce": "AAAA"}),
    (11, {"message": "Invalid token"}),
    (12, file_dto),
    (13, file_dto["metadata"]),
    (15, {"type": "nonce", "nonce": "AAAA"}),
    (16, {"type": "token", "token": "t", "info": register_v2}),
    (18, {"type": "pin", "pin": "1234"}),
    (21, {"files": [file_dto]}),
]
for selector, record in records:
    write("records", bytes([selector]) + json.dumps(record).encode())
write("records", b"\x0e2024-02-29T23:59:60.123456789-12:30")
write("records", b"\x0e9999-12-31T23:59:59Z")

for doc in ['{"a":[1,2.5e3,-0,true,false,null,"\\u00e9\\ud83d\\ude00"],"a":{}}', "[[[[[]]]]]", '"x"', "12345678901234567890",
            "-9223372036854775809", "1e400", '{"k":"' + "v" * 100 + '"}', " [1 , 2] ", "[0" + ",0" * 200 + "]"]:
    write("json", doc)

for name in ["report.pdf", "../../etc/passwd", "a\\b\\c.txt", "CON", "nul.txt", " . ", "..", "x/.", "dir/sub/",
             "a:b*c?.txt", "\u00e9t\u00e9\u0301.txt", "\x00\x01", "x" * 300, "trailing. ", "\xff\xfe.bin"]:
    for rules in range(5):
        write("file_name", bytes([rules]) + name.encode("utf-8", "surrogateescape"))

for text in ["", "Zm9v", "Zm9vYg", "Zm9vYg==", "-_-_", "+/+/", "YQ", "YR", "////", "A==="]:
    write("base64", text)

for text in ["sessionId=a&fileId=b&token=c", "a+b=%20%zz&&=x&k", "%E2%82%AC=%",
             "name with space\nvalue&with=odd+chars%", "fe80--1s5.scoped.quillvane.internal"]:
    write("query", text)

with tempfile.TemporaryDirectory() as tmp:
    key, cert = os.path.join(tmp, "k.pem"), os.path.join(tmp, "c.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=fuzz"], check=True, capture_output=True)
    pem = open(cert, "rb").read() + open(key, "rb").read()
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True, capture_output=True).stdout
write("pem_cert", b"\x00" + pem)
write("pem_cert", b"\x00" + pem.replace(b"\n", b"\r\n"))
write("pem_cert", b"\x00-----BEGIN X-----\nAAAA\n-----END X-----\n")
write("pem_cert", b"\x01" + der)
write("pem_cert", b"\x01" + der[:40])

for token in [b"\x00sha256.AAAA.AAAA.ed25519.AAAA", b"\x00sha256....", b"\x02nonce-bytes-here", b"\x01" + der[:64]]:
    write("token", token)

write("sdp", open(os.path.join(ROOT, "packages/core/tests/data/webrtc/offer.sdp.compact"), "rb").read().strip())
write("sdp", open(os.path.join(ROOT, "packages/core/tests/data/webrtc/answer.sdp"), "rb").read())
write("sdp", "eNoDAAAAAAE")

for text in ['alias = "My Device"\nport = 53317\ndestination = "~/Downloads"\n', "port = 70000\n", "port = '1'\n",
             "[x]\nalias = 1\n", 'alias = """multi\nline"""\n', "# only a comment\n", "010"]:
    write("config", text)

paired = {"version": 1, "devices": {FP: {"alias": "Phone", "channels": [
    {"host": "192.168.1.5", "port": 53317, "protocol": "HTTPS"}, {"host": "fe80::1%3", "port": 1, "protocol": "HTTP"}]}}}
write("paired", json.dumps(paired, indent=2))
write("paired", '{"version":2,"devices":{}}')
write("paired", '{"version":1,"devices":{"x":{"alias":"a","channels":[{"host":"h","port":-1,"protocol":"https"}]}}}')

for keys in [b"\x00abc\r\x7f\t", b"\x01\x1b[A\x1b[1;5B\x1b[3~\x1bOP\x1b[15;2~", b"\x03\x1b[<0;1;2M\x1b[200~paste\x1b[201~",
             b"\x02\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff", b"\x05\x1b\x1b[Z\x03"]:
    write("keys", keys)

for line in ['{"type":"refresh"}', '{"type":"refresh","extra":[1,{}]}', '["refresh"]', '{"type":"shutdown"}',
             '{"type":"probe","address":" 10.0.0.7:8080 "}', '["probe","[fe80::1%7]:53317"]', '["probe","fd18::11"]',
             '{"type":"probe","address":"192.168.1.20","address":"x"}', '{"type":"probe"}',
             '{"type":"send","device":"' + FP + '","paths":["/tmp/a b.txt","/tmp/\u00e9"]}', '["send","d",[]]',
             '{"type":"send","device":"d","paths":"/tmp/a"}', '{"type":"accept","id":"0f8e-uuid"}', '["reject","x"]',
             '{"type":"Refresh"}', '{"type":"accept","id":1}', '{} {}', '   ', '', '[]', '{"type":["probe"]}',
             '{"type":"probe","address":"127.0.0.1","type":"probe"}', '["probe","169.254.3.4:1","more"]']:
    write("desktop_command", line)

# A request of each framing the connections meet, whole (b"\x00") or in pieces.
register_body = json.dumps(register_v2).encode()
requests = [
    b"POST /api/quillvane/v2/register HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: "
    + str(len(register_body)).encode() + b"\r\n\r\n" + register_body,
    b"POST /api/quillvane/v2/upload?sessionId=s&fileId=f&token=t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n",
    b"GET /api/quillvane/v2/info HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n",
    b"POST /api/quillvane/v2/prepare-upload HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
    b"GET /x HTTP/1.0\r\n\r\n",
    b"POST /r HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
    b"POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n{}\r\n0\r\n\r\n",
    b"POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}XX0\r\n\r\n",
    b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n",
]
for request in requests:
    write("http_request", b"\x00" + request)
    write("http_request", b"\x07" + request)

# Answers a peer may give: interim ones first, fixed length, chunked, to the
# end of the connection, over the limit (b"\x80" and up: a body limit).
answers = [
    b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    b"HTTP/1.0 200 OK\r\n\r\nuntil the end",
    b"HTTP/1.1 403 Forbidden\r\nContent-Length: 27\r\n\r\n{\"message\":\"Invalid token\"}",
    b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
    b"HTTP/1.1 101 Switching Protocols\r\n\r\n",
    b"HTTP/1.1 200\r\nContent-Length: 1000\r\n\r\n" + b"x" * 1000,
    b"garbage\r\n\r\n",
]
for answer in answers:
    write("http_response", b"\x00" + answer)
    write("http_response", b"\x05" + answer)
    write("http_response", b"\x93" + answer)

# Lines of the bridge's input: a limit, a piece size, the bytes.
for lines in [b'{"type":"refresh"}\n["probe","10.0.0.7"]\n', b"\n\n\r\n", b"x" * 100 + b"\nshort\n" + b"y" * 70,
              b"no line end", b"\xff\xfe\n\x00\n"]:
    write("line_splitter", b"\x10\x00" + lines)
    write("line_splitter", b"\x40\x03" + lines)

for text in ["10.0.0.5", "255.255.255.255", "FE80::1", "fe80::1%12", "fe80::1%4294967296", "fe80::1%012",
             "::ffff:192.168.1.5", "1111:2222:3333:4444:5555:6666:255.255.255.255", "2001:db8::5", "fd00::7%3",
             "10.0.0.1\x00junk", "010.0.0.5", " 10.0.0.5", "[::1]", "printer.local", "%3", "::", "1::"]:
    write("ip_text", text)

# A counter (eight bytes) and an offered name.
for counter, name in [(1, "report.pdf"), (2, "archive.tar.gz"), (3, ".profile"), (9, "no-extension"),
                      (2**64 - 1, "x" * 250 + ".txt"), (7, "\u00e9" * 127 + ".\u00e9\u00e9"), (1, "a." + "e" * 260),
                      (12, "../../dir/sub/file (1).txt"), (5, "CON.txt"), (4, "trailing. ")]:
    write("free_name", counter.to_bytes(8, "big") + name.encode())
