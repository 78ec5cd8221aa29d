"""Vozidu symbol-ranking compression.

One-shot coding with compress() and decompress(), incremental coding with
Compressor and Decompressor, and compressed files with open() and
VoziduFile, which behave as the bz2 and lzma modules' do.

The settings of a stream: context, the number of previous bytes that form a
context (0 to 6, default 4); match, the suffix match window in MiB (0 = off,
1 to 5); passes, 1, or 2 to count the byte frequencies of all the data first
(a Compressor or a file written with passes=2 therefore holds all its data
until it is flushed or closed; with match on, it may hold up to the match
window's worth). A stream carries its settings, so reading
needs none.
"""

import builtins
import io
import os

import _compression

from ._vozidu import (
    BadArgumentError,
    Compressor,
    DamagedError,
    Decompressor,
    Error,
    NoMemoryError,
    TruncatedError,
    UnknownFormatError,
    compress,
    decompress,
)

__all__ = [
    "BadArgumentError",
    "Compressor",
    "DamagedError",
    "Decompressor",
    "Error",
    "NoMemoryError",
    "TruncatedError",
    "UnknownFormatError",
    "VoziduFile",
    "compress",
    "decompress",
    "open",
]

_MODE_CLOSED = 0
_MODE_READ = 1
_MODE_WRITE = 2


def _as_size(size):
    """size as an int; TypeError for anything that is not an integer."""
    if isinstance(size, int):
        return size
    if not hasattr(size, "__index__"):
        raise TypeError("Integer argument expected")
    return size.__index__()


class _StreamReader(_compression.DecompressReader):
    """Reads the streams of a file one after another; a file that ends
    inside a stream raises TruncatedError (an EOFError, as the standard
    reader's own error is)."""

    def read(self, size=-1):
        try:
            return super().read(size)
        except Error:
            raise
        except EOFError:
            raise TruncatedError("truncated stream") from None


class VoziduFile(_compression.BaseStream):
    """A file object that compresses what is written to it and restores
    what is read from it.

    filename is a path (str, bytes or os.PathLike) or a file object opened
    in binary mode. mode is "r" (the default), "w", "x" or "a", with or
    without "b"; appending writes a new stream after those in the file, and
    reading returns the data of all of them. The settings apply to writing.

    Reading supports seek() and tell() in the restored data; seeking back
    starts decoding again from the beginning, so it is slow.
    """

    def __init__(self, filename, mode="r", *, context=4, match=0, passes=1, threads=1):
        self._fp = None
        self._closefp = False
        self._mode = _MODE_CLOSED
        if mode in ("", "r", "rb"):
            mode = "rb"
            mode_code = _MODE_READ
        elif mode in ("w", "wb", "x", "xb", "a", "ab"):
            mode = mode[0] + "b"
            mode_code = _MODE_WRITE
            self._compressor = Compressor(context, match, passes, threads)
        else:
            raise ValueError("Invalid mode: %r" % (mode,))

        if isinstance(filename, (str, bytes, os.PathLike)):
            self._fp = builtins.open(filename, mode)
            self._closefp = True
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            self._fp = filename
        else:
            raise TypeError("filename must be a str, bytes, file or PathLike object")
        self._mode = mode_code

        if mode_code == _MODE_READ:
            raw = _StreamReader(self._fp, Decompressor, trailing_error=UnknownFormatError)
            self._buffer = io.BufferedReader(raw)
        else:
            self._pos = 0

    def close(self):
        """Ends the stream of a file being written, and closes the file
        (the underlying file too, when this object opened it)."""
        if self._mode == _MODE_CLOSED:
            return
        try:
            if self._mode == _MODE_READ:
                self._buffer.close()
            elif self._mode == _MODE_WRITE:
                self._fp.write(self._compressor.flush())
                self._compressor = None
        finally:
            try:
                if self._closefp:
                    self._fp.close()
            finally:
                self._fp = None
                self._closefp = False
                self._mode = _MODE_CLOSED
                self._buffer = None

    @property
    def closed(self):
        """True once the file has been closed."""
        return self._mode == _MODE_CLOSED

    def fileno(self):
        """The file descriptor of the underlying file."""
        self._check_not_closed()
        return self._fp.fileno()

    def seekable(self):
        """True when reading a file that can itself seek."""
        return self.readable() and self._buffer.seekable()

    def readable(self):
        self._check_not_closed()
        return self._mode == _MODE_READ

    def writable(self):
        self._check_not_closed()
        return self._mode == _MODE_WRITE

    def peek(self, n=0):
        """Restored bytes ahead of the position, without moving it: at
        least one unless at the end of the data."""
        self._check_can_read()
        return self._buffer.peek(n)

    def read(self, size=-1):
        """Up to size restored bytes (all the rest when size is negative);
        b"" at the end of the data."""
        self._check_can_read()
        return self._buffer.read(size)

    def read1(self, size=-1):
        """Up to size restored bytes with at most one read of the
        underlying file."""
        self._check_can_read()
        if size < 0:
            size = io.DEFAULT_BUFFER_SIZE
        return self._buffer.read1(size)

    def readinto(self, b):
        self._check_can_read()
        return self._buffer.readinto(b)

    def readline(self, size=-1):
        """One line of restored bytes, newline included."""
        size = _as_size(size)
        self._check_can_read()
        return self._buffer.readline(size)

    def readlines(self, size=-1):
        size = _as_size(size)
        self._check_can_read()
        return self._buffer.readlines(size)

    def write(self, data):
        """Compresses data (any bytes-like object) into the file and returns
        the number of bytes taken."""
        self._check_can_write()
        if isinstance(data, (bytes, bytearray)):
            length = len(data)
        else:
            data = memoryview(data)
            length = data.nbytes
        self._fp.write(self._compressor.compress(data))
        self._pos += length
        return length

    def seek(self, offset, whence=io.SEEK_SET):
        """Moves to offset in the restored data (whence as for io); returns
        the new position."""
        self._check_can_seek()
        return self._buffer.seek(offset, whence)

    def tell(self):
        """The position in the restored data: bytes read, or bytes written."""
        self._check_not_closed()
        if self._mode == _MODE_READ:
            return self._buffer.tell()
        return self._pos


def open(filename, mode="rb", *, context=4, match=0, passes=1, threads=1, encoding=None, errors=None,
         newline=None):
    """Opens a compressed file in binary or text mode and returns a file
    object.

    mode is one of "r", "rb", "w", "wb", "x", "xb", "a", "ab" for binary
    use, or "rt", "wt", "xt", "at" for text, where encoding, errors and
    newline mean what they mean for io.TextIOWrapper. context, match and
    passes are the settings of a stream written, and threads the number of
    threads that compress it (0: one per core; the stream is the same).
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError("Invalid mode: %r" % (mode,))
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")

    binary_file = VoziduFile(filename, mode.replace("t", ""), context=context, match=match, passes=passes,
                             threads=threads)
    if "t" in mode:
        if hasattr(io, "text_encoding"):  # Python 3.10 on: warns of a missing encoding where asked to
            encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary_file, encoding, errors, newline)
    return binary_file
