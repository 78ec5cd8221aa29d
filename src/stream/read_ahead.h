// A decoder that reads events ahead on a thread of its own. The bit stream's
// events, their literal fields and the event model do not depend on the
// decoded bytes, so a second thread parses whole blocks into event records
// (a coded block: its events and fields; a stored block: its bytes, after
// which that thread resets the event model) while the caller's thread turns
// the records into bytes through the model step. The output and the errors
// are those of decode_bytes alone, for any stream and any split of input and
// output.
//
// Who touches what: while the reading thread runs it alone uses the
// decoder's event model, `phase`, `gathered` and `block`; the caller's
// thread uses the other models and the counters. The reading thread runs
// only inside read_ahead_decode, and only on the input of that call: when
// the call returns it is idle, so the caller's buffers are never read later,
// and the single-threaded decode_bytes runs only when the thread is idle and
// every record has been turned into bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "stream/decoder.h"

namespace vozidu {

// One block read ahead. A coded block's events use at most one byte per
// payload bit (each event takes at least one bit; a literal's two bytes take
// at least five).
constexpr uint32_t MAX_EVENT_RECORD_BYTES = 8 * MAX_PAYLOAD_BYTES;
struct EventRecord {
    bool coded = false;    // false: a stored block's bytes
    bool damaged = false;  // the payload ended before its end-of-block marker
    uint16_t size = 0;     // bytes of `data` used
    uint8_t data[MAX_EVENT_RECORD_BYTES];
};

// Records held at most: about 260 KiB, some 32 KiB of stream ahead.
constexpr uint32_t READ_AHEAD_RECORDS = 256;
// A call's input shorter than this is decoded without the thread until the
// thread has started; after that, input shorter than READ_AHEAD_MIN_MORE
// (the rest of a piece whose output the caller has taken in parts, say).
constexpr size_t READ_AHEAD_MIN_INPUT = size_t{64} << 10;
constexpr size_t READ_AHEAD_MIN_MORE = size_t{4} << 10;

struct ReadAhead {
    Decoder* d = nullptr;                      // not owned
    size_t min_input = READ_AHEAD_MIN_INPUT;   // smaller calls stay in the caller's thread
    // The match model's work stays in the caller's thread and outweighs
    // the events many times over, so with it reading ahead gains nothing
    // measurable: the thread starts only for streams without it, unless
    // this is set.
    bool with_match_model = false;
    std::unique_ptr<EventRecord[]> records;    // a ring of READ_AHEAD_RECORDS
    // Records made and records used since the start; made - used is
    // 0..READ_AHEAD_RECORDS, and record k is in records[k % READ_AHEAD_RECORDS].
    std::atomic<uint32_t> made{0};
    std::atomic<uint32_t> used{0};
    std::atomic<bool> stop{false};            // the caller asks the thread to stop at the next block
    std::atomic<bool> caller_waiting{false};  // the caller sleeps for records or for the thread to stop
    std::atomic<bool> reader_waiting{false};  // the thread sleeps for room in the ring

    std::mutex lock;
    std::condition_variable wake_reader;
    std::condition_variable wake_caller;
    // Guarded by `lock`:
    const uint8_t* in = nullptr;  // the input the thread reads: in[0..size)
    size_t size = 0;
    size_t taken = 0;      // input the thread has taken, valid once it is idle
    bool busy = false;     // the thread has input to read
    bool halted = false;   // it read a damaged block; it reads no more
    bool quit = false;     // the thread is to end
    bool started = false;  // the thread runs
    std::thread thread;
};

// Makes the read-ahead state for decoder `d` (not owned). The thread starts
// at the first call with enough input. Null when memory is short.
ReadAhead* read_ahead_create(Decoder* d);
// Stops and joins the thread, then frees everything; null is allowed.
void read_ahead_destroy(ReadAhead* p);

// decode_bytes with events read ahead: the same inputs, outputs and results
// (in[0..size) untrusted; *in_used, out + *out_length up to out_capacity),
// and the same bytes and status for any stream. Input taken by the thread
// may still wait as records when it returns (read_ahead_pending): a later
// call, with or without input, turns them into bytes first.
Status read_ahead_decode(ReadAhead& p, const uint8_t* in, size_t size, size_t* in_used, uint8_t* out,
                         size_t out_capacity, size_t* out_length);

// Whether records wait to be turned into bytes (between calls only).
bool read_ahead_pending(const ReadAhead& p);

}  // namespace vozidu
