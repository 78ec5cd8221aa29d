// The reader of framed files: one decoder per member, the running checksum
// of each member's data, and a small state machine for what may follow a
// stream's final block (a trailer, the next stream, padding, or trailing
// data that is no part of the file).
//
// A member without a trailer is where damage can hide: a changed block
// header may end its stream early, a grown final block may take the start
// of its trailer for data, a zeroed end may read as an empty final block.
// So after such a member zero bytes are not padding, and whatever follows
// is searched for the trailer's magic, from the stream's last bytes on.
#include <algorithm>
#include <cstring>
#include <new>

#include "api/blocks.h"
#include "vozidu/vozidu.h"

namespace {

constexpr uint8_t STREAM_MAGIC = 0xE9;
constexpr uint8_t PADDING = 0x00;

// Trailing bytes searched at a time: a copy after the bytes carried over
// from the last piece, so that a trailer split between pieces is found.
constexpr size_t SCAN_PIECE = 4096;
constexpr size_t SCAN_CARRY = VOZIDU_TRAILER_SIZE - 1;
constexpr uint8_t MAGIC[4] = {0x56, 0x5A, 0x54, 0x31};  // a trailer's first bytes, "VZT1"

// The file bytes a reader keeps behind the point it has reached: the last
// SCAN_CARRY bytes of a stream, where a grown final block may have taken
// the start of a trailer, and the trailing bytes taken before the reader
// knew them to be trailing (a gathered tail, or a refused header).
constexpr size_t RECENT_SIZE = SCAN_CARRY + VOZIDU_TRAILER_SIZE;

enum class Phase {
    stream,   // a member's stream is being decoded
    between,  // a stream or a trailer has just ended; the next byte decides
    trailer,  // gathering a trailer's bytes in `tail`
    padding,  // zero bytes to the end of the file
    stopped,  // trailing data was found: no more input is taken
    scanning, // trailing data after an unchecked member: taken and searched for a trailer
    failed,   // `fault` is returned from now on
};

bool same_settings(const vozidu_settings& a, const vozidu_settings& b) {
    return a.context_length == b.context_length && a.match_mode == b.match_mode && a.passes == b.passes;
}

}  // namespace

struct vozidu_reader {
    Phase phase = Phase::stream;
    vozidu_decoder* decoder = nullptr;  // of the member in the stream phase; made at its first byte
    int threads = 1;
    uint64_t size_hint = 0;
    bool hinted = false;                // size_hint was given
    bool fed = false;                   // input has been given
    vozidu_error fault = VOZIDU_OK;     // with Phase::failed
    // The member being read. `pending` is true from its stream's end until
    // its trailer, or the lack of one, is settled.
    vozidu_check check;
    uint64_t stream_size = 0;
    uint64_t data_size = 0;
    bool pending = false;
    // The bytes after a stream taken as its trailer so far; tail_size is at
    // most VOZIDU_TRAILER_SIZE, which it reaches only to be settled.
    uint8_t tail[VOZIDU_TRAILER_SIZE];
    size_t tail_size = 0;
    // The last member read carried no trailer (a bare stream, or a framed
    // one whose stream seemed to end early).
    bool last_unchecked = false;
    // The last recent_size (at most RECENT_SIZE) bytes taken from the file,
    // the newest last, and how many were taken since the last stream ended.
    uint8_t recent[RECENT_SIZE];
    size_t recent_size = 0;
    uint64_t after_stream = 0;
    // In the scanning phase: the last bytes seen, at most SCAN_CARRY of them
    // (more only while the first search runs), followed by the piece being
    // searched. The first scan_stream of them belong to the stream before:
    // a magic counts only where it reaches past them, a sound trailer
    // anywhere (a grown final block may hold its start).
    uint8_t scan[SCAN_CARRY + SCAN_PIECE];
    size_t scan_carried = 0;
    size_t scan_stream = 0;
    bool strict = false;  // trailing bytes after a member without a trailer are a fault
    vozidu_reader_info info{};
    vozidu::BlockFileStart block_file;  // the notice of a block file, and its reader
};

namespace {

vozidu_error fail(vozidu_reader* r, vozidu_error error) {
    vozidu_decoder_destroy(r->decoder);
    r->decoder = nullptr;
    r->phase = Phase::failed;
    r->fault = error;
    return error;
}

// Counts the member just read; `checked` when its trailer held.
void close_member(vozidu_reader* r, bool checked) {
    r->pending = false;
    r->info.members++;
    if (checked) r->info.checked++;
    r->last_unchecked = !checked;
}

// Notes file bytes p[0..size) as taken, keeping the last RECENT_SIZE.
void note_taken(vozidu_reader* r, const uint8_t* p, size_t size) {
    r->after_stream += size;
    if (size >= RECENT_SIZE) {
        std::memcpy(r->recent, p + size - RECENT_SIZE, RECENT_SIZE);
        r->recent_size = RECENT_SIZE;
        return;
    }
    const size_t keep = std::min(r->recent_size, RECENT_SIZE - size);
    std::memmove(r->recent, r->recent + r->recent_size - keep, keep);
    std::memcpy(r->recent + keep, p, size);
    r->recent_size = keep + size;
}

// Whether a sound trailer, its magic and its own check holding, begins at p,
// with VOZIDU_TRAILER_SIZE bytes readable there.
bool sound_trailer_at(const uint8_t* p) {
    vozidu_trailer unused;
    return vozidu_trailer_read(p, VOZIDU_TRAILER_SIZE, &unused) == VOZIDU_OK;
}

// Searches scan[0..have) for a trailer: its magic where it reaches past the
// stream's bytes, or a sound trailer anywhere. Then keeps the last
// SCAN_CARRY bytes for the next piece. Returns true when one is found.
// A chance match needs the magic's 32 bits, so plain trailing data is not
// mistaken for a trailer.
bool search_scan(vozidu_reader* r, size_t have) {
    if (have >= sizeof MAGIC) {
        const uint8_t* p = r->scan;
        const uint8_t* const end = r->scan + have - sizeof MAGIC + 1;
        while ((p = static_cast<const uint8_t*>(std::memchr(p, MAGIC[0], end - p))) != nullptr) {
            if (std::memcmp(p, MAGIC, sizeof MAGIC) == 0) {
                const size_t at = p - r->scan;
                if (at + sizeof MAGIC > r->scan_stream) return true;
                if (have - at >= VOZIDU_TRAILER_SIZE && sound_trailer_at(p)) return true;
            }
            if (++p == end) break;
        }
    }
    // A trailer that may begin in the bytes kept is searched again with the
    // next piece.
    const size_t keep = std::min(have, SCAN_CARRY);
    r->scan_stream -= std::min(r->scan_stream, have - keep);
    std::memmove(r->scan, r->scan + have - keep, keep);
    r->scan_carried = keep;
    return false;
}

// Searches trailing bytes in[0..size) for a trailer, together with the
// bytes carried over from before them. Returns true when one is found.
bool search_trailing(vozidu_reader* r, const uint8_t* in, size_t size) {
    while (size != 0) {
        const size_t n = std::min(size, SCAN_PIECE);
        std::memcpy(r->scan + r->scan_carried, in, n);
        in += n, size -= n;
        if (search_scan(r, r->scan_carried + n)) return true;
    }
    return false;
}

// Bytes that are no part of the file begin here; a member still pending had
// no trailer. After a member whose trailer held the reader takes no more.
// After one without, it takes everything to the end and searches it for a
// trailer, beginning with the stream's last bytes and the trailing bytes
// already taken (see `recent`): one there means the file was framed and a
// damaged stream only seemed to end where it did. Returns VOZIDU_OK, or the
// fault VOZIDU_CHECK_FAILED when a trailer is among the bytes taken.
vozidu_error stop_at_trailing_data(vozidu_reader* r) {
    if (r->pending) close_member(r, false);
    vozidu_decoder_destroy(r->decoder);
    r->decoder = nullptr;
    r->info.trailing = 1;
    if (!r->last_unchecked) {
        r->phase = Phase::stopped;
        return VOZIDU_OK;
    }
    r->phase = Phase::scanning;
    const size_t trailing = static_cast<size_t>(std::min<uint64_t>(r->after_stream, VOZIDU_TRAILER_SIZE));
    const size_t seed = std::min(r->recent_size, SCAN_CARRY + trailing);
    std::memcpy(r->scan, r->recent + r->recent_size - seed, seed);
    r->scan_stream = seed - std::min(seed, trailing);
    return search_scan(r, seed) ? fail(r, VOZIDU_CHECK_FAILED) : VOZIDU_OK;
}

// The verdict on trailing bytes after a member without a trailer, once the
// file has ended without a trailer among them. Zero bytes there are no
// padding: in a file with trailers they are damage (a zeroed end), in a
// bare file they stay trailing data, which a program warns about.
vozidu_error trailing_verdict(vozidu_reader* r) {
    if (r->strict) return fail(r, VOZIDU_DAMAGED);
    if (r->info.unchecked_zeros && r->info.checked > 0) return fail(r, VOZIDU_CHECK_FAILED);
    return VOZIDU_OK;
}

// Whether tail[0..size) is a trailer zeroed from inside its magic: the
// magic's first one to three bytes, then zero bytes only.
bool zeroed_trailer(const uint8_t* tail, size_t size) {
    size_t i = 0;
    while (i < std::min(size, sizeof MAGIC - 1) && tail[i] == MAGIC[i]) i++;
    if (i == 0 || i == size) return false;
    for (size_t k = i; k < size; k++) {
        if (tail[k] != PADDING) return false;
    }
    return true;
}

// Data bytes a decoder handed out: into the member's checksum and the counts.
void take_data(vozidu_reader* r, const uint8_t* data, size_t size) {
    vozidu_check_update(&r->check, data, size);
    r->data_size += size;
    r->info.data_size += size;
}

vozidu_error start_member(vozidu_reader* r) {
    vozidu_decoder* d = nullptr;
    vozidu_error error = vozidu_decoder_create(&d);
    if (error != VOZIDU_OK) return error;
    error = vozidu_decoder_set_threads(d, r->threads);
    if (error == VOZIDU_OK && r->info.members == 0 && r->hinted) {
        error = vozidu_decoder_size_hint(d, r->size_hint);
    }
    if (error != VOZIDU_OK) {
        vozidu_decoder_destroy(d);
        return error;
    }
    r->decoder = d;
    vozidu_check_init(&r->check);
    r->stream_size = 0;
    r->data_size = 0;
    return VOZIDU_OK;
}

// The member's stream has ended: its settings into the summary, its
// decoder released, and its trailer, if any, next.
void end_stream(vozidu_reader* r) {
    vozidu_settings s{};
    if (vozidu_decoder_settings(r->decoder, &s) == VOZIDU_OK) {
        if (r->info.members == 0) {
            r->info.settings = s;
        } else if (!same_settings(s, r->info.settings)) {
            r->info.mixed_settings = 1;
        }
    }
    vozidu_decoder_destroy(r->decoder);
    r->decoder = nullptr;
    r->pending = true;
    r->phase = Phase::between;
    r->after_stream = 0;
}

// Whether the stream just ended took its own trailer in: a final block
// grown by exactly VOZIDU_TRAILER_SIZE ends in a sound trailer that records
// the stream and data without itself. Other data that end in a trailer (a
// framed file compressed as a bare stream) do not match both sizes.
bool swallowed_trailer(const vozidu_reader* r) {
    if (r->recent_size < VOZIDU_TRAILER_SIZE || r->stream_size < VOZIDU_TRAILER_SIZE ||
        r->data_size < VOZIDU_TRAILER_SIZE) {
        return false;
    }
    vozidu_trailer t;
    const uint8_t* p = r->recent + r->recent_size - VOZIDU_TRAILER_SIZE;
    return vozidu_trailer_read(p, VOZIDU_TRAILER_SIZE, &t) == VOZIDU_OK &&
           t.stream_size == r->stream_size - VOZIDU_TRAILER_SIZE && t.data_size == r->data_size - VOZIDU_TRAILER_SIZE;
}

// A whole trailer in `tail`: it must be sound and agree with the member.
vozidu_error settle_trailer(vozidu_reader* r) {
    vozidu_trailer trailer;
    const vozidu_error error = vozidu_trailer_read(r->tail, r->tail_size, &trailer);
    if (error == VOZIDU_UNKNOWN_FORMAT) {
        if (zeroed_trailer(r->tail, r->tail_size)) return fail(r, VOZIDU_CHECK_FAILED);
        // Not a trailer at the first byte; one may begin further on, or
        // began before it in the stream.
        return stop_at_trailing_data(r);
    }
    if (error != VOZIDU_OK) return fail(r, error);
    if (vozidu_trailer_verify(&trailer, r->data_size, r->stream_size, vozidu_check_value(&r->check)) !=
        VOZIDU_OK) {
        return fail(r, VOZIDU_CHECK_FAILED);
    }
    close_member(r, true);
    r->phase = Phase::between;
    return VOZIDU_OK;
}

// The decoder's verdict on a member's stream, after a call that fed it or
// finished it.
vozidu_error stream_verdict(vozidu_reader* r, vozidu_error error) {
    if (error == VOZIDU_OK) {
        if (!vozidu_decoder_done(r->decoder)) return VOZIDU_OK;
        end_stream(r);
        return swallowed_trailer(r) ? fail(r, VOZIDU_CHECK_FAILED) : VOZIDU_OK;
    }
    // A later "member" whose header is refused is trailing data that happens
    // to begin with the stream's first byte; only the first must be a stream.
    if (error == VOZIDU_UNKNOWN_FORMAT && r->info.members > 0) return stop_at_trailing_data(r);
    return fail(r, error);
}

}  // namespace

extern "C" {

vozidu_error vozidu_reader_create(vozidu_reader** reader) {
    if (reader == nullptr) return VOZIDU_BAD_ARGUMENT;
    *reader = new (std::nothrow) vozidu_reader;
    return *reader == nullptr ? VOZIDU_NO_MEMORY : VOZIDU_OK;
}

vozidu_error vozidu_reader_set_threads(vozidu_reader* reader, int threads) {
    if (reader == nullptr || threads < 0 || reader->fed) return VOZIDU_BAD_ARGUMENT;
    reader->threads = threads;
    return VOZIDU_OK;
}

vozidu_error vozidu_reader_set_strict(vozidu_reader* reader, int strict) {
    if (reader == nullptr || reader->fed) return VOZIDU_BAD_ARGUMENT;
    reader->strict = strict != 0;
    return VOZIDU_OK;
}

vozidu_error vozidu_reader_size_hint(vozidu_reader* reader, uint64_t file_size) {
    if (reader == nullptr || reader->fed) return VOZIDU_BAD_ARGUMENT;
    reader->size_hint = file_size;
    reader->hinted = true;
    return VOZIDU_OK;
}

namespace {

// The framed reading of vozidu_reader_decompress, arguments checked.
vozidu_error frames_decompress(vozidu_reader* reader, const void* in, size_t in_size, size_t* in_used,
                               void* out, size_t out_capacity, size_t* out_written) {
    vozidu_reader* r = reader;
    const uint8_t* src = static_cast<const uint8_t*>(in);
    uint8_t* dst = static_cast<uint8_t*>(out);
    size_t used = 0, written = 0;
    // Every branch either takes input, writes output, changes phase or returns.
    for (;;) {
        switch (r->phase) {
            case Phase::failed: *in_used = used, *out_written = written; return r->fault;
            case Phase::stopped: *in_used = used, *out_written = written; return VOZIDU_OK;
            case Phase::scanning: {
                const bool found = search_trailing(r, src + used, in_size - used);
                *in_used = in_size, *out_written = written;
                return found ? fail(r, VOZIDU_CHECK_FAILED) : VOZIDU_OK;
            }
            case Phase::stream: {
                if (r->decoder == nullptr) {
                    if (used == in_size) break;
                    const vozidu_error error = start_member(r);
                    if (error != VOZIDU_OK) {
                        *in_used = used, *out_written = written;
                        return fail(r, error);
                    }
                }
                size_t u = 0, w = 0;
                const vozidu_error error = vozidu_decoder_decompress(r->decoder, src + used, in_size - used, &u,
                                                                     dst + written, out_capacity - written, &w);
                take_data(r, dst + written, w);
                note_taken(r, src + used, u);
                r->stream_size += u;
                r->info.file_size += u;
                used += u, written += w;
                if (error == VOZIDU_OUTPUT_FULL) {
                    *in_used = used, *out_written = written;
                    return VOZIDU_OUTPUT_FULL;
                }
                const vozidu_error verdict = stream_verdict(r, error);
                if (verdict != VOZIDU_OK) {
                    *in_used = used, *out_written = written;
                    return verdict;
                }
                if (r->phase == Phase::stream) break;  // all input taken, the stream goes on
                continue;
            }
            case Phase::between: {
                if (used == in_size) break;
                const uint8_t next = src[used];
                // After a stream anything but the next stream or padding is
                // taken as a trailer, so that one with a damaged magic is
                // still recognised (vozidu_trailer_read); bytes that are
                // none turn out to be trailing data.
                if (r->pending && next != STREAM_MAGIC && next != PADDING) {
                    r->phase = Phase::trailer;
                    r->tail_size = 0;
                    continue;
                }
                if (next == STREAM_MAGIC) {
                    if (r->pending) close_member(r, false);
                    r->phase = Phase::stream;
                } else if (next == PADDING && !r->pending) {
                    r->phase = Phase::padding;
                } else {
                    // Zero bytes after a member without a trailer may be
                    // its zeroed end: trailing data, searched as such.
                    if (next == PADDING) r->info.unchecked_zeros = 1;
                    const vozidu_error error = stop_at_trailing_data(r);
                    if (error != VOZIDU_OK) {
                        *in_used = used, *out_written = written;
                        return error;
                    }
                }
                continue;
            }
            case Phase::trailer: {
                const size_t n = std::min(VOZIDU_TRAILER_SIZE - r->tail_size, in_size - used);
                std::memcpy(r->tail + r->tail_size, src + used, n);
                note_taken(r, src + used, n);
                r->tail_size += n;
                used += n;
                r->info.file_size += n;
                if (r->tail_size < VOZIDU_TRAILER_SIZE) break;
                const vozidu_error error = settle_trailer(r);
                if (error != VOZIDU_OK) {
                    *in_used = used, *out_written = written;
                    return error;
                }
                continue;
            }
            case Phase::padding: {
                const size_t start = used;
                while (used < in_size && src[used] == PADDING) used++;
                r->info.file_size += used - start;
                if (used == in_size) break;
                stop_at_trailing_data(r);  // after a trailer that held: no search
                continue;
            }
        }
        // Here all the input is taken and nothing more can be done with it.
        *in_used = used, *out_written = written;
        return VOZIDU_OK;
    }
}

// The framed reading of vozidu_reader_finish, arguments checked.
vozidu_error frames_finish(vozidu_reader* reader, void* out, size_t out_capacity, size_t* out_written) {
    vozidu_reader* r = reader;
    switch (r->phase) {
        case Phase::failed: return r->fault;
        case Phase::stopped:
        case Phase::padding: return VOZIDU_OK;
        case Phase::scanning: return trailing_verdict(r);
        case Phase::trailer: {
            // Fewer bytes than a trailer: a cut one, or a few bytes of
            // trailing data.
            vozidu_trailer unused;
            if (vozidu_trailer_read(r->tail, r->tail_size, &unused) != VOZIDU_UNKNOWN_FORMAT) {
                return fail(r, VOZIDU_TRUNCATED);
            }
            if (zeroed_trailer(r->tail, r->tail_size)) return fail(r, VOZIDU_CHECK_FAILED);
            const vozidu_error error = stop_at_trailing_data(r);
            return error != VOZIDU_OK ? error : trailing_verdict(r);
        }
        case Phase::between:
            if (r->pending) close_member(r, false);
            return VOZIDU_OK;
        case Phase::stream: break;
    }
    // An empty file, or one whose member ends right after a trailer, has
    // no decoder here; only the empty file is refused.
    if (r->decoder == nullptr) return r->info.members == 0 ? fail(r, VOZIDU_UNKNOWN_FORMAT) : VOZIDU_OK;
    uint8_t* dst = static_cast<uint8_t*>(out);
    const vozidu_error error = vozidu_decoder_finish(r->decoder, dst, out_capacity, out_written);
    take_data(r, dst, *out_written);
    if (error == VOZIDU_OUTPUT_FULL) return error;
    if (error == VOZIDU_OK) {
        end_stream(r);
        close_member(r, false);
        return swallowed_trailer(r) ? fail(r, VOZIDU_CHECK_FAILED) : VOZIDU_OK;
    }
    const vozidu_error verdict = stream_verdict(r, error);
    if (verdict == VOZIDU_OK && r->phase == Phase::scanning) return trailing_verdict(r);
    return verdict;
}

// What a block file's start falls back on for any other file.
const vozidu::FramedReading FRAMED{frames_decompress, frames_finish, fail};

}  // namespace

vozidu_error vozidu_reader_decompress(vozidu_reader* reader, const void* in, size_t in_size, size_t* in_used,
                                      void* out, size_t out_capacity, size_t* out_written) {
    if (in_used != nullptr) *in_used = 0;
    if (out_written != nullptr) *out_written = 0;
    if (reader == nullptr || in_used == nullptr || out_written == nullptr || (in == nullptr && in_size != 0) ||
        (out == nullptr && out_capacity != 0)) {
        return VOZIDU_BAD_ARGUMENT;
    }
    reader->fed = true;
    if (reader->phase == Phase::failed) return reader->fault;
    return vozidu::block_file_decompress(reader->block_file, reader, reader->threads, FRAMED,
                                         static_cast<const uint8_t*>(in), in_size, in_used,
                                         static_cast<uint8_t*>(out), out_capacity, out_written);
}

vozidu_error vozidu_reader_finish(vozidu_reader* reader, void* out, size_t out_capacity, size_t* out_written) {
    if (out_written != nullptr) *out_written = 0;
    if (reader == nullptr || out_written == nullptr || (out == nullptr && out_capacity != 0)) {
        return VOZIDU_BAD_ARGUMENT;
    }
    if (reader->phase == Phase::failed) return reader->fault;
    return vozidu::block_file_finish(reader->block_file, reader, reader->threads, FRAMED,
                                     static_cast<uint8_t*>(out), out_capacity, out_written);
}

vozidu_error vozidu_reader_info_get(const vozidu_reader* reader, vozidu_reader_info* info) {
    if (reader == nullptr || info == nullptr) return VOZIDU_BAD_ARGUMENT;
    *info = reader->info;
    info->fault_block = info->fault_offset = UINT64_MAX;
    if (reader->block_file.blocks != nullptr) {
        info->file_size = vozidu_block_notice(nullptr);
        vozidu::block_reader_info(*reader->block_file.blocks, info);
    }
    return VOZIDU_OK;
}

vozidu_error vozidu_reader_set_memory_limit(vozidu_reader* reader, uint64_t memory_limit) {
    if (reader == nullptr || reader->fed) return VOZIDU_BAD_ARGUMENT;
    reader->block_file.memory_limit = memory_limit;
    return VOZIDU_OK;
}

vozidu_error vozidu_reader_start_at_block(vozidu_reader* reader, uint64_t first_block, uint64_t offset) {
    // The index lists fewer blocks than 2^40 in any file that fits a disk.
    if (reader == nullptr || reader->fed || first_block >= (uint64_t{1} << 40)) return VOZIDU_BAD_ARGUMENT;
    reader->block_file.resume = true;
    reader->block_file.first_block = first_block;
    reader->block_file.offset = offset;
    return VOZIDU_OK;
}

void vozidu_reader_destroy(vozidu_reader* reader) {
    if (reader == nullptr) return;
    vozidu_decoder_destroy(reader->decoder);
    vozidu::block_reader_destroy(reader->block_file.blocks);
    delete reader;
}

vozidu_error vozidu_decode_framed(const void* in, size_t in_size, void* out, size_t out_capacity, size_t* out_size,
                                  vozidu_reader_info* info) {
    if (out_size == nullptr) return VOZIDU_BAD_ARGUMENT;
    *out_size = 0;
    if ((in == nullptr && in_size != 0) || (out == nullptr && out_capacity != 0)) return VOZIDU_BAD_ARGUMENT;
    vozidu_reader* r = nullptr;
    vozidu_error error = vozidu_reader_create(&r);
    if (error != VOZIDU_OK) return error;
    vozidu_reader_set_strict(r, 1);
    vozidu_reader_size_hint(r, in_size);
    uint8_t* dst = static_cast<uint8_t*>(out);
    size_t used = 0;
    error = vozidu_reader_decompress(r, in, in_size, &used, dst, out_capacity, out_size);
    if (error == VOZIDU_OK) {
        size_t tail = 0;
        error = vozidu_reader_finish(r, dst + *out_size, out_capacity - *out_size, &tail);
        *out_size += tail;
    }
    if (info != nullptr) vozidu_reader_info_get(r, info);
    vozidu_reader_destroy(r);
    return error;
}

}  // extern "C"
