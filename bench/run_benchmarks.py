#!/usr/bin/env python3
"""Runs every benchmark program of a build's bench/ folder and writes docs/PERFORMANCE.md.

    python3 bench/run_benchmarks.py --build build/bench [--quick] [--out docs/PERFORMANCE.md]

Each program is a Google Benchmark binary measuring ours against a peer in the same run; its JSON
results land in <build>/bench/results/. The report puts each figure next to its peer with the
ratio, the target, and the command that reproduces the row. --quick (TOVEX_BENCH_QUICK=1 and short
minimum times) is the short form of every benchmark, for checking a change.
"""
import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Programs that draw into X11 windows run under an Xvfb server of their own.
NEEDS_DISPLAY = {"bench_display", "bench_live"}
# Micro benchmarks: in the full run each is repeated and its median kept, so that one disturbed
# repetition (a page-fault storm, a neighbour's burst) does not make the row.
REPEATED = {"bench_conduit", "bench_convert", "bench_record", "bench_snapshot", "bench_voice"}


def run_program(build, name, quick, results_dir):
    program = os.path.join(build, "bench", name)
    out = os.path.join(results_dir, name + ".json")
    cmd = [program, "--benchmark_out=" + out, "--benchmark_out_format=json"]
    if quick:
        cmd.append("--benchmark_min_time=0.2")
    elif name in REPEATED:
        cmd += ["--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"]
    if name in NEEDS_DISPLAY:
        cmd = [os.path.join(ROOT, "scripts", "with-xvfb.sh")] + cmd
    env = dict(os.environ)
    env["ALSA_CONFIG_PATH"] = os.path.join(ROOT, "tests", "integration", "alsa-null.conf")
    if quick:
        env["TOVEX_BENCH_QUICK"] = "1"
    else:
        env.pop("TOVEX_BENCH_QUICK", None)
    start = time.monotonic()
    print("== " + name, flush=True)
    rc = subprocess.call(cmd, env=env, cwd=build)
    return rc, time.monotonic() - start, load_results(out)


def load_results(path):
    """Results by benchmark name; of repeated benchmarks only the medians, under the run's name."""
    results = {}
    try:
        with open(path) as f:
            for b in json.load(f).get("benchmarks", []):
                if b.get("run_type") == "aggregate":
                    if b.get("aggregate_name") == "median":
                        results[b["run_name"]] = b
                else:
                    results[b["name"]] = b
    except (OSError, ValueError):
        pass
    return results


class Results:
    def __init__(self, by_program):
        self.by_program = by_program

    def get(self, program, bench_prefix, field):
        """The field of the first result of program whose name starts with bench_prefix, or None."""
        for name, b in self.by_program.get(program, {}).items():
            if name == bench_prefix or name.startswith(bench_prefix + "/"):
                if b.get("error_occurred"):
                    return None
                return b.get(field)
        return None

    def error(self, program, bench_prefix):
        for name, b in self.by_program.get(program, {}).items():
            if (name == bench_prefix or name.startswith(bench_prefix + "/")) and b.get("error_occurred"):
                return b.get("error_message", "error")
        return None


def fmt(v, digits=3):
    if v is None:
        return "—"
    if isinstance(v, str):
        return v
    if abs(v) >= 1000:
        return "%.0f" % v
    return ("%." + str(digits) + "g") % v


def repro(program, bench_filter, quick):
    prefix = "TOVEX_BENCH_QUICK=1 " if quick else ""
    display = "scripts/with-xvfb.sh " if program in NEEDS_DISPLAY else ""
    return "`%s%sBUILD/bench/%s --benchmark_filter='%s'`" % (prefix, display, program, bench_filter)


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def rows(r, quick):
    """Each row: figure, ours, peer, ratio, target, verdict, command."""
    out = []

    def add(figure, ours, peer, rat, target, ok, program, bench_filter):
        verdict = "report" if ok is None else ("meets" if ok else "**misses**")
        if ours is None and peer is None:
            err = r.error(program, bench_filter.split("/")[0].strip("^$"))
            verdict = "not measured" + (": " + err if err else "")
        out.append((figure, fmt(ours), fmt(peer), fmt(rat), target, verdict, repro(program, bench_filter, quick)))

    L = "bench_live"
    o = r.get(L, "BM_ReceiveRecordCpu", "ours_cpu_pct_per_stream")
    p = r.get(L, "BM_ReceiveRecordCpu", "ffmpeg_cpu_pct_per_stream")
    n = r.get(L, "BM_ReceiveRecordCpu", "streams")
    add("receive + record one live H.264 stream (1280x720, 2 Mbit/s, PCMU), CPU per stream, %% of a core "
        "(%s streams each side): SDK clients recording AVI vs `ffmpeg -rtsp_transport tcp -i rtsp://… -c copy out.avi`"
        % fmt(n), o, p, ratio(o, p), "≤ 0.5 ×", None if o is None or p is None else o / p <= 0.5, L,
        "BM_ReceiveRecordCpu")

    o = r.get(L, "BM_ReceiveRecordCpu", "ours_wakeups_per_stream_s")
    p = r.get(L, "BM_ReceiveRecordCpu", "ffmpeg_wakeups_per_stream_s")
    add("the same run: wake-ups (context switches of every thread, /proc/PID/task/*/status) per stream per second",
        o, p, ratio(o, p), "≤ ffmpeg's", None if o is None or p is None else o <= p, L, "BM_ReceiveRecordCpu")
    o = r.get(L, "BM_TovexplayHeadlessRecord", "ours_cpu_pct_per_stream")
    p = r.get(L, "BM_TovexplayHeadlessRecord", "ffmpeg_cpu_pct_per_stream")
    n = r.get(L, "BM_TovexplayHeadlessRecord", "streams")
    add("`tovexplay --headless --record --mute`, one process per stream (%s each side), CPU per stream, %% of a core, "
        "vs `ffmpeg … -c copy out.avi`" % fmt(n), o, p, ratio(o, p), "≤ 0.5 ×",
        None if o is None or p is None else o / p <= 0.5, L, "BM_TovexplayHeadlessRecord")
    o = r.get(L, "BM_TovexplayHeadlessRecord", "ours_wakeups_per_stream_s")
    p = r.get(L, "BM_TovexplayHeadlessRecord", "ffmpeg_wakeups_per_stream_s")
    add("the same run: wake-ups per stream per second", o, p, ratio(o, p), "≤ ffmpeg's",
        None if o is None or p is None else o <= p, L, "BM_TovexplayHeadlessRecord")
    o = r.get(L, "BM_SegmentedMp4Cpu", "ours_cpu_pct_per_stream")
    p = r.get(L, "BM_SegmentedMp4Cpu", "ffmpeg_cpu_pct_per_stream")
    n = r.get(L, "BM_SegmentedMp4Cpu", "streams")
    add("segmented MP4 recording, 5 s segments, one process per stream (%s each side), CPU per stream, %% of a core: "
        "`tovexplay --headless --record --segment 5 --mp4 --mute` vs `ffmpeg … -c copy -c:a aac -f segment -segment_time 5 "
        "out%%03d.mp4`" % fmt(n), o, p, ratio(o, p), "≤ 0.5 ×",
        None if o is None or p is None else o / p <= 0.5, L, "BM_SegmentedMp4Cpu")

    peers = ((1, "GStreamer"), (2, "mpv low-latency x11"), (3, "ffplay"))
    for codec, codec_name in ((0, "H.264"), (1, "JPEG")):
        ours = r.get(L, "BM_ViewCpu/%d/0" % codec, "cpu_s_per_min")
        figures = [(name, r.get(L, "BM_ViewCpu/%d/%d" % (codec, v), "cpu_s_per_min")) for v, name in peers]
        measured = [(f, name) for name, f in figures if f is not None]
        best = min(measured) if measured else (None, None)
        listed = ", ".join("%s %s" % (name, fmt(f)) for name, f in figures)
        add("viewing 1920x1080 30/s %s in a 1280x720 window under Xvfb, CPU s per minute (player + X server): "
            "tovexplay vs the best peer (%s)" % (codec_name, listed), ours, best[0], ratio(ours, best[0]),
            "≤ 0.6 × the best", None if ours is None or best[0] is None else ours / best[0] <= 0.6, L,
            "BM_ViewCpu/%d/" % codec)

    lat = {v: (r.get(L, "BM_LiveLatency/%d" % v, "p50_ms"), r.get(L, "BM_LiveLatency/%d" % v, "p95_ms"))
           for v in range(4)}
    peer_p95 = [lat[v][1] for v in (1, 2, 3) if lat[v][1] is not None]
    listed = ", ".join("%s %s / %s" % (name, fmt(lat[v][0]), fmt(lat[v][1])) for v, name in peers)
    o50, o95 = lat[0]
    add("live latency, camera capture → pixels in the window (camsim's burned-in index read back from the X "
        "server), 1280x720 30/s H.264, ms p50 / p95: tovexplay (mode 1) vs the lowest peer p95 (%s)" % listed,
        None if o95 is None else "%s / %s" % (fmt(o50), fmt(o95)), min(peer_p95) if peer_p95 else None,
        ratio(o95, min(peer_p95) if peer_p95 else None), "p95 ≤ 60 ms and below every peer's",
        None if o95 is None or not peer_p95 else (o95 <= 60 and o95 < min(peer_p95)), L, "BM_LiveLatency")

    R = "bench_rtsp"
    for arg, codec in (("1", "H.265"), ("0", "H.264")):
        name = "BM_RtspReceiveRecordCpu/" + arg
        o = r.get(R, name, "ours_cpu_pct")
        p = r.get(R, name, "ffmpeg_cpu_pct")
        add("receive + record one standard RTSP stream from GStreamer's RTSP server (1920x1080 %s at 25/s, "
            "4 Mbit/s, PCMA), CPU of the whole process, %% of a core: an SDK host recording AVI (view disabled) vs "
            "`ffmpeg -rtsp_transport tcp -i rtsp://… -c copy out.avi`" % codec, o, p, ratio(o, p), "≤ 0.5 ×",
            None if o is None or p is None else o / p <= 0.5, R, "BM_RtspReceiveRecordCpu/" + arg + "/")
    o = r.get(R, "BM_RtspUdpReceiveRecordCpu", "ours_cpu_pct")
    p = r.get(R, "BM_RtspUdpReceiveRecordCpu", "ffmpeg_cpu_pct")
    add("receive + record one standard RTSP stream over RTP over UDP from GStreamer's RTSP server restricted to UDP "
        "(1920x1080 H.264 at 25/s, 4 Mbit/s, PCMA), CPU of the whole process, %% of a core: an SDK host on rtspu:// "
        "recording AVI (view disabled) vs `ffmpeg -rtsp_transport udp -i rtsp://… -c copy out.avi`", o, p, ratio(o, p),
        "≤ 0.5 ×", None if o is None or p is None else o / p <= 0.5, R, "BM_RtspUdpReceiveRecordCpu")
    o = r.get(R, "BM_CamsimUdpReceiveRecordCpu", "ours_cpu_pct")
    p = r.get(R, "BM_CamsimUdpReceiveRecordCpu", "ffmpeg_cpu_pct")
    add("receive + record one standard RTSP stream over RTP over UDP from tovex-camsim --transport udp "
        "(1920x1080 H.264 at 25/s, 4 Mbit/s, PCMA), CPU of the whole process, %% of a core: an SDK host on rtspu:// "
        "recording AVI (view disabled) vs `ffmpeg -rtsp_transport udp -i rtsp://… -c copy out.avi`", o, p, ratio(o, p),
        "≤ 0.5 ×", None if o is None or p is None else o / p <= 0.5, R, "BM_CamsimUdpReceiveRecordCpu")

    clients = r.get(L, "BM_LiveScale", "clients")
    lost = r.get(L, "BM_LiveScale", "frames_lost")
    sent = r.get(L, "BM_LiveScale", "frames_sent")
    recorded = r.get(L, "BM_LiveScale", "frames_recorded")
    ff_count = r.get(L, "BM_LiveScale", "ffmpeg_streams_at_our_cpu")
    scale_ratio = r.get(L, "BM_LiveScale", "ratio")
    ours_txt = None
    if clients is not None:
        ours_txt = "%d clients, %d of %d frames recorded, %d lost" % (clients, recorded or 0, sent or 0, lost or 0)
    ff_txt = None if ff_count is None else "%s ffmpeg streams at the SDK's CPU" % fmt(ff_count)
    ok = None
    if clients is not None:
        ok = clients >= 256 and lost == 0 and sent and (scale_ratio or 0) >= 4
    out_row = ("scale: live clients (view disabled) receiving and recording at 2 Mbit/s from one camsim, no frame lost "
               "(frames recorded = frames camsim sent from each recording's first key frame)")
    add(out_row, ours_txt, ff_txt, scale_ratio, "≥ 256 streams, 0 lost; ≥ 4 × ffmpeg's count at equal CPU", ok, L,
        "BM_LiveScale")
    o = r.get(L, "BM_LiveScale", "ours_cpu_pct_per_client")
    p = r.get(L, "BM_LiveScale", "ffmpeg_cpu_pct_per_stream")
    add("scale run: CPU per client, %% of a core (SDK, one process) vs per ffmpeg process (%s processes)"
        % fmt(r.get(L, "BM_LiveScale", "ffmpeg_processes")), o, p, ratio(o, p), "report", None, L, "BM_LiveScale")
    o = r.get(L, "BM_LiveScale", "ours_wakeups_per_client_s")
    p = r.get(L, "BM_LiveScale", "ffmpeg_wakeups_per_stream_s")
    add("scale run: wake-ups per client per second (SDK) vs per ffmpeg process", o, p, ratio(o, p), "≤ ffmpeg's",
        None if o is None or p is None else o <= p, L, "BM_LiveScale")
    o = r.get(L, "BM_LiveScale", "ours_rss_mib_per_client")
    p = r.get(L, "BM_LiveScale", "ffmpeg_rss_mib_per_stream")
    add("resident memory per recording client, MiB (SDK: growth of the process's VmRSS over its clients; "
        "ffmpeg: VmRSS per process)", o, p, ratio(o, p), "≤ 4 MiB per client", None if o is None else o <= 4, L,
        "BM_LiveScale")

    D = "bench_display"
    o = r.get(D, "BM_DecodePresentVsBare", "ours_cpu_ms_per_picture")
    p = r.get(D, "BM_DecodePresentVsBare", "bare_cpu_ms_per_picture")
    rat = r.get(D, "BM_DecodePresentVsBare", "ratio")
    dr = r.get(D, "BM_DecodePresentVsBare", "ours_draw_cpu_ms_per_picture")
    add("decode + draw + present 1080p25 H.264 (camsim's picture, 4 Mbit/s) into a 1280x720 window, CPU ms per "
        "picture (the renderer's part: %s ms): SDK decoder + renderer vs bare libavcodec decode of the same stream"
        % fmt(dr), o, p, rat, "report (target retired)", None, D, "BM_DecodePresentVsBare")
    l50 = r.get(D, "BM_PresentLatency", "latency_p50_ms")
    l99 = r.get(D, "BM_PresentLatency", "latency_p99_ms")
    d50 = r.get(D, "BM_PresentLatency", "decode_p50_ms")
    d99 = r.get(D, "BM_PresentLatency", "decode_p99_ms")
    e99 = r.get(D, "BM_PresentLatency", "excess_p99_ms")
    add("live latency, a picture's `Write` into the conduit → end of its `Present`, ms p50 / p99 (excess over its "
        "own decode time, p99: %s ms) vs the picture's bare decode time (paced mode 0)" % fmt(e99),
        None if l50 is None else "%s / %s" % (fmt(l50), fmt(l99)),
        None if d50 is None else "%s / %s" % (fmt(d50), fmt(d99)), ratio(l99, d99), "report (target retired)",
        None, D, "BM_PresentLatency")

    S = "bench_snapshot"
    o = r.get(S, "BM_SnapshotEncoder", "real_time")
    p = r.get(S, "BM_TurbojpegFromYuv444", "real_time")
    rat = r.get(S, "BM_SnapshotVsTurbojpeg", "ratio")
    add("snapshot JPEG 1920x1080, ms: our encoder vs libjpeg-turbo, 4:4:4, same tables", o, p, rat, "≤ 2 ×",
        None if rat is None else rat <= 2, S, "BM_Snapshot")

    C = "bench_convert"
    o = r.get(C, "BM_XvidOverSwscale", "xvid_ms")
    p = r.get(C, "BM_XvidOverSwscale", "swscale_ms")
    add("YV12 → BGRA 1080p, ms: XviD converter (with the plane packing) vs libswscale", o, p,
        r.get(C, "BM_XvidOverSwscale", "ratio"), "report", None, C, "BM_XvidOverSwscale")

    K = "bench_conduit"
    o = r.get(K, "BM_ConduitWriteReadFrame/65536", "bytes_per_second")
    p = r.get(K, "BM_TwoMemcpy/65536", "bytes_per_second")
    o, p = (None if o is None else o / 1e9), (None if p is None else p / 1e9)
    add("frame conduit, 64 KiB frames written and read, GB/s: `CBufferConduit` vs two memcpy of the same bytes",
        o, p, ratio(o, p), "≥ 0.8 ×", None if o is None or p is None else o / p >= 0.8, K, "/65536")

    R = "bench_record"
    for size in (20480, 102400, 512000):
        o = r.get(R, "BM_AlarmRecording/%d" % size, "bytes_per_second")
        p = r.get(R, "BM_FwriteSameBytes/%d" % size, "bytes_per_second")
        o, p = (None if o is None else o / 1e9), (None if p is None else p / 1e9)
        add("alarm recording write, %d KiB frames, GB/s: recorder vs `fwrite` of the same bytes" % (size // 1024), o,
            p, ratio(o, p), "≥ 0.8 ×", None if o is None or p is None else o / p >= 0.8, R, "/%d/" % size)

    m = r.get(R, "BM_PreRecordMemory", "above_stream_mib")
    add("pre-recording memory, 10 s kept of a 4 Mbit/s stream with sound, MiB: growth of the process's VmRSS "
        "above the stream's own 10 s (ring: %s MiB of %s MiB)" % (fmt(r.get(R, "BM_PreRecordMemory", "ring_mib")),
                                                                 fmt(r.get(R, "BM_PreRecordMemory", "stream_10s_mib"))),
        m, r.get(R, "BM_PreRecordMemory", "stream_10s_mib"), None, "≤ 4 MiB", None if m is None else m <= 4, R,
        "BM_PreRecordMemory")

    Q = "bench_seek"
    o = r.get(Q, "BM_SeekFirstPicture", "seek_ms_median")
    worst = r.get(Q, "BM_SeekFirstPicture", "seek_ms_max")
    add("seek to the first picture in a 1-hour alarm file (3 600 index entries, to its middle), ms, median "
        "(worst of 5: %s) vs the same file's `KVNET_OpenFile` → first picture" % fmt(worst), o,
        r.get(Q, "BM_SeekFirstPicture", "open_to_first_picture_ms"), ratio(o, r.get(Q, "BM_SeekFirstPicture",
        "open_to_first_picture_ms")), "≤ 100 ms", None if worst is None else worst <= 100, Q, "BM_SeekFirstPicture")
    o = r.get(Q, "BM_RebuildIndex", "real_time")
    p = r.get(Q, "BM_ReadThroughPeer", "real_time")
    add("rebuilding the index of the same 1-hour alarm file (a file whose index was lost), ms: `RebuildAlarmIndex` "
        "vs reading the whole file once in 256 KiB blocks", o, p, ratio(o, p), "report", None, Q,
        "BM_RebuildIndex|BM_ReadThroughPeer")

    o = r.get(L, "BM_FirstPicture", "ours_first_picture_ms")
    p = r.get(L, "BM_FirstPicture", "ffmpeg_first_frame_ms")
    add("time from `KVNET_ClientStart` to the first picture in the window, ms (link up after %s ms, first draw %s ms; "
        "the handshake's 1 000 ms wait included) vs spawning ffmpeg to its first decoded frame, same camsim"
        % (fmt(r.get(L, "BM_FirstPicture", "ours_connected_ms")), fmt(r.get(L, "BM_FirstPicture", "ours_first_draw_ms"))),
        o, p, ratio(o, p), "report", None, L, "BM_FirstPicture")

    # The other benchmarks of bench/, each with its own peer.
    o = r.get(R, "BM_RecordVideoFrame/20480", "real_time")
    p = r.get(R, "BM_FwriteChunk/20480", "real_time")
    add("AVI chunk per 20 KiB frame, µs: the receiver's `RecordVideoFrame` vs a buffered `fwrite` of the chunk",
        None if o is None else o / 1000, None if p is None else p / 1000, ratio(o, p), "report", None, R,
        "BM_RecordVideoFrame/20480|BM_FwriteChunk/20480")
    V = "bench_voice"
    for codec, label in ((2, "PCMU"), (6, "G.726-32")):
        for what in ("Decode", "Encode"):
            o = r.get(V, "BM_%sFrame/codec:%d" % (what, codec), "real_time")
            p = r.get(V, "BM_%sPeer/codec:%d" % (what, codec), "real_time")
            add("voice engine %s of a 20 ms %s frame, µs: `lib_VoiceEngine_dll` vs spandsp + speexdsp kept per stream"
                % (what.lower(), label), None if o is None else o / 1000, None if p is None else p / 1000,
                ratio(o, p), "report", None, V, "BM_%s.*codec:%d" % (what, codec))
    A = "bench_audio_latency"
    o = r.get(A, "BM_AudioLatency_CAVSound", "excess_p99_ms")
    p = r.get(A, "BM_AudioLatency_DirectPeer", "excess_p99_ms")
    add("live audio, conduit write → `snd_pcm_writei`, ms over the 800-byte buffering floor, p99: `CAVSound` vs a "
        "direct read-and-write loop", o, p, ratio(o, p), "report", None, A, "BM_AudioLatency")
    M = "bench_camsim_load"
    o = r.get(M, "BM_CamsimLoad/200", "camsim_cpu_core_share")
    p = r.get(M, "BM_CamsimLoad/1", "camsim_cpu_core_share")
    add("camsim sending 200 tunnelled 720p streams at 2 Mbit/s vs one stream, cores", o, p, ratio(o, p), "report",
        None, M, "BM_CamsimLoad")
    F = "bench_frames"
    o = r.get(F, "BM_FrameCallbackCpu", "ours_cpu_pct_per_client")
    p = r.get(F, "BM_FrameCallbackCpu", "peer_cpu_pct_per_client")
    n = r.get(F, "BM_FrameCallbackCpu", "streams")
    add("live client with the view off and a frame callback that copies every frame vs the same client without it "
        "(%s each side, 1280x720 H.264 2 Mbit/s + PCMU), CPU per client, %% of a core" % fmt(n), o, p, ratio(o, p),
        "≤ 1.1 ×", None if o is None or p is None else o / p <= 1.1, F, "BM_FrameCallbackCpu")
    return out


NOTES = """
## Notes on the figures

How each side is measured: whole processes by `/proc/PID/stat` (user + system time over a steady
window) and `VmRSS`, with `/usr/bin/time -v` totals in the JSON results (`*_timev_*`); threads by
`CLOCK_THREAD_CPUTIME_ID`. The load runs keep the SDK (`tovex-live-driver`, every client in one
process, public API only) and camsim in separate processes; ffmpeg runs one process per stream
against camsim's plain RTSP endpoint, at the same time as the SDK's clients and on cameras of its
own, so that both sides are measured over the same window on the same (shared, busy) machine. Sound reaches ALSA's null device (tests/integration/alsa-null.conf).

### Receive + record CPU (target ≤ 0.5 × ffmpeg) and scale (target ≥ 4 × ffmpeg's count at equal CPU)
Before the fixes of this round the SDK spent about what ffmpeg spends per stream (ratio 1.0–1.1 at
4 and 8 streams) and 6.8 MiB per client. Profile at 8 clients (`perf record -g -p PID`, steady
window): `recv` 41 % of the process's CPU (four system calls per interleaved packet: '$', channel,
length, payload), AVI writes 16 % (two or three `write` calls per chunk on the recorder's unbuffered
stream), waits and sleeps 15 %, sound decoding 6 %. Then the receive connection was read in 16 KiB
blocks (one `recv` per arrival) and each AVI chunk became one `write`: 0.6–0.85 × ffmpeg at 4–8
streams, 0.65–0.75 × at 256 clients. Now the AVI file's C stream has a 64 KiB buffer: `write` calls
fall from 75 to 4.6 a second per stream (`perf stat` of the system calls), and in the same runs, with
the unbuffered library as the peer, 0.62–0.68 × ffmpeg at 8 streams (unbuffered 0.76–0.78 ×) and
0.56–0.58 × at 256 clients (0.65–0.66 ×; ffmpeg's count at our CPU 144–147 streams against 166–170),
1.20 MiB per client at 256 clients (1.17). Buffer size: the writer alone on ext4, CPU per second of a
2.6 Mbit/s stream with sound, 365 µs with one `write` per chunk, 200 µs with 32 KiB, 162 µs with
64 KiB, 120 µs with 256 KiB; in the whole process 32 KiB gave 0.64–0.69 ×, 64 and 256 KiB the same
0.62–0.68 ×, so 64 KiB keeps the memory and what a crash can lose (a quarter second of stream) small.
A failed write now shows a few chunks late; the writer then keeps exactly the chunks that lie wholly
in the file, as the unbuffered stream did, and writes idx1 and the header for those.
What is left (`perf record -g --call-graph dwarf` of the SDK process at 8 clients over the steady
window, samples by thread and call path): the stream's `recv` 38–40 % (the kernel's TCP receive and
the ACK it sends back over loopback, ~77 calls a second per stream); the display thread 15 % (its
20 ms poll of the conduit with view disabled); sound decoding 12 %, 9–10 % of it speexdsp's 8 → 16 kHz
resampler (the AVI's sound track is 16 kHz PCM; ffmpeg copies μ-law); the wave device thread 11–12 %
(ALSA's null device has no clock, so the wave layer paces its 25 ms periods with timed waits); AVI
writes 8 % (22 % unbuffered, same method; what is left is the copy into the stream's buffer and into
the page cache, the bytes ffmpeg writes too); the sound player 6 %; reading, frame assembly and the
conduits 7 %. Two of these were then mended: the voice engine's 8 → 16 kHz conversion is now a
32-tap half-band FIR of its own in integer arithmetic (it re-ran a speex resampler over 128 samples
of history for every 160-sample frame; a PCMU frame now decodes in 0.6–0.9 µs instead of 5.8), and a
wave device whose player has not yet asked for a message (a client whose sound is off never asks)
sleeps until the player's queue exists instead of retrying every 32 ms. Same machine, same command,
8 streams: 0.605 × after the wave change, 0.54–0.56 × after both (ffmpeg 0.74–0.84 % of a core per
stream in those runs). What remains between that and 0.5 × is the kernel's TCP receive and the
specified polling: the display thread's 20 ms sleep after an empty read, the sound player's 60 ms
data wait; fewer wake-ups per client would change the decoder loop the SDK specifies and is left to
a decision of the project. Later runs of the same command give 0.56–0.63 × (ffmpeg 0.78–0.94 % of a
core per stream; the two sides share a busy machine). A profile of the SDK process at 8 clients in
one of them (`perf record --call-graph dwarf`, 10 s of the steady window): the receiving thread 79 %
(its `recv` 46 %, frame assembly 5 %, AVI writes 10 %, sound decoding for the AVI's track 8 %), the
display thread 16 % (11 % in its specified 20 ms sleeps, 2–3 % reading and dropping frames while the
view is off), the sound player's 60 ms data waits 5 %. The rate converter's filter was also tried
tap by tap over a frame (no horizontal sums): 50 % slower than the plain form, not taken.

### Memory per client (target ≤ 4 MiB)
The live client's video conduit is a 4 MiB ring. The writer went round the whole ring, so every page
of it became resident after 16 s at 2 Mbit/s: 6.8 MiB per client before the fix. An emptied ring now
starts again at its beginning (once the writer is past its first 64 KiB), so a ring whose reader
keeps up holds only its backlog's pages: 1.2 MiB per client at 256 clients (3.0 at 8, where the
shared pages of libavcodec and its libraries, loaded with the first decoder, are divided by 8). What
remains per client: the frame buffers as far as pictures fill them, the AVI index and 64 KiB stream buffer,
the 128 KiB sound ring, four thread stacks and the allocator's arenas.

### Decode + present (the former target of 1.15 × bare decode is retired)
The target depended on camsim's picture more than on our code and is replaced by the viewing row
against the players users would pick (below). What the renderer costs per 1080p picture into a 720p
window: libswscale's stretch of the planes about 1.2 ms, the unscaled YUV → RGB conversion 0.3 ms, the
copy of the decoded picture into the YV12 video surface 0.3 ms, the overlay and the XShm put; the
decode itself 1.2–1.7 ms on camsim's picture. `SWS_FAST_BILINEAR` would save about 0.4 ms more (not
taken: it lowers the picture's quality).

### What a presenter that hands YUV to the display server would take off the CPU
Measured share of our viewing CPU (1080p H.264 into a 1280x720 window, the renderer's part of the
decode + present row and the earlier profile of `tovexplay` viewing): scaling and conversion are
about 1.5 ms of 3.7 ms per picture (libswscale 49 % of the samples, the copy into the YV12 surface and
memmove another 6–8 %), decoding about a third. A presenter that puts the decoded YV12 planes to the
X server (XVideo's XvShmPutImage, or a GL texture upload with the conversion in a shader) leaves the
stretch and the conversion to the display hardware: it would take roughly 50–55 % off our process's
viewing CPU (12.8 → about 6 s a minute in the viewing row, or ≈ 0.3 × GStreamer's), and the X server's
part would stay a copy of 1.5 bytes a pixel of the camera's size instead of 4 of the window's. It is
not built: Xvfb has no XVideo adaptor and this machine no GPU, so it could not be tested here.

### Live latency, camera capture → pixels in the window (KVNET_SetLiveLatency mode 1)
camsim burns each picture's index into its picture (seven-segment digits, top left) and logs its
capture time on CLOCK_MONOTONIC; the benchmark reads the digits back from the player's window
(XGetImage of the plate every 2 ms, the same read-back as `xwd` without a process per grab) and notes
when each index first shows. 1280x720 30/s H.264, each player at its lowest-latency setting. Mode 1
presents each picture as soon as it is decoded and, when pictures queue up, decodes the older ones
without presenting them; mode 0 keeps the paced loop (pictures at frame rate − 1, a picture waits 0 to
about three periods: 90 / 124 ms p50 / p99 in the conduit → present row). The wait after an empty read
is now a wait on the conduit's data signal, so a picture is taken when it arrives rather than up to
20 ms later. Three runs (p50 / p95 ms): tovexplay 11.3 / 18.8, 10.5 / 12.4, 11.1 / 13.2; GStreamer (`latency=0`, `sync=false`)
12.9 / 19.3, 9.3 / 13.9, 10.4 / 13.8; mpv low-latency x11 45.9 / 51.8 (one run); ffplay `nobuffer low_delay framedrop` 288 / 296 (one run). About 8 % of the
reads catch a picture mid-change and are not counted; every player loses the same share.

### Viewing CPU (player + X server), 1920x1080 30/s into a 1280x720 window
Each player alone, 15 s steady window after 5 s, whole processes (`/proc/PID/stat`) plus the Xvfb
process. tovexplay opens at the stream's size and is resized with xdotool; the peers scale themselves
(GStreamer `rtspsrc ! application/x-rtp,media=video ! decodebin ! videoconvert ! videoscale !
video/x-raw,width=1280,height=720 ! ximagesink`; mpv `--profile=low-latency --vo=x11`; ffplay
`-x 1280 -y 720`). Three runs, s a minute: H.264 tovexplay 12.8, 13.9, 11.5 against GStreamer 19.0, 16.4, 18.8 (0.67, 0.85, 0.61 ×), mpv 23.8 and ffplay 50.0 (one run each); JPEG tovexplay 14.3, 11.8, 13.3 against GStreamer 19.5, 17.8, 19.8 (0.73, 0.66, 0.67 ×), mpv 30.2, ffplay 65.4. The target (≤ 0.6 × the best peer) is missed:
what is left is libswscale's stretch and conversion (see the presenter section), which the peers do
too; the cheapest path that keeps today's quality was not searched further in this round (libyuv's
I420Scale + I420ToARGB and SWS_FAST_BILINEAR are the candidates to measure).

### Waiting: recording with the view off, wake-ups
The display thread of a live client whose view is off decodes nothing and sleeps until the view is
turned on or the client stops (its conduit drops what arrives meanwhile, so the ring neither fills nor
wakes anyone; a poll of 100 ms remains for a stop set directly in the record). The sound player waits
on the audio conduit's data signal or its stop instead of 60 ms read time-outs. `tovexplay` without a
window keeps the view off unless a snapshot is pending, and its headless loop sleeps until its next
second unless it waits for something. Before (issue figures): recording 0.73–0.75 × ffmpeg per stream,
144–150 wake-ups a second per client, `tovexplay --headless --record` 3.4–3.9 × ffmpeg. Now, 16
streams each side in one run: SDK clients 0.425 against ffmpeg 0.816 % of a core = 0.52 ×, wake-ups 120 against 78 a second per stream; `tovexplay --headless --record` 0.590 against 0.853 % = 0.69 × (0.78 × before the headless loop change), wake-ups 122 against 79 (141 before it). The
wake-ups left per client: the receiving thread's `recv` per arrival (about 50 a second at 2 Mbit/s
with sound), the recorder's and the notification threads, the display's 100 ms poll (10) — above
ffmpeg's 78–79, which reads and writes in one thread. 256 clients (`BM_LiveScale/256`, two runs):
0.42 and 0.36 % of a core per client against ffmpeg's 0.76 and 0.72 (0.55 and 0.50 ×), 0 frames lost,
ffmpeg's count at our CPU 1.8–2.0 ×, 119–120 wake-ups per client against 76–78. Per thread in a
`tovexplay --headless --record --mute` process: the receiver about 77 a second (its `recv` per
arrival), one worker on a futex about 34 (a wake per frame: the recording's side), the display's
poll 10, the main loop 2.

### Frame conduit
The peer copies between the same addresses as the conduit: both take the frame from, and read it
into, the same two blocks, which begin at the conduit ring's offset within a page (as the SDK's own
large buffers do), and the peer's ring starts again at its beginning where the conduit's does, so
its frames stay in the same few cache-warm pages. On this machine (AMD EPYC, glibc 2.36) glibc's
`rep movsb` copy, which it uses for large blocks, runs some twenty times slower when the destination
lies 1 to 31 bytes past the source modulo 4 KiB; a peer whose blocks the heap placed hit that case
(about 1 GB/s at 64 KiB, against about 20 GB/s with
`GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=1000000000`). With the same addresses the two
runs measure 17–19 GB/s (conduit) against 18.5–20.5 GB/s (peer), about 0.9 ×.

### Soak run (`make soak MINUTES=30`: 16 clients, recordings, snapshots, drops and restarts)
Not part of `make bench`; figures from 30-minute runs, RSS in MiB at 2 / 10 / 20 / 30 min and
after every client stopped, with the least-squares growth after the first two minutes. Descriptors
(60–70) and threads (61–65) stay flat and return to their count before the clients in every run.
- Big blocks from malloc: 102 / 132 / 152 / 156, 121 after the stop; +1.7 MiB/min. Heap in use
  flat (~175 MiB, mostly untouched ring pages), malloc's arenas 268 → 346 MiB, 167 MiB of it free:
  once the first mapped block is freed glibc raises its mmap threshold, and every later ring and
  frame buffer comes from the arenas, where freed space fragments and stays resident.
- The old build with `MALLOC_MMAP_THRESHOLD_=131072` (no dynamic threshold): 61 / 57 / 57 / 58,
  35 after the stop; +0.03 MiB/min. That confirms the cause.
- Now (BigBuffer: conduit rings, display, receiver and file frame buffers, recording buffers each in
  a mapping of their own), two runs: 87 / 84 / 86 / 94 and 76 / 87 / 88 / 90, 72–73 after the stop;
  +0.21 and +0.15 MiB/min, heap in use 18 MiB, arenas 51 → 56–58 MiB. What still comes from the arenas are libavcodec's own blocks, about 3 MiB per
  H.264 decoder opened (its 750 KiB context and a dozen 170 KiB buffers), and one is opened at every
  connection. Keeping the decoder across reconnections would halve that churn here (restarts still
  open one); a host that sets the threshold itself (`GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072`)
  takes it away.

### Time to first picture
The SDK's figure includes the handshake's fixed 1 000 ms wait after the tunnel's POST; ffmpeg's
includes its own process start-up and stream probing (plain RTSP, no tunnel).

### Receive + record over RTP over UDP
Both senders hand over each picture's packets in one burst, and the SDK's receiver reads a burst
with one recvmmsg after one poll: against camsim (1920x1080, 4 Mbit/s, PCMA) it woke about 77 times
a second, one poll per picture or sound packet (strace, 8 s), and made about as many context
switches as ffmpeg (2 498 against 2 253 in 23 s). Its CPU over 20 s of stream (a 23 s run less a
3 s one, both processes on the same stream together) was 0.24 s against ffmpeg's 0.27 s; the
ratio of the whole processes is lower because ffmpeg's start-up and probing (about 0.14 s) count in
its figure. Waiting a few milliseconds for more datagrams would merge little (the sound's packets
come 20 ms apart) and was left out.

### Seek in a 1-hour alarm file
The file (160 x 120 H.264, a key frame a second, written by the recorder) is played through
`KVNET_OpenFile` into an off-screen window; the seek's time is the index lookup, the file seek, the
conduit reset, the pacing of the picture already being shown and the decode of the target's IDR
picture. The two seconds at the target are 320 x 240 so that the draw callback can tell them.

### The frame callback (`KVNET_SetFrameCallback`)
Two `tovex-frames-driver` processes against one camsim at the same time, on cameras of their own,
view off: one sets a frame callback on every client that copies each frame, the other sets none;
each measures its own CPU (`/proc/self/stat`) over the same window.
"""


def write_report(path, r, quick, timings, build):
    lines = []
    mode = "the short run, `make bench-quick`" if quick else "the full run, `make bench`"
    lines.append("# Performance")
    lines.append("")
    lines.append("Written by `bench/run_benchmarks.py` (%s) on %s." % (mode, datetime.date.today().isoformat()))
    lines.append("")
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = ""
    try:
        with open("/proc/meminfo") as f:
            mem = "%.0f GiB" % (int(f.readline().split()[1]) / 1024 / 1024)
    except OSError:
        pass
    lines.append("Machine: %d cores (%s), %s memory, %s %s." % (os.cpu_count(), cpu, mem, platform.system(),
                                                                platform.release()))
    lines.append("Every row is ours and its peer measured in the same run; ratio = ours / peer. BUILD in the "
                 "commands is the Release build tree (`make bench` uses %s)." % os.path.relpath(build, ROOT))
    lines.append("")
    lines.append("| figure | ours | peer | ratio | target | verdict | reproduce |")
    lines.append("|---|---|---|---|---|---|---|")
    for row in rows(r, quick):
        lines.append("| " + " | ".join(str(c).replace("|", "\\|") for c in row) + " |")
    lines.append("")
    if timings:
        lines.append("Run times: " + ", ".join("%s %.0f s%s" % (n, s, "" if rc == 0 else " (exit %d)" % rc)
                                              for n, (rc, s) in timings.items()) + ".")
    lines.append(NOTES)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--out", default=os.path.join(ROOT, "docs", "PERFORMANCE.md"))
    ap.add_argument("--only", default="", help="comma-separated program names (default: all)")
    ap.add_argument("--report-only", action="store_true",
                    help="write the report from the results of the last run, running nothing")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    bench_dir = os.path.join(build, "bench")
    results_dir = os.path.join(bench_dir, "results")
    os.makedirs(results_dir, exist_ok=True)
    names = sorted(n for n in os.listdir(bench_dir)
                   if n.startswith("bench_") and os.access(os.path.join(bench_dir, n), os.X_OK))
    if args.only:
        names = [n for n in names if n in args.only.split(",")]
    by_program, timings = {}, {}
    failed = False
    for name in names:
        if args.report_only:
            by_program[name] = load_results(os.path.join(results_dir, name + ".json"))
            continue
        rc, seconds, results = run_program(build, name, args.quick, results_dir)
        by_program[name] = results
        timings[name] = (rc, seconds)
        failed = failed or rc != 0
    timings_file = os.path.join(results_dir, "timings.json")
    if args.report_only:
        try:
            with open(timings_file) as f:
                timings = {n: tuple(v) for n, v in json.load(f).items()}
        except (OSError, ValueError):
            timings = {}
    else:
        with open(timings_file, "w") as f:
            json.dump(timings, f)
    write_report(os.path.abspath(args.out), Results(by_program), args.quick, timings, build)
    print("wrote " + args.out)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
