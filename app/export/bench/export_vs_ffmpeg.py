"""Runs each export as a whole process and reports wall and CPU time (children's user + system),
output size and frame counts, with ratios against the baseline measured in the same run."""
import concurrent.futures
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

tool, build = sys.argv[1], sys.argv[2]
seconds = int(os.environ.get("BENCH_EXPORT_SECONDS", "120"))
# Full renders encode every frame (x265 at 1080p: tens of ms of CPU each), so they run on a shorter
# recording of the same kind; ratios compare runs on the same recording only.
render_seconds = int(os.environ.get("BENCH_RENDER_SECONDS", "20"))
threads = os.environ.get("BENCH_EXPORT_THREADS", "4")
# The passthrough and its stream-copy baseline take seconds: they run this many times, taking turns,
# and the run of median wall time of each is reported (one run alone swings with the machine's load).
repeats = max(1, int(os.environ.get("BENCH_EXPORT_REPEAT", "3")))
# Renders run one after the other by default (ours, ffmpeg, ffmpeg, ours). On a shared machine whose
# load swings over the minutes a 120 s render takes, in-turn runs measure the load as much as the
# code; side by side, ours and ffmpeg run at the same time (twice, means), under the same load.
side_by_side = os.environ.get("BENCH_RENDER_SIDE_BY_SIDE", "0") == "1"
fps = 30


def run(argv, **kw):
    # The child's own rusage (wait4), not the difference of RUSAGE_CHILDREN, so that two runs may go
    # at once and each keeps its own CPU time.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        child = subprocess.Popen(argv, stdout=out, stderr=err, **kw)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if child.returncode != 0:
            sys.exit(f"failed: {' '.join(argv)}\n{err.read().decode(errors='replace')[-2000:]}")
        return wall, usage.ru_utime + usage.ru_stime, out.read().decode()


def frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", path], stdout=subprocess.PIPE, text=True).stdout
    return int(out.strip() or 0)


def encoder_options(live=False):
    argv = [tool, "--x265-params", "--size", "1920x1080", "--fps", str(fps)] + (["--live"] if live else [])
    return subprocess.run(argv, stdout=subprocess.PIPE, text=True, check=True).stdout.split()


def x265_with_threads(options):
    options = list(options)
    i = options.index("-x265-params")
    options[i + 1] += f":pools={threads}"
    return options


cache = os.path.join(build, "bench-fixtures")
os.makedirs(cache, exist_ok=True)


def fixture(length):
    path = os.path.join(cache, f"export-1080p30-{length}s.mp4")
    if not os.path.exists(path):
        tone = "0.4*sin(2*PI*(300+50*floor(t/10))*t)"
        partial = path + ".partial.mp4"
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", f"testsrc2=s=1920x1080:r={fps}:d={length}",
                        "-f", "lavfi", "-i", f"aevalsrc={tone}|{tone}:s=48000:d={length}"] + encoder_options(live=True) +
                       ["-y", partial], check=True)
        os.rename(partial, path)
    return path


source = fixture(seconds)
short_source = fixture(render_seconds)

def load():  # the machine's load beside the figures: runs on a shared machine swing with it
    one, five, _ = os.getloadavg()
    return f"load {one:.1f} (5 min {five:.1f}) on {os.cpu_count()} cores"


print(f"start: {load()}")
work = tempfile.mkdtemp(prefix="quillora-export-bench.")
try:
    def recording(name, extra, movie=source, length=seconds):
        folder = os.path.join(work, name)
        os.makedirs(folder)
        os.symlink(movie, os.path.join(folder, "video.mp4"))
        manifest = {"schema": 1, "id": name, "startedAt": "2026-12-12T21:30:00Z", "duration": float(length), "title": None,
                    "titleSource": "none", "summary": None, "summarySource": "none",
                    "assets": {"manifest": "manifest.json", "thumbs": "thumbs", "video": "video.mp4"}, "chapters": [],
                    "timeline": [], "annotations": [], "pausePeriods": [], "trim": None}
        manifest.update(extra)
        with open(os.path.join(folder, "manifest.json"), "w") as f:
            json.dump(manifest, f)
        return folder

    s = seconds
    cut = recording("cut", {"trim": {"startOffset": 0.05 * s + 0.3, "endOffset": 0.05 * s + 0.2},
                            "pausePeriods": [{"start": 0.25 * s + 0.1, "end": 0.25 * s + 4.1},
                                             {"start": 0.5 * s, "end": 0.5 * s + 1}]})
    def zoom_edits(length):  # two zooms, 5 % of the recording each
        return [{"id": "8E0B5C4A-1111-2222-3333-44445555000%d" % k, "startSeconds": a, "endSeconds": a + 0.05 * length,
                 "scale": 2, "focusX": 0.3, "focusY": 0.6, "rampDuration": 0.5}
                for k, a in ((1, 0.3 * length), (2, 0.7 * length))]

    r = render_seconds
    hybrid = recording("hybrid", {"zoomEdits": zoom_edits(s)})
    short_hybrid = recording("short-hybrid", {"zoomEdits": zoom_edits(r)}, short_source, r)
    hold = recording("hold", {"zoomEdits": [{"id": "8E0B5C4A-1111-2222-3333-444455550009", "startSeconds": 0.0,
                                              "endSeconds": float(r), "scale": 2, "focusX": 0.3, "focusY": 0.6,
                                              "rampDuration": 0.0}]}, short_source, r)
    plain = recording("plain", {}, short_source, r)

    rows = []

    def ours(name, args, folder, thread_args=("--threads", threads)):
        out = os.path.join(work, name + ".mp4")
        wall, cpu, line = run([tool] + list(thread_args) + args + ["-o", out, folder])
        return wall, cpu, out, json.loads(line)

    # Passthrough beside stream-copy cuts and exact re-encoded cuts.
    def median_run(runs):  # the run of median wall time
        return sorted(runs, key=lambda r: r[0])[len(runs) // 2]

    # The smart cut runs as the app runs it, with its own choice of threads: the stream copy it is
    # set beside has no threads to give. Renders and the hybrid keep --threads to match ffmpeg's.
    app_threads = ()
    cut_runs = []
    wall, cpu, out, line = ours("ours-cut", ["--plan", "optimised"], cut, app_threads)
    cut_runs.append((wall, cpu, os.path.getsize(out), frames(out)))
    ranges = line["keptRanges"]

    def frames_in(a, b):  # frames whose time t lies in the kept range [a, b)
        return sum(1 for i in range(seconds * fps) if a - 1e-4 <= i / fps < b - 1e-4)

    expected = sum(frames_in(a, b) for a, b in ranges)
    cut_offsets = {}

    def ffmpeg_cut(name, codec, ranges=ranges):
        parts = []
        wall = cpu = 0.0
        offsets = []
        for k, (a, b) in enumerate(ranges):
            part = os.path.join(work, f"{name}-{k}.mp4")
            w, c, _ = run(["ffmpeg", "-v", "error", "-nostdin", "-ss", str(a), "-to", str(b), "-i", source] + codec +
                          ["-y", part])
            wall += w
            cpu += c
            parts.append(part)
            offsets.append(frames(part) - frames_in(a, b))
        cut_offsets[name] = offsets
        listing = os.path.join(work, name + ".txt")
        with open(listing, "w") as f:
            f.writelines(f"file '{p}'\n" for p in parts)
        out = os.path.join(work, name + ".mp4")
        w, c, _ = run(["ffmpeg", "-v", "error", "-nostdin", "-f", "concat", "-safe", "0", "-i", listing, "-c", "copy", "-y", out])
        return wall + w, cpu + c, os.path.getsize(out), frames(out)

    copy_runs = [ffmpeg_cut("ffmpeg-copy", ["-c", "copy"])]
    for _ in range(repeats - 1):
        wall, cpu, out, _ = ours("ours-cut", ["--plan", "optimised"], cut, app_threads)
        cut_runs.append((wall, cpu, os.path.getsize(out), frames(out)))
        copy_runs.append(ffmpeg_cut("ffmpeg-copy", ["-c", "copy"]))
    ours_cut, copy_cut = median_run(cut_runs), median_run(copy_runs)
    # The same cut without sound: the difference is what the kept sound (decoded, joined and
    # encoded once) adds to the smart cut.
    mute_runs = []
    for _ in range(repeats):
        wall, cpu, out, mute_line = ours("ours-cut-mute", ["--plan", "optimised", "--mute"], cut, app_threads)
        mute_runs.append((wall, cpu, os.path.getsize(out), frames(out)))
    ours_mute = median_run(mute_runs)

    print(f"fixture: {seconds} s 1080p30, kept ranges {ranges}, {expected} frames expected; passthrough with the app's own threads, renders and hybrid with {threads}")
    print(f"passthrough and stream copy: median of {repeats} alternating runs; walls ours "
          f"{sorted(round(r[0], 2) for r in cut_runs)}, copy {sorted(round(r[0], 2) for r in copy_runs)}")
    print(f"{'case':34} {'wall s':>8} {'cpu s':>8} {'MB':>8} {'frames':>7} {'off':>5}")

    def row(name, r):
        print(f"{name:34} {r[0]:8.2f} {r[1]:8.2f} {r[2] / 1e6:8.2f} {r[3]:7d} {r[3] - expected:5d}")

    row("ours passthrough (smart cut)", ours_cut)
    row("ours passthrough, muted", ours_mute)
    row("ffmpeg -ss/-to -c copy + concat", copy_cut)
    print(f"re-encoded frames before the copied key frames: {expected - mute_line['copiedFrames']} of {expected}; "
          f"the sound's share: wall {ours_cut[0] - ours_mute[0]:.2f} s cpu {ours_cut[1] - ours_mute[1]:.2f} s")
    print(f"frames off per kept range: ours 0 by construction (total {ours_cut[3] - expected}), "
          f"ffmpeg copy {cut_offsets['ffmpeg-copy']}")
    print(f"ratio ours/copy: wall {ours_cut[0] / copy_cut[0]:.2f} cpu {ours_cut[1] / copy_cut[1]:.2f} size "
          f"{ours_cut[2] / copy_cut[2]:.3f} (goal time <= 1.5, size within 3 %)")
    exact_cut = ffmpeg_cut("ffmpeg-exact", x265_with_threads(encoder_options()) + ["-threads", threads])
    row("ffmpeg exact cut (x265) + concat", exact_cut)
    print(f"frames off per kept range: ffmpeg exact {cut_offsets['ffmpeg-exact']}")
    print(f"ratio exact/ours: wall {exact_cut[0] / ours_cut[0]:.1f}x cpu {exact_cut[1] / ours_cut[1]:.1f}x (goal >= 5x)")

    # Full renders beside ffmpeg doing the same work, on the shorter recording.
    enc = x265_with_threads(encoder_options()) + ["-threads", threads]
    print(f"renders: {r} s 1080p30 recording ({r * fps} frames), threads {threads}, "
          f"{'ours and ffmpeg side by side (twice)' if side_by_side else 'ours, ffmpeg, ffmpeg, ours in turn'}; {load()}")

    def ffmpeg_render(name, filters, extra_inputs=()):
        out = os.path.join(work, name + ".mp4")
        argv = ["ffmpeg", "-v", "error", "-nostdin", "-threads", threads, "-i", short_source] + list(extra_inputs) + \
               ["-filter_complex", filters, "-map", "[v]", "-map", "[a]"] + enc + ["-y", out]
        w, c, _ = run(argv)
        return w, c, os.path.getsize(out), frames(out)

    # Each render and its ffmpeg counterpart run twice in the order ours, ffmpeg, ffmpeg, ours, so a
    # load that rises or falls during the pair weighs on both alike; times are the mean of the two.
    def pair(ours_run, ffmpeg_run):
        def ours_timed():
            w, c, out, _ = ours_run()
            return w, c, os.path.getsize(out), frames(out)
        mean = lambda x, y: ((x[0] + y[0]) / 2, (x[1] + y[1]) / 2, x[2], x[3])
        if not side_by_side:
            a, b = ours_timed(), ffmpeg_run()
            b2, a2 = ffmpeg_run(), ours_timed()
            return mean(a, a2), mean(b, b2)

        def together():
            with concurrent.futures.ThreadPoolExecutor(2) as both:
                o, f = both.submit(ours_timed), both.submit(ffmpeg_run)
                return o.result(), f.result()
        (a, b), (a2, b2) = together(), together()
        return mean(a, a2), mean(b, b2)

    renders = []
    for name, run_ours, filters, goal in (
            ("speed 1.2", lambda: ours("ours-speed", ["--speed", "1.2"], plain),
             f"[0:v]setpts=PTS/1.2,fps={fps}[v];[0:a]atempo=1.2[a]", 1.0),
            ("zoom hold (2x)", lambda: ours("ours-hold", [], hold),
             "[0:v]crop=960:540:336:216,scale=1920:1080:flags=bilinear[v];[0:a]anull[a]", 1.0),
            ("backdrop (mark, card, shadow)", lambda: ours("ours-backdrop", ["--backdrop", "{}"], plain),
             f"color=c=0x9900b3:s=1920x1080:r=30:d={r}[bg];color=c=white:s=1650x928:r=30:d={r},format=gray[m];"
             "[0:v]scale=1650:928:flags=bilinear[card];[card][m]alphamerge[cm];"
             "[bg][cm]overlay=135:76:shortest=1,format=yuv420p[v];[0:a]anull[a]", 1.1)):
        o, f = pair(run_ours, lambda filters=filters, name=name: ffmpeg_render("ffmpeg-" + name.split()[0], filters))
        renders.append((name, o, f, goal))
    print(f"{'render':34} {'ours wall':>9} {'cpu':>7} {'ffmpeg wall':>11} {'cpu':>7} {'wall x':>6} {'cpu x':>6} {'goal':>5}")
    for name, o, f, goal in renders:
        print(f"{name:34} {o[0]:9.2f} {o[1]:7.2f} {f[0]:11.2f} {f[1]:7.2f} {o[0] / f[0]:6.2f} {o[1] / f[1]:6.2f} {goal:5.2f}")

    # Hybrid with 10 % zoomed beside our full zoom render (every frame through the compositor and
    # the encoder) of the same recording.
    w, c, out, line = ours("ours-short-hybrid", [], short_hybrid)
    full = renders[1][1]
    print(f"hybrid 10 % zoom ({r} s): {w:.2f} s wall {c:.2f} s cpu, {frames(out)} frames, copied {line['copiedFrames']}; "
          f"our full zoom render {full[0]:.2f} s wall {full[1]:.2f} s cpu; ratio {w / full[0]:.2f} wall "
          f"{c / full[1]:.2f} cpu (goal <= 0.25)")
    w, c, out, line = ours("ours-hybrid", [], hybrid)
    hybrid_copy = ffmpeg_cut("ffmpeg-hybrid-copy", ["-c", "copy"], line["keptRanges"])
    print(f"hybrid 10 % zoom ({seconds} s): {w:.2f} s wall {c:.2f} s cpu, {os.path.getsize(out) / 1e6:.2f} MB, "
          f"{frames(out)} frames, copied {line['copiedFrames']}; ffmpeg -c copy of its kept range {hybrid_copy[0]:.2f} s "
          f"wall {hybrid_copy[1]:.2f} s cpu {hybrid_copy[2] / 1e6:.2f} MB {hybrid_copy[3]} frames")
    # A full zoom render of the long recording is not run (minutes of encoding); its cost is the
    # short recording's per frame, so this ratio is an estimate, printed as one.
    scale = seconds / r
    print(f"  estimate: ratio to our full zoom render scaled from {r} s to {seconds} s "
          f"({full[0] * scale:.1f} s wall {full[1] * scale:.1f} s cpu): {w / (full[0] * scale):.2f} wall "
          f"{c / (full[1] * scale):.2f} cpu (goal <= 0.25)")
    print(f"end: {load()}")
finally:
    shutil.rmtree(work, ignore_errors=True)
