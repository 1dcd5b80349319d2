#!/usr/bin/env python3
"""Records seeds for the receiver and handshake fuzz targets from a running tovex-camsim.

Usage: make_seeds.py PATH_TO_TOVEX_CAMSIM CORPUS_FOLDER

For each camera set-up below it plays the client's side of the HTTP tunnel (GET, POST, DESCRIBE,
SETUP of every track, PLAY), keeps the camera's replies as a handshake seed (replies separated by
00 FF, behind one option byte) and the first bytes of the interleaved stream after PLAY as a receiver
seed (one option byte and four seed bytes of the read splits in front).
"""
import base64
import json
import os
import re
import socket
import subprocess
import sys

SETUPS = [
    # name, camsim arguments, receiver option byte (bit 0 JPEG, bits 1-3 codec index, bit 4 play, bit 5 record)
    ("h264_pcmu", ["--video", "h264", "--audio", "pcmu"], 0x12 | 0x20),
    ("h264_g726_32_slices", ["--video", "h264", "--audio", "g726-32", "--slices", "3", "--rtp-size", "400"], 0x14 | 0x10),
    ("h264_stap_a_pcma", ["--video", "h264", "--audio", "pcma", "--stap-a", "--gop", "2"], 0x00 | 0x20),
    ("jpeg_pcma", ["--video", "jpeg", "--audio", "pcma"], 0x01 | 0x10 | 0x20),
    ("jpeg_restart_one_table_g726_16", ["--video", "jpeg", "--audio", "g726-16", "--jpeg-restart", "4",
                                        "--jpeg-one-table", "--jpeg-sampling", "422", "--jpeg-no-eoi"], 0x01 | 0x04 | 0x10),
]
STREAM_BYTES = 24000


def read_reply(sock, with_body):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1)
        if not chunk:
            raise RuntimeError("camera closed")
        data += chunk
    if with_body:
        m = re.search(rb"Content-Length:\s*(\d+)", data, re.I)
        n = int(m.group(1)) if m else 0
        while n > 0:
            chunk = sock.recv(n)
            data += chunk
            n -= len(chunk)
    return data


def record(camsim, args):
    proc = subprocess.Popen([camsim, "--size", "160x120", "--fps", "25", "--motion-interval", "0.3"] + args,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        ready = json.loads(proc.stdout.readline())
        port = ready["cameras"][0]["http"]
        get = socket.create_connection(("127.0.0.1", port))
        get.sendall(b"GET /camera-media/profile1 HTTP/1.0\r\nx-sessioncookie: 123456789012345678901234\r\n"
                    b"Accept: application/x-rtsp-tunnelled\r\n\r\n")
        replies = [read_reply(get, False)]
        post = socket.create_connection(("127.0.0.1", port))
        post.sendall(b"POST /camera-media/profile1 HTTP/1.0\r\nx-sessioncookie: 123456789012345678901234\r\n"
                     b"Content-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n")
        url = "http://127.0.0.1:%d/camera-media/profile1" % port
        cseq = 1

        def request(text):
            post.sendall(base64.b64encode(text.encode()))
            reply = read_reply(get, True)
            replies.append(reply)
            return reply

        describe = request("DESCRIBE %s RTSP/1.0\r\nCSeq: %d\r\nAccept: application/sdp\r\n\r\n" % (url, cseq))
        session = ""
        for k in sorted(set(re.findall(rb"trackID=(\d)", describe))):
            cseq += 1
            channels = {b"0": "0-1", b"1": "2-3"}.get(k, "4-5")
            extra = "Session: %s\r\n" % session if session else ""
            reply = request("SETUP %s/trackID=%s RTSP/1.0\r\nCSeq: %d\r\n%sTransport: RTP/AVP/TCP;unicast;"
                            "interleaved=%s\r\n\r\n" % (url, k.decode(), cseq, extra, channels))
            if not session:
                session = re.search(rb"Session:\s*(\d+)", reply).group(1).decode()
        cseq += 1
        request("PLAY %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\nRange: npt=0.000-\r\n\r\n" % (url, cseq, session))
        stream = b""
        while len(stream) < STREAM_BYTES:
            chunk = get.recv(STREAM_BYTES - len(stream))
            if not chunk:
                break
            stream += chunk
        get.close()
        post.close()
        return replies, stream
    finally:
        proc.terminate()
        proc.wait()


def main():
    camsim, corpus = sys.argv[1], sys.argv[2]
    for folder in ("receiver", "handshake"):
        os.makedirs(os.path.join(corpus, folder), exist_ok=True)
    for name, args, options in SETUPS:
        replies, stream = record(camsim, args)
        with open(os.path.join(corpus, "receiver", name), "wb") as f:
            f.write(bytes([options, 0x5D, 0x17, 0x9A, 0x31]) + stream)
        with open(os.path.join(corpus, "handshake", name), "wb") as f:
            f.write(bytes([0x0B]) + b"\x00\xff".join(replies))


if __name__ == "__main__":
    main()
