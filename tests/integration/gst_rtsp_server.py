#!/usr/bin/python3
"""GStreamer's RTSP server on loopback, for the tests of the standard RTSP client.

gst_rtsp_server.py --stream h264-pcma|h264-aac|h265-aac|h265-pcma|mjpeg [--auth none|basic|digest]
                   [--user U --password P] [--path /stream] [--frames N] [--tone HZ] [--protocols all|udp|tcp]
                   [--mtu BYTES]
Prints "PORT <n>" once it listens on 127.0.0.1 (a free port), then serves until killed or stdin closes.
With --frames the video source ends after N frames (so that a test knows how many were sent).
--protocols udp serves RTP over UDP only (a SETUP that asks for interleaved TCP gets 461), tcp the reverse.
"""
import argparse
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VIDEO = "videotestsrc is-live=true {limit} ! video/x-raw,format=I420,width={w},height={h},framerate={rate}/1"
STREAMS = {
    "h264-pcma": VIDEO + " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max={key} bitrate={bitrate} ! "
    "rtph264pay name=pay0 pt={vpt} "
    "audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay1 pt=8",
    "h265-aac": VIDEO + " ! x265enc tune=zerolatency speed-preset=ultrafast key-int-max={key} ! "
    "rtph265pay name=pay0 pt={vpt} "
    "audiotestsrc is-live=true freq={tone} ! audio/x-raw,rate=16000,channels=1 ! avenc_aac ! rtpmp4gpay name=pay1 pt=97",
    # 48 kHz stereo AAC, which the client resamples to 16 kHz mono.
    "h264-aac": VIDEO + " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max={key} bitrate={bitrate} ! "
    "rtph264pay name=pay0 pt={vpt} "
    "audiotestsrc is-live=true freq={tone} ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! rtpmp4gpay name=pay1 pt=98",
    "h265-pcma": VIDEO + " ! x265enc tune=zerolatency speed-preset=ultrafast key-int-max={key} bitrate={bitrate} ! "
    "rtph265pay name=pay0 pt={vpt} "
    "audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay1 pt=8",
    "mjpeg": VIDEO + " ! jpegenc ! rtpjpegpay name=pay0 pt=26",
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--stream", default="h264-pcma", choices=sorted(STREAMS))
    p.add_argument("--auth", default="none", choices=["none", "basic", "digest"])
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="admin")
    p.add_argument("--path", default="/stream")
    p.add_argument("--frames", type=int, default=0)
    p.add_argument("--width", type=int, default=640)
    p.add_argument("--height", type=int, default=480)
    p.add_argument("--rate", type=int, default=25)
    p.add_argument("--key", type=int, default=25)
    p.add_argument("--video-pt", type=int, default=97)
    p.add_argument("--bitrate", type=int, default=2048, help="H.264/H.265 kbit/s")
    p.add_argument("--tone", type=int, default=440, help="the sound's sine, Hz")
    p.add_argument("--shared", action="store_true", help="one pipeline for every client")
    p.add_argument("--mtu", type=int, default=0, help="largest RTP packet of the video payloader")
    p.add_argument("--protocols", default="all", choices=["all", "udp", "tcp"])
    a = p.parse_args()
    Gst.init(None)

    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    limit = "num-buffers=%d" % a.frames if a.frames else ""
    launch = STREAMS[a.stream].format(limit=limit, w=a.width, h=a.height, rate=a.rate, key=a.key, vpt=a.video_pt,
                                    bitrate=a.bitrate, tone=a.tone)
    if a.mtu:
        launch = launch.replace("pay name=pay0", "pay name=pay0 mtu=%d" % a.mtu, 1)
    factory.set_launch("( " + launch + " )")
    factory.set_shared(a.shared)
    if a.protocols != "all":
        factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP if a.protocols == "udp" else GstRtsp.RTSPLowerTrans.TCP)
    if a.auth != "none":
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if a.auth == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(a.user, a.password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            auth.add_digest(a.user, a.password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_permission_for_role("user", "media.factory.access", True)
        permissions.add_permission_for_role("user", "media.factory.construct", True)
        factory.set_permissions(permissions)
    # Every access unit the video payloader sends (its marker bit), and whether it began a key frame:
    # printed as "SENT <n> KEYS <i,j,...>" (indexes from 0) when the video ends.
    def configure(_factory, media):
        pay = media.get_element().get_by_name("pay0")
        state = {"units": 0, "keys": [], "key": False}

        def on_frame(_pad, info):
            buf = info.get_buffer()
            if buf.has_flags(Gst.BufferFlags.HEADER):
                return Gst.PadProbeReturn.OK  # the encoder's stream header, not a picture
            if not buf.has_flags(Gst.BufferFlags.DELTA_UNIT):
                state["keys"].append(state["units"])
            state["units"] += 1
            return Gst.PadProbeReturn.OK

        def on_event(_pad, info):
            if info.get_event().type == Gst.EventType.EOS:
                print("SENT %d KEYS %s" % (state["units"], ",".join(map(str, state["keys"]))), flush=True)
            return Gst.PadProbeReturn.OK

        sink = pay.get_static_pad("sink")
        sink.add_probe(Gst.PadProbeType.BUFFER, on_frame)
        sink.add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM, on_event)

    factory.connect("media-configure", configure)
    server.get_mount_points().add_factory(a.path, factory)
    loop = GLib.MainLoop()
    if server.attach(None) == 0:
        print("cannot listen", file=sys.stderr)
        return 1
    print("PORT %d" % server.get_bound_port(), flush=True)

    def watch_stdin():
        sys.stdin.read()
        GLib.idle_add(loop.quit)

    threading.Thread(target=watch_stdin, daemon=True).start()
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
