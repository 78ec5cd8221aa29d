// The reader of framed files: one decoder per member, the running checksum
// of each member's data, and a small state machine for what may follow a
// stream's final block (a trailer, the next stream, padding, or trailing
// data that is no part of the file).
#include <algorithm>
#include <cstring>
#include <new>

#include "api/blocks.h"
#include "vozidu/vozidu.h"

namespace {

constexpr uint8_t STREAM_MAGIC = 0xE9;
constexpr uint8_t PADDING = 0x00;
constexpr uint8_t TRAILER_FIRST = 'V';  // a trailer's magic begins with it

// Trailing bytes searched at a time: a copy after the bytes carried over
// from the last piece, so that a trailer split between pieces is found.
constexpr size_t SCAN_PIECE = 4096;
constexpr size_t SCAN_CARRY = VOZIDU_TRAILER_SIZE - 1;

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
    // In the scanning phase: the last trailing bytes seen, at most
    // SCAN_CARRY of them, followed by the piece being searched.
    uint8_t scan[SCAN_CARRY + SCAN_PIECE];
    size_t scan_carried = 0;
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

// Bytes that are no part of the file: a member still pending had no trailer.
// After a member without a trailer they are all taken and searched for one
// (see search_trailing): a sound trailer there means the file was framed
// and a damaged stream only seemed to end early. `seen` are trailing bytes
// already taken, searched too.
void stop_at_trailing_data(vozidu_reader* r, const uint8_t* seen = nullptr, size_t seen_size = 0) {
    if (r->pending) close_member(r, false);
    vozidu_decoder_destroy(r->decoder);
    r->decoder = nullptr;
    r->phase = r->last_unchecked ? Phase::scanning : Phase::stopped;
    r->info.trailing = 1;
    r->scan_carried = std::min(seen_size, SCAN_CARRY);
    if (r->scan_carried != 0) std::memcpy(r->scan, seen + seen_size - r->scan_carried, r->scan_carried);
}

// Whether a sound trailer, its magic and its own check holding, begins at p,
// with VOZIDU_TRAILER_SIZE bytes readable there.
bool sound_trailer_at(const uint8_t* p) {
    vozidu_trailer unused;
    return vozidu_trailer_read(p, VOZIDU_TRAILER_SIZE, &unused) == VOZIDU_OK;
}

// Searches trailing bytes in[0..size) for a sound trailer, together with
// the bytes carried over from before them. Returns true when one is found.
// A chance match of the trailer's own check needs the magic's four bytes
// and 32 bits of check, so plain trailing data is not mistaken for one.
bool search_trailing(vozidu_reader* r, const uint8_t* in, size_t size) {
    while (size != 0) {
        const size_t n = std::min(size, SCAN_PIECE);
        std::memcpy(r->scan + r->scan_carried, in, n);
        const size_t have = r->scan_carried + n;
        in += n, size -= n;
        // Trailers may begin at 0 .. have - VOZIDU_TRAILER_SIZE.
        if (have >= VOZIDU_TRAILER_SIZE) {
            const size_t last = have - VOZIDU_TRAILER_SIZE;
            const uint8_t* p = r->scan;
            const uint8_t* const end = r->scan + last + 1;
            while ((p = static_cast<const uint8_t*>(std::memchr(p, TRAILER_FIRST, end - p))) != nullptr) {
                if (sound_trailer_at(p)) return true;
                if (++p == end) break;
            }
        }
        r->scan_carried = std::min(have, SCAN_CARRY);
        std::memmove(r->scan, r->scan + have - r->scan_carried, r->scan_carried);
    }
    return false;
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
}

// A whole trailer in `tail`: it must be sound and agree with the member.
vozidu_error settle_trailer(vozidu_reader* r) {
    vozidu_trailer trailer;
    const vozidu_error error = vozidu_trailer_read(r->tail, r->tail_size, &trailer);
    if (error == VOZIDU_UNKNOWN_FORMAT) {
        // Not a trailer at the first byte; one may begin further on.
        stop_at_trailing_data(r, r->tail + 1, r->tail_size - 1);
        return VOZIDU_OK;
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
        if (vozidu_decoder_done(r->decoder)) end_stream(r);
        return VOZIDU_OK;
    }
    // A later "member" whose header is refused is trailing data that happens
    // to begin with the stream's first byte; only the first must be a stream.
    if (error == VOZIDU_UNKNOWN_FORMAT && r->info.members > 0) {
        stop_at_trailing_data(r);
        return VOZIDU_OK;
    }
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
                if (r->pending) close_member(r, false);
                if (next == STREAM_MAGIC) {
                    r->phase = Phase::stream;
                } else if (next == PADDING) {
                    r->phase = Phase::padding;
                } else {
                    stop_at_trailing_data(r);
                }
                continue;
            }
            case Phase::trailer: {
                const size_t n = std::min(VOZIDU_TRAILER_SIZE - r->tail_size, in_size - used);
                std::memcpy(r->tail + r->tail_size, src + used, n);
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
                stop_at_trailing_data(r);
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
        case Phase::scanning:
        case Phase::padding: return VOZIDU_OK;
        case Phase::trailer: {
            // Fewer bytes than a trailer: a cut one, or a few bytes of
            // trailing data.
            vozidu_trailer unused;
            if (vozidu_trailer_read(r->tail, r->tail_size, &unused) == VOZIDU_UNKNOWN_FORMAT) {
                stop_at_trailing_data(r);
                return VOZIDU_OK;
            }
            return fail(r, VOZIDU_TRUNCATED);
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
        return VOZIDU_OK;
    }
    return stream_verdict(r, error);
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

}  // extern "C"
