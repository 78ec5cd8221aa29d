"""Vozidu symbol-ranking compression.

One-shot coding with compress() and decompress(), incremental coding with
Compressor and Decompressor, and compressed files with open() and
VoziduFile, which behave as the bz2 and lzma modules' do.

A stream is written with the settings of a level, 1 (fastest) to 9
(smallest), the same as vzip's -1 to -9, DEFAULT_LEVEL when none is given.
A level names settings by the size of the input, as the library's
vozidu_settings_level_sized does: compress() knows the size of its data
and takes the settings for it, as vzip does for a regular file; a
Compressor or a file being written does not know it ahead and takes those
of a large input, as vzip does for a pipe.
The keywords context, match and passes override the level's settings:
context, the number of previous bytes that form a context (0 to 6); match,
the suffix match window in MiB (0 = off, 1 to 5); passes, 1, or 2 to count
the byte frequencies of all the data first (a Compressor with two passes
therefore holds all its data in memory until it is flushed, and a file
written with two passes keeps them until it is closed, past 1 MiB in a
temporary file in $TMPDIR, as vzip keeps a pipe's; with the match model on,
a Compressor may hold up to the match window's worth). A stream carries
its settings, so reading needs none.

Streams are written framed, as vzip writes them: a trailer after the
stream records the data's length and checksum, and reading verifies it
(check=False writes the bare stream, which reads unchecked). Reading takes
what vzip writes: members one after another, each with or without its
trailer, then maybe zero padding; bytes after them that begin no member are
ignored when every member had its trailer, and raise DamagedError after a
bare stream, whose damage they could hide (zero bytes included: they may be
its zeroed end). Bad data
raises an OSError, as bz2 does: UnknownFormatError, DamagedError (and its
CheckError, for a trailer that does not hold) or TruncatedError (also an
EOFError), all vozidu.Error subclasses.

With block_size, compress() and the files written by open() are block
files, as vzip -B writes them: independent blocks of that many bytes, each
a stream with its trailer, and an index. decompress() and the file objects
read them like any other file, the blocks on several threads at once, and
seek() in a block file jumps to the block that holds the offset.
"""

import builtins
import io
import os
import sys

from ._vozidu import (
    DEFAULT_LEVEL,
    MAX_LEVEL,
    MIN_LEVEL,
    BadArgumentError,
    CheckError,
    Compressor,
    DamagedError,
    Decompressor,
    Error,
    NoMemoryError,
    TruncatedError,
    UnknownFormatError,
    _FileReader,
    __version__,
    _block_index,
    _block_notice,
    compress,
    decompress,
)

__all__ = [
    "DEFAULT_LEVEL",
    "MAX_LEVEL",
    "MIN_LEVEL",
    "BadArgumentError",
    "CheckError",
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

# How much of the compressed file is read at a time.
_READ_SIZE = io.DEFAULT_BUFFER_SIZE

# A file written with two passes keeps its data until it is closed: up to
# this much in memory, the rest in a temporary file with no name in
# $TMPDIR (or /tmp), as vzip keeps a pipe's, so that the memory is the
# model's alone.
_SPOOL_MEMORY = 1 << 20
# The data are coded from the spool in pieces of this size.
_SPOOL_PIECE = 1 << 18


def _as_size(size):
    """size as an int; TypeError for anything that is not an integer."""
    if isinstance(size, int):
        return size
    if not hasattr(size, "__index__"):
        raise TypeError("Integer argument expected")
    return size.__index__()


class _StreamReader(io.RawIOBase):
    """The restored data of a compressed file, as a raw stream for
    io.BufferedReader: its members one after another, each with or without
    a trailer, which is verified. Zero padding after a trailer ends the
    data, and so do bytes that begin neither a stream nor a trailer when
    every member had its trailer (after a bare stream they raise
    DamagedError, zeros too, as they may be the rest of a damaged stream). A file that ends inside a member raises
    TruncatedError, as does an empty file (as bz2's does). Seeking
    moves through the restored data: forward by decoding, back by starting
    again from the beginning of the file.
    """

    def __init__(self, fp, threads=1):
        self._fp = fp
        self._threads = threads  # a block file's blocks restore on these
        self._size = -1  # the restored length, once the end has been seen
        self._blocks = None  # a block file's index once looked for; False for any other file
        self._start()

    def _start(self, block=0, offset=0, pos=0):
        """Reads from the file's beginning, or from the block header of
        `block` at `offset` in a block file, whose data begins at pos."""
        self._reader = _FileReader(threads=self._threads, start_block=block, offset=offset)
        self._finishing = False  # the file has ended, or trailing bytes ended it
        self._empty = offset == 0  # no byte of the file read yet
        self._eof = False
        self._pos = pos  # restored bytes handed out since the beginning

    def _read_index(self):
        """(block_size, data_size, block offsets) from the index of a block
        file, or None for any other file."""
        notice = _block_notice()
        self._fp.seek(0)
        if self._fp.read(len(notice)) != notice:
            return None
        end = self._fp.seek(0, io.SEEK_END)
        if end < len(notice) + 32:
            return None
        self._fp.seek(end - 12)
        size = int.from_bytes(self._fp.read(8), "little")
        if size > end - len(notice):
            return None
        self._fp.seek(end - size)
        try:
            block_size, data_size, index_offset, offsets = _block_index(self._fp.read(size))
        except Error:
            return None  # decoding from the start finds what is wrong
        if index_offset != end - size:
            return None
        return block_size, data_size, offsets

    def _block_index(self):
        """The block file's index when the file is one and can seek, read
        once; None otherwise. The file's position is kept."""
        if self._blocks is None:
            self._blocks = False
            if self._fp.seekable():
                here = self._fp.tell()
                try:
                    self._blocks = self._read_index() or False
                finally:
                    self._fp.seek(here)
        return self._blocks or None

    def _jump(self, offset):
        """Starts reading at the block that holds offset, when the file is a
        block file and that is nearer than reading on from here."""
        index = self._block_index()
        if index is None or not index[2]:
            return False
        block_size, _, offsets = index
        block = min(max(offset, 0) // block_size, len(offsets) - 1)
        if block * block_size <= self._pos <= offset:
            return False
        self._fp.seek(offsets[block])
        self._start(block, offsets[block], block * block_size)
        return True

    def readable(self):
        return True

    def seekable(self):
        return self._fp.seekable()

    def close(self):
        self._reader = None
        super().close()

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as byte_view:
            data = self.read(len(byte_view))
            byte_view[: len(data)] = data
        return len(data)

    def readall(self):
        chunks = []
        while True:
            data = self.read(sys.maxsize)
            if not data:
                return b"".join(chunks)
            chunks.append(data)

    def read(self, size=-1):
        if size < 0:
            return self.readall()
        if size == 0 or self._eof:
            return b""
        # Loops until some data comes out: a piece of input may give none.
        reader = self._reader
        while not self._finishing:
            if reader.stopped:
                self._finishing = True
                break
            raw = b""
            if reader.needs_input:
                raw = self._fp.read(_READ_SIZE)
                if not raw:
                    if self._empty:
                        raise TruncatedError("the file is empty")
                    self._finishing = True
                    break
                self._empty = False
            data = reader.decompress(raw, size)
            if data:
                self._pos += len(data)
                return data
        data = reader.finish(size)
        if data:
            self._pos += len(data)
            return data
        self._eof = True
        self._size = self._pos
        return b""

    def _rewind(self):
        self._fp.seek(0)
        self._start()

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_SET:
            pass
        elif whence == io.SEEK_CUR:
            offset = self._pos + offset
        elif whence == io.SEEK_END:
            if self._size < 0 and self._block_index() is not None:
                self._size = self._block_index()[1]
            if self._size < 0:
                while self.read(io.DEFAULT_BUFFER_SIZE):
                    pass
            offset = self._size + offset
        else:
            raise ValueError("Invalid value for whence: {}".format(whence))
        if not self._jump(offset) and offset < self._pos:
            self._rewind()
        offset -= self._pos
        # Decodes up to the target, or to the end of the data before it.
        while offset > 0:
            data = self.read(min(io.DEFAULT_BUFFER_SIZE, offset))
            if not data:
                break
            offset -= len(data)
        return self._pos

    def tell(self):
        return self._pos


class VoziduFile(io.BufferedIOBase):
    """A file object that compresses what is written to it and restores
    what is read from it.

    filename is a path (str, bytes or os.PathLike) or a file object opened
    in binary mode. mode is "r" (the default), "w", "x" or "a", with or
    without "b"; appending writes a new stream after those in the file, and
    reading returns the data of all of them, each checked against its
    trailer where it has one. compresslevel (1 to 9) and the settings over
    it apply to writing, on `threads` threads (0: one per usable processor;
    the stream is the same); the stream ends with the trailer vzip writes
    unless check is false. With two passes the data are kept until the file
    is closed, which codes them: the first MiB in memory, the rest in a
    temporary file with no name (tempfile's folder: $TMPDIR, else /tmp).
    With block_size the file written is a block file (see the package's
    description), whose blocks count their own symbol orders, so that
    nothing is kept. Reading restores a block file's blocks on `threads`
    threads.

    Reading supports seek() and tell() in the restored data; seeking back
    starts decoding again from the beginning, so it is slow, except in a
    block file that can seek, where it starts at the block that holds the
    offset.
    """

    def __init__(self, filename, mode="r", *, compresslevel=DEFAULT_LEVEL, context=None, match=None,
                 passes=None, threads=1, check=True, block_size=None):
        self._fp = None
        self._closefp = False
        self._mode = _MODE_CLOSED
        self._buffer = None
        if mode in ("", "r", "rb"):
            mode = "rb"
            mode_code = _MODE_READ
        elif mode in ("w", "wb", "x", "xb", "a", "ab"):
            mode = mode[0] + "b"
            mode_code = _MODE_WRITE
            self._compressor = Compressor(compresslevel, context=context, match=match, passes=passes,
                                          threads=threads, check=check, block_size=block_size)
            # Two passes: the data written so far, counted as they come.
            self._spool = None
            if self._compressor._passes() == 2 and block_size is None:
                # Imported here: tempfile brings shutil, which brings bz2 and lzma.
                import tempfile

                self._spool = tempfile.SpooledTemporaryFile(max_size=_SPOOL_MEMORY)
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
            self._buffer = io.BufferedReader(_StreamReader(self._fp, threads))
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
                try:
                    if self._spool is not None:
                        self._code_spool()
                    self._fp.write(self._compressor.flush())
                finally:
                    self._compressor = None
                    if self._spool is not None:
                        self._spool.close()
                        self._spool = None
        finally:
            try:
                if self._closefp:
                    self._fp.close()
            finally:
                self._fp = None
                self._closefp = False
                self._mode = _MODE_CLOSED
                self._buffer = None

    def _code_spool(self):
        """The second pass: codes the data kept in the spool, writing the
        stream as it comes."""
        self._compressor._begin(self._pos)
        self._spool.seek(0)
        while True:
            piece = self._spool.read(_SPOOL_PIECE)
            if not piece:
                break
            self._fp.write(self._compressor.compress(piece))

    @property
    def closed(self):
        """True once the file has been closed."""
        return self._mode == _MODE_CLOSED

    def _check_not_closed(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check_can_read(self):
        if not self.readable():
            raise io.UnsupportedOperation("File not open for reading")

    def _check_can_write(self):
        if not self.writable():
            raise io.UnsupportedOperation("File not open for writing")

    def _check_can_seek(self):
        if not self.readable():
            raise io.UnsupportedOperation("Seeking is only supported on files open for reading")
        if not self.seekable():
            raise io.UnsupportedOperation("The underlying file object does not support seeking")

    def fileno(self):
        """The file descriptor of the underlying file."""
        self._check_not_closed()
        return self._fp.fileno()

    def seekable(self):
        """True when reading a file that can itself seek."""
        return self.readable() and self._buffer.seekable()

    def readable(self):
        """True when the file was opened for reading."""
        self._check_not_closed()
        return self._mode == _MODE_READ

    def writable(self):
        """True when the file was opened for writing."""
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
        """Reads restored bytes into the writable buffer b; returns how
        many."""
        self._check_can_read()
        return self._buffer.readinto(b)

    def readline(self, size=-1):
        """One line of restored bytes, newline included."""
        size = _as_size(size)
        self._check_can_read()
        return self._buffer.readline(size)

    def readlines(self, size=-1):
        """The restored lines as a list, stopping once their length passes
        size when that is positive."""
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
        if self._spool is not None:
            if not isinstance(data, (bytes, bytearray)):
                data = data.cast("B")
            self._compressor._count(data)
            self._spool.write(data)
        else:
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


def open(filename, mode="rb", compresslevel=DEFAULT_LEVEL, encoding=None, errors=None, newline=None, *,
         context=None, match=None, passes=None, threads=1, check=True, block_size=None):
    """Opens a compressed file in binary or text mode and returns a file
    object.

    mode is one of "r", "rb", "w", "wb", "x", "xb", "a", "ab" for binary
    use, or "rt", "wt", "xt", "at" for text, where encoding, errors and
    newline mean what they mean for io.TextIOWrapper. compresslevel (1 to
    9) and context, match and passes over it are the settings of a stream
    written, and threads the number of threads that compress it (0: one per
    core; the stream is the same). A stream written ends with the trailer
    vzip writes (the data's length and checksum) unless check is false.
    With block_size it writes a block file of blocks of that many bytes, as
    vzip -B does.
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

    binary_file = VoziduFile(filename, mode.replace("t", ""), compresslevel=compresslevel, context=context,
                             match=match, passes=passes, threads=threads, check=check, block_size=block_size)
    if "t" in mode:
        if hasattr(io, "text_encoding"):  # Python 3.10 on: warns of a missing encoding where asked to
            encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary_file, encoding, errors, newline)
    return binary_file
