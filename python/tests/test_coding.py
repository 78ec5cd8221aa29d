"""compress(), decompress(), Compressor and Decompressor: round trips,
streams that agree with each other, and the errors of broken input."""

import io
import random
import threading
import time

import pytest

import vozidu


def text_data(size, seed=1):
    rng = random.Random(seed)
    words = ["stream", "block", "rank", "slot", "model", "the", "of", "a", "byte", "context", "match"]
    out = []
    length = 0
    while length < size:
        word = rng.choice(words) + rng.choice([" ", " ", ", ", ".\n"])
        out.append(word)
        length += len(word)
    return "".join(out).encode("ascii")[:size]


def binary_data(size, seed=2):
    rng = random.Random(seed)
    # Random bytes with stretches of repeats, so the match model has work.
    out = bytearray()
    while len(out) < size:
        piece = rng.randbytes(rng.randrange(1, 200))
        out += piece * rng.randrange(1, 4)
    return bytes(out[:size])


DATA = {
    "empty": b"",
    "one byte": b"\x41",
    "text": text_data(40000),
    "binary": binary_data(30000),
    "runs": b"\x00" * 5000 + b"\xff" * 300 + bytes(range(256)) * 8,
}
SETTINGS = [(4, 0, 1), (0, 0, 2), (6, 3, 1), (2, 5, 2)]


@pytest.mark.parametrize("settings", SETTINGS, ids=lambda s: "c%d-m%d-p%d" % s)
@pytest.mark.parametrize("name", DATA)
def test_one_shot_round_trip(name, settings):
    data = DATA[name]
    context, match, passes = settings
    stream = vozidu.compress(data, context=context, match=match, passes=passes)
    # The header carries the settings after the three bytes of magic and version.
    assert stream[3:6] == bytes(settings)
    assert vozidu.decompress(stream) == data


def test_buffer_types():
    data = DATA["text"]
    stream = vozidu.compress(data)
    assert vozidu.compress(bytearray(data)) == stream
    assert vozidu.compress(memoryview(data)) == stream
    assert vozidu.decompress(memoryview(stream)) == data


def pieces(data, sizes):
    """data cut into pieces of the given sizes in turn."""
    out, pos, i = [], 0, 0
    while pos < len(data):
        out.append(data[pos : pos + sizes[i % len(sizes)]])
        pos += sizes[i % len(sizes)]
        i += 1
    return out


@pytest.mark.parametrize("passes", [1, 2])
@pytest.mark.parametrize("name", ["text", "binary", "empty"])
def test_compressor_writes_the_one_shot_stream(name, passes):
    data = DATA[name]
    c = vozidu.Compressor(2, context=3, match=1, passes=passes)
    stream = b"".join(c.compress(p) for p in pieces(data, [1, 7, 1000, 65536])) + c.flush()
    assert stream == vozidu.compress(data, 2, context=3, match=1, passes=passes)
    with pytest.raises(ValueError):
        c.compress(b"more")
    with pytest.raises(ValueError):
        c.flush()


def test_level_settings_are_overridden_one_by_one():
    # Each keyword replaces its own setting of the level only, as the stream
    # header shows: context, match, passes.
    for level in range(vozidu.MIN_LEVEL, vozidu.MAX_LEVEL + 1):
        context, match, passes = vozidu.compress(b"x", level)[3:6]
        assert vozidu.compress(b"x", level=level, context=6 - context)[3:6] == bytes([6 - context, match, passes])
        assert vozidu.compress(b"x", level, match=5 - match)[3:6] == bytes([context, 5 - match, passes])
        assert vozidu.compress(b"x", level, passes=3 - passes)[3:6] == bytes([context, match, 3 - passes])
        assert vozidu.compress(b"x", level, context=None, match=None, passes=None) == vozidu.compress(b"x", level)


def test_compressor_with_two_passes_holds_everything_until_flush():
    c = vozidu.Compressor(passes=2)
    assert c.compress(DATA["text"]) == b""
    assert vozidu.decompress(c.flush()) == DATA["text"]


@pytest.mark.parametrize("passes", [1, 2])
def test_threads_write_the_same_stream(passes):
    # Long enough for the encoder to use its threads.
    data = text_data(700000, seed=5) + binary_data(300000, seed=6)
    expected = vozidu.compress(data, match=1, passes=passes)
    assert vozidu.compress(data, match=1, passes=passes, threads=3) == expected
    # A Compressor does not know the data's size: its level is that of a
    # large input, as vzip's for a pipe.
    one = vozidu.Compressor(match=1, passes=passes)
    expected = one.compress(data) + one.flush()
    c = vozidu.Compressor(match=1, passes=passes, threads=0)
    assert b"".join(c.compress(p) for p in pieces(data, [300000])) + c.flush() == expected


@pytest.mark.parametrize("max_length", [-1, 1, 100, 5000])
@pytest.mark.parametrize("name", ["text", "binary", "one byte"])
def test_decompressor_in_pieces(name, max_length):
    data = DATA[name]
    stream = vozidu.compress(data, match=2)
    d = vozidu.Decompressor()
    assert d.needs_input and not d.eof
    out = []
    inputs = iter(pieces(stream, [3, 500, 1]))
    while not d.eof:
        piece = next(inputs) if d.needs_input else b""
        got = d.decompress(piece, max_length)
        if max_length >= 0:
            assert len(got) <= max_length
        out.append(got)
    assert b"".join(out) == data
    assert d.unused_data == b"" and not d.needs_input
    with pytest.raises(EOFError):
        d.decompress(b"x")


def test_decompressor_keeps_what_follows_the_stream():
    stream = vozidu.compress(DATA["text"])
    d = vozidu.Decompressor()
    head = d.decompress(stream[:100])
    assert not d.eof
    rest = d.decompress(stream[100:] + b"trailing bytes")
    assert head + rest == DATA["text"]
    assert d.eof
    assert d.unused_data == b"trailing bytes"


def test_decompress_reads_streams_one_after_another():
    first, second = DATA["text"], DATA["binary"]
    joined = vozidu.compress(first) + vozidu.compress(second, context=1, passes=2)
    assert vozidu.decompress(joined) == first + second
    # Bytes that do not begin a stream end the data once a stream came first.
    assert vozidu.decompress(joined + b"\x01junk that is no stream") == first + second
    assert vozidu.decompress(joined + b"\xe9") == first + second


def test_framed_and_bare_members_mixed_then_padding():
    parts = [DATA["text"], DATA["binary"], DATA["empty"], DATA["runs"], DATA["one byte"]]
    members = [vozidu.compress(parts[0]), vozidu.compress(parts[1], 2, check=False), vozidu.compress(parts[2]),
               vozidu.compress(parts[3], check=False), vozidu.compress(parts[4], 9)]
    # A bare stream is the framed one without its trailer.
    assert members[1] == vozidu.compress(parts[1], 2)[:-32]
    whole = b"".join(parts)
    assert vozidu.decompress(b"".join(members)) == whole
    # Zero padding ends the file.
    assert vozidu.decompress(b"".join(members) + bytes(1000)) == whole
    # So do bytes that are no member, nor padding, after members that all
    # had their trailer; after a bare stream they could be the rest of a
    # damaged one, and are refused; when they hold a sound trailer, the
    # file was framed and its check fails.
    framed = members[0] + members[2]
    for after, message in ((b"\x01", "follow a stream without a trailer"),
                           (bytes(10) + b"\x01" + members[0], "check failed"),
                           (members[0][:5], "follow a stream without a trailer")):
        assert vozidu.decompress(framed + after) == parts[0]
        with pytest.raises(vozidu.DamagedError, match=message):
            vozidu.decompress(members[1] + after)
    # Each member's trailer is verified, wherever it stands.
    swapped = members[0][:-32] + vozidu.compress(parts[0][::-1])[-32:]
    with pytest.raises(vozidu.CheckError):
        vozidu.decompress(members[1] + swapped + members[2])


def test_flipped_bits_are_caught():
    data = text_data(3000, seed=9)
    # One pass: no symbol order in the header, whose unused entries could
    # change without changing the data.
    stream = vozidu.compress(data, passes=1)
    caught = 0
    for pos in range(len(stream)):
        damaged = bytearray(stream)
        damaged[pos] ^= 1 << (pos % 8)
        try:
            out = vozidu.decompress(damaged)
        except OSError as error:
            assert isinstance(error, vozidu.Error)
            caught += 1
        else:
            # The bit does not change the data (a padding bit, say).
            assert out == data, pos
    assert caught > len(stream) * 9 // 10


def damaged_copies(file, zeroed, deleted, flips):
    """(what, damaged file) pairs: the last n bytes zeroed for n = 1 to
    `zeroed`, the final block's length grown by 1 to 32 (into the trailer),
    one byte deleted at each of the last `deleted` places, and with `flips`
    every single flipped bit."""
    for n in range(1, min(zeroed, len(file)) + 1):
        yield "last %d zeroed" % n, file[:-n] + bytes(n)
    # The final block is the stream's last: a zero byte, its length high
    # byte first, then its bytes, all of them raw data.
    stream_size = len(file) - TRAILER
    final = next(i for i in range(stream_size - 3, -1, -1)
                 if file[i] == 0 and int.from_bytes(file[i + 1:i + 3], "big") == stream_size - i - 3)
    length = stream_size - final - 3
    for grown in range(1, 33):
        yield "final block grown by %d" % grown, file[:final + 1] + (length + grown).to_bytes(2, "big") + file[final + 3:]
    for i in range(max(0, len(file) - deleted), len(file)):
        yield "byte %d deleted" % i, file[:i] + file[i + 1:]
    for bit in range(len(file) * 8 if flips else 0):
        damaged = bytearray(file)
        damaged[bit // 8] ^= 1 << (bit % 8)
        yield "bit %d flipped" % bit, bytes(damaged)


@pytest.mark.parametrize("data, level, zeroed, deleted, flips", [
    (random.Random(41).randbytes(100), 6, 141, 141, True),
    (text_data(3000, seed=42), 9, 200, 64, False),
], ids=["100 random bytes", "text"])
def test_everyday_damage_is_never_success(data, level, zeroed, deleted, flips):
    """Zeroed ends, final blocks grown into the trailer, deleted bytes and
    flipped bits: each raises, or gives the data unchanged, through
    decompress() and through a file object."""
    file = vozidu.compress(data, level)
    cases = list(damaged_copies(file, zeroed, deleted, flips))
    assert len(cases) > zeroed + 32
    for what, damaged in cases:
        for read in (vozidu.decompress, lambda b: vozidu.open(io.BytesIO(b)).read()):
            try:
                out = read(damaged)
            except vozidu.Error:
                continue
            assert out == data, what


# A stream header (context 4, match 0, one pass), then a coded block of one
# payload byte whose code never reaches the end-of-block marker.
HEADER = bytes([0xE9, 0x00, 0x02, 0x04, 0x00, 0x01])
DAMAGED = HEADER + bytes([0x81, 0xFF])
WHOLE = vozidu.compress(DATA["text"])
BARE = vozidu.compress(DATA["text"], check=False)
TRAILER = 32


@pytest.mark.parametrize(
    "stream, error",
    [
        (b"\x00", vozidu.UnknownFormatError),
        (HEADER[:5], vozidu.UnknownFormatError),
        (b"not a stream at all", vozidu.UnknownFormatError),
        (HEADER, vozidu.TruncatedError),
        (WHOLE[: len(WHOLE) // 2], vozidu.TruncatedError),
        (WHOLE[:-1], vozidu.TruncatedError),
        (WHOLE[:-TRAILER] + WHOLE[-TRAILER:-TRAILER + 5], vozidu.TruncatedError),
        (BARE[:-1], vozidu.TruncatedError),
        (DAMAGED, vozidu.DamagedError),
        # The trailer of other data of the same length; a trailer whose own
        # check fails.
        (WHOLE[:-TRAILER] + vozidu.compress(DATA["text"][::-1])[-TRAILER:], vozidu.CheckError),
        (WHOLE[:-1] + bytes([WHOLE[-1] ^ 0x10]), vozidu.CheckError),
        # A second stream that is cut short is an error too.
        (WHOLE + WHOLE[:-3], vozidu.TruncatedError),
    ],
    ids=["one zero", "five header bytes", "no header", "header only", "half", "last byte cut", "trailer cut",
         "bare stream cut", "damaged", "other trailer", "damaged trailer", "second cut"],
)
def test_broken_streams_raise(stream, error):
    # Code written for bz2 catches bad data as an OSError.
    with pytest.raises(OSError) as caught:
        vozidu.decompress(stream)
    assert type(caught.value) is error
    assert isinstance(caught.value, vozidu.Error)


def test_no_data_is_no_streams():
    assert vozidu.decompress(b"") == b""
    assert vozidu.decompress(bytearray()) == b""
    d = vozidu.Decompressor()
    assert d.decompress(b"") == b"" and not d.eof and d.needs_input


@pytest.mark.parametrize(
    "cls, bases",
    [
        (vozidu.TruncatedError, (OSError, EOFError)),
        (vozidu.DamagedError, (OSError,)),
        (vozidu.UnknownFormatError, (OSError,)),
        (vozidu.NoMemoryError, (MemoryError,)),
        (vozidu.BadArgumentError, (ValueError,)),
        (vozidu.CheckError, (vozidu.DamagedError, OSError)),
    ],
)
def test_error_classes(cls, bases):
    assert issubclass(cls, vozidu.Error)
    assert all(issubclass(cls, base) for base in bases)
    # Argument errors are no OSErrors: they are not about the data.
    assert issubclass(cls, OSError) == (OSError in bases)


@pytest.mark.parametrize(
    "stream, after",
    [(WHOLE, b""), (WHOLE, b"after"), (BARE, b"after"), (BARE, WHOLE)],
    ids=["framed", "framed then bytes", "bare then bytes", "bare then a member"],
)
def test_decompressor_ends_with_the_member(stream, after):
    for piece_size in (len(stream) + len(after), 1):
        d = vozidu.Decompressor()
        inputs = pieces(stream + after, [piece_size])
        out = []
        while not d.eof:
            out.append(d.decompress(inputs.pop(0)))
        assert b"".join(out) == DATA["text"] and not d.needs_input
        assert d.unused_data + b"".join(inputs) == after


def test_decompressor_waits_for_a_byte_after_a_bare_stream():
    d = vozidu.Decompressor()
    assert d.decompress(BARE) == DATA["text"]
    assert not d.eof and d.needs_input  # a trailer could follow
    assert d.decompress(b"x") == b"" and d.eof and d.unused_data == b"x"


def test_decompressor_checks_the_trailer():
    other = WHOLE[:-TRAILER] + vozidu.compress(DATA["text"][::-1])[-TRAILER:]
    for pieces_of in ([other], pieces(other, [100])):
        d = vozidu.Decompressor()
        with pytest.raises(vozidu.CheckError):
            for piece in pieces_of:
                d.decompress(piece)
        with pytest.raises(vozidu.CheckError):
            d.decompress(b"")  # and again, once it has failed


def test_decompressor_raises_for_damage_and_shows_truncation():
    d = vozidu.Decompressor()
    with pytest.raises(vozidu.DamagedError):
        d.decompress(DAMAGED)
    d = vozidu.Decompressor()
    with pytest.raises(vozidu.UnknownFormatError):
        d.decompress(b"not a stream at all")
    # A cut stream is not an error to the object: it waits for the rest.
    d = vozidu.Decompressor()
    d.decompress(WHOLE[:-1])
    assert not d.eof and d.needs_input


@pytest.mark.parametrize(
    "settings, error, message",
    [
        (dict(level=0), vozidu.BadArgumentError, "level must be 1 to 9, not 0"),
        (dict(level=10), vozidu.BadArgumentError, "level must be 1 to 9, not 10"),
        (dict(level=1 << 70), vozidu.BadArgumentError, "level must be 1 to 9, not %d" % (1 << 70)),
        (dict(level=2.0), TypeError, "level must be an integer, not float"),
        (dict(context=7), vozidu.BadArgumentError, "context must be 0 to 6, not 7"),
        (dict(context=-1), vozidu.BadArgumentError, "context must be 0 to 6, not -1"),
        (dict(context="4"), TypeError, "context must be an integer, not str"),
        (dict(match=6), vozidu.BadArgumentError, "match must be 0 to 5, not 6"),
        (dict(passes=0), vozidu.BadArgumentError, "passes must be 1 to 2, not 0"),
        (dict(passes=3), vozidu.BadArgumentError, "passes must be 1 to 2, not 3"),
        (dict(threads=-1), vozidu.BadArgumentError, "threads must be 0 to 256, not -1"),
        (dict(threads=257), vozidu.BadArgumentError, "threads must be 0 to 256, not 257"),
        (dict(threads="2"), TypeError, "threads must be an integer, not str"),
    ],
)
def test_arguments_out_of_range_are_refused(settings, error, message):
    for call in (lambda: vozidu.compress(b"data", **settings), lambda: vozidu.Compressor(**settings)):
        with pytest.raises(error) as caught:
            call()
        assert str(caught.value) == message


def test_the_ends_of_the_ranges_are_taken():
    for settings in (dict(level=1), dict(level=9), dict(context=0, match=5), dict(threads=256), dict(threads=0)):
        assert vozidu.decompress(vozidu.compress(DATA["runs"], **settings)) == DATA["runs"]


def runs_beside(code):
    """True when the calling thread runs Python code in the middle of
    code() running in another thread."""
    span = {}

    def worker():
        span["start"] = time.monotonic()
        code()
        span["end"] = time.monotonic()

    thread = threading.Thread(target=worker)
    stamps = []
    thread.start()
    while thread.is_alive():
        stamps.append(time.monotonic())
    thread.join()
    start, end = span["start"], span["end"]
    # With the GIL held the whole call long, no stamp could fall in its middle
    # half: a thread switch takes milliseconds, the call a good part of a second.
    low, high = start + (end - start) / 4, end - (end - start) / 4
    assert end - start > 0.05, "too quick to tell"
    return any(low < t < high for t in stamps)


def test_the_gil_is_released_while_coding():
    data = binary_data(1 << 20, seed=5) + text_data(1 << 20)
    stream = vozidu.compress(data, match=3)
    assert runs_beside(lambda: vozidu.compress(data, match=3))
    assert runs_beside(lambda: vozidu.decompress(stream))
    # With the match model the streaming compressor may hold its input back
    # until the stream ends.
    c = vozidu.Compressor(match=3, passes=1)
    assert runs_beside(lambda: c.compress(data) + c.flush())
    d = vozidu.Decompressor()
    assert runs_beside(lambda: d.decompress(stream))


@pytest.mark.parametrize("size", [0, 1, 1023, 1024, 1025, 5000])
def test_block_files_round_trip(size):
    data = text_data(size)
    file = vozidu.compress(data, 2, block_size=1024)
    assert file.startswith(vozidu._vozidu._block_notice())
    assert vozidu.decompress(file) == data
    assert vozidu.decompress(file, threads=1) == data
    assert vozidu.compress(data, 2, block_size=1024, threads=4) == file
    # Exact settings: a level's depend on whether the size is known ahead.
    exact = dict(context=1, match=0, passes=2, block_size=1024)
    c = vozidu.Compressor(**exact)
    two_passes = b"".join(c.compress(p) for p in pieces(data, [100, 3000])) + c.flush()
    assert two_passes == vozidu.compress(data, **exact)
    assert vozidu.decompress(two_passes) == data
    # A reader of one stream sees only the notice.
    d = vozidu.Decompressor()
    assert d.decompress(file).startswith(b"This file holds independently compressed blocks")


def test_block_size_refusals():
    for arguments, error in ((dict(block_size=1023), vozidu.BadArgumentError),
                             (dict(block_size=2**30 + 1), vozidu.BadArgumentError),
                             (dict(block_size="1K"), TypeError),
                             (dict(block_size=4096, check=False), vozidu.BadArgumentError)):
        with pytest.raises(error):
            vozidu.compress(b"abc", **arguments)
        with pytest.raises(error):
            vozidu.Compressor(**arguments)
