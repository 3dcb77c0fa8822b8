#!/usr/bin/python3
"""A FUSE file system that mirrors a directory and fails what it is told to.

    faulty_fuse.py ROOT MOUNTPOINT CONTROL

Every operation is passed through to ROOT. CONTROL is a file read again at
each write, flush and fsync; each of its lines asks for one fault:

    fsync                      every fsync and fdatasync answers EIO
    flush                      every flush (each close of a descriptor) answers EIO
    write NAME START END       a write to NAME (a name in ROOT) that touches
                               bytes [START, END) answers EIO, writing nothing

so that a test sets up its files first, then turns the fault on. A loop
device over a file of this file system passes its block writes through
here: a fault on a range of the image is a write-back error of the file
system in it. Runs in the foreground until unmounted.
"""
import errno
import os
import sys

from fusepy import FUSE, FuseOSError, Operations


class Faulty(Operations):
    def __init__(self, root, control):
        self.root = root
        self.control = control

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def _faults(self):
        try:
            with open(self.control) as f:
                return [line.split() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def _fails(self, kind):
        return any(fault[0] == kind for fault in self._faults())

    # Directories and names.
    def getattr(self, path, fh=None):
        st = os.lstat(self._path(path))
        return {key: getattr(st, key) for key in ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size",
                                                  "st_atime", "st_mtime", "st_ctime", "st_ino")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def statfs(self, path):
        st = os.statvfs(self._path(path))
        return {key: getattr(st, key) for key in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                                  "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise FuseOSError(errno.EACCES)

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._path(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._path(path), times)

    def mkdir(self, path, mode):
        os.mkdir(self._path(path), mode)

    def rmdir(self, path):
        os.rmdir(self._path(path))

    def unlink(self, path):
        os.unlink(self._path(path))

    def rename(self, old, new):
        os.rename(self._path(old), self._path(new))

    def link(self, target, source):
        os.link(self._path(source), self._path(target))

    def symlink(self, target, source):
        os.symlink(source, self._path(target))

    def readlink(self, path):
        return os.readlink(self._path(path))

    # Files.
    def open(self, path, flags):
        return os.open(self._path(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self._path(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        name = path.lstrip("/")
        for fault in self._faults():
            if fault[0] == "write" and fault[1] == name and offset < int(fault[3]) and \
                    offset + len(data) > int(fault[2]):
                raise FuseOSError(errno.EIO)
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        os.truncate(self._path(path), length)

    def flush(self, path, fh):
        if self._fails("flush"):
            raise FuseOSError(errno.EIO)
        return 0

    def fsync(self, path, datasync, fh):
        if self._fails("fsync"):
            raise FuseOSError(errno.EIO)
        if datasync:
            os.fdatasync(fh)
        else:
            os.fsync(fh)
        return 0

    def release(self, path, fh):
        os.close(fh)
        return 0


if __name__ == "__main__":
    root, mountpoint, control = sys.argv[1:4]
    FUSE(Faulty(root, control), mountpoint, foreground=True, nothreads=True, allow_other=True)
