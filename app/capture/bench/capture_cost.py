#!/usr/bin/env python3
"""Full-screen capture cost on the display in $DISPLAY, on an idle machine and with every core kept
busy by a load generator this script starts itself (stress-ng --cpu 0, stopped at the end):

  - quillora-capture-once, scrot and maim as whole processes: wall time, and CPU time (user +
    system of the process and its threads, from wait4);
  - the resident app: an XTEST key press of its full-screen shortcut (quillora-shortcut-to-file)
    until the PNG is complete in the library (files appear whole, by a link), with the app's CPU
    time for the whole capture (clipboard and card included);
  - the floor: grab plus encode plus write inside one process that is already running.

Prints medians with the ratios the goals are stated in, the file sizes, and optionally the app's
RSS after its first capture and after many more.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


SWITCHES = {}


def timed(cmd):
    start = time.perf_counter()
    child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    wall = (time.perf_counter() - start) * 1000
    if child.returncode != 0:
        sys.exit(f"{cmd[0]} failed with {child.returncode}")
    # How often the process waited (voluntary) and was made to wait for a core (involuntary).
    SWITCHES.setdefault(os.path.basename(cmd[0]), []).append((usage.ru_nvcsw, usage.ru_nivcsw))
    return wall, (usage.ru_utime + usage.ru_stime) * 1000


def traced(shot, target):
    """One capture with its trace: the process's wall and CPU from wait4, and the phases it printed
    (start: from the spawn here to its main; then display look-up, grab, colour count, strips,
    assembly, write; its context switches)."""
    env = dict(os.environ, QUILLORA_TRACE_START_NS=str(time.clock_gettime_ns(time.CLOCK_MONOTONIC)))
    start = time.perf_counter()
    child = subprocess.Popen([shot, "--trace", target], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = (time.perf_counter() - start) * 1000
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{shot} --trace failed")
    fields = dict(f.split("=", 1) for f in out.split()[1:] if "=" in f)
    phases = {k[:-3]: float(v) for k, v in fields.items() if k.endswith("_ms")}
    phases["exit and the rest"] = wall - sum(phases.values())
    return wall, (usage.ru_utime + usage.ru_stime) * 1000, phases, fields


def print_trace(runs, scrot_switches):
    """Medians of the traced captures' phases, and both programs' context switches."""
    names = list(runs[0][2].keys())
    print("  where quillora-capture-once's wall time goes (median ms of each phase):")
    for name in names:
        print(f"    {name:22s} {statistics.median(r[2][name] for r in runs):8.1f}")
    workers = statistics.median(int(r[3].get("workers", 0)) for r in runs)
    vol = statistics.median(int(r[3]["voluntary_switches"]) for r in runs)
    invol = statistics.median(int(r[3]["involuntary_switches"]) for r in runs)
    line = f"    encode workers {workers:.0f}; context switches: quillora {vol:.0f} waited / {invol:.0f} preempted"
    if scrot_switches:
        line += (f", scrot {statistics.median(v for v, _ in scrot_switches):.0f} waited / "
                 f"{statistics.median(i for _, i in scrot_switches):.0f} preempted")
    print(line)


def app_cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / CLK_TCK


def app_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def rss_by_kind_mb(pid):
    """The app's resident memory by kind, from /proc/PID/smaps: heap and anonymous mappings (what
    malloc holds), shared memory (the screen grab's segments, the windows' backing stores) and
    mapped files (libraries, fonts)."""
    kinds = {"anonymous": 0, "shared memory": 0, "files": 0}
    kind = "files"
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                name = head[5].strip() if len(head) > 5 else ""
                if not name or name.startswith("[heap]") or name.startswith("[stack") or name.startswith("[anon"):
                    kind = "anonymous"
                elif name.startswith("/SYSV") or name.startswith("/dev/shm") or name.startswith("/memfd:"):
                    kind = "shared memory"
                else:
                    kind = "files"
            elif line.startswith("Rss:"):
                kinds[kind] += int(line.split()[1])
    return {k: v / 1024 for k, v in kinds.items()}


def capture_memory(log):
    """The app's last "capture_memory" log line (QUILLORA_MEMORY_LOG=1) as numbers in MB: malloc's
    blocks in use, free space inside its heaps, its large blocks (own mappings), and the PNG
    encoder's kept scratch."""
    last = None
    with open(log, errors="replace") as f:
        for line in f:
            if "capture_memory " in line:
                last = line
    if not last:
        return None
    fields = dict(part.split("=", 1) for part in last.split("capture_memory ", 1)[1].split() if "=" in part)
    return {k[:-3]: int(v) / 1024 for k, v in fields.items() if k.endswith("_kb")}


def settle(pid, deadline=10.0):
    """Waits until the app has used no CPU for a few polls in a row (its card shown, its work done)."""
    end = time.monotonic() + deadline
    last, quiet = app_cpu_ms(pid), 0
    while quiet < 4 and time.monotonic() < end:
        time.sleep(0.05)
        now = app_cpu_ms(pid)
        quiet = quiet + 1 if now == last else 0
        last = now


def shortcut_capture(pid, library, presser):
    """Returns (wall ms from the XTEST key press to the complete file, app CPU ms for the whole
    capture, its clipboard and card included)."""
    settle(pid)
    cpu0 = app_cpu_ms(pid)
    out = subprocess.run([presser, library], check=True, capture_output=True, text=True, timeout=60).stdout
    settle(pid)
    return float(out.split()[0]), app_cpu_ms(pid) - cpu0


class Load:
    """stress-ng keeping every core busy while it lives."""

    def __init__(self, on):
        self.child = None
        if not on:
            return
        self.child = subprocess.Popen(["stress-ng", "--cpu", "0", "--quiet"], start_new_session=True,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cores = os.cpu_count() or 1
        end = time.monotonic() + 10
        while time.monotonic() < end:
            with open("/proc/loadavg") as f:
                if int(f.read().split()[3].split("/")[0]) > cores:
                    break
            time.sleep(0.05)

    def stop(self):
        if self.child:
            os.killpg(self.child.pid, signal.SIGTERM)
            try:
                self.child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.child.pid, signal.SIGKILL)
                self.child.wait()


def med(pairs):
    return statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shot", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--size", required=True)
    parser.add_argument("--screen", default="screen-like content", help="what the display shows, for the headings")
    parser.add_argument("--app-pid", type=int)
    parser.add_argument("--library")
    parser.add_argument("--presser", help="quillora-shortcut-to-file")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--rss-captures", type=int, default=0)
    parser.add_argument("--trace", action="store_true", help="also break quillora's wall time down by phase")
    parser.add_argument("--app-log", help="the app's log, for its capture_memory lines (QUILLORA_MEMORY_LOG=1)")
    parser.add_argument("--idle-after", type=float, default=35.0,
                        help="seconds to wait after the RSS captures before reading the idle app's RSS (0: skip)")
    args = parser.parse_args()
    q, s, m = (os.path.join(args.work, n) for n in ("q.png", "s.png", "m.png"))

    if args.app_pid:
        # The app's launch work (the speech model's check, the tray's first paint) is done before
        # anything is counted, and one capture warms its path up.
        settle(args.app_pid, deadline=60)
        shortcut_capture(args.app_pid, args.library, args.presser)
    for busy in ((False, True) if args.runs > 0 else ()):
        load = Load(busy)
        SWITCHES.clear()
        traces = []
        try:
            times = {"quillora": [], "scrot": [], "maim": [], "app": []}
            for _ in range(args.runs):
                times["quillora"].append(timed([args.shot, q]))
                times["scrot"].append(timed(["scrot", "-o", s]))
                times["maim"].append(timed(["maim", m]))
                if args.trace:
                    traces.append(traced(args.shot, q))
                if args.app_pid:
                    times["app"].append(shortcut_capture(args.app_pid, args.library, args.presser))
            floor = subprocess.run([args.shot, "--repeat", str(args.runs), q], check=True, capture_output=True,
                                   text=True).stdout.split()
            floor_wall, floor_cpu = (float(f.split("=")[1]) for f in floor[1:3])
        finally:
            load.stop()
        label = "every core busy (stress-ng --cpu 0)" if busy else "idle"
        print(f"full screen {args.size} ({args.screen}), {label}, median of {args.runs}: wall ms / CPU ms")
        rows = [("quillora-capture-once", med(times["quillora"])), ("scrot", med(times["scrot"])),
                ("maim", med(times["maim"]))]
        if times["app"]:
            rows.append(("resident app, shortcut to file", med(times["app"])))
        rows.append(("floor: grab+encode+write in process", (floor_wall, floor_cpu)))
        for name, (wall, cpu) in rows:
            print(f"  {name:38s} {wall:8.1f} / {cpu:7.1f}")
        qw, qc = med(times["quillora"])
        sw, sc = med(times["scrot"])
        mw, _ = med(times["maim"])
        goal = 1.5 if busy else 3.0
        print(f"  CPU quillora / scrot = {qc / sc:.2f} (goal <= 0.5)")
        print(f"  wall: faster tool / quillora = {min(sw, mw) / qw:.2f}x (goal >= {goal}x)")
        if times["app"]:
            aw, _ = med(times["app"])
            print(f"  resident app shortcut-to-file / floor = {aw / floor_wall:.2f} (goal <= 1.5)")
        if traces:
            print_trace(traces, SWITCHES.get("scrot", []))
    if args.runs > 0:
        sizes = {n: os.path.getsize(p) for n, p in (("quillora", q), ("scrot", s), ("maim", m))}
        print(f"  file size: quillora {sizes['quillora']} bytes, scrot {sizes['scrot']}, maim {sizes['maim']}; "
              f"quillora / scrot = {sizes['quillora'] / sizes['scrot']:.2f} (goal <= 1.25)")

    if args.app_pid and args.rss_captures > 1:
        # The same full-screen capture again and again, as a user's day of shortcuts: reused grab
        # and encoder memory and the bounded caches must not grow the app.
        shortcut_capture(args.app_pid, args.library, args.presser)
        first, first_kinds = app_rss_mb(args.app_pid), rss_by_kind_mb(args.app_pid)
        first_memory = capture_memory(args.app_log) if args.app_log else None
        highest = first
        for _ in range(args.rss_captures - 1):
            shortcut_capture(args.app_pid, args.library, args.presser)
            highest = max(highest, app_rss_mb(args.app_pid))
        last, last_kinds = app_rss_mb(args.app_pid), rss_by_kind_mb(args.app_pid)
        print(f"resident app RSS after one more capture {first:.1f} MB, after {args.rss_captures} captures "
              f"{last:.1f} MB: grew {last - first:.1f} MB (goal within 10 MB; highest between captures "
              f"{highest:.1f} MB)")
        print("  growth by kind: " + ", ".join(f"{k} {last_kinds[k] - first_kinds[k]:+.1f} MB" for k in first_kinds))
        if args.app_log and first_memory and (last_memory := capture_memory(args.app_log)):
            print("  inside: " + ", ".join(f"{k.replace('_', ' ')} {first_memory[k]:.1f} -> {last_memory[k]:.1f} MB"
                                          for k in first_memory if k in last_memory))
        if args.idle_after > 0:
            # The grab memory, the encoder's scratch and malloc's free pages go back once captures
            # have stopped for half a minute.
            time.sleep(args.idle_after)
            idle = app_rss_mb(args.app_pid)
            print(f"  after {args.idle_after:.0f} s without captures {idle:.1f} MB "
                  f"({idle - first:+.1f} MB against the first capture)")

if __name__ == "__main__":
    main()
