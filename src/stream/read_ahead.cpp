#include "stream/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "stream/bit_io.h"
#include "stream/event_reader.h"

namespace vozidu {

namespace {

// The caller sleeps until this many records wait (or the thread is idle),
// and the thread, once the ring is full, until half of it is free: each side
// then wakes the other once per batch rather than once per block.
constexpr uint32_t WAKE_BATCH = 16;
constexpr uint32_t ROOM_AGAIN = READ_AHEAD_RECORDS / 2;

uint32_t waiting_records(const ReadAhead& p) { return p.made.load() - p.used.load(); }

// ---- The reading thread

// Waits until the ring has room for a record. False when the caller asked
// the thread to stop or to end instead.
bool wait_for_room(ReadAhead& p) {
    if (waiting_records(p) < READ_AHEAD_RECORDS) return true;
    std::unique_lock<std::mutex> hold(p.lock);
    p.reader_waiting.store(true);
    p.wake_reader.wait(hold, [&p] { return waiting_records(p) <= ROOM_AGAIN || p.stop.load() || p.quit; });
    p.reader_waiting.store(false);
    return !p.stop.load() && !p.quit;
}

// Puts the record that has just been filled in the ring, and wakes the
// caller if it sleeps for a batch.
void publish_record(ReadAhead& p) {
    p.made.store(p.made.load() + 1);
    if (p.caller_waiting.load() && waiting_records(p) >= WAKE_BATCH) {
        { std::lock_guard<std::mutex> hold(p.lock); }
        p.wake_caller.notify_one();
    }
}

// Reads one whole coded or stored block (header byte included) into the
// next record. Returns false for a coded block whose payload ends before its
// end-of-block marker: its record holds the events before the fault.
bool read_block(ReadAhead& p, const uint8_t* block) {
    Decoder& d = *p.d;
    EventRecord& record = p.records[p.made.load() % READ_AHEAD_RECORDS];
    const uint8_t h = block[0];
    record.coded = (h & BLOCK_CODED_FLAG) != 0;
    record.damaged = false;
    if (!record.coded) {
        std::memcpy(record.data, block + 1, h);
        record.size = h;
        event_reset(d.models.events);
        publish_record(p);
        return true;
    }
    BitReader r;
    begin_block(r, block + 1, h - BLOCK_CODED_FLAG);
    uint32_t size = 0;
    for (;;) {
        const ReadEvent e = read_event(r, d.models.events);
        const uint8_t event = e.event;
        const uint32_t field = e.field;
        if (bits_overrun(r)) {
            record.damaged = true;
            break;
        }
        if (event == EVENT_LITERAL8 && field == END_OF_BLOCK_FIELD) break;
        // Every event written here used at least one bit of the payload,
        // and a literal's two bytes at least five, so `size` stays within
        // the payload's bits.
        record.data[size++] = event;
        if (event == EVENT_LITERAL4 || event == EVENT_LITERAL8) record.data[size++] = static_cast<uint8_t>(field);
    }
    record.size = static_cast<uint16_t>(size);
    publish_record(p);
    return !record.damaged;
}

// Reads whole blocks from in[0..size) into records, gathering a block that
// the input cuts in the decoder's block buffer, as decode_bytes does. Stops
// at the end of the input, after the final block's header byte (the decoder
// then reads the final block itself), after a damaged block (*damaged), or
// when the caller asks. Returns the input taken.
size_t read_blocks(ReadAhead& p, const uint8_t* in, size_t size, bool* damaged) {
    Decoder& d = *p.d;
    size_t i = 0;
    while (i < size && !p.stop.load()) {
        if (!wait_for_room(p)) break;
        const uint8_t h = d.gathered ? d.block[0] : in[i];
        if (h == BLOCK_FINAL) {
            i++;
            d.phase = DECODE_FINAL_LENGTH;
            d.gathered = 0;
            break;
        }
        const uint8_t* block = take_block(d, in, size, &i, block_length(h));
        if (block == nullptr) break;
        if (!read_block(p, block)) {
            *damaged = true;
            break;
        }
    }
    return i;
}

void reader_main(ReadAhead* p) {
    std::unique_lock<std::mutex> hold(p->lock);
    for (;;) {
        p->wake_reader.wait(hold, [p] { return p->quit || p->busy; });
        if (p->quit) return;
        const uint8_t* in = p->in;
        const size_t size = p->size;
        hold.unlock();
        bool damaged = false;
        const size_t taken = read_blocks(*p, in, size, &damaged);
        hold.lock();
        p->taken = taken;
        p->halted = p->halted || damaged;
        p->busy = false;
        p->wake_caller.notify_one();
    }
}

// ---- The caller's side

// Starts the thread if need be. False when it cannot run (no memory or no
// thread), in which case the decoder goes on without it.
bool start_reader(ReadAhead& p) {
    if (p.started) return true;
    p.records.reset(new (std::nothrow) EventRecord[READ_AHEAD_RECORDS]);
    if (!p.records) return false;
    try {
        p.thread = std::thread(reader_main, &p);
    } catch (const std::system_error&) {
        p.records.reset();
        return false;
    }
    p.started = true;
    return true;
}

// Hands the thread in[0..size). It must be idle.
void give_input(ReadAhead& p, const uint8_t* in, size_t size) {
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.in = in;
        p.size = size;
        p.taken = 0;
        p.busy = true;
    }
    p.wake_reader.notify_one();
}

// Sleeps until a batch of records waits or the thread is idle. Returns the
// input taken once it is idle, else 0 with *idle false.
size_t wait_for_records(ReadAhead& p, bool* idle) {
    std::unique_lock<std::mutex> hold(p.lock);
    p.caller_waiting.store(true);
    p.wake_caller.wait(hold, [&p] { return !p.busy || waiting_records(p) >= WAKE_BATCH; });
    p.caller_waiting.store(false);
    *idle = !p.busy;
    return *idle ? p.taken : 0;
}

// Asks the thread to stop at the next block and waits until it is idle.
// Returns the input it took.
size_t stop_reader(ReadAhead& p) {
    p.stop.store(true);
    std::unique_lock<std::mutex> hold(p.lock);
    p.wake_reader.notify_one();
    p.wake_caller.wait(hold, [&p] { return !p.busy; });
    p.stop.store(false);
    return p.taken;
}

// Turns the oldest record into bytes at out + pos. Returns STATUS_DAMAGED
// for a damaged block, after its bytes.
Status use_record(ReadAhead& p, uint8_t* out, size_t& pos) {
    Decoder& d = *p.d;
    const EventRecord& record = p.records[p.used.load() % READ_AHEAD_RECORDS];
    const size_t start = pos;
    if (record.coded) {
        decode_read_events(d, record.data, record.size, out, pos);
    } else {
        decode_stored_bytes(d, record.data, record.size, out, pos);
    }
    d.bytes_out += pos - start;
    const bool damaged = record.damaged;
    p.used.store(p.used.load() + 1);
    if (p.reader_waiting.load() && waiting_records(p) <= ROOM_AGAIN) {
        { std::lock_guard<std::mutex> hold(p.lock); }
        p.wake_reader.notify_one();
    }
    return damaged ? STATUS_DAMAGED : STATUS_OK;
}

// Output room that the oldest record needs, as decode_bytes asks of a block.
size_t record_space(const ReadAhead& p) {
    return p.records[p.used.load() % READ_AHEAD_RECORDS].coded ? DECODE_BLOCK_SPACE : MAX_STORED_BYTES;
}

// Input the single-threaded decoder may take next without passing a point
// where the thread could take over: the rest of the header, or everything.
size_t single_threaded_limit(const Decoder& d, size_t left) {
    if (d.phase == DECODE_HEADER) return std::min<size_t>(left, SETTINGS_HEADER_SIZE - d.gathered);
    if (d.phase == DECODE_ORDER) return std::min<size_t>(left, MAX_HEADER_SIZE - d.gathered);
    return left;
}

}  // namespace

ReadAhead* read_ahead_create(Decoder* d) {
    ReadAhead* p = new (std::nothrow) ReadAhead;
    if (p != nullptr) p->d = d;
    return p;
}

void read_ahead_destroy(ReadAhead* p) {
    if (p == nullptr) return;
    if (p->started) {
        {
            std::lock_guard<std::mutex> hold(p->lock);
            p->quit = true;
        }
        p->wake_reader.notify_one();
        p->thread.join();
    }
    delete p;
}

bool read_ahead_pending(const ReadAhead& p) { return p.made.load() != p.used.load(); }

Status read_ahead_decode(ReadAhead& p, const uint8_t* in, size_t size, size_t* in_used, uint8_t* out,
                         size_t out_capacity, size_t* out_length) {
    Decoder& d = *p.d;
    size_t i = 0;
    size_t pos = *out_length;
    size_t thread_taken = 0;  // input taken by the thread in this call
    Status status = STATUS_OK;
    bool reading = false;     // the thread reads in[i..size)
    for (;;) {
        // The thread is idle here unless `reading`, so the decoder's phase
        // can be read.
        const size_t enough = p.started ? std::min(p.min_input, READ_AHEAD_MIN_MORE) : p.min_input;
        if (!reading && size - i >= enough && !p.halted && d.phase == DECODE_BLOCK &&
            (p.with_match_model || d.models.match_mode == 0)) {
            if (start_reader(p)) {
                give_input(p, in + i, size - i);
                reading = true;
            } else {
                p.min_input = SIZE_MAX;
            }
        }
        if (read_ahead_pending(p)) {
            if (out_capacity - pos < record_space(p)) break;
            status = use_record(p, out, pos);
            if (status != STATUS_OK) break;
            continue;
        }
        if (reading) {
            bool idle;
            const size_t taken = wait_for_records(p, &idle);
            if (idle) {
                i += taken;
                thread_taken += taken;
                reading = false;
            }
            continue;
        }
        // Idle with no record waiting: every model is where decode_bytes
        // expects it.
        const size_t limit = single_threaded_limit(d, size - i);
        size_t used = 0;
        status = decode_bytes(d, in + i, limit, &used, out, out_capacity, &pos);
        i += used;
        if (status != STATUS_OK || used < limit || i == size) break;
    }
    if (reading) {
        const size_t taken = stop_reader(p);
        i += taken;
        thread_taken += taken;
    }
    d.bytes_in += thread_taken;
    if (status == STATUS_DAMAGED) decoder_fail(d, status);
    *in_used = i;
    *out_length = pos;
    return status;
}

}  // namespace vozidu
