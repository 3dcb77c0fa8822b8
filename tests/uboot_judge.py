#!/usr/bin/env python3
"""U-Boot itself as the judge of an image: Debian's qemu_arm64 U-Boot boots
under qemu with FILE loaded into its memory, and its `iminfo` checks the
image there, as a board would before booting it: a FIT's every hash, a
legacy image's header and data CRCs. The conversation goes by what U-Boot
prints (its autoboot prompt, then its command prompt), not by time; the
overall limit only stops a U-Boot that never answers.

usage: uboot_judge.py FILE   exits 0 when U-Boot finds the image valid,
1 when it finds it not, 77 when U-Boot or qemu is not installed."""
import os
import subprocess
import sys

UBOOT = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"
QEMU = "qemu-system-aarch64"
ADDRESS = 0x48000000  # in the virt board's RAM, below where U-Boot moves itself
LIMIT = 300  # seconds: a U-Boot that never answers


def main():
    image = sys.argv[1]
    if not os.path.exists(UBOOT) or subprocess.run(["sh", "-c", "command -v " + QEMU],
                                                   stdout=subprocess.DEVNULL).returncode != 0:
        print("uboot_judge: no %s or %s" % (UBOOT, QEMU))
        return 77
    qemu = subprocess.Popen(
        [QEMU, "-M", "virt", "-cpu", "cortex-a57", "-m", "512M", "-nographic", "-nic", "none",
         "-monitor", "none", "-bios", UBOOT,
         "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (os.path.abspath(image), ADDRESS)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = b""

    def read_until(marker):
        nonlocal seen
        while marker not in seen:
            chunk = qemu.stdout.read1(4096)
            if not chunk:
                raise EOFError(marker)
            seen += chunk
        at = seen.index(marker) + len(marker)
        before, seen = seen[:at], seen[at:]
        return before

    def say(line):
        qemu.stdin.write(line)
        qemu.stdin.flush()

    try:
        import threading
        timer = threading.Timer(LIMIT, qemu.kill)
        timer.start()
        read_until(b"Hit any key to stop autoboot")
        say(b"\n")
        read_until(b"=> ")
        say(b"iminfo 0x%x\n" % ADDRESS)
        report = read_until(b"=> ").decode("utf-8", "replace")
        say(b"poweroff\n")
        qemu.wait()
        timer.cancel()
    except EOFError as e:
        qemu.kill()
        print("uboot_judge: U-Boot stopped before %r:\n%s" % (e.args[0], seen.decode("utf-8", "replace")))
        return 1
    print(report)
    if "## Checking hash(es) for FIT Image" in report:
        # Each image's line: "Hash(es) for Image N (name): sha256+ crc32+",
        # every algorithm followed by '+' when its hash matches.
        lines = [l for l in report.splitlines() if "Hash(es) for Image" in l]
        ok = bool(lines) and "error" not in report.lower() and all(
            l.split(":", 1)[1].split() and all(t.endswith("+") for t in l.split(":", 1)[1].split()) for l in lines)
    else:
        ok = "Verifying Checksum ... OK" in report
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
