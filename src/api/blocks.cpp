// Block files: the notice, the block header, the index, and the writer and
// reader that code a file's blocks on threads of their own.
//
// Bytes of a block file (numbers unsigned, least significant byte first):
//   the notice: a stream of the notice text with the default settings and
//     its trailer, the same bytes in every file;
//   each block: its header
//      0  4  magic B7 56 5A 42
//      4  8  stream size, header to final block
//     12  8  data size, 1 .. VOZIDU_MAX_BLOCK_SIZE
//     20  4  low 32 bits of the checksum of bytes 0 to 19
//     then its stream and its trailer (whose sizes must be the header's);
//   the index
//      0  4  magic B7 56 5A 49
//      4  8  blocks n
//     12  8  block size: the data size of every block but the last
//     20 16n per block its stream size and data size
//  20+16n 8  the index's size, 32 + 16n, so that it is found from the end
//  28+16n 4  low 32 bits of the checksum of the index's bytes before it
// then optionally zero padding.
//
// Both directions keep a queue of jobs, one a block, in file order. A job
// runs on a thread of its own (or in the caller's with one thread), and the
// caller's thread hands out the head job's bytes once it is done, so the
// output never depends on which job finishes first. At most `concurrency`
// jobs run at once, and the queue holds at most `capacity` (two or four
// times as many), so that a thread whose job is done starts the next while
// the head one still runs; that bounds the memory to that many blocks.
// Jobs start in file order, except once the reader has seen the index:
// those still waiting then start longest stream first (see start_ready).
#include "api/blocks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "stream/thread_plan.h"

namespace vozidu {

namespace {

constexpr uint8_t BLOCK_MAGIC[4] = {0xB7, 0x56, 0x5A, 0x42};
constexpr uint8_t INDEX_MAGIC[4] = {0xB7, 0x56, 0x5A, 0x49};
constexpr size_t HEADER_CHECKED = VOZIDU_BLOCK_HEADER_SIZE - 4;
constexpr size_t INDEX_HEAD = 20;  // magic, count and block size
constexpr size_t INDEX_TAIL = 12;  // the index's size and its own check

// The shortest stream: a header and an empty final block.
constexpr uint64_t MIN_STREAM_SIZE = 9;
// The most data a stream of n bytes can restore: a coded payload byte
// stands for at most 72 bytes (eight one-bit runs of nine), and a final
// block for at most 65,535.
constexpr uint64_t MAX_EXPANSION = 72;
constexpr uint64_t MAX_FINAL_BLOCK = 65535;

constexpr const char NOTICE_TEXT[] =
    "This file holds independently compressed blocks: restore it in full with vzip -d, vzcat, "
    "the Vozidu library or its Python package.\n";

uint32_t self_check(const uint8_t* p, size_t size) {
    uint64_t value = 0;
    vozidu_checksum(p, size, &value);
    return static_cast<uint32_t>(value);
}

// The notice's stream is made by hand: a header with two passes whose
// symbol order is 256 times the byte 'B', which no encoder writes (it
// always writes a permutation), and the text as the final block, which
// every reader copies as it stands. So the notice's first SURE_PREFIX
// bytes begin no other file: a file that begins with them and then
// differs from the notice is a damaged block file.
constexpr size_t NOTICE_HEADER = 6 + 256;
constexpr size_t SURE_PREFIX = NOTICE_HEADER;
constexpr size_t NOTICE_TEXT_SIZE = sizeof NOTICE_TEXT - 1;
constexpr size_t NOTICE_STREAM = NOTICE_HEADER + 3 + NOTICE_TEXT_SIZE;

struct Notice {
    uint8_t bytes[NOTICE_STREAM + VOZIDU_TRAILER_SIZE];
    size_t size = 0;
};

Notice make_notice() {
    Notice n;
    uint8_t* p = n.bytes;
    const uint8_t header[6] = {0xE9, VOZIDU_VERSION_MAJOR, VOZIDU_VERSION_MINOR, 4, 0, 2};
    std::memcpy(p, header, sizeof header);
    std::memset(p + 6, 'B', 256);
    p[NOTICE_HEADER] = 0;  // the final block, its length high byte first
    p[NOTICE_HEADER + 1] = static_cast<uint8_t>(NOTICE_TEXT_SIZE >> 8);
    p[NOTICE_HEADER + 2] = static_cast<uint8_t>(NOTICE_TEXT_SIZE & 0xFF);
    std::memcpy(p + NOTICE_HEADER + 3, NOTICE_TEXT, NOTICE_TEXT_SIZE);
    vozidu_trailer trailer{NOTICE_TEXT_SIZE, NOTICE_STREAM, 0};
    vozidu_checksum(NOTICE_TEXT, NOTICE_TEXT_SIZE, &trailer.check);
    vozidu_trailer_write(&trailer, p + NOTICE_STREAM);
    n.size = NOTICE_STREAM + VOZIDU_TRAILER_SIZE;
    return n;
}

const Notice& notice() {
    static const Notice n = make_notice();
    return n;
}

// The longest stream a block of `data` bytes can take, with two passes.
uint64_t stream_bound(uint64_t data) { return data + data / 72 + 262 + 3; }

// Whether a block's two sizes can be those of a block this library writes
// or reads: a block holds data, and its stream fits what the data needs.
bool sizes_possible(uint64_t stream, uint64_t data) {
    return data >= 1 && data <= VOZIDU_MAX_BLOCK_SIZE && stream >= MIN_STREAM_SIZE && stream <= stream_bound(data) &&
           data <= MAX_EXPANSION * stream + MAX_FINAL_BLOCK;
}

// The bytes a block takes in the file: header, stream and trailer.
uint64_t block_span(uint64_t stream) { return VOZIDU_BLOCK_HEADER_SIZE + stream + VOZIDU_TRAILER_SIZE; }

void write_block_header(uint8_t* p, uint64_t stream, uint64_t data) {
    std::memcpy(p, BLOCK_MAGIC, 4);
    store_le64(p + 4, stream);
    store_le64(p + 12, data);
    store_le32(p + HEADER_CHECKED, self_check(p, HEADER_CHECKED));
}

// ---- The job queue

struct Job {
    uint64_t number = 0;       // the block's number in the file
    uint64_t offset = 0;       // the file offset of its block header
    uint64_t stream_size = 0;
    uint64_t data_size = 0;
    std::vector<uint8_t> in;   // writing: its data; reading: its stream and trailer
    std::vector<uint8_t> out;  // writing: its header, stream and trailer; reading: its data
    vozidu_error error = VOZIDU_OK;
    vozidu_settings settings{};  // reading: of its stream
    std::thread thread;
    bool started = false;           // its work has begun (or a finished job was queued)
    std::atomic<bool> done{false};  // set last, under the queue's mutex, once its work is over
    size_t handed = 0;              // bytes of `out` handed to the caller
};

using JobPointer = std::unique_ptr<Job>;

// What a job does, and the arguments common to all of a queue's jobs.
struct JobWork {
    void (*run)(Job& job, const JobWork& work) = nullptr;
    vozidu_settings settings{};  // writing: the file's
    unsigned threads = 1;        // writing: each block's encoder threads
    uint64_t memory_limit = 0;   // writing: each block's encoder bound
};

struct Queue {
    std::deque<JobPointer> jobs;
    unsigned concurrency = 1;  // jobs running at once; 1 runs them in the caller's thread
    size_t capacity = 1;       // jobs held: running, waiting to start, or done and not yet handed out
    bool all_queued = false;   // reading: every block is queued, so the waiting start longest first
    JobWork work;
    std::mutex mutex;                 // guards the jobs' `done` for the wait
    std::condition_variable finished;  // a job is done
};

// Sets how many jobs run at once, and holds `held` times as many.
void queue_plan(Queue& q, unsigned concurrency, unsigned held) {
    q.concurrency = std::max(1u, concurrency);
    q.capacity = q.concurrency == 1 ? 1 : size_t{held} * q.concurrency;
}

void run_job(Job* job, Queue* q) {
    q->work.run(*job, q->work);
    {
        const std::lock_guard<std::mutex> lock(q->mutex);
        job->done.store(true, std::memory_order_release);
    }
    q->finished.notify_all();
}

// The waiting job to start next: the first, or once all are queued (only
// the reader says so) the one with the longest stream, the first of equals:
// a block's decoding takes about as long as its stream. Started in file
// order, the last blocks of a file run on a few threads while the rest
// idle: 32 blocks of 4 MiB at -9 (0.2 to 1.2 s each) on 15 threads ended
// with a long block started at 0.6 s, and restored in 1.86 s; longest
// first, 1.56 s (the whole file, median of 7, at a load of 3 to 5). Before
// the end of the input the order stays the file's, so that no short block
// is passed over while the queue fills behind it. Null when none waits.
Job* next_to_start(Queue& q) {
    Job* next = nullptr;
    for (const JobPointer& job : q.jobs) {
        if (job->started) continue;
        if (!q.all_queued) return job.get();
        if (next == nullptr || job->stream_size > next->stream_size) next = job.get();
    }
    return next;
}

// Starts the jobs waiting, as next_to_start orders them, while fewer than
// `concurrency` run: each on a thread of its own when the queue runs
// several, in the caller's thread otherwise or when no thread can be made.
void start_ready(Queue& q) {
    unsigned running = 0;
    for (const JobPointer& job : q.jobs) running += job->started && !job->done.load(std::memory_order_acquire);
    while (running < q.concurrency) {
        Job* const job = next_to_start(q);
        if (job == nullptr) return;
        job->started = true;
        if (q.concurrency > 1) {
            try {
                job->thread = std::thread(run_job, job, &q);
                running++;
                continue;
            } catch (const std::system_error&) {
            }
        }
        run_job(job, &q);
    }
}

// Waits until the head job is done or another job finishes, which frees a
// thread for the jobs waiting. Some job runs whenever this is called:
// start_ready has been called since the last job was queued.
void wait_for_progress(Queue& q) {
    std::unique_lock<std::mutex> lock(q.mutex);
    const auto done_jobs = [&q] {
        size_t n = 0;
        for (const JobPointer& job : q.jobs) n += job->done.load(std::memory_order_relaxed);
        return n;
    };
    const size_t seen = done_jobs();
    q.finished.wait(lock, [&] { return q.jobs.front()->done.load(std::memory_order_relaxed) || done_jobs() != seen; });
}

// Queues `job`, to be started by start_ready.
void queue_push(Queue& q, JobPointer job) { q.jobs.push_back(std::move(job)); }

// A job that is no work: a fault to report, or bytes to hand out, in order.
JobPointer finished_job(vozidu_error error) {
    JobPointer job(new (std::nothrow) Job);
    if (job == nullptr) return job;
    job->error = error;
    job->started = true;
    job->done.store(true, std::memory_order_relaxed);
    return job;
}

// Takes the head job when it is done, or waits: with `wait`, or while the
// queue is full. Returns the head job, done and joined, or null when the
// caller may go on taking input (or the queue is empty).
Job* done_head(Queue& q, bool wait) {
    for (;;) {
        start_ready(q);
        if (q.jobs.empty()) return nullptr;
        Job& head = *q.jobs.front();
        if (head.done.load(std::memory_order_acquire)) {
            if (head.thread.joinable()) head.thread.join();
            return &head;
        }
        if (!wait && q.jobs.size() < q.capacity) return nullptr;
        wait_for_progress(q);
    }
}

void wait_for(Job& job) {
    if (job.thread.joinable()) job.thread.join();
}

void queue_clear(Queue& q) {
    for (JobPointer& job : q.jobs) wait_for(*job);
    q.jobs.clear();
}

// Copies what is left of the head job's output into out[*written..capacity).
// True when all of it is out.
bool hand_out(Job& job, uint8_t* out, size_t capacity, size_t* written) {
    const size_t n = std::min(job.out.size() - job.handed, capacity - *written);
    if (n != 0) std::memcpy(out + *written, job.out.data() + job.handed, n);
    job.handed += n;
    *written += n;
    return job.handed == job.out.size();
}

// How many blocks go at once for `threads` (as thread_count gives them:
// for 0, one per processor the process may run on, as blocks each fill a
// model's tables and more of them than processors only thrash; restoring
// 4 MiB blocks at -9 on two processors took 32 s on 15 threads, 17 s on
// two)
// within `memory_limit` (0: none), a block taking `per_block` bytes, and
// `blocks` blocks in all (UINT64_MAX: unknown). At least 1.
unsigned blocks_at_once(unsigned threads, uint64_t memory_limit, uint64_t per_block, uint64_t blocks) {
    uint64_t n = std::min<uint64_t>(threads, blocks);
    if (memory_limit != 0) n = std::min<uint64_t>(n, memory_limit / std::max<uint64_t>(per_block, 1));
    return static_cast<unsigned>(std::max<uint64_t>(n, 1));
}

}  // namespace

// ---- Writing

struct BlockWriter {
    vozidu_settings settings{};
    uint64_t block_size = 0;
    bool configured = false;
    bool finished = false;
    bool index_queued = false;
    vozidu_error fault = VOZIDU_OK;
    Queue queue;
    JobPointer gathering;  // the block being filled with input
    uint64_t blocks = 0;   // blocks queued
    // Every block's sizes, for the index.
    std::vector<uint64_t> sizes;  // stream size, data size, per block
};

namespace {

// Codes one block: its symbol order (two passes), its stream on the
// threads the plan gives each block, the checksum, header and trailer.
void encode_block(Job& job, const JobWork& work) {
    const size_t size = job.in.size();
    uint8_t order[256];
    if (work.settings.passes == 2) vozidu_count_order(job.in.data(), size, order);
    vozidu_encoder* e = nullptr;
    vozidu_error error = vozidu_encoder_create(&work.settings, order, &e);
    if (error == VOZIDU_OK) {
        vozidu_encoder_size_hint(e, size);
        error = vozidu_encoder_set_threads(e, static_cast<int>(work.threads));
        if (error == VOZIDU_OK) error = vozidu_encoder_set_memory_limit(e, work.memory_limit);
    }
    // The stream goes into room that grows as it comes, from a quarter of
    // the data: most data compress well, and the room counts in the memory.
    const size_t bound = vozidu_encode_bound(size, &work.settings);
    size_t room = std::min(bound, size / 4 + 65536), stream = 0, used = 0;
    bool finishing = false;
    while (error == VOZIDU_OK) {
        try {
            job.out.resize(VOZIDU_BLOCK_HEADER_SIZE + room + VOZIDU_TRAILER_SIZE);
        } catch (const std::bad_alloc&) {
            error = VOZIDU_NO_MEMORY;
            break;
        }
        uint8_t* dst = job.out.data() + VOZIDU_BLOCK_HEADER_SIZE + stream;
        size_t taken = 0, written = 0;
        error = finishing ? vozidu_encoder_finish(e, dst, room - stream, &written)
                          : vozidu_encoder_compress(e, job.in.data() + used, size - used, &taken, dst, room - stream,
                                                    &written);
        used += taken;
        stream += written;
        if (error == VOZIDU_OUTPUT_FULL) {
            // The stream always fits its bound.
            room = std::min(bound, 2 * room);
            error = VOZIDU_OK;
        } else if (error == VOZIDU_OK && !finishing) {
            finishing = true;
        } else {
            break;
        }
    }
    vozidu_encoder_destroy(e);
    if (error == VOZIDU_OK) {
        vozidu_trailer trailer{size, stream, 0};
        vozidu_checksum(job.in.data(), size, &trailer.check);
        write_block_header(job.out.data(), stream, size);
        vozidu_trailer_write(&trailer, job.out.data() + VOZIDU_BLOCK_HEADER_SIZE + stream);
        job.out.resize(block_span(stream));
        job.stream_size = stream;
    } else {
        job.out.clear();
    }
    job.error = error;
    // The data is no longer needed; its memory goes back now.
    std::vector<uint8_t>().swap(job.in);
}

// Sets the plan at the first input: how many blocks at once, and the
// threads and memory of each.
void configure_now(BlockWriter& w, unsigned asked, uint64_t limit, uint64_t size_hint) {
    const unsigned threads = thread_count(asked);
    const uint64_t blocks = size_hint == UINT64_MAX ? UINT64_MAX : std::max<uint64_t>(1, (size_hint + w.block_size - 1) / w.block_size);
    // A block's data, its stream (room for a quarter of the data, which
    // grows where the data compress less), and an encoder on one thread.
    const uint64_t buffers = w.block_size + w.block_size / 4;
    const uint64_t per_block = vozidu_encoder_memory(&w.settings, 1) + buffers;
    const unsigned at_once = threads <= 1 ? 1 : blocks_at_once(threads, limit, per_block, blocks);
    queue_plan(w.queue, at_once, 2);
    w.queue.work.run = encode_block;
    w.queue.work.settings = w.settings;
    // The threads left over go to each block's own encoder, within its
    // share of the bound.
    w.queue.work.threads = std::max(1u, threads / at_once);
    if (limit != 0) {
        const uint64_t share = limit / at_once;
        w.queue.work.memory_limit = share > buffers ? share - buffers : 1;
    }
    w.configured = true;
}

vozidu_error writer_fail(BlockWriter& w, vozidu_error error) {
    queue_clear(w.queue);
    w.gathering.reset();
    w.fault = error;
    return error;
}

// Hands out the finished jobs at the head of the queue. With `wait`, or
// while the queue is full, it waits for the head job; otherwise it stops
// at one still running. Returns VOZIDU_OK, VOZIDU_OUTPUT_FULL or a
// block's fault.
vozidu_error writer_drain(BlockWriter& w, bool wait, uint8_t* out, size_t capacity, size_t* written) {
    Queue& q = w.queue;
    while (Job* done = done_head(q, wait)) {
        Job& head = *done;
        if (head.error != VOZIDU_OK) return writer_fail(w, head.error);
        if (!hand_out(head, out, capacity, written)) return VOZIDU_OUTPUT_FULL;
        if (head.stream_size != 0) {
            w.sizes.push_back(head.stream_size);
            w.sizes.push_back(head.data_size);
        }
        q.jobs.pop_front();
    }
    return VOZIDU_OK;
}

// Queues the block being gathered.
vozidu_error writer_queue_block(BlockWriter& w) {
    JobPointer job = std::move(w.gathering);
    job->number = w.blocks++;
    job->data_size = job->in.size();
    queue_push(w.queue, std::move(job));
    return VOZIDU_OK;
}

// The index of the blocks written, as a job to hand out last.
JobPointer index_job(const BlockWriter& w) {
    JobPointer job = finished_job(VOZIDU_OK);
    if (job == nullptr) return job;
    const uint64_t n = w.sizes.size() / 2;
    try {
        job->out.resize(VOZIDU_BLOCK_INDEX_FIXED + VOZIDU_BLOCK_ENTRY_SIZE * n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    uint8_t* p = job->out.data();
    std::memcpy(p, INDEX_MAGIC, 4);
    store_le64(p + 4, n);
    store_le64(p + 12, w.block_size);
    for (uint64_t i = 0; i < n; i++) {
        store_le64(p + INDEX_HEAD + 16 * i, w.sizes[2 * i]);
        store_le64(p + INDEX_HEAD + 16 * i + 8, w.sizes[2 * i + 1]);
    }
    const size_t end = job->out.size();
    store_le64(p + end - INDEX_TAIL, end);
    store_le32(p + end - 4, self_check(p, end - 4));
    return job;
}

}  // namespace

BlockWriter* block_writer_create(const vozidu_settings& settings, uint64_t block_size) {
    BlockWriter* w = new (std::nothrow) BlockWriter;
    if (w == nullptr) return nullptr;
    w->settings = settings;
    w->block_size = block_size;
    // The notice goes out first.
    JobPointer first = finished_job(VOZIDU_OK);
    if (first == nullptr) {
        delete w;
        return nullptr;
    }
    const Notice& n = notice();
    try {
        first->out.assign(n.bytes, n.bytes + n.size);
        w->queue.jobs.push_back(std::move(first));
    } catch (const std::bad_alloc&) {
        delete w;
        return nullptr;
    }
    return w;
}

void block_writer_configure(BlockWriter& w, unsigned threads, uint64_t memory_limit, uint64_t size_hint) {
    if (!w.configured) configure_now(w, threads, memory_limit, size_hint);
}

vozidu_error block_writer_compress(BlockWriter& w, const uint8_t* in, size_t in_size, size_t* in_used,
                                   uint8_t* out, size_t out_capacity, size_t* out_written) {
    if (w.fault != VOZIDU_OK) return w.fault;
    if (w.finished) return VOZIDU_BAD_ARGUMENT;
    for (;;) {
        const vozidu_error error = writer_drain(w, false, out, out_capacity, out_written);
        if (error != VOZIDU_OK) return error;
        if (*in_used == in_size) return VOZIDU_OK;
        // A full queue waits for its head in writer_drain, so there is room.
        if (w.gathering == nullptr) {
            w.gathering.reset(new (std::nothrow) Job);
            if (w.gathering == nullptr) return writer_fail(w, VOZIDU_NO_MEMORY);
        }
        std::vector<uint8_t>& block = w.gathering->in;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(in_size - *in_used, w.block_size - block.size()));
        try {
            block.insert(block.end(), in + *in_used, in + *in_used + n);
        } catch (const std::bad_alloc&) {
            return writer_fail(w, VOZIDU_NO_MEMORY);
        }
        *in_used += n;
        if (block.size() == w.block_size) writer_queue_block(w);
    }
}

vozidu_error block_writer_finish(BlockWriter& w, uint8_t* out, size_t out_capacity, size_t* out_written) {
    if (w.fault != VOZIDU_OK) return w.fault;
    if (!w.finished) {
        if (w.gathering != nullptr && !w.gathering->in.empty()) writer_queue_block(w);
        w.gathering.reset();
        w.finished = true;
    }
    for (;;) {
        const vozidu_error error = writer_drain(w, true, out, out_capacity, out_written);
        if (error != VOZIDU_OK || w.index_queued) return error;
        // All blocks are out, and their sizes known: the index follows.
        JobPointer index = index_job(w);
        if (index == nullptr) return writer_fail(w, VOZIDU_NO_MEMORY);
        w.queue.jobs.push_back(std::move(index));
        w.index_queued = true;
    }
}

void block_writer_destroy(BlockWriter* w) {
    if (w == nullptr) return;
    queue_clear(w->queue);
    delete w;
}

// ---- Reading

namespace {

enum class ReadPhase {
    header,   // gathering a block header, or the index's first bytes
    body,     // gathering a block's stream and trailer
    index,    // gathering the index
    padding,  // after the index: zero bytes to the end
    stopped,  // trailing data after the index: no more input is taken
    faulted,  // a fault is queued behind the blocks before it
    failed,   // `fault` is returned from now on
};

// Restores one block: its stream must end exactly at the header's stream
// size with exactly its data size, and its trailer must hold.
void decode_block(Job& job, const JobWork&) {
    vozidu_decoder* d = nullptr;
    vozidu_error error = vozidu_decoder_create(&d);
    if (error == VOZIDU_OK) {
        // The tables are touched by the data's contexts, so large pages
        // pay from the data's size (4 MiB blocks at -9 restored on 15
        // threads in 1.6 to 1.9 s with them, 2.7 to 3.1 s without).
        vozidu_decoder_size_hint(d, job.data_size);
        try {
            job.out.resize(static_cast<size_t>(job.data_size));
        } catch (const std::bad_alloc&) {
            error = VOZIDU_NO_MEMORY;
        }
    }
    const size_t stream = static_cast<size_t>(job.stream_size);
    size_t used = 0, written = 0;
    if (error == VOZIDU_OK) {
        error = vozidu_decoder_decompress(d, job.in.data(), stream, &used, job.out.data(), job.out.size(), &written);
        if (error == VOZIDU_OK) {
            size_t tail = 0;
            error = vozidu_decoder_finish(d, job.out.data() + written, job.out.size() - written, &tail);
            written += tail;
        }
        // More data than the header says, a stream longer than it says, or
        // one whose header is refused: the block is damaged.
        if (error == VOZIDU_OUTPUT_FULL || error == VOZIDU_TRUNCATED || error == VOZIDU_UNKNOWN_FORMAT) {
            error = VOZIDU_DAMAGED;
        }
        if (error == VOZIDU_OK && (used != stream || written != job.out.size())) error = VOZIDU_CHECK_FAILED;
        if (error == VOZIDU_OK && vozidu_decoder_settings(d, &job.settings) != VOZIDU_OK) error = VOZIDU_DAMAGED;
    }
    vozidu_decoder_destroy(d);
    if (error == VOZIDU_OK) {
        vozidu_trailer trailer;
        uint64_t check = 0;
        vozidu_checksum(job.out.data(), job.out.size(), &check);
        if (vozidu_trailer_read(job.in.data() + stream, VOZIDU_TRAILER_SIZE, &trailer) != VOZIDU_OK ||
            vozidu_trailer_verify(&trailer, job.data_size, job.stream_size, check) != VOZIDU_OK) {
            error = VOZIDU_CHECK_FAILED;
        }
    }
    job.error = error;
    std::vector<uint8_t>().swap(job.in);
    if (error != VOZIDU_OK) std::vector<uint8_t>().swap(job.out);
}

bool same_settings(const vozidu_settings& a, const vozidu_settings& b) {
    return a.context_length == b.context_length && a.match_mode == b.match_mode && a.passes == b.passes;
}

}  // namespace

struct BlockReader {
    ReadPhase phase = ReadPhase::header;
    int threads_asked = 1;
    uint64_t memory_limit = 0;
    bool planned = false;
    Queue queue;
    vozidu_error fault = VOZIDU_OK;

    uint64_t first_block = 0;   // the number of the first block read
    uint64_t position = 0;      // file offset of the next byte taken
    uint64_t taken = 0;         // bytes taken
    uint64_t block_size = 0;    // the first block's data size, when read from block 0
    bool short_block = false;   // a block shorter than block_size was seen: it must be the last
    // Every block header read: stream size, data size, offset.
    std::vector<uint64_t> seen;
    uint8_t header[VOZIDU_BLOCK_HEADER_SIZE];
    size_t header_size = 0;
    JobPointer gathering;       // the block whose stream is being gathered
    std::vector<uint8_t> index; // the index gathered so far
    uint64_t index_offset = 0;
    uint64_t index_expected = 0;  // its whole size, once its head is in

    // What has been handed out, and settings.
    uint64_t blocks_out = 0;
    uint64_t data_out = 0;
    bool settings_known = false;
    vozidu_settings settings{};
    bool index_done = false;
    bool trailing = false;
    uint64_t fault_block = UINT64_MAX;
    uint64_t fault_offset = UINT64_MAX;
};

namespace {

uint64_t blocks_seen(const BlockReader& r) { return r.seen.size() / 3; }

vozidu_error reader_fail(BlockReader& r, vozidu_error error, uint64_t block, uint64_t offset) {
    queue_clear(r.queue);
    r.gathering.reset();
    r.phase = ReadPhase::failed;
    r.fault = error;
    r.fault_block = block;
    r.fault_offset = offset;
    return error;
}

// A fault found in the input, reported once the blocks before it are out.
void queue_fault(BlockReader& r, vozidu_error error, uint64_t block, uint64_t offset) {
    JobPointer job = finished_job(error);
    r.gathering.reset();
    r.phase = ReadPhase::faulted;
    if (job == nullptr) {
        reader_fail(r, VOZIDU_NO_MEMORY, block, offset);
        return;
    }
    job->number = block;
    job->offset = offset;
    queue_push(r.queue, std::move(job));
}

// The plan, once the first block's stream header is in: as many blocks at
// once as the threads and the memory bound allow.
void plan_reading(BlockReader& r, const Job& first) {
    r.planned = true;
    r.queue.work.run = decode_block;
    if (r.threads_asked == 1) return;
    vozidu_settings s{};
    vozidu_settings_default(&s);
    if (first.in.size() >= 6) {
        const vozidu_settings header{first.in[3], first.in[4], first.in[5]};
        if (vozidu_settings_check(&header) == VOZIDU_OK) s = header;
    }
    // Four blocks a thread are held, so that the blocks left at the end of
    // the input can be ordered (start_ready): a running one takes a decoder,
    // its stream and its data, the others their stream or their data.
    const uint64_t one = std::max(first.stream_size + VOZIDU_TRAILER_SIZE, first.data_size);
    const uint64_t per_block = vozidu_encoder_memory(&s, 1) + first.stream_size + first.data_size + 3 * one;
    queue_plan(r.queue,
               blocks_at_once(thread_count(static_cast<unsigned>(r.threads_asked)), r.memory_limit, per_block,
                              UINT64_MAX),
               4);
}

// A whole block header is in: check it and start gathering its stream.
void take_block_header(BlockReader& r, uint64_t offset) {
    const uint64_t number = r.first_block + blocks_seen(r);
    const uint8_t* h = r.header;
    const uint64_t stream = load_le64(h + 4), data = load_le64(h + 12);
    if (load_le32(h + HEADER_CHECKED) != self_check(h, HEADER_CHECKED) || !sizes_possible(stream, data)) {
        queue_fault(r, VOZIDU_CHECK_FAILED, number, offset);
        return;
    }
    // Every block but the last has the first one's size.
    if (r.first_block == 0) {
        if (number == 0) r.block_size = data;
        if (r.short_block || data > r.block_size) {
            queue_fault(r, VOZIDU_CHECK_FAILED, number, offset);
            return;
        }
        r.short_block = data < r.block_size;
    }
    JobPointer job(new (std::nothrow) Job);
    if (job == nullptr) {
        reader_fail(r, VOZIDU_NO_MEMORY, number, offset);
        return;
    }
    try {
        r.seen.insert(r.seen.end(), {stream, data, offset});
    } catch (const std::bad_alloc&) {
        reader_fail(r, VOZIDU_NO_MEMORY, number, offset);
        return;
    }
    job->number = number;
    job->offset = offset;
    job->stream_size = stream;
    job->data_size = data;
    r.gathering = std::move(job);
    r.phase = ReadPhase::body;
}

// The whole index is in: it must hold its own check and list exactly the
// blocks read, where they were read.
void take_index(BlockReader& r) {
    vozidu_block_index index;
    const uint64_t n = blocks_seen(r);
    const uint64_t offset = r.index_offset;
    const uint64_t number = r.first_block + n;
    std::vector<vozidu_block_entry> entries;
    try {
        entries.resize(static_cast<size_t>(number));
    } catch (const std::bad_alloc&) {
        reader_fail(r, VOZIDU_NO_MEMORY, number, offset);
        return;
    }
    vozidu_error error = vozidu_block_index_read(r.index.data(), r.index.size(), &index, entries.data(), number);
    if (error == VOZIDU_OK && (index.blocks != number || index.index_offset != offset)) error = VOZIDU_CHECK_FAILED;
    for (uint64_t i = 0; error == VOZIDU_OK && i < n; i++) {
        const vozidu_block_entry& e = entries[r.first_block + i];
        if (e.stream_size != r.seen[3 * i] || e.data_size != r.seen[3 * i + 1] || e.offset != r.seen[3 * i + 2]) {
            error = VOZIDU_CHECK_FAILED;
        }
    }
    if (error != VOZIDU_OK) {
        queue_fault(r, error == VOZIDU_UNKNOWN_FORMAT ? VOZIDU_CHECK_FAILED : error, number, offset);
        return;
    }
    r.block_size = index.block_size;
    std::vector<uint8_t>().swap(r.index);
    r.index_done = true;
    r.phase = ReadPhase::padding;
}

// Takes input bytes for the phase; returns how many. May queue a job.
size_t take_input(BlockReader& r, const uint8_t* in, size_t size) {
    switch (r.phase) {
        case ReadPhase::header: {
            // r.position is the offset of in[0]; the header began before it.
            const uint64_t start = r.position - r.header_size;
            // The magic first, which tells a block header from the index.
            const size_t want = r.header_size < 4 ? 4 : VOZIDU_BLOCK_HEADER_SIZE;
            const size_t n = std::min(size, want - r.header_size);
            std::memcpy(r.header + r.header_size, in, n);
            r.header_size += n;
            if (r.header_size < 4) return n;
            if (std::memcmp(r.header, INDEX_MAGIC, 4) == 0) {
                // The index begins: its bytes so far move over.
                r.index_offset = start;
                try {
                    r.index.assign(r.header, r.header + r.header_size);
                } catch (const std::bad_alloc&) {
                    reader_fail(r, VOZIDU_NO_MEMORY, r.first_block + blocks_seen(r), start);
                    return n;
                }
                r.header_size = 0;
                r.phase = ReadPhase::index;
                r.queue.all_queued = true;
            } else if (std::memcmp(r.header, BLOCK_MAGIC, 4) != 0) {
                queue_fault(r, VOZIDU_DAMAGED, r.first_block + blocks_seen(r), start);
            } else if (r.header_size == VOZIDU_BLOCK_HEADER_SIZE) {
                r.header_size = 0;
                take_block_header(r, start);
            }
            return n;
        }
        case ReadPhase::body: {
            Job& job = *r.gathering;
            const uint64_t whole = job.stream_size + VOZIDU_TRAILER_SIZE;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size, whole - job.in.size()));
            try {
                job.in.insert(job.in.end(), in, in + n);
            } catch (const std::bad_alloc&) {
                reader_fail(r, VOZIDU_NO_MEMORY, job.number, job.offset);
                return 0;
            }
            if (job.in.size() == whole) {
                if (!r.planned) plan_reading(r, job);
                queue_push(r.queue, std::move(r.gathering));
                r.phase = ReadPhase::header;
            }
            return n;
        }
        case ReadPhase::index: {
            // Its head gives its size: exactly the entries of the blocks read.
            if (r.index.size() < INDEX_HEAD) {
                const size_t n = std::min(size, INDEX_HEAD - r.index.size());
                try {
                    r.index.insert(r.index.end(), in, in + n);
                } catch (const std::bad_alloc&) {
                    reader_fail(r, VOZIDU_NO_MEMORY, blocks_seen(r), r.index_offset);
                    return 0;
                }
                if (r.index.size() == INDEX_HEAD) {
                    const uint64_t count = load_le64(r.index.data() + 4);
                    if (count != r.first_block + blocks_seen(r)) {
                        queue_fault(r, VOZIDU_CHECK_FAILED, count, r.index_offset);
                        return n;
                    }
                    r.index_expected = VOZIDU_BLOCK_INDEX_FIXED + VOZIDU_BLOCK_ENTRY_SIZE * count;
                }
                return n;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size, r.index_expected - r.index.size()));
            try {
                r.index.insert(r.index.end(), in, in + n);
            } catch (const std::bad_alloc&) {
                reader_fail(r, VOZIDU_NO_MEMORY, blocks_seen(r), r.index_offset);
                return 0;
            }
            if (r.index.size() == r.index_expected) take_index(r);
            return n;
        }
        case ReadPhase::padding: {
            size_t n = 0;
            while (n < size && in[n] == 0) n++;
            if (n < size) {
                r.trailing = true;
                r.phase = ReadPhase::stopped;
            }
            return n;
        }
        case ReadPhase::stopped:
        case ReadPhase::faulted:
        case ReadPhase::failed: return 0;
    }
    return 0;
}

// Whether the phase takes more input.
bool takes_input(const BlockReader& r) {
    return r.phase != ReadPhase::stopped && r.phase != ReadPhase::faulted && r.phase != ReadPhase::failed;
}

// Hands out the finished blocks at the head of the queue, as writer_drain.
vozidu_error reader_drain(BlockReader& r, bool wait, uint8_t* out, size_t capacity, size_t* written) {
    Queue& q = r.queue;
    while (Job* done = done_head(q, wait)) {
        Job& head = *done;
        if (head.error != VOZIDU_OK) return reader_fail(r, head.error, head.number, head.offset);
        if (head.handed == 0) {
            // Every block is a stream of the file's settings.
            if (!r.settings_known) {
                r.settings = head.settings;
                r.settings_known = true;
            } else if (!same_settings(r.settings, head.settings)) {
                return reader_fail(r, VOZIDU_DAMAGED, head.number, head.offset);
            }
        }
        if (!hand_out(head, out, capacity, written)) return VOZIDU_OUTPUT_FULL;
        r.blocks_out++;
        r.data_out += head.data_size;
        q.jobs.pop_front();
    }
    return VOZIDU_OK;
}

}  // namespace

BlockReader* block_reader_create(int threads, uint64_t memory_limit, uint64_t first_block, uint64_t offset) {
    BlockReader* r = new (std::nothrow) BlockReader;
    if (r == nullptr) return nullptr;
    r->threads_asked = threads;
    r->memory_limit = memory_limit;
    r->first_block = first_block;
    r->position = offset;
    return r;
}

vozidu_error block_reader_decompress(BlockReader& r, const uint8_t* in, size_t in_size, size_t* in_used,
                                     uint8_t* out, size_t out_capacity, size_t* out_written) {
    if (r.phase == ReadPhase::failed) return r.fault;
    for (;;) {
        const vozidu_error error = reader_drain(r, !takes_input(r), out, out_capacity, out_written);
        if (error != VOZIDU_OK) return error;
        if (*in_used == in_size || !takes_input(r)) return VOZIDU_OK;
        const size_t n = take_input(r, in + *in_used, in_size - *in_used);
        *in_used += n;
        r.taken += n;
        r.position += n;
        if (r.phase == ReadPhase::failed) return r.fault;
    }
}

vozidu_error block_reader_finish(BlockReader& r, uint8_t* out, size_t out_capacity, size_t* out_written) {
    if (r.phase == ReadPhase::failed) return r.fault;
    const vozidu_error error = reader_drain(r, true, out, out_capacity, out_written);
    if (error != VOZIDU_OK) return error;
    switch (r.phase) {
        case ReadPhase::padding:
        case ReadPhase::stopped: return VOZIDU_OK;
        case ReadPhase::header:
        case ReadPhase::body:
            // The file ends before a block's end, or where the index should be.
            return reader_fail(r, VOZIDU_TRUNCATED, r.first_block + blocks_seen(r) - (r.phase == ReadPhase::body),
                               r.phase == ReadPhase::body ? r.gathering->offset : r.position - r.header_size);
        case ReadPhase::index: return reader_fail(r, VOZIDU_TRUNCATED, r.first_block + blocks_seen(r), r.index_offset);
        case ReadPhase::faulted:
        case ReadPhase::failed: break;
    }
    return r.fault;
}

void block_reader_info(const BlockReader& r, vozidu_reader_info* info) {
    info->block_file = 1;
    info->members = r.blocks_out;
    info->checked = r.blocks_out;
    info->data_size = r.data_out;
    info->file_size += r.taken;
    info->block_size = r.block_size;
    if (r.settings_known) {
        info->settings = r.settings;
        info->mixed_settings = 0;
    }
    info->trailing = r.trailing ? 1 : 0;
    info->fault_block = r.fault_block;
    info->fault_offset = r.fault_offset;
}

void block_reader_destroy(BlockReader* r) {
    if (r == nullptr) return;
    queue_clear(r->queue);
    delete r;
}

// ---- Telling a block file from others

namespace {

// Starts the block reader when the notice has been matched or the caller
// said where the blocks begin. False when memory is short.
bool start_blocks(BlockFileStart& s, int threads) {
    const uint64_t first = s.resume ? s.first_block : 0;
    const uint64_t offset = s.resume ? s.offset : vozidu_block_notice(nullptr);
    s.sniffing = false;
    s.blocks = block_reader_create(threads, s.memory_limit, first, offset);
    return s.blocks != nullptr;
}

// Hands the matched notice bytes not yet replayed to the framed reading.
// Returns its verdict; VOZIDU_OK once all are taken or it has stopped
// taking input (trailing data, which drops the rest).
vozidu_error replay(BlockFileStart& s, vozidu_reader* reader, const FramedReading& framed, uint8_t* out,
                    size_t out_capacity, size_t* out_written) {
    if (s.replayed == s.sniffed) return VOZIDU_OK;
    const uint8_t* notice_bytes = nullptr;
    vozidu_block_notice(&notice_bytes);
    size_t used = 0, written = 0;
    const vozidu_error error = framed.decompress(reader, notice_bytes + s.replayed, s.sniffed - s.replayed, &used,
                                                 out + *out_written, out_capacity - *out_written, &written);
    s.replayed += used;
    *out_written += written;
    if (error == VOZIDU_OK) s.replayed = s.sniffed;
    return error;
}

}  // namespace

vozidu_error block_file_decompress(BlockFileStart& s, vozidu_reader* reader, int threads, const FramedReading& framed,
                                   const uint8_t* in, size_t in_size, size_t* in_used, uint8_t* out,
                                   size_t out_capacity, size_t* out_written) {
    if (s.blocks == nullptr && s.resume && !start_blocks(s, threads)) return framed.fail(reader, VOZIDU_NO_MEMORY);
    if (s.sniffing) {
        const uint8_t* notice_bytes = nullptr;
        const size_t size = vozidu_block_notice(&notice_bytes);
        while (*in_used < in_size && s.sniffed < size && in[*in_used] == notice_bytes[s.sniffed]) {
            ++*in_used;
            ++s.sniffed;
        }
        if (s.sniffed == size) {
            if (!start_blocks(s, threads)) return framed.fail(reader, VOZIDU_NO_MEMORY);
        } else if (*in_used == in_size) {
            return VOZIDU_OK;
        } else if (s.sniffed >= SURE_PREFIX) {
            return framed.fail(reader, VOZIDU_CHECK_FAILED);  // a block file whose notice is damaged
        } else {
            s.sniffing = false;  // another file: what matched is replayed
        }
    }
    if (s.blocks != nullptr) {
        size_t used = 0;
        const vozidu_error error =
            block_reader_decompress(*s.blocks, in + *in_used, in_size - *in_used, &used, out, out_capacity, out_written);
        *in_used += used;
        return error;
    }
    vozidu_error error = replay(s, reader, framed, out, out_capacity, out_written);
    if (error != VOZIDU_OK) return error;
    size_t used = 0, written = 0;
    error = framed.decompress(reader, in + *in_used, in_size - *in_used, &used, out + *out_written,
                              out_capacity - *out_written, &written);
    *in_used += used;
    *out_written += written;
    // Stopped at a block header after the first member: a block file whose
    // notice is damaged where its trailer cannot tell (its settings, say).
    if (error == VOZIDU_OK && *in_used < in_size && in[*in_used] == BLOCK_MAGIC[0]) {
        return framed.fail(reader, VOZIDU_CHECK_FAILED);
    }
    return error;
}

vozidu_error block_file_finish(BlockFileStart& s, vozidu_reader* reader, int threads, const FramedReading& framed,
                               uint8_t* out, size_t out_capacity, size_t* out_written) {
    if (s.blocks == nullptr && s.resume && !start_blocks(s, threads)) return framed.fail(reader, VOZIDU_NO_MEMORY);
    if (s.blocks != nullptr) return block_reader_finish(*s.blocks, out, out_capacity, out_written);
    if (s.sniffing) {
        s.sniffing = false;
        // A block file cut short in its notice: the notice is not its data.
        if (s.sniffed >= SURE_PREFIX) {
            return framed.fail(reader, VOZIDU_TRUNCATED);
        }
    }
    const vozidu_error error = replay(s, reader, framed, out, out_capacity, out_written);
    if (error != VOZIDU_OK) return error;
    size_t written = 0;
    const vozidu_error finished = framed.finish(reader, out + *out_written, out_capacity - *out_written, &written);
    *out_written += written;
    return finished;
}

}  // namespace vozidu

// ---- The interface

extern "C" {

size_t vozidu_block_notice(const uint8_t** bytes) {
    const vozidu::Notice& n = vozidu::notice();
    if (bytes != nullptr) *bytes = n.bytes;
    return n.size;
}

size_t vozidu_encode_blocks_bound(size_t input_size, const vozidu_settings* settings, uint64_t block_size) {
    if (block_size < VOZIDU_MIN_BLOCK_SIZE || block_size > VOZIDU_MAX_BLOCK_SIZE) return 0;
    if (vozidu_encode_bound(0, settings) == 0) return 0;
    const uint64_t blocks = (input_size + block_size - 1) / block_size;
    // Every block's stream within its bound, plus header and trailer, the
    // notice and the index.
    const uint64_t per_block = VOZIDU_BLOCK_HEADER_SIZE + VOZIDU_TRAILER_SIZE + VOZIDU_BLOCK_ENTRY_SIZE +
                               vozidu_encode_bound(0, settings);
    const uint64_t stored = input_size / 72 + blocks;
    const uint64_t fixed = vozidu_block_notice(nullptr) + VOZIDU_BLOCK_INDEX_FIXED;
    if (blocks > (UINT64_MAX - fixed) / (per_block + 1)) return 0;
    const uint64_t total = uint64_t{input_size} + stored + blocks * per_block + fixed;
    if (total < input_size || total > SIZE_MAX) return 0;
    return static_cast<size_t>(total);
}

vozidu_error vozidu_encode_blocks(const vozidu_settings* settings, uint64_t block_size, int threads, const void* in,
                                  size_t in_size, void* out, size_t out_capacity, size_t* out_size) {
    if (out_size == nullptr) return VOZIDU_BAD_ARGUMENT;
    *out_size = 0;
    if ((in == nullptr && in_size != 0) || (out == nullptr && out_capacity != 0) || threads < 0) {
        return VOZIDU_BAD_ARGUMENT;
    }
    vozidu_encoder* e = nullptr;
    vozidu_error error = vozidu_encoder_create_blocks(settings, block_size, &e);
    if (error != VOZIDU_OK) return error;
    vozidu_encoder_size_hint(e, in_size);
    vozidu_encoder_set_threads(e, threads);
    uint8_t* dst = static_cast<uint8_t*>(out);
    size_t used = 0;
    error = vozidu_encoder_compress(e, in, in_size, &used, dst, out_capacity, out_size);
    if (error == VOZIDU_OK) {
        size_t tail = 0;
        error = vozidu_encoder_finish(e, dst + *out_size, out_capacity - *out_size, &tail);
        *out_size += tail;
    }
    vozidu_encoder_destroy(e);
    return error;
}

vozidu_error vozidu_block_index_size(const void* tail, size_t tail_size, uint64_t* index_size) {
    if (index_size == nullptr || (tail == nullptr && tail_size != 0)) return VOZIDU_BAD_ARGUMENT;
    if (tail_size < vozidu::INDEX_TAIL) return VOZIDU_UNKNOWN_FORMAT;
    const uint8_t* p = static_cast<const uint8_t*>(tail) + tail_size - vozidu::INDEX_TAIL;
    const uint64_t size = vozidu::load_le64(p);
    if (size < VOZIDU_BLOCK_INDEX_FIXED || (size - VOZIDU_BLOCK_INDEX_FIXED) % VOZIDU_BLOCK_ENTRY_SIZE != 0) {
        return VOZIDU_UNKNOWN_FORMAT;
    }
    *index_size = size;
    return VOZIDU_OK;
}

vozidu_error vozidu_block_index_read(const void* in, size_t in_size, vozidu_block_index* index,
                                     vozidu_block_entry* entries, uint64_t capacity) {
    using namespace vozidu;
    if (index == nullptr || (in == nullptr && in_size != 0)) return VOZIDU_BAD_ARGUMENT;
    const uint8_t* p = static_cast<const uint8_t*>(in);
    if (in_size < VOZIDU_BLOCK_INDEX_FIXED || std::memcmp(p, INDEX_MAGIC, 4) != 0) return VOZIDU_UNKNOWN_FORMAT;
    if (load_le32(p + in_size - 4) != self_check(p, in_size - 4)) return VOZIDU_CHECK_FAILED;
    const uint64_t n = load_le64(p + 4);
    const uint64_t block_size = load_le64(p + 12);
    if (load_le64(p + in_size - INDEX_TAIL) != in_size || n != (in_size - VOZIDU_BLOCK_INDEX_FIXED) / 16 ||
        (in_size - VOZIDU_BLOCK_INDEX_FIXED) % 16 != 0 || block_size < VOZIDU_MIN_BLOCK_SIZE ||
        block_size > VOZIDU_MAX_BLOCK_SIZE) {
        return VOZIDU_CHECK_FAILED;
    }
    uint64_t offset = vozidu_block_notice(nullptr), data_total = 0;
    for (uint64_t i = 0; i < n; i++) {
        const uint64_t stream = load_le64(p + INDEX_HEAD + 16 * i);
        const uint64_t data = load_le64(p + INDEX_HEAD + 16 * i + 8);
        const bool last = i + 1 == n;
        if (!sizes_possible(stream, data) || data > block_size || (!last && data != block_size)) {
            return VOZIDU_CHECK_FAILED;
        }
        if (entries != nullptr && i < capacity) entries[i] = vozidu_block_entry{offset, stream, data};
        const uint64_t span = block_span(stream);
        if (offset > UINT64_MAX - span) return VOZIDU_CHECK_FAILED;
        offset += span;
        data_total += data;
    }
    *index = vozidu_block_index{n, block_size, data_total, offset, in_size};
    return entries != nullptr && capacity < n ? VOZIDU_OUTPUT_FULL : VOZIDU_OK;
}

}  // extern "C"
