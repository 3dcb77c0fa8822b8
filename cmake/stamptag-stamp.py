#!/usr/bin/python3
"""Runs stamptag on one file and turns its messages into an exit status.

    stamptag-stamp TOOL IN OUT   writes a stamped copy of IN to OUT (a build
                                 step: Meson cannot change an output in place)
    stamptag-stamp TOOL FILE     stamps FILE in place (an install script); in
                                 a Meson install, a relative FILE is taken
                                 under $MESON_INSTALL_DESTDIR_PREFIX and an
                                 absolute one under $DESTDIR

The tool itself always exits 0. This exits 0 only when the tool exited
normally with status 0 and printed exactly what a stamp prints for the name
it was given: its Scanning line, then "Patching NAME at offset HEX", and
nothing else, and the file then holds a stamp at that offset and has the
size it had. Otherwise it shows the tool's lines and exits 1. In copy mode
OUT is then removed, so that no build system takes an unstamped OUT for up
to date (IN never is), but only where it is the OUT this run found or the
one it made: another run's OUT, renamed in meanwhile, stays. On success OUT
appears whole, by a rename, on the disk (synced before the rename, and its
directory after it), with IN's mode plus the owner's write bit, IN's ACL
and user.* attributes, and IN's file capabilities (which only root may
set). setuid and setgid are kept only where OUT's owner and group are IN's,
as cp keeps them: a copy made by another user, or given another group by a
setgid directory, drops them, and a line on standard error says so. Where
OUT's file system keeps no ACLs, OUT's group bits are those IN's ACL gives
its owning group, never the wider mask.

Names are bytes, passed through as given. A name too long for the system
to take whole is reached through its directory, one component at a time.
"""
import errno
import os
import re
import signal
import stat
import subprocess
import sys

NAME = b"stamptag-stamp"
POSIX = os.name == "posix"
FIELD_SIZE = 28
# The signals that end a run: passed on to a running tool, which finishes
# its writes first; else they end the helper, after its clean-up.
ENDING = ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT")
RUNNING = []  # the tool's process, while it runs
PENDING = []  # a signal that came meanwhile
STAMP = re.compile(rb"COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}")


class Failure(Exception):
    """A reason to exit 1, already phrased for the user (bytes)."""


class SameFile(Failure):
    """OUT is IN, seen through another mount: OUT must not be removed."""


def say(stream, text):
    stream.buffer.write(text + b"\n")
    stream.buffer.flush()


def strerror(e):
    return os.fsencode(e.strerror or str(e))


def as_arg(name):
    """A name as the tool takes it: bytes on POSIX, text on Windows."""
    return name if POSIX else os.fsdecode(name)


def on_the_wire(name):
    """The bytes the tool prints for NAME (UTF-8 on Windows)."""
    return name if POSIX else os.fsdecode(name).encode("utf-8", "surrogateescape")


def stamped(out, name):
    """True when OUT is exactly the transcript of a stamp of NAME."""
    # A Windows tool ends every line in CR LF; a POSIX name may hold CR LF.
    if out.endswith(b"\r\n"):
        out = out.replace(b"\r\n", b"\n")
    name = on_the_wire(name)
    head = b"Scanning " + name + b"...\nPatching " + name + b" at offset "
    return out.startswith(head) and re.fullmatch(rb"[0-9a-f]+\n", out[len(head):]) is not None


def run_tool(tool, path, shown_as, dir_fd=None):
    """Runs TOOL on PATH and shows its lines, PATH read as SHOWN_AS. With
    DIR_FD, PATH is a name in that directory. Raises Failure unless the
    tool's transcript is a stamp's; returns the offset it names."""
    argument = path
    extra = {}
    if dir_fd is not None:
        # Reached through the directory, however long its own name is.
        argument = b"/proc/self/fd/%d/%s" % (dir_fd, path)
        extra = {"pass_fds": (dir_fd,)}
    # Not subprocess.run(), which kills the tool with SIGKILL when a signal
    # ends the wait: between the field's write and its container's (a PE
    # CheckSum), that would leave the file stamped and invalid.
    # Held off from the start until the process is recorded, so that a
    # signal meanwhile is passed on to it too; the tool itself starts with
    # them let through.
    held = hold_signals()
    if held is not None:
        extra["preexec_fn"] = lambda: release_signals(held)
    try:
        proc = subprocess.Popen([as_arg(tool), as_arg(argument)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **extra)
        RUNNING.append(proc)
    except OSError as e:
        raise Failure(b"cannot run " + tool + b": " + strerror(e)) from e
    finally:
        release_signals(held)
    try:
        stdout, stderr = proc.communicate()
    finally:
        RUNNING.remove(proc)
    done = subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)
    shown = done.stdout.replace(on_the_wire(argument), on_the_wire(shown_as))
    sys.stdout.buffer.write(shown)
    sys.stdout.buffer.flush()
    if done.stderr:
        sys.stderr.buffer.write(done.stderr)
        sys.stderr.buffer.flush()
    if PENDING:
        raise SystemExit(128 + PENDING[0])
    if done.returncode < 0:
        raise Failure(tool + b" was killed by signal %d" % -done.returncode)
    if done.returncode != 0:
        raise Failure(tool + b" exited with status %d" % done.returncode)
    if not stamped(done.stdout, argument):
        raise Failure(shown_as + b" was not stamped")
    return int(done.stdout.replace(b"\r\n", b"\n").rsplit(b" ", 1)[1], 16)


def check_stamp(name, kw, offset, size, shown_as):
    """Raises Failure unless the file NAME (with os call arguments KW) has
    SIZE bytes and a stamp at OFFSET: the transcript alone may come from a
    tool that wrote nothing, or from a file system that put the bytes
    elsewhere."""
    try:
        fd = os.open(name, os.O_RDONLY | getattr(os, "O_BINARY", 0), **kw)
        try:
            now = os.fstat(fd).st_size
            if hasattr(os, "pread"):
                field = os.pread(fd, FIELD_SIZE, offset)
            else:
                os.lseek(fd, offset, os.SEEK_SET)
                field = os.read(fd, FIELD_SIZE)
        finally:
            os.close(fd)
    except OSError as e:
        raise Failure(b"cannot read " + shown_as + b" back: " + strerror(e)) from e
    if now != size:
        raise Failure(shown_as + b" changed size during the stamp: %d bytes, not %d" % (now, size))
    if STAMP.fullmatch(field) is None:
        raise Failure(shown_as + b" holds no stamp at offset %x" % offset)


def too_long(path):
    return POSIX and len(path) >= os.pathconf("/", "PC_PATH_MAX") - 64


def open_dir(path):
    """A descriptor of directory PATH, opened one component at a time when
    PATH is too long to open whole. The caller closes it."""
    flags = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_CLOEXEC", 0)
    if not too_long(path):
        return os.open(path, flags)
    fd = os.open(b"/" if path.startswith(b"/") else b".", flags)
    try:
        for part in path.split(b"/"):
            if part:
                next_fd = os.open(part, flags, dir_fd=fd)
                os.close(fd)
                fd = next_fd
    except OSError:
        os.close(fd)
        raise
    return fd


class Place:
    """A file named by a directory and a name in it: the directory as a
    descriptor where the system has them, else as a path."""

    def __init__(self, path):
        self.path = path
        head, self.name = os.path.split(path)
        self.dir = head or b"."
        self.fd = None
        if POSIX:
            try:
                self.fd = open_dir(self.dir)
            except OSError as e:
                raise Failure(b"cannot reach " + self.dir + b": " + strerror(e)) from e

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def at(self, name):
        """Arguments for an os call on NAME in this directory."""
        if self.fd is not None:
            return name, {"dir_fd": self.fd}
        return os.path.join(self.dir, name), {}


def copy_range(source_fd, copy_fd, source, out, left=None):
    """Copies from SOURCE_FD's offset to COPY_FD's, LEFT bytes or to the
    end; each failure names its file."""
    while left is None or left > 0:
        try:
            block = os.read(source_fd, 1 << 20 if left is None else min(left, 1 << 20))
        except OSError as e:
            raise Failure(b"cannot read " + source + b": " + strerror(e)) from e
        if not block:
            return
        if left is not None:
            left -= len(block)
        view = memoryview(block)
        while view:
            try:
                view = view[os.write(copy_fd, view):]  # a short write goes on
            except OSError as e:
                raise Failure(b"cannot write " + out + b": " + strerror(e)) from e


def copy_bytes(source_fd, copy_fd, source, out):
    """Copies the open SOURCE_FD to COPY_FD, holes as holes where the system
    reports them (SEEK_DATA, SEEK_HOLE): a sparse disk image is copied in
    the space its data takes, not its size."""
    try:
        size = os.fstat(source_fd).st_size
        data = os.lseek(source_fd, 0, os.SEEK_DATA) if hasattr(os, "SEEK_DATA") else None
    except OSError as e:
        # ENXIO: no data at all, the whole file one hole; anything else: a
        # file system that reports no holes.
        data = size if e.errno == errno.ENXIO else None
    if data is None:
        os.lseek(source_fd, 0, os.SEEK_SET)
        copy_range(source_fd, copy_fd, source, out)
        return
    try:
        while data < size:
            hole = os.lseek(source_fd, data, os.SEEK_HOLE)
            os.lseek(source_fd, data, os.SEEK_SET)
            os.lseek(copy_fd, data, os.SEEK_SET)
            copy_range(source_fd, copy_fd, source, out, hole - data)
            try:
                data = os.lseek(source_fd, hole, os.SEEK_DATA)
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
                break  # a hole to the end
    except OSError as e:
        raise Failure(b"cannot read " + source + b": " + strerror(e)) from e
    try:
        os.ftruncate(copy_fd, size)  # the holes at the end
    except OSError as e:
        raise Failure(b"cannot write " + out + b": " + strerror(e)) from e


def copy_mode(tool, source, out):
    src = Place(source)
    dst = Place(out)
    try:
        name, kw = src.at(src.name)
        try:
            info = os.stat(name, **kw)
        except OSError as e:
            info = e
        name, kw = dst.at(dst.name)
        try:
            existing = os.stat(name, **kw)
        except OSError:
            existing = None
        try:
            # The name itself, a symbolic link being one: what a failure
            # removes, when it is still there.
            entry = os.stat(name, follow_symlinks=False, **kw)
        except OSError:
            entry = None
        # Refused before anything is touched: OUT is IN, which no failure
        # may remove.
        if source == out or (existing is not None and not isinstance(info, OSError) and
                             existing.st_dev == info.st_dev and existing.st_ino == info.st_ino):
            raise Failure(source + b" and " + out + b" are the same file")
        # A directory where OUT should be is the user's, not a stale OUT.
        if existing is not None and stat.S_ISDIR(existing.st_mode):
            raise Failure(b"cannot write " + out + b": it is a directory")
        made = []  # (device, inode) of the file this run renamed to OUT
        try:
            if isinstance(info, OSError):
                raise Failure(b"cannot read " + source + b": " + strerror(info))
            # A FIFO would hang the copy and a device fill the disk: neither
            # is read at all.
            if not stat.S_ISREG(info.st_mode):
                raise Failure(b"cannot read " + source + b": not a regular file")
            stamp_copy(tool, src, dst, info, made)
        except SameFile:
            raise
        except BaseException:
            # No unstamped or stale OUT for the build system to take as done:
            # the OUT found at the start, or the one this run made. Another
            # run's, renamed in since, is that run's.
            ours = made + ([(entry.st_dev, entry.st_ino)] if entry is not None else [])
            name, kw = dst.at(dst.name)
            try:
                now = os.stat(name, follow_symlinks=False, **kw)
                if (now.st_dev, now.st_ino) in ours:
                    os.unlink(name, **kw)
            except FileNotFoundError:
                pass
            except OSError as e:
                say(sys.stderr, NAME + b": cannot remove " + out + b": " + strerror(e))
            raise
    finally:
        src.close()
        dst.close()


ACL_ACCESS = "system.posix_acl_access"
CAPABILITY = "security.capability"
ACL_GROUP_OBJ, ACL_MASK = 0x04, 0x10


def group_rights(acl):
    """The rights (0 to 7) that the ACL xattr value ACL grants the file's
    owning group, its mask applied; None when it holds no such entries."""
    group = mask = None
    # A 4-byte header, then entries of tag (2 bytes), rights (2), id (4).
    for at in range(4, len(acl) - 7, 8):
        tag = int.from_bytes(acl[at:at + 2], "little")
        rights = int.from_bytes(acl[at + 2:at + 4], "little") & 7
        if tag == ACL_GROUP_OBJ:
            group = rights
        elif tag == ACL_MASK:
            mask = rights
    if group is None:
        return None
    return group if mask is None else group & mask


def copy_attributes(source_fd, copy_fd, source, out):
    """Copies IN's ACL and user.* attributes to the copy; returns IN's
    capabilities (set once the tool has run, as its write removes them) and
    the group rights to use where OUT's file system keeps no ACL."""
    if not hasattr(os, "listxattr"):
        return None, None
    try:
        names = os.listxattr(source_fd)
    except OSError as e:
        if e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            return None, None
        raise Failure(b"cannot read the attributes of " + source + b": " + strerror(e)) from e
    capabilities = narrowed = None
    for attr in names:
        if attr != ACL_ACCESS and attr != CAPABILITY and not attr.startswith("user."):
            continue
        try:
            value = os.getxattr(source_fd, attr)
        except OSError as e:
            raise Failure(b"cannot read the attributes of " + source + b": " + strerror(e)) from e
        if attr == CAPABILITY:
            capabilities = value
            continue
        try:
            os.setxattr(copy_fd, attr, value)
        except OSError as e:
            if attr == ACL_ACCESS and e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
                narrowed = group_rights(value)
                continue
            raise Failure(b"cannot give " + out + b" the attribute " + os.fsencode(attr) + b" of " +
                          source + b": " + strerror(e)) from e
    return capabilities, narrowed


def sync_dir(dst):
    """Syncs OUT's directory, so that the rename is on the disk too."""
    if not POSIX:
        return
    fd = dst.fd
    try:
        if fd is None:
            fd = os.open(dst.dir, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        try:
            os.fsync(fd)
        finally:
            if fd != dst.fd:
                os.close(fd)
    except OSError as e:
        if e.errno != errno.EINVAL:  # a directory that cannot be synced
            raise Failure(b"cannot write " + dst.path + b": " + strerror(e)) from e


def stamp_copy(tool, src, dst, info, made):
    source, out = src.path, dst.path
    name, kw = src.at(src.name)
    try:
        source_fd = os.open(name, os.O_RDONLY | getattr(os, "O_BINARY", 0), **kw)
    except OSError as e:
        raise Failure(b"cannot read " + source + b": " + strerror(e)) from e
    temp = None
    try:
        # Beside OUT, whatever TMPDIR says: the rename must not cross file
        # systems. O_EXCL, so another file of that name is never taken.
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
        # OUT's name in the temporary one, where both fit in a name.
        stem = dst.name if len(dst.name) <= 200 else b"stamptag"
        for attempt in range(100):
            candidate = b".%s.%d.%d.stamping" % (stem, os.getpid(), attempt)
            name, kw = dst.at(candidate)
            # Held off from the creation until the name is recorded, so
            # that a signal's clean-up finds the file it must remove.
            held = hold_signals()
            try:
                copy_fd = os.open(name, flags, 0o600, **kw)
                temp = candidate
                break
            except FileExistsError:
                continue
            except OSError as e:
                raise Failure(b"cannot create a file in " + dst.dir + b": " + strerror(e)) from e
            finally:
                release_signals(held)
        if temp is None:
            raise Failure(b"cannot create a file in " + dst.dir + b": all names taken")
        # The same directory seen through two mounts (a bindfs mirror, say)
        # shows other device and inode numbers, so the check above cannot
        # see that OUT is IN; the new file's name, unique to this run,
        # showing in IN's directory too gives it away.
        if src.name == dst.name:
            name, kw = src.at(temp)
            try:
                os.stat(name, follow_symlinks=False, **kw)
                seen = True
            except OSError:
                seen = False
            if seen:
                os.close(copy_fd)
                raise SameFile(source + b" and " + out + b" are the same file")
        try:
            copy_bytes(source_fd, copy_fd, source, out)
            copied = os.fstat(copy_fd)
            size = copied.st_size
            capabilities, narrowed = copy_attributes(source_fd, copy_fd, source, out)
        finally:
            try:
                os.close(copy_fd)
            except OSError as e:
                raise Failure(b"cannot write " + out + b": " + strerror(e)) from e
        mode = stat.S_IMODE(info.st_mode) | stat.S_IWUSR
        if narrowed is not None:
            mode = (mode & ~0o070) | (narrowed << 3)
        # A setuid program of IN's owner must not become one of ours (run
        # as root on another user's file, or as another user on root's):
        # kept only where the copy's owner and group are IN's.
        if mode & (stat.S_ISUID | stat.S_ISGID) and (copied.st_uid, copied.st_gid) != (info.st_uid, info.st_gid):
            mode &= ~(stat.S_ISUID | stat.S_ISGID)
            say(sys.stderr, NAME + b": " + out + b": setuid and setgid dropped, as its owner or group "
                b"is not " + source + b"'s")
        name, kw = dst.at(temp)
        try:
            # setuid and setgid after the stamp: the tool's write clears them.
            os.chmod(name, (mode | stat.S_IRUSR) & 0o777, **kw)
        except OSError as e:
            raise Failure(b"cannot write " + out + b": " + strerror(e)) from e
        if dst.fd is not None and too_long(os.path.join(dst.dir, temp)):
            offset = run_tool(tool, temp, out, dir_fd=dst.fd)
        else:
            offset = run_tool(tool, os.path.join(dst.dir, temp) if dst.dir != b"." else temp, out)
        try:
            if capabilities is not None:
                fd = os.open(name, os.O_RDONLY, **kw)
                try:
                    os.setxattr(fd, CAPABILITY, capabilities)
                finally:
                    os.close(fd)
        except OSError as e:
            raise Failure(b"cannot give " + out + b" the capabilities of " + source + b": " +
                          strerror(e)) from e
        try:
            os.chmod(name, mode, **kw)
            # The system may drop a bit without an error (setgid for a
            # group the user is not in).
            got = stat.S_IMODE(os.stat(name, **kw).st_mode)
        except OSError as e:
            raise Failure(b"cannot write " + out + b": " + strerror(e)) from e
        if got != mode:
            raise Failure(b"cannot give " + out + b" the mode %o: it has %o" % (mode, got))
        try:
            # On the disk before the rename, so that a crash leaves the old
            # OUT or the new one whole, never an empty or unstamped one.
            # (The tool has synced the bytes; this is for the mode and the
            # attributes. Windows syncs only a file opened for writing, and
            # the tool's FlushFileBuffers has done it.)
            synced = os.open(name, os.O_RDONLY | getattr(os, "O_BINARY", 0), **kw)
            try:
                after = os.fstat(synced)
                if POSIX:
                    os.fsync(synced)
            finally:
                os.close(synced)
            if dst.fd is not None:
                os.rename(temp, dst.name, src_dir_fd=dst.fd, dst_dir_fd=dst.fd)
            else:
                os.replace(name, out)
            temp = None
            made.append((after.st_dev, after.st_ino))
        except OSError as e:
            raise Failure(b"cannot write " + out + b": " + strerror(e)) from e
        sync_dir(dst)
        # What the build gets, read back where it now is.
        name, kw = dst.at(dst.name)
        check_stamp(name, kw, offset, size, out)
    finally:
        os.close(source_fd)
        if temp is not None:
            name, kw = dst.at(temp)
            try:
                os.unlink(name, **kw)
            except OSError:
                pass


def in_place_mode(tool, path):
    # In a Meson install script, where a file is installed depends on
    # DESTDIR: a relative name is under the prefix, an absolute one (a
    # libdir outside the prefix, say) under DESTDIR itself. Outside a Meson
    # install, the name is the file.
    prefix = os.environb.get(b"MESON_INSTALL_DESTDIR_PREFIX") if POSIX else None
    if not POSIX and os.environ.get("MESON_INSTALL_DESTDIR_PREFIX"):
        prefix = os.fsencode(os.environ["MESON_INSTALL_DESTDIR_PREFIX"])
    destdir = os.fsencode(os.environ.get("DESTDIR", ""))
    if prefix and not os.path.isabs(path):
        path = os.path.join(prefix, path)
    elif prefix and destdir:
        _, rest = os.path.splitdrive(path)
        path = os.path.join(destdir, rest.lstrip(b"/\\"))
    place = Place(path)
    try:
        name, kw = place.at(place.name)
        try:
            info = os.stat(name, **kw)
        except OSError:
            info = None
        if info is None or not stat.S_ISREG(info.st_mode):
            raise Failure(b"no file " + path + b" to stamp")
        if too_long(path):
            offset = run_tool(tool, place.name, path, dir_fd=place.fd)
        else:
            offset = run_tool(tool, path, path)
        check_stamp(name, kw, offset, info.st_size, path)
    finally:
        place.close()


def hold_signals():
    """Blocks the ending signals; returns what to pass release_signals."""
    if not hasattr(signal, "pthread_sigmask"):
        return None
    return signal.pthread_sigmask(signal.SIG_BLOCK, ending_signals())


def release_signals(held):
    if held is not None:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def interrupted(signum, frame):
    if RUNNING and RUNNING[0].poll() is None:
        # The tool holds such signals off while it writes and ends once its
        # writes are done; the helper ends when it has.
        PENDING.append(signum)
        try:
            os.kill(RUNNING[0].pid, signum)
        except OSError:
            pass
        return
    # Unwinds through the clean-up of the temporary file and of OUT.
    raise SystemExit(128 + signum)


def ending_signals():
    return [getattr(signal, name) for name in ENDING if hasattr(signal, name)]


def main(argv):
    for signum in ending_signals():
        signal.signal(signum, interrupted)
    args = [os.fsencode(a) for a in argv]
    try:
        if len(args) == 4:
            copy_mode(args[1], args[2], args[3])
        elif len(args) == 3:
            in_place_mode(args[1], args[2])
        else:
            say(sys.stderr, b"usage: %s TOOL IN OUT  |  %s TOOL FILE" % (NAME, NAME))
            return 2
    except Failure as e:
        say(sys.stderr, NAME + b": " + e.args[0])
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
