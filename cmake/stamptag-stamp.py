#!/usr/bin/python3
"""Runs stamptag on one file and turns its messages into an exit status.

    stamptag-stamp TOOL IN OUT   writes a stamped copy of IN to OUT (a build
                                 step: Meson cannot change an output in place)
    stamptag-stamp TOOL FILE     stamps FILE in place (an install script); in
                                 a Meson install, a relative FILE is taken
                                 under $MESON_INSTALL_DESTDIR_PREFIX and an
                                 absolute one under $DESTDIR

The tool itself always exits 0. This exits 0 only when the tool printed a
"Patching" line and no "ERROR:" line after it; otherwise it shows the
tool's lines and exits 1. In copy mode OUT is then removed, so that no build
system takes an unstamped OUT for up to date; on success OUT appears whole,
by a rename, with IN's mode plus the owner's write bit.
"""
import os
import stat
import subprocess
import sys
import tempfile

NAME = "stamptag-stamp"


class Failure(Exception):
    """A reason to exit 1, already phrased for the user."""


def run_tool(tool, path, shown_as):
    """Runs TOOL on PATH, shows its lines (PATH read as SHOWN_AS), and
    returns whether a stamp was written."""
    try:
        done = subprocess.run([tool, path], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              check=False)
    except OSError as e:
        raise Failure(f"cannot run {tool}: {e.strerror}") from e
    # The tool prints names as UTF-8; Windows ends its lines in CR LF.
    lines = done.stdout.decode("utf-8", "replace").splitlines()
    stamped = False
    for line in lines:
        print(line.replace(path, shown_as), flush=True)
        if line.startswith("Patching "):
            stamped = True
        elif line.startswith("ERROR:"):
            stamped = False
    if done.stderr:
        sys.stderr.write(done.stderr.decode("utf-8", "replace"))
    if done.returncode != 0:
        raise Failure(f"{tool} exited with status {done.returncode}")
    return stamped


def copy_bytes(source, copy, out):
    """Copies SOURCE's bytes to the open file COPY; each failure names the
    file it is about."""
    try:
        original = open(source, "rb", buffering=0)
    except OSError as e:
        raise Failure(f"cannot read {source}: {e.strerror}") from e
    with original:
        while True:
            try:
                block = original.read(1 << 20)
            except OSError as e:
                raise Failure(f"cannot read {source}: {e.strerror}") from e
            if not block:
                return
            view = memoryview(block)
            while view:
                try:
                    view = view[copy.write(view):]  # a short write goes on
                except OSError as e:
                    raise Failure(f"cannot write {out}: {e.strerror}") from e


def copy_mode(tool, source, out):
    try:
        stamp_copy(tool, source, out)
    except Failure:
        # No unstamped or stale OUT for the build system to take as done.
        try:
            os.unlink(out)
        except FileNotFoundError:
            pass
        except OSError as e:
            print(f"{NAME}: cannot remove {out}: {e.strerror}", file=sys.stderr)
        raise


def stamp_copy(tool, source, out):
    try:
        mode = stat.S_IMODE(os.stat(source).st_mode)
    except OSError as e:
        raise Failure(f"cannot read {source}: {e.strerror}") from e
    out_dir = os.path.dirname(os.path.abspath(out))
    try:
        fd, temp = tempfile.mkstemp(prefix="." + os.path.basename(out) + ".",
                                    suffix=".stamping", dir=out_dir)
    except OSError as e:
        raise Failure(f"cannot create a file in {out_dir}: {e.strerror}") from e
    try:
        try:
            with os.fdopen(fd, "wb", buffering=0) as copy:
                copy_bytes(source, copy, out)
            os.chmod(temp, mode | stat.S_IWUSR)
            if not run_tool(tool, temp, out):
                raise Failure(f"{out} was not stamped")
            os.replace(temp, out)
            temp = None
        except OSError as e:  # the close, the chmod or the rename
            raise Failure(f"cannot write {out}: {e.strerror}") from e
    finally:
        if temp is not None:
            try:
                os.unlink(temp)
            except OSError:
                pass


def in_place_mode(tool, path):
    # In a Meson install script, where a file is installed depends on
    # DESTDIR: a relative name is under the prefix, an absolute one (a
    # libdir outside the prefix, say) under DESTDIR itself.
    prefix = os.environ.get("MESON_INSTALL_DESTDIR_PREFIX")
    if prefix and not os.path.isabs(path):
        path = os.path.join(prefix, path)
    elif prefix and os.environ.get("DESTDIR"):
        destdir = os.environ["DESTDIR"]
        _, rest = os.path.splitdrive(path)
        path = os.path.join(destdir, rest.lstrip("/\\"))
    if not os.path.isfile(path):
        raise Failure(f"no file {path} to stamp")
    if not run_tool(tool, path, path):
        raise Failure(f"{path} was not stamped")


def main(argv):
    try:
        if len(argv) == 4:
            copy_mode(argv[1], argv[2], argv[3])
        elif len(argv) == 3:
            in_place_mode(argv[1], argv[2])
        else:
            print(f"usage: {NAME} TOOL IN OUT  |  {NAME} TOOL FILE", file=sys.stderr)
            return 2
    except Failure as e:
        print(f"{NAME}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
