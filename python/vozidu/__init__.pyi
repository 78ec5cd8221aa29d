# Types of the vozidu package: the extension's functions, classes and
# errors, and the file layer over them.
import io
from typing import IO, List, Literal, Optional, Union, overload

from _typeshed import ReadableBuffer, StrOrBytesPath, WriteableBuffer

__version__: str
DEFAULT_LEVEL: int
MIN_LEVEL: int
MAX_LEVEL: int

class Error(Exception): ...
class TruncatedError(Error, OSError, EOFError): ...
class DamagedError(Error, OSError): ...
class UnknownFormatError(Error, OSError): ...
class NoMemoryError(Error, MemoryError): ...
class BadArgumentError(Error, ValueError): ...
class CheckError(DamagedError): ...

def compress(
    data: ReadableBuffer,
    level: int = ...,
    *,
    context: Optional[int] = ...,
    match: Optional[int] = ...,
    passes: Optional[int] = ...,
    threads: int = ...,
    check: bool = ...,
    block_size: Optional[int] = ...,
) -> bytes: ...
def decompress(data: ReadableBuffer, *, threads: int = ...) -> bytes: ...

class Compressor:
    def __init__(
        self,
        level: int = ...,
        *,
        context: Optional[int] = ...,
        match: Optional[int] = ...,
        passes: Optional[int] = ...,
        threads: int = ...,
        check: bool = ...,
        block_size: Optional[int] = ...,
    ) -> None: ...
    def compress(self, data: ReadableBuffer, /) -> bytes: ...
    def flush(self) -> bytes: ...

class Decompressor:
    def __init__(self) -> None: ...
    def decompress(self, data: ReadableBuffer, max_length: int = ...) -> bytes: ...
    @property
    def eof(self) -> bool: ...
    @property
    def needs_input(self) -> bool: ...
    @property
    def unused_data(self) -> bytes: ...

_ReadBinaryMode = Literal["", "r", "rb"]
_WriteBinaryMode = Literal["w", "wb", "x", "xb", "a", "ab"]
_TextMode = Literal["rt", "wt", "xt", "at"]
_Source = Union[StrOrBytesPath, IO[bytes]]

class VoziduFile(io.BufferedIOBase):
    def __init__(
        self,
        filename: _Source,
        mode: Union[_ReadBinaryMode, _WriteBinaryMode] = ...,
        *,
        compresslevel: int = ...,
        context: Optional[int] = ...,
        match: Optional[int] = ...,
        passes: Optional[int] = ...,
        threads: int = ...,
        check: bool = ...,
        block_size: Optional[int] = ...,
    ) -> None: ...
    def peek(self, n: int = ...) -> bytes: ...
    def read(self, size: Optional[int] = ...) -> bytes: ...
    def read1(self, size: int = ...) -> bytes: ...
    def readinto(self, b: WriteableBuffer) -> int: ...
    def readline(self, size: Optional[int] = ...) -> bytes: ...
    def readlines(self, size: Optional[int] = ...) -> List[bytes]: ...
    def write(self, data: ReadableBuffer) -> int: ...
    def seek(self, offset: int, whence: int = ...) -> int: ...
    def tell(self) -> int: ...

@overload
def open(
    filename: _Source,
    mode: Union[_ReadBinaryMode, _WriteBinaryMode] = ...,
    compresslevel: int = ...,
    encoding: None = ...,
    errors: None = ...,
    newline: None = ...,
    *,
    context: Optional[int] = ...,
    match: Optional[int] = ...,
    passes: Optional[int] = ...,
    threads: int = ...,
    check: bool = ...,
    block_size: Optional[int] = ...,
) -> VoziduFile: ...
@overload
def open(
    filename: _Source,
    mode: _TextMode,
    compresslevel: int = ...,
    encoding: Optional[str] = ...,
    errors: Optional[str] = ...,
    newline: Optional[str] = ...,
    *,
    context: Optional[int] = ...,
    match: Optional[int] = ...,
    passes: Optional[int] = ...,
    threads: int = ...,
    check: bool = ...,
    block_size: Optional[int] = ...,
) -> io.TextIOWrapper: ...
@overload
def open(
    filename: _Source,
    mode: str,
    compresslevel: int = ...,
    encoding: Optional[str] = ...,
    errors: Optional[str] = ...,
    newline: Optional[str] = ...,
    *,
    context: Optional[int] = ...,
    match: Optional[int] = ...,
    passes: Optional[int] = ...,
    threads: int = ...,
    check: bool = ...,
    block_size: Optional[int] = ...,
) -> Union[VoziduFile, io.TextIOWrapper]: ...
