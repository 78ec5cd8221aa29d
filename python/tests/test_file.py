"""vozidu.open and VoziduFile against what io expects of a file object, with
bz2's file object as the measure of how such a file behaves."""

import bz2
import io
import pathlib
import tempfile

import pytest

import vozidu

TEXT = "".join("line %d of some text, with ümlauts and ß\n" % i for i in range(3000))
DATA = TEXT.encode("utf-8") + bytes(range(256)) * 20


def write(path, data, **settings):
    with vozidu.open(path, "wb", **settings) as f:
        assert f.write(data) == len(data)


def streamed(data, **settings):
    """data through a Compressor: the stream of a file being written, whose
    size is not known ahead, so that its level is that of a large input."""
    c = vozidu.Compressor(**settings)
    return c.compress(data) + c.flush()


def read_operations(f):
    """Runs a fixed mix of reading calls on f and returns every result."""
    seen = [f.readable(), f.writable(), f.seekable(), f.read(0), f.read(7), f.peek(1)[:1], f.tell()]
    seen.append(f.readline())
    seen.append(f.readline(5))
    seen.append(f.read1(100))
    buffer = bytearray(33)
    seen += [f.readinto(buffer), bytes(buffer), f.tell()]
    seen.append(f.readlines(200))
    seen += [f.seek(10), f.read(20), f.seek(-5, io.SEEK_CUR), f.read(10)]
    seen += [f.seek(-30, io.SEEK_END), f.read(), f.read(), f.tell()]
    seen += [f.seek(0), sum(1 for _ in f)]
    return seen


def test_reading_behaves_as_bz2_does(tmp_path):
    ours, theirs = tmp_path / "data.vz", tmp_path / "data.bz2"
    write(ours, DATA)
    with bz2.open(theirs, "wb") as f:
        f.write(DATA)
    with vozidu.open(ours) as a, bz2.open(theirs) as b:
        assert isinstance(a, io.BufferedIOBase)
        assert read_operations(a) == read_operations(b)
    assert a.closed


@pytest.mark.parametrize(
    "settings, same_stream",
    [
        (dict(), dict()),
        (dict(compresslevel=1), dict(level=1)),
        (dict(compresslevel=8, context=2, match=1, passes=1), dict(level=8, context=2, match=1, passes=1)),
        (dict(check=False, compresslevel=2), dict(check=False, level=2)),
    ],
)
def test_written_file_is_one_stream_with_the_settings(tmp_path, settings, same_stream):
    path = tmp_path / "out.vz"
    with vozidu.open(path, "wb", **settings) as f:
        assert (f.writable(), f.readable(), f.seekable()) == (True, False, False)
        for i in range(0, len(DATA), 1000):
            f.write(DATA[i : i + 1000])
        f.write(memoryview(b"tail"))
        f.writelines([b"one", bytearray(b"two")])
        assert f.tell() == len(DATA) + 10
    stream = path.read_bytes()
    assert stream == streamed(DATA + b"tailonetwo", **same_stream)


def test_two_passes_keep_the_data_in_a_temporary_file(tmp_path, monkeypatch):
    # A small threshold, so that most of DATA goes to the temporary file and
    # comes back in several pieces; the stream is the one of all the data.
    monkeypatch.setattr(vozidu, "_SPOOL_MEMORY", 5000)
    monkeypatch.setattr(vozidu, "_SPOOL_PIECE", 3000)
    path = tmp_path / "out.vz"
    for settings, same_stream in [
        (dict(compresslevel=9), dict(level=9)),
        (dict(compresslevel=1, passes=2, check=False, threads=2), dict(level=1, passes=2, check=False)),
    ]:
        with vozidu.open(path, "wb", **settings) as f:
            for i in range(0, len(DATA), 1000):
                f.write(memoryview(DATA)[i : i + 1000])
            assert f.tell() == len(DATA)
        assert path.read_bytes() == streamed(DATA, **same_stream)
    # Nothing written is the stream of no data.
    with vozidu.open(path, "wb", compresslevel=9):
        pass
    assert path.read_bytes() == streamed(b"", level=9)
    # Up to the threshold the data stay in memory; past it the folder is needed.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "missing"))
    write(path, DATA[:5000], compresslevel=9)
    assert vozidu.decompress(path.read_bytes()) == DATA[:5000]
    with pytest.raises(FileNotFoundError):
        write(path, DATA, compresslevel=9)


def test_open_takes_the_level_where_bz2_open_does(tmp_path):
    path = tmp_path / "level.vz"
    with vozidu.open(path, "wt", 2, "utf-8") as f:
        f.write(TEXT)
    assert path.read_bytes() == streamed(TEXT.encode("utf-8"), level=2)
    with vozidu.VoziduFile(path, "w", compresslevel=3) as f:
        f.write(DATA)
    assert path.read_bytes() == streamed(DATA, level=3)


def test_names_and_file_objects(tmp_path):
    path = tmp_path / "named.vz"
    for name in (str(path), bytes(path), pathlib.Path(path)):
        write(name, b"by name")
        with vozidu.open(name) as f:
            assert f.read() == b"by name"
    with open(path, "wb") as raw:
        with vozidu.open(raw, "w") as f:
            f.write(b"through a file object")
            assert f.fileno() == raw.fileno()
        assert not raw.closed  # a file handed in stays open
    with open(path, "rb") as raw:
        assert vozidu.open(raw).read() == b"through a file object"
    buffer = io.BytesIO()
    with vozidu.open(buffer, "wb") as f:
        f.write(DATA)
    assert vozidu.open(io.BytesIO(buffer.getvalue())).read() == DATA


def test_append_and_exclusive_modes(tmp_path):
    path = tmp_path / "joined.vz"
    write(path, b"first stream\n")
    with vozidu.open(path, "ab", context=0) as f:
        f.write(b"second stream\n")
    with vozidu.open(path) as f:
        assert list(f) == [b"first stream\n", b"second stream\n"]
    with pytest.raises(FileExistsError):
        vozidu.open(path, "x")
    with vozidu.open(tmp_path / "new.vz", "xb") as f:
        f.write(b"x")
    assert vozidu.decompress((tmp_path / "new.vz").read_bytes()) == b"x"


def test_text_mode(tmp_path):
    path = tmp_path / "text.vz"
    with vozidu.open(path, "wt", encoding="utf-8", newline="\r\n") as f:
        assert isinstance(f, io.TextIOWrapper)
        f.write(TEXT)
    assert vozidu.decompress(path.read_bytes()) == TEXT.replace("\n", "\r\n").encode("utf-8")
    with vozidu.open(path, "rt", encoding="utf-8") as f:
        assert f.readline() == "line 0 of some text, with ümlauts and ß\n"
        assert f.read() == TEXT[TEXT.index("\n") + 1 :]
    with vozidu.open(path, "rt", encoding="utf-8", newline="") as f:
        assert f.readline().endswith("\r\n")
    with vozidu.open(path, "rt", encoding="ascii", errors="replace") as f:
        assert "\ufffd" in f.read()
    with vozidu.open(path, "rt", encoding="ascii") as f:
        with pytest.raises(UnicodeDecodeError):
            f.read()


@pytest.mark.parametrize(
    "mode, keywords, error",
    [
        ("rw", {}, ValueError),
        ("rbt", {}, ValueError),
        ("rb", {"encoding": "utf-8"}, ValueError),
        ("wb", {"newline": "\n"}, ValueError),
        ("wb", {"match": 9}, vozidu.BadArgumentError),
        ("wb", {"compresslevel": 0}, vozidu.BadArgumentError),
        ("wt", {"threads": 300}, vozidu.BadArgumentError),
    ],
)
def test_open_refuses(tmp_path, mode, keywords, error):
    with pytest.raises(error):
        vozidu.open(tmp_path / "refused.vz", mode, **keywords)
    with pytest.raises(TypeError):
        vozidu.VoziduFile(42)


def test_calls_that_do_not_fit_the_mode_or_a_closed_file(tmp_path):
    path = tmp_path / "f.vz"
    write(path, DATA)
    with vozidu.open(path) as f:
        with pytest.raises(io.UnsupportedOperation):
            f.write(b"x")
    with vozidu.open(tmp_path / "g.vz", "wb") as f:
        for call in (f.read, f.readline, f.peek, lambda: f.seek(0)):
            with pytest.raises(io.UnsupportedOperation):
                call()
    f.close()  # twice is fine
    for call in (f.read, lambda: f.write(b"x"), f.tell, f.fileno, f.readable, f.writable):
        with pytest.raises(ValueError):
            call()


@pytest.mark.parametrize(
    "content, error",
    [
        (vozidu.compress(DATA)[:-2], vozidu.TruncatedError),
        (bytes([0xE9, 0x00, 0x02, 0x04, 0x00, 0x01, 0x81, 0xFF]), vozidu.DamagedError),
        (b"plain text, no stream", vozidu.UnknownFormatError),
    ],
    ids=["truncated", "damaged", "not a stream"],
)
def test_broken_files_raise_while_reading(tmp_path, content, error):
    path = tmp_path / "broken.vz"
    path.write_bytes(content)
    with vozidu.open(path) as f:
        with pytest.raises(OSError) as caught:
            f.read()
        assert type(caught.value) is error
    with vozidu.open(path, "rt", encoding="latin-1") as f:
        with pytest.raises(error):
            for _ in f:
                pass


FRAMED = vozidu.compress(DATA)
BARE = vozidu.compress(b"bare", check=False)


@pytest.mark.parametrize(
    "content, expected",
    [
        (FRAMED + BARE + FRAMED + bytes(100), DATA + b"bare" + DATA),
        (FRAMED + FRAMED + b"\x01 not a stream", DATA + DATA),
        # Trailing bytes are refused once any member went unchecked.
        (BARE + FRAMED + b"\x01 not a stream", vozidu.DamagedError),
        (FRAMED[:-9] + bytes([FRAMED[-9] ^ 4]) + FRAMED[-8:], vozidu.CheckError),
        (BARE + b"\x01 not a stream", vozidu.DamagedError),
        (FRAMED + FRAMED[:-1], vozidu.TruncatedError),
    ],
    ids=["framed, bare, framed, padding", "framed, framed, trailing", "bare, framed, trailing", "checksum flipped",
         "bare, trailing", "second cut"],
)
def test_members_read_as_vzip_reads_them(tmp_path, content, expected):
    path = tmp_path / "members.vz"
    path.write_bytes(content)
    with vozidu.open(path) as f:
        if isinstance(expected, bytes):
            assert f.read() == expected
            # Seeking back starts again at the first member.
            assert f.seek(len(DATA) - 3) == len(DATA) - 3 and f.read(7) == expected[len(DATA) - 3 : len(DATA) + 4]
        else:
            with pytest.raises(expected):
                f.read()


def test_data_after_the_streams_is_ignored_and_an_empty_file_is_cut_short(tmp_path):
    path = tmp_path / "tail.vz"
    path.write_bytes(vozidu.compress(b"data") + b"\x00 not a stream")
    assert vozidu.open(path).read() == b"data"
    # As bz2 and lzma raise EOFError for an empty file.
    empty = tmp_path / "empty.vz"
    empty.write_bytes(b"")
    with pytest.raises(vozidu.TruncatedError):
        vozidu.open(empty).read()


def test_block_files_read_and_seek_by_block(tmp_path):
    path = tmp_path / "blocks.vz"
    data = DATA * 3
    exact = dict(context=2, match=1, passes=2, block_size=1024)
    with vozidu.open(path, "wb", threads=2, **exact) as f:
        f.write(data[:1000])
        f.write(data[1000:])
    assert path.read_bytes() == vozidu.compress(data, **exact)
    assert vozidu.decompress(path.read_bytes(), threads=3) == data
    with vozidu.open(path, "rb", threads=2) as f:
        # Back, forward across several blocks, to the ends of blocks, and
        # from the end: every read gives the data there.
        for offset in (5000, 100, len(data) - 1, 1023, 1024, 0, 77777 % len(data), 1025):
            assert f.seek(offset) == offset
            assert f.read(3000) == data[offset:offset + 3000], offset
        assert f.seek(-10, io.SEEK_END) == len(data) - 10
        assert f.read() == data[-10:]
    # Seeking through the index skips the blocks before: damage there is not
    # seen, while reading from the start finds it.
    damaged = bytearray(path.read_bytes())
    first = len(vozidu._vozidu._block_notice())  # block 0's header: its stream's size at 4
    stream_size = int.from_bytes(damaged[first + 4:first + 12], "little")
    damaged[first + 24 + stream_size + 20] ^= 1  # the checksum in its trailer
    path.write_bytes(bytes(damaged))
    with vozidu.open(path) as f:
        f.seek(len(data) - 5)
        assert f.read() == data[-5:]
        f.seek(0)
        with pytest.raises(vozidu.DamagedError):
            f.read()
