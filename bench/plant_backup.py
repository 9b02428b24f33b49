#!/usr/bin/python3
"""The plant backup at plant scale: `ddhost plant backup` of many simulated devices behind several
HART-IP gateways whose loops are paced as real 1200 bit/s wires, measured against the wire.

    /usr/bin/python3 bench/plant_backup.py [--build-dir build] [--gateways 8] [--devices 500]
                                          [--loops 64] [--jobs N] [--pace real|none] [--answer-time S] [--keep]
                                          [-- DDHOST-OPTION...]

Try it small first (`--gateways 2 --devices 20`, about a minute); the whole plant takes minutes.

What it does:
  1. starts the gateways (`ktvsim serve --devices 63|62 --loops 64 --pace none`, each with its own
     device ids, a temporary state folder and a free port) and records them with
     `ddhost plant scan --to 63` into a temporary store (`--db`);
  2. starts them again on the same ports with the same state, now `--pace real`, and runs
     `ddhost plant backup --jobs N` (N: one job a device unless given), measuring the ddhost process
     itself (wait4: its wall time, user and system CPU time, peak resident memory);
  3. stops the gateways; each says which of its loops was longest on the wire during the backup,
     with its transactions and characters.

The longest loop's wire time is the gateway's own account of the backup's transactions on that
loop, each as it holds a 1200 bit/s wire: its request and reply characters with their preambles at
11 bits a character (9.167 ms), the device's turnaround between them (20 ms, or the longer delay it
takes), and the link grant time after the reply (8 characters, 73.3 ms) before the next request;
a request left unanswered holds the loop for itself and the slave time-out (28 characters). The
output splits it into the characters' time and the rest.

Printed: devices, wall time, the longest loop's wire time, their ratio, host CPU per device and the
host's peak RSS, and whether each goal is met (ratio <= 1.2, CPU <= 40 ms a device, RSS <= 256 MiB).
The exit status is 0 when the backup succeeded for every device (goals or not), 1 otherwise.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CHARACTER_S = 11 / 1200  # one character on a 1200 bit/s wire: 9.167 ms


def note(text):
    print(f"plant_backup: {text}", file=sys.stderr, flush=True)


class Gateway:
    """One `ktvsim serve` gateway process."""

    def __init__(self, ktvsim, index, devices, loops, state, log_dir):
        self.ktvsim = ktvsim
        self.index = index
        self.devices = devices
        self.loops = min(loops, devices)
        self.state = state
        self.log_dir = log_dir
        # Device ids of their own on every gateway (a plant's unique ids are unique).
        self.device_id = 0x100000 + index * 0x100
        self.port = 0
        self.proc = None
        self.err_path = None

    def start(self, pace):
        listen = f"127.0.0.1:{self.port}"
        self.err_path = os.path.join(self.log_dir, f"gateway-{self.index + 1}-{pace}.err")
        out_path = os.path.join(self.log_dir, f"gateway-{self.index + 1}-{pace}.out")
        cmd = [self.ktvsim, "serve", "--devices", str(self.devices), "--loops", str(self.loops), "--pace", pace,
               "--device-id", hex(self.device_id), "--state", self.state, "--listen", listen]
        with open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"serving HART-IP over TCP on 127\.0\.0\.1:(\d+)", line)
        if not m:
            self.proc.kill()
            self.proc.wait()
            with open(self.err_path) as f:
                raise SystemExit(f"plant_backup: gateway {self.index + 1} did not start: {line.strip()} {f.read().strip()}")
        self.port = int(m.group(1))
        # The rest of its output (a line per device) goes to a file, so the pipe never fills.
        self.drain = subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=open(out_path, "w"))
        self.proc.stdout.close()

    def stop(self):
        """Stops the gateway; returns its longest loop (loop, transactions, characters, seconds) or None."""
        if not self.proc:
            return None
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.drain.wait()
        self.proc = None
        with open(self.err_path) as f:
            text = f.read()
        m = re.search(r"the longest loop on the wire: loop (\d+), (\d+) transactions, (\d+) characters, ([\d.]+) s", text)
        return (int(m.group(1)), int(m.group(2)), int(m.group(3)), float(m.group(4))) if m else None

    def url(self, answer_time=0):
        return f"hartip://127.0.0.1:{self.port}" + (f",answer-time={answer_time:g}" if answer_time else "")


def run_measured(cmd, out_path, err_path):
    """Runs `cmd`; returns (exit status, wall s, user s, system s, peak RSS KiB)."""
    start = time.monotonic()
    with open(out_path, "w") as out, open(err_path, "w") as err:
        proc = subprocess.Popen(cmd, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, wall, usage.ru_utime, usage.ru_stime, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--gateways", type=int, default=8)
    ap.add_argument("--devices", type=int, default=500, help="devices in all, spread over the gateways (64 a gateway at most)")
    ap.add_argument("--loops", type=int, default=64, help="loops a gateway (no more than its devices)")
    ap.add_argument("--jobs", type=int, default=0, help="ddhost plant backup --jobs (default: one a device)")
    ap.add_argument("--pace", choices=("real", "none"), default="real",
                    help="the gateways' loops during the backup: real (1200 bit/s) or none (replies at once: the host's CPU)")
    ap.add_argument("--answer-time", type=float, default=0,
                    help="the gateways' connections carry answer-time=SECONDS (for loops of several devices)")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder (store, states, logs) and name it")
    ap.add_argument("ddhost_options", nargs="*", help="more options for ddhost plant backup (after --)")
    args = ap.parse_args()

    if args.gateways < 1 or args.devices < args.gateways or args.devices > 64 * args.gateways:
        raise SystemExit("plant_backup: --devices takes 1 to 64 a gateway")
    ktvsim = os.path.join(args.build_dir, "bin", "ktvsim")
    ddhost = os.path.join(args.build_dir, "bin", "ddhost")
    for p in (ktvsim, ddhost):
        if not os.access(p, os.X_OK):
            raise SystemExit(f"plant_backup: {p} is not built (cmake --build {args.build_dir} --target ktvsim ddhost)")
    jobs = args.jobs or min(1024, args.devices)

    work = tempfile.mkdtemp(prefix="plant-backup-")
    db = os.path.join(work, "plant.db")
    base, extra = divmod(args.devices, args.gateways)
    gateways = []
    for g in range(args.gateways):
        state = os.path.join(work, f"state-{g + 1}")
        gateways.append(Gateway(ktvsim, g, base + (1 if g < extra else 0), args.loops, state, work))
    env = dict(os.environ, DDHOST_DB=db)
    ok = False
    try:
        # 1. The inventory, unpaced (the scan is not what is measured).
        for gw in gateways:
            gw.start("none")
        scan = [ddhost, "--db", db, "plant", "scan", "--to", "63", "--jobs", str(min(args.gateways, 64))] + [gw.url(args.answer_time) for gw in gateways]
        note(" ".join(scan))
        p = subprocess.run(scan, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        for gw in gateways:
            gw.stop()
        found = re.search(r"(\d+) devices? found \((\d+) managed\)", p.stdout)
        if p.returncode != 0 or not found or int(found.group(2)) != args.devices:
            raise SystemExit(f"plant_backup: the scan did not find the {args.devices} devices (exit {p.returncode}): "
                             f"{p.stdout.strip().splitlines()[-1:] or ''} {p.stderr.strip()}")

        # 2. The backup through the real-paced gateways, on the same ports and states.
        for gw in gateways:
            gw.start(args.pace)
        backup = [ddhost, "--db", db, "plant", "backup", "--jobs", str(jobs)] + args.ddhost_options
        note(" ".join(backup))
        status, wall, user, system, rss_kib = run_measured(backup, os.path.join(work, "backup.out"),
                                                           os.path.join(work, "backup.err"))
    finally:
        longest = []
        for gw in gateways:
            got = gw.stop()
            if got:
                longest.append((gw.index + 1,) + got)

    with open(os.path.join(work, "backup.out")) as f:
        out = f.read()
    summary = re.search(r"backup: (\d+) devices?: (\d+) stored as a new version, (\d+) unchanged, (\d+) failed.*", out)
    if status != 0 or not summary:
        with open(os.path.join(work, "backup.err")) as f:
            errors = [l for l in f.read().splitlines() if "failed" in l or "not backed up" in l]
        note(f"ddhost plant backup exited with {status}: {summary.group(0) if summary else out.strip()[-400:]}")
        for line in errors[:10]:
            note(line)
    else:
        ok = True

    gw_no, loop, transactions, characters, wire = max(longest, key=lambda x: x[4]) if longest else (0, 0, 0, 0, 0.0)
    chars_s = characters * CHARACTER_S
    cpu = user + system
    ratio = wall / wire if wire > 0 else float("nan")
    cpu_ms = cpu / args.devices * 1000
    rss_mib = rss_kib / 1024
    print(f"devices:            {args.devices} behind {args.gateways} gateways ({gateways[0].loops} loops each), "
          f"--jobs {jobs}, pace {args.pace}")
    print(f"backup:             {summary.group(0) if summary else f'failed (exit {status})'}")
    print(f"wall time:          {wall:.1f} s")
    print(f"longest loop:       {wire:.1f} s on the wire (gateway {gw_no}, loop {loop}: {transactions} transactions, "
          f"{characters} characters = {chars_s:.1f} s at 9.167 ms, {wire - chars_s:.1f} s of turnarounds and link "
          f"grant times)")
    print(f"ratio:              {ratio:.2f} (goal <= 1.2: {'met' if ratio <= 1.2 else 'NOT met'})")
    print(f"host CPU:           {cpu:.1f} s ({user:.1f} user, {system:.1f} system) = {cpu_ms:.1f} ms a device "
          f"(goal <= 40: {'met' if cpu_ms <= 40 else 'NOT met'})")
    print(f"host peak RSS:      {rss_mib:.0f} MiB (goal <= 256: {'met' if rss_mib <= 256 else 'NOT met'})")
    print(f"machine:            {os.cpu_count()} cores, load average {'/'.join(f'{x:.1f}' for x in os.getloadavg())}")
    if args.keep:
        print(f"kept:               {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
