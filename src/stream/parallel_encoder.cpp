#include "stream/parallel_encoder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/vector_paths.h"
#include "model/match_model.h"
#include "model/sorted_match.h"
#include "model/model_step.h"
#include "model/setting_dispatch.h"

namespace vozidu {

namespace {

using Buffer = std::unique_ptr<uint8_t[]>;

Buffer allocate(size_t size) { return Buffer(new (std::nothrow) uint8_t[size]); }

// Batches in flight without the match model: one filling, one or two being
// modelled, one being coded, one being handed out, and one spare so that
// the stages do not wait on one another over small differences in speed.
// With the match model there is one per match model and one filling: each
// is as long as a stretch, so they are kept few.
constexpr size_t SLOTS_WITHOUT_MATCH = 6;

// The first stretch is cut into at most this many pieces.
constexpr size_t MAX_PIECES = 16;

// What the bytes before a piece cost its match stage, against the piece's
// own bytes: the predictions of a piece from q on come from one sort of
// every key up to its end, the q before it included. Sets where the first
// stretch is cut, never the stream.
constexpr double PRIME_COST = 1.0;

// No piece of the first stretch is shorter than this: below, the start of a
// job costs more than it saves.
constexpr uint64_t MIN_PIECE = uint64_t{1} << 16;

// The model stage gathers its part's positions from this many bytes at a
// time, then works through them.
constexpr size_t GATHER_BYTES = 4096;

// The model stage is cut into at most this many parts, so that a byte can
// name both of its parts (the one of its hash, the one of its literal
// context) in its two nibbles; more parts would not go faster, as the coding
// stage sets the pace long before.
constexpr size_t MAX_PARTS = 16;

// A first batch whose stream is shorter than 1/ALONE_RATIO of its bytes
// keeps the input in the caller's thread (ParallelOptions::first_batch_decides).
// Measured at context 5, the first MiB's stream against the wall time of
// threads over one thread, 64 MB of each: zeros and runs of bytes make
// 0.018 and 0.022 and took 1.2 to 2 times as long on 2 or 15 threads; HTML
// makes 0.135 and took 0.92 to 1.02 times as long on 8 of 15 processors
// and 1.06 to 1.11 on 2; C headers (0.234) took 0.5 times as long on 8,
// prose and word lists (0.336, 0.372) 0.68 to 0.84, executables (0.41)
// 0.85 on 2.
constexpr size_t ALONE_RATIO = 6;

// Input bytes kept before every batch: the context of its first byte (a
// context hash covers at most the six bytes before a byte).
constexpr size_t CONTEXT_BYTES = 8;

// How many of its own positions ahead a part asks for the triple or the list
// it will need (as the single-threaded model pass does).
constexpr size_t PREFETCH_AHEAD = 12;

// Where a batch is in its life. A slot goes round free -> filling -> (queued)
// preparing -> modelling -> to_events -> making_events -> to_code -> coding
// -> coded -> free, always forward. The caller's thread opens a batch
// (open_batch), queues it (submit; code_in_caller takes it straight to
// coded) and frees it once its stream bytes are out (parallel_take); every
// step in between is a worker's, under the lock, as it looks for work
// (next_job) or ends a job (finish_job).
enum class Stage : uint8_t {
    free,           // the slot holds no batch
    filling,        // the caller's thread gathers input into it (p.filling)
    // Queued. Its match predictions (`match`, with the match model) and each
    // byte's model parts (`split`) are found: two jobs on the batch's bytes
    // alone, which may run at the same time. It moves on once both are done
    // and the batch before it has its predictions, whose last is the one
    // before this batch's first byte.
    preparing,
    modelling,      // `parts` run, part j of it after part j of the batch before
    to_events,      // every part done; waits for a thread to make its events
    making_events,
    to_code,        // events made; coded once every batch before it is
    coding,
    coded,          // its stream bytes wait to be taken
};

// A job within a stage: the match and split jobs of `preparing` and each
// part of `modelling`. `done` stays until the slot opens its next batch, so
// the batch after can ask whether its predecessor's predictions or part j
// are done in whichever stage that one has reached by then.
enum class JobState : uint8_t { waiting, running, done };

// One batch: a stretch of input and what the stages make of it. The buffers
// belong to the slot and are reused batch after batch. While a batch is
// filling, only the caller's thread touches it; once queued its bytes are
// read-only, and each buffer below belongs to the jobs that say so.
struct Batch {
    // history_offset bytes of room, then the batch's bytes. The room ends
    // with the CONTEXT_BYTES input bytes before the batch (zeros before the
    // stream, which is what the contexts at its start stand for); a batch
    // whose first byte slides the window has the whole half window before
    // it there, which its match predictions start from.
    Buffer input;
    // classes[i] is the match prediction for byte i (classes[length] is the
    // one after the last byte), written by the match job, classes[0] under
    // the lock as the batch enters `modelling`; each part then overwrites
    // classes[i] of its own positions with byte i's slot class once it has
    // used the prediction.
    Buffer classes;
    Buffer ranks;  // literal rank of each byte, written by each part at its own positions
    // Per byte, the model part of its hash (low nibble) and of its literal
    // context (high nibble), found once for all the parts by the split job;
    // then, once the model stage is done with them, the batch's events (with
    // 8 bytes of room past the batch's length). The ranks become the events'
    // fields in place.
    Buffer part_ids;
    Buffer out;    // the stream bytes the batch closes, encode_space(max) of room

    // Written by the caller's thread while the batch fills; fixed once queued.
    uint64_t start = 0;    // stream index of the first byte
    size_t length = 0;     // bytes gathered so far
    size_t capacity = 0;   // bytes at which the batch is full

    // Scheduling, under the encoder's lock. A free or filling slot is in no
    // queue, so no worker sees it and the caller's thread alone reads it.
    Stage stage = Stage::free;
    JobState match = JobState::waiting;  // done from the start without the match model
    JobState split = JobState::waiting;
    JobState parts[MAX_PARTS];           // the first p.parts are used
    size_t parts_done = 0;               // parts[] that are done
    SortedMatch* sorter = nullptr;       // while the match job runs
    size_t out_taken = 0;  // of the stream bytes, those handed out

    EventSpan span;         // of the events: written by the events job, read by coding
    size_t out_length = 0;  // stream bytes made: written by coding, read once `coded`

    size_t history_offset = 0;  // room before the batch's bytes in `input`, fixed when allocated
    uint8_t* bytes() { return input.get() + history_offset; }
};

enum class JobKind { none, match, split, model, events, coding };

// The order in which a free thread looks for work. Coding goes first (it
// alone runs in order, so it sets the pace), then the events of the oldest
// batches, which it waits for next, then finding the model parts of each
// byte, then the model parts of the oldest batches, then the match stage.
// Within a kind the oldest batch goes first.
constexpr JobKind JOB_PRIORITY[] = {JobKind::coding, JobKind::events, JobKind::split, JobKind::model,
                                    JobKind::match};

struct Job {
    JobKind kind = JobKind::none;
    Batch* batch = nullptr;
    size_t part = 0;
};

// Which model part a context hash belongs to. Triples go in runs of 16 (48
// bytes), so parts seldom share a cache line; the runs are spread over the
// parts by a multiplicative hash.
inline size_t hash_part(uint32_t hash, size_t parts) {
    return static_cast<size_t>((uint64_t{(hash >> 4) * 0x9E3779B1u} * parts) >> 32);
}

inline size_t literal_part(uint32_t literal_context, size_t parts) {
    return static_cast<size_t>((uint64_t{literal_context * 0x9E3779B1u} * parts) >> 32);
}

}  // namespace

// Who touches what. Three kinds of field: those set once by parallel_create
// or start_workers before any worker starts, read-only after; those guarded
// by `lock`; and those of the caller's thread alone (the thread that calls
// parallel_feed, parallel_take and the rest). A batch's own fields are
// described in Batch.
struct ParallelEncoder {
    // The coding job uses it, one at a time in stream order, while workers
    // run; the caller's thread before they start (code_in_caller,
    // start_workers) and once the input is drained (encode_finish).
    Encoder& core;

    // Set once before the workers start.
    ParallelOptions options;
    uint8_t match_mode = 0;
    uint8_t context_length = 0;
    uint32_t half_window = 0;  // S/2 with the match model
    size_t max_batch = 0;      // longest batch
    size_t parts = 0;          // model parts: one per worker, at most MAX_PARTS
    // Handles of the core's tables: each model part touches only the
    // entries of its own hashes and literal contexts.
    SymbolRankTable rank_table;
    LiteralLists literals;
    // The match stage's memory, one per match model in flight (see
    // ParallelOptions). Each batch's predictions come from the bytes before
    // it alone, so any batch takes any of them.
    std::vector<std::unique_ptr<SortedMatch>> sorters;
    // Where the first stretch's pieces after the first start, ascending.
    uint64_t cuts[MAX_PIECES] = {};
    size_t cut_count = 0;

    // Every container below has its room reserved when it is made, so that
    // nothing is allocated while the batches flow (and no allocation can fail
    // half-way through a step).

    // The slots, each batch's memory. The caller's thread alone adds to the
    // list (before the workers start); a slot's scheduling fields are
    // guarded by `lock`.
    std::vector<std::unique_ptr<Batch>> slots;

    std::mutex lock;
    // Guarded by `lock`:
    std::vector<Batch*> queue;  // handed to the workers, in stream order, until taken out
    std::vector<SortedMatch*> free_sorters;  // the sorters no match job holds
    // Prediction after the last byte of the newest batch taken out of the
    // queue: the one before the first byte of the oldest batch in it.
    uint8_t carried_prediction = 0;
    // Signalled when a job ends, a batch is queued, the input ends, or the
    // encoder is being destroyed.
    std::condition_variable changed;
    std::atomic<bool> stopping{false};  // set under the lock, once, by parallel_destroy

    // The caller's thread alone:
    Batch* filling = nullptr;  // gathering input
    uint64_t next_start = 0;   // stream index of the next batch's first byte
    bool input_ended = false;  // set under the lock, read by workers under it
    bool started = false;      // the workers exist
    // Every batch is coded in this thread (code_in_caller), as the first
    // batch decided (ParallelOptions::first_batch_decides); no worker starts.
    bool alone = false;
    Status status = STATUS_OK;
    std::vector<std::thread> workers;
    // The first stretch's bytes as they come in: a batch of it is predicted
    // from all the bytes up to its end, and the first slide's batch takes
    // its last half window; released when the first stretch's last batch
    // leaves the queue. Only the caller's thread writes and releases it,
    // and workers read only the bytes up to the end of a batch handed to
    // them, before it is coded.
    Buffer first_stretch;

    ParallelEncoder(Encoder& e, const ParallelOptions& o) : core(e), options(o) {}
};

namespace {

// Where the batch that starts at stream index `start` ends. With the match
// model, batches end where the window slides and where the pieces of the
// first stretch (S - 1 bytes, twice the others) begin, and hold at most
// max_batch bytes, a piece going on in the next batch.
uint64_t batch_end(const ParallelEncoder& p, uint64_t start) {
    if (p.match_mode == 0) return start + p.options.batch_bytes;
    const uint64_t first_slide = match_slide_at(p.match_mode, 0);
    if (start < first_slide) {
        uint64_t end = first_slide;
        for (size_t i = 0; i < p.cut_count; i++) {
            if (p.cuts[i] > start) {
                end = p.cuts[i];
                break;
            }
        }
        return std::min<uint64_t>(end, start + p.max_batch);
    }
    return match_slide_at(p.match_mode, (start - first_slide) / (p.half_window + 1) + 1);
}

// Where the first stretch is cut for an input of `size` bytes (UINT64_MAX
// when unknown) and `models` match models, in units of the time the match
// stage takes for a byte. The later stretches go first, each to the model
// with the least work so far (the half window a slide's stretch starts from
// costs PRIME_COST a byte); then the first stretch fills the models up to a
// common end T, the least loaded model taking the first piece: a model with
// `load` runs the piece from q on for T - load - PRIME_COST q bytes (the
// bytes before the piece cost their share). T is the least end that covers the first stretch. On long
// inputs the later stretches fill every model and the first stretch stays
// whole; within it every model takes a piece. Cuts that would leave a piece
// shorter than MIN_PIECE are left out.
void plan_first_stretch(ParallelEncoder& p, uint64_t size, size_t models) {
    p.cut_count = 0;
    models = std::min(models, MAX_PIECES);
    const uint64_t first = match_slide_at(p.match_mode, 0);
    const uint64_t length = std::min(first, size);
    if (models < 2 || length < 2 * MIN_PIECE) return;
    // load[]: the later stretches alone; whole[]: after the first stretch
    // whole on one model, as the stretches are started in stream order.
    double load[MAX_PIECES] = {};
    double whole[MAX_PIECES] = {double(length)};
    const double stretch_start = PRIME_COST * p.half_window;
    for (uint64_t at = first; at < size; at += p.half_window + 1) {
        const double work = stretch_start + double(std::min<uint64_t>(size - at, p.half_window + 1));
        *std::min_element(load, load + models) += work;
        *std::min_element(whole, whole + models) += work;
        if (*std::min_element(load, load + models) >= double(length)) return;  // no piece would pay
    }
    std::sort(load, load + models);
    // How far the pieces reach when every model ends by `end`; the pieces'
    // starts go to cut[0..pieces), cut[0] being 0.
    double cut[MAX_PIECES];
    size_t pieces = 0;
    auto reach = [&](double end) {
        double q = 0;
        pieces = 0;
        for (size_t k = 0; k < models && q < double(length); k++) {
            const double run = end - load[k] - PRIME_COST * q;
            if (run <= 0) break;
            cut[pieces++] = q;
            q += run;
        }
        return q;
    };
    double low = 0, high = double(length) + load[0];
    for (int i = 0; i < 60; i++) {
        const double mid = (low + high) / 2;
        (reach(mid) >= double(length) ? high : low) = mid;
    }
    reach(high);
    uint64_t last = 0;
    for (size_t k = 1; k < pieces; k++) {
        const uint64_t at = static_cast<uint64_t>(cut[k]);
        if (at + MIN_PIECE > length) break;
        if (at >= last + MIN_PIECE) {
            p.cuts[p.cut_count++] = at;
            last = at;
        }
    }
    // Cuts left out may leave a loaded model more than they save: the
    // pieces must end the run before the whole first stretch would.
    double end = *std::max_element(load, load + models);
    for (size_t k = 0; k <= p.cut_count; k++) {
        const double from = k == 0 ? 0 : double(p.cuts[k - 1]);
        const double to = k == p.cut_count ? double(length) : double(p.cuts[k]);
        end = std::max(end, load[k] + PRIME_COST * from + to - from);
    }
    if (end >= *std::max_element(whole, whole + models)) p.cut_count = 0;
}

// How many batches with the match model an input of `size` bytes makes
// (batch_end), counted up to `most`: each is one match job.
size_t match_batches(const ParallelEncoder& p, uint64_t size, size_t most) {
    size_t count = 0;
    for (uint64_t at = 0; at < size && count < most; at = batch_end(p, at)) count++;
    return count;
}

// The helper threads of the sort of the match model taken `order`-th (0:
// first) of `sorters` on `threads` threads: the threads the sorts leave
// over, shared out. A sort with helpers is the radix sort, which takes a
// third more processor time than the library's, and has passes on one
// thread (its first passes over the keys, the stack pass after it):
// - where every sort can have a helper, each takes the share rounded up,
//   a few threads more than asked for where it does not come out even,
//   which take the processors that the others' passes on one thread leave
//   idle: 2 each for 7 sorts on 15 threads (-m5 on 16 MB) measured 0.91 to
//   0.96 times the wall time of the 8 spare threads shared out exactly;
// - below that, the spare threads go one each to the sorts after the
//   first and no more (sorts of 2 threads beyond the processors lose to the
//   library's sorts alone: 12 of them on 15 threads, -m3 on 18 MB of
//   executables, measured 1.06 times their wall time). The first batch is
//   the shortest sort, and the next ones are the first that coding, which
//   runs in order, waits for (free_sorters is a stack, taken from its top
//   in stream order).
// The sort takes at most 7 helpers.
unsigned sort_helpers_for(unsigned threads, unsigned sorters, unsigned order) {
    const unsigned spare = threads > sorters ? threads - sorters : 0;
    if (spare >= sorters) return (spare + sorters - 1) / sorters;
    return order >= 1 && order <= spare ? 1 : 0;
}

bool is_slide(const ParallelEncoder& p, uint64_t index) {
    if (p.match_mode == 0) return false;
    const uint64_t first = match_slide_at(p.match_mode, 0);
    return index >= first && (index - first) % (p.half_window + 1) == 0;
}

bool allocate_slot(ParallelEncoder& p) {
    std::unique_ptr<Batch> b(new (std::nothrow) Batch);
    if (!b) return false;
    b->history_offset = std::max<size_t>(p.half_window, CONTEXT_BYTES);
    b->input = allocate(b->history_offset + p.max_batch);
    b->classes = allocate(p.max_batch + 1);
    b->ranks = allocate(p.max_batch);
    b->part_ids = allocate(p.max_batch + 8);
    b->out = allocate(encode_space(p.max_batch));
    if (!b->input || !b->classes || !b->ranks || !b->part_ids || !b->out) return false;
    p.slots.push_back(std::move(b));
    return true;
}

// ---- The stages' work, run outside the lock

// The batch's match predictions into classes[1..length]: a batch of the
// first stretch from the stream's bytes up to its end, any other from the
// half window before it (each such batch is a whole stretch, or the start
// of one when the input ends). The sorter's memory is reserved, so neither
// can fail.
void run_match(ParallelEncoder& p, Batch& b, SortedMatch& s) {
    uint8_t* const predictions = b.classes.get() + 1;
    if (b.start < match_slide_at(p.match_mode, 0)) {
        sorted_match_first(s, p.match_mode, 0, p.first_stretch.get(), static_cast<uint32_t>(b.start),
                           static_cast<uint32_t>(b.start + b.length), predictions);
    } else {
        sorted_match_after_slide(s, p.match_mode, 0, b.bytes() - p.half_window, b.bytes(),
                                 static_cast<uint32_t>(b.length), predictions);
    }
}

// The model step's table work for one byte `c` at a position of this part's
// hash `hash`, whose prediction is `*cls`: the triple as prepared, the class
// of the byte against it (written over the prediction), the triple after.
template <bool match>
VOZIDU_HOT void slot_step(SymbolRankTable& table, uint32_t hash, uint8_t c, uint8_t* cls) {
    const uint32_t stored = rank_table_load_exact(table, hash);
    const uint32_t prepared = match ? promote_packed(stored, *cls) : stored;
    const uint32_t equal = equal_slots(prepared, c);
    *cls = equal != 0 ? static_cast<uint8_t>(__builtin_ctz(equal) / 8) : SLOT_CLASS_LITERAL;
    const uint32_t advanced = promote_packed(prepared, c);
    if (advanced != stored) rank_table_store_packed(table, hash, advanced);
}

// The context hash before the byte at `byte`, from the bytes before it
// (which may lie in the context bytes before the batch). A hash of context
// length L holds something of each of the last L bytes and nothing of any
// older one (rank_table.h), so L steps from 0 give it.
template <uint8_t context_length>
VOZIDU_HOT uint32_t context_hash_at(const uint8_t* byte) {
    uint32_t hash = 0;
    for (int k = context_length; k > 0; k--) hash = next_context_hash(hash, byte[-k], context_length);
    return hash;
}

// The literal context before the byte at `byte`.
VOZIDU_HOT uint32_t literal_context_at(const uint8_t* byte) { return uint32_t{byte[-2]} << 8 | byte[-1]; }

// Gathers into at[] the positions base..base+n-1 whose part nibble (`shift`
// 0 for the hash, 4 for the literal context) is `part`; returns their count.
inline size_t gather_part(const uint8_t* ids, size_t base, size_t n, int shift, uint32_t part, uint32_t* at) {
    size_t count = 0;
    size_t k = 0;
#if VOZIDU_SSE2
    // Sixteen positions a step: a mask of the ours, then one entry per bit.
    const __m128i nibble = _mm_set1_epi8(15);
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(part));
    for (; k + 16 <= n; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ids + base + k));
        const __m128i own = _mm_and_si128(_mm_srli_epi16(v, shift), nibble);
        uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(own, wanted)));
        for (; mask != 0; mask &= mask - 1) {
            at[count++] = static_cast<uint32_t>(base + k + static_cast<size_t>(__builtin_ctz(mask)));
        }
    }
#endif
    // Branch-free: each position is written, and kept only when it is ours.
    for (; k < n; k++) {
        at[count] = static_cast<uint32_t>(base + k);
        count += ((ids[base + k] >> shift) & 15) == part;
    }
    return count;
}

// Part `part` of the model stage of batch `b`: the triples of the part's
// hashes and the lists of its literal contexts, position by position in
// stream order. Every table entry it touches belongs to this part alone.
template <uint8_t context_length, bool match>
void run_part(ParallelEncoder& p, Batch& b, size_t part) {
    SymbolRankTable table = p.rank_table;
    LiteralLists lists = p.literals;
    const uint8_t* in = b.bytes();
    const uint8_t* ids = b.part_ids.get();
    uint8_t* classes = b.classes.get();
    uint8_t* ranks = b.ranks.get();
    const uint32_t me = static_cast<uint32_t>(part);
    // This part's positions among GATHER_BYTES bytes, with their contexts.
    uint32_t at[GATHER_BYTES], context[GATHER_BYTES];
    for (size_t base = 0; base < b.length; base += GATHER_BYTES) {
        const size_t n = std::min(GATHER_BYTES, b.length - base);
        const size_t slots = gather_part(ids, base, n, 0, me, at);
        for (size_t k = 0; k < slots; k++) context[k] = context_hash_at<context_length>(in + at[k]);
        const bool touch = b.start + base < TOUCH_FIRST_BYTES;
        for (size_t k = 0; k < slots; k++) {
            if (k + PREFETCH_AHEAD < slots) rank_table_prefetch(table, context[k + PREFETCH_AHEAD]);
            if (touch) rank_table_touch(table, context[k]);
            slot_step<match>(table, context[k], in[at[k]], classes + at[k]);
        }
        const size_t found = gather_part(ids, base, n, 4, me, at);
        for (size_t k = 0; k < found; k++) context[k] = literal_context_at(in + at[k]);
        // A list is filled from its reset value where it is first asked for,
        // ahead of its use; nothing reads a list before, so that changes nothing.
        for (size_t k = 0; k < PREFETCH_AHEAD && k < found; k++) literal_list(lists, context[k]);
        for (size_t k = 0; k < found; k++) {
            if (k + PREFETCH_AHEAD < found) {
                literal_list_prefetch_lines(literal_list(lists, context[k + PREFETCH_AHEAD]));
            }
            uint8_t* list = literal_list_memory(lists, context[k]);
            ranks[at[k]] = static_cast<uint8_t>(literal_rank_and_update(lists, list, in[at[k]]));
        }
    }
}

void run_model(ParallelEncoder& p, Batch& b, size_t part) {
    with_byte_loop(p.context_length, p.match_mode != 0,
                   [&](auto length, auto match) { run_part<length(), match()>(p, b, part); });
}

// Notes each byte's two model parts (see Batch::part_ids).
template <uint8_t context_length>
void find_parts(const ParallelEncoder& p, Batch& b) {
    const uint8_t* in = b.bytes();
    uint8_t* ids = b.part_ids.get();
    uint32_t hash = context_hash_at<context_length>(in);
    for (size_t i = 0; i < b.length; i++) {
        const uint32_t literal_context = literal_context_at(in + i);
        ids[i] = static_cast<uint8_t>(hash_part(hash, p.parts) | literal_part(literal_context, p.parts) << 4);
        hash = next_context_hash(hash, in[i], context_length);
    }
}

void find_parts_for(const ParallelEncoder& p, Batch& b) {
    with_context_length(p.context_length, [&](auto length) { find_parts<length()>(p, b); });
}

void run_events(Batch& b) {
    classes_to_events(b.classes.get(), b.ranks.get(), b.length, b.part_ids.get(), b.ranks.get(), &b.span);
}

void run_coding(ParallelEncoder& p, Batch& b) {
    b.out_length = 0;
    encode_events(p.core, b.bytes(), b.length, b.span, b.part_ids.get(), b.ranks.get(), b.out.get(),
                  &b.out_length);
}

// ---- Scheduling, under the lock

// The batch before `i` in the queue, or null when it has left the queue.
Batch* before(ParallelEncoder& p, size_t i) { return i > 0 ? p.queue[i - 1] : nullptr; }

// The oldest batch that is not yet coded may be coded once its events are
// made; the ones after it wait for it.
Job find_coding(ParallelEncoder& p) {
    for (Batch* b : p.queue) {
        if (b->stage == Stage::coded) continue;
        if (b->stage == Stage::to_code) return Job{JobKind::coding, b, 0};
        break;
    }
    return Job{};
}

Job find_events(ParallelEncoder& p) {
    for (Batch* b : p.queue) {
        if (b->stage == Stage::to_events) return Job{JobKind::events, b, 0};
    }
    return Job{};
}

Job find_split(ParallelEncoder& p) {
    for (Batch* b : p.queue) {
        if (b->stage == Stage::preparing && b->split == JobState::waiting) return Job{JobKind::split, b, 0};
    }
    return Job{};
}

// Moves batch `i` from preparing to modelling when it is ready: its parts
// found, its predictions made, and those of the batch before it too, whose
// last (or, once that batch is gone, the carried one) is the prediction
// before its first byte. True when it is modelling.
bool enter_modelling(ParallelEncoder& p, size_t i) {
    Batch* b = p.queue[i];
    if (b->stage != Stage::preparing) return b->stage == Stage::modelling;
    if (b->split != JobState::done || b->match != JobState::done) return false;
    const Batch* prev = before(p, i);
    if (prev != nullptr && prev->match != JobState::done) return false;
    if (p.match_mode != 0) b->classes[0] = prev != nullptr ? prev->classes[prev->length] : p.carried_prediction;
    b->stage = Stage::modelling;
    return true;
}

// A part of a batch runs once the same part of the batch before it is done.
Job find_model(ParallelEncoder& p) {
    for (size_t i = 0; i < p.queue.size(); i++) {
        if (!enter_modelling(p, i)) continue;
        Batch* b = p.queue[i];
        const Batch* prev = before(p, i);
        for (size_t j = 0; j < p.parts; j++) {
            if (b->parts[j] != JobState::waiting) continue;
            if (prev != nullptr && prev->parts[j] != JobState::done) continue;
            return Job{JobKind::model, b, j};
        }
    }
    return Job{};
}

// A match job takes a sorter; with none free, the batches wait.
Job find_match(ParallelEncoder& p) {
    if (p.free_sorters.empty()) return Job{};
    for (Batch* b : p.queue) {
        if (b->stage == Stage::preparing && b->match == JobState::waiting) return Job{JobKind::match, b, 0};
    }
    return Job{};
}

Job find_job(ParallelEncoder& p, JobKind kind) {
    switch (kind) {
        case JobKind::coding: return find_coding(p);
        case JobKind::events: return find_events(p);
        case JobKind::split: return find_split(p);
        case JobKind::model: return find_model(p);
        case JobKind::match: return find_match(p);
        case JobKind::none: break;
    }
    return Job{};
}

// The next job any thread may run, in the order of JOB_PRIORITY, marked as
// started.
Job next_job(ParallelEncoder& p) {
    for (JobKind kind : JOB_PRIORITY) {
        const Job job = find_job(p, kind);
        if (job.kind == JobKind::none) continue;
        Batch* b = job.batch;
        switch (job.kind) {
            case JobKind::match:
                b->match = JobState::running;
                b->sorter = p.free_sorters.back();
                p.free_sorters.pop_back();
                break;
            case JobKind::split: b->split = JobState::running; break;
            case JobKind::model: b->parts[job.part] = JobState::running; break;
            case JobKind::events: b->stage = Stage::making_events; break;
            case JobKind::coding: b->stage = Stage::coding; break;
            case JobKind::none: break;
        }
        return job;
    }
    return Job{};
}

// True once no batch will ever need a match job again: the input has
// ended, so every batch is queued, and none waits for its predictions.
bool matching_over(const ParallelEncoder& p) {
    if (!p.input_ended) return false;
    for (const Batch* b : p.queue) {
        if (b->match == JobState::waiting) return false;
    }
    return true;
}

// Marks the job done. Returns the sorter a match job held when no match
// job is left to take it: the worker releases its memory outside the lock,
// beside the stages still running, rather than the caller's thread one
// sorter after the other once everything is coded (at -m5 each sorter
// holds some 60 MB, and releasing seven of them took 20 ms).
SortedMatch* finish_job(ParallelEncoder& p, const Job& job) {
    Batch* b = job.batch;
    SortedMatch* spent = nullptr;
    switch (job.kind) {
        case JobKind::match:
            b->match = JobState::done;
            if (matching_over(p)) {
                spent = b->sorter;
            } else {
                p.free_sorters.push_back(b->sorter);
            }
            b->sorter = nullptr;
            break;
        case JobKind::split: b->split = JobState::done; break;
        case JobKind::model:
            b->parts[job.part] = JobState::done;
            if (++b->parts_done == p.parts) b->stage = Stage::to_events;
            break;
        case JobKind::events: b->stage = Stage::to_code; break;
        case JobKind::coding: b->stage = Stage::coded; break;
        case JobKind::none: break;
    }
    return spent;
}

void run_job(ParallelEncoder& p, const Job& job) {
    switch (job.kind) {
        case JobKind::match: run_match(p, *job.batch, *job.batch->sorter); break;
        case JobKind::model: run_model(p, *job.batch, job.part); break;
        case JobKind::split: find_parts_for(p, *job.batch); break;
        case JobKind::events: run_events(*job.batch); break;
        case JobKind::coding: run_coding(p, *job.batch); break;
        case JobKind::none: break;
    }
}

void worker(ParallelEncoder* p) {
    std::unique_lock<std::mutex> guard(p->lock);
    for (;;) {
        if (p->stopping.load(std::memory_order_relaxed)) return;
        const Job job = next_job(*p);
        if (job.kind == JobKind::none) {
            p->changed.wait(guard);
            continue;
        }
        guard.unlock();
        run_job(*p, job);
        guard.lock();
        SortedMatch* const spent = finish_job(*p, job);
        p->changed.notify_all();
        if (spent != nullptr) {
            // No thread touches it again; parallel_destroy's release of it
            // then finds nothing held.
            guard.unlock();
            sorted_match_free(*spent);
            guard.lock();
        }
    }
}

// Allocates the remaining batches and match models and starts the workers,
// when the first batch is handed over. Fewer match models than workers, if
// memory runs short, only means fewer stretches at a time.
Status start_workers(ParallelEncoder& p) {
    const size_t models = p.match_mode == 0 ? 0 : p.options.match_models;
    const size_t slot_count = p.match_mode == 0 ? SLOTS_WITHOUT_MATCH : models + 1;
    while (p.slots.size() < slot_count && allocate_slot(p)) {
    }
    if (p.slots.size() < 2) return STATUS_NO_MEMORY;
    while (p.sorters.size() < models) {
        std::unique_ptr<SortedMatch> s(new (std::nothrow) SortedMatch);
        if (!s) break;
        if (!sorted_match_reserve(*s, p.match_mode, 0)) {
            sorted_match_free(*s);
            break;
        }
        p.free_sorters.push_back(s.get());
        p.sorters.push_back(std::move(s));
    }
    if (models > 0 && p.sorters.empty()) return STATUS_NO_MEMORY;
    // Fewer stretches at a time than threads (the memory bound or the
    // input's length allows no more): the threads left over share out the
    // sorts (sort_helpers_for).
    const unsigned sorters = static_cast<unsigned>(p.sorters.size());
    for (unsigned k = 0; k < sorters; k++) {
        p.sorters[k]->sort_helpers = sort_helpers_for(p.options.threads, sorters, sorters - 1 - k);
    }
    // Workers that fault in the tables' small pages side by side contend for
    // the page-table locks and flush one another's address caches on every
    // first write; a full first batch touches most of the tables anyway.
    model_expect_large_input(p.core.models);
    try {
        for (unsigned t = 0; t < p.options.threads; t++) p.workers.emplace_back(worker, &p);
    } catch (const std::system_error&) {
        // Run on the workers that did start.
    }
    if (p.workers.empty()) return STATUS_NO_MEMORY;
    p.started = true;
    return STATUS_OK;
}

// Opens a batch in a free slot at next_start. False when no slot is free.
bool open_batch(ParallelEncoder& p) {
    Batch* b = nullptr;
    for (auto& slot : p.slots) {
        if (slot->stage == Stage::free) {
            b = slot.get();
            break;
        }
    }
    if (b == nullptr) return false;
    b->start = p.next_start;
    b->length = 0;
    b->capacity = static_cast<size_t>(batch_end(p, b->start) - b->start);
    const bool slides = is_slide(p, b->start);
    if (b->start == 0) {
        std::memset(b->bytes() - CONTEXT_BYTES, 0, CONTEXT_BYTES);
    } else if (slides && b->start == match_slide_at(p.match_mode, 0)) {
        // The first stretch's batches can be shorter than the half window.
        std::memcpy(b->bytes() - p.half_window, p.first_stretch.get() + b->start - p.half_window, p.half_window);
    } else {
        // The newest batch in the queue is the one before, which stays queued
        // until this one has opened. Its bytes and the context bytes before
        // them hold at least CONTEXT_BYTES; with the match model it holds the
        // half window (batch_end).
        Batch& prev = *p.queue.back();
        const size_t copied = slides ? std::max<size_t>(p.half_window, CONTEXT_BYTES) : CONTEXT_BYTES;
        std::memcpy(b->bytes() - copied, prev.bytes() + prev.length - copied, copied);
    }
    b->stage = Stage::filling;
    b->match = p.match_mode != 0 ? JobState::waiting : JobState::done;
    b->split = JobState::waiting;
    std::fill(b->parts, b->parts + MAX_PARTS, JobState::waiting);
    b->parts_done = 0;
    b->out_length = b->out_taken = 0;
    b->sorter = nullptr;
    p.filling = b;
    return true;
}

// The batch's bytes coded here and now, as the single-threaded encoder
// does: for an input that never filled a batch, so no worker exists, and
// for the batches that the first batch keeps here (submit).
void code_in_caller(ParallelEncoder& p, Batch& b) {
    size_t used = 0;
    while (used < b.length) {
        used += encode_bytes(p.core, b.bytes() + used, b.length - used, b.out.get(), encode_space(p.max_batch),
                             &b.out_length);
    }
    // The batch's room takes every block its bytes make.
    encode_held(p.core, b.out.get(), encode_space(p.max_batch), &b.out_length);
    p.filling = nullptr;
    p.next_start += b.length;
    std::lock_guard<std::mutex> guard(p.lock);
    // Done with every stage, for the batch after it, which workers may run.
    b.split = JobState::done;
    std::fill(b.parts, b.parts + p.parts, JobState::done);
    b.parts_done = p.parts;
    b.stage = Stage::coded;
    p.queue.push_back(&b);
}

// Hands the filling batch to the workers (starting them the first time), or
// codes it here where the first batch said that threads do not pay.
void submit(ParallelEncoder& p) {
    Batch* b = p.filling;
    if (p.alone || (p.options.first_batch_decides && !p.started && b->start == 0 && p.match_mode == 0)) {
        // The next batch opens while this one waits to be taken: it needs a
        // second slot.
        if (p.slots.size() < 2 && !allocate_slot(p)) {
            p.status = STATUS_NO_MEMORY;
            return;
        }
        code_in_caller(p, *b);
        // A stream this much shorter than its input is mostly slot-0 hits,
        // which the single-threaded loop codes for a few ns a byte, while
        // the stages' passes over the batch cost more than that (and long
        // runs fall in a few model parts, which the threads cannot share).
        if (b->start == 0) p.alone = b->out_length * ALONE_RATIO < b->length;
        return;
    }
    p.filling = nullptr;
    p.next_start += b->length;
    if (!p.started && p.status == STATUS_OK) p.status = start_workers(p);
    std::lock_guard<std::mutex> guard(p.lock);
    b->stage = Stage::preparing;
    p.queue.push_back(b);
    p.changed.notify_all();
}

}  // namespace

ParallelEncoder* parallel_create(Encoder& e, const ParallelOptions& options) {
    auto p = std::unique_ptr<ParallelEncoder>(new (std::nothrow) ParallelEncoder(e, options));
    if (!p) return nullptr;
    const size_t threads = std::min(std::max(options.threads, 2u), MAX_ENCODER_THREADS);
    const size_t slots = std::max(SLOTS_WITHOUT_MATCH, threads + 1);
    try {
        p->slots.reserve(slots);
        p->queue.reserve(slots);
        p->free_sorters.reserve(threads);
        p->sorters.reserve(threads);
        p->workers.reserve(threads);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    p->options.threads = static_cast<unsigned>(threads);
    p->options.match_models = static_cast<unsigned>(
        options.match_models == 0 ? threads : std::min<size_t>(options.match_models, threads));
    p->options.batch_bytes = std::max<size_t>(options.batch_bytes, 1);
    p->match_mode = e.settings.match_mode;
    p->context_length = e.settings.context_length;
    p->half_window = MATCH_WINDOW_SIZE[p->match_mode] / 2;
    p->max_batch = p->match_mode == 0 ? p->options.batch_bytes : size_t{p->half_window} + 1;
    p->parts = std::min<size_t>(p->options.threads, MAX_PARTS);
    p->rank_table = e.models.rank_table;
    p->literals = e.models.literals;
    p->carried_prediction = 0;  // nothing is predicted before the first byte
    if (p->match_mode != 0) {
        p->first_stretch = allocate(match_slide_at(p->match_mode, 0));
        if (!p->first_stretch) return nullptr;
        plan_first_stretch(*p, options.size_hint, p->options.match_models);
        // A model more than the input has batches would never run: the
        // threads it would have taken help the sorts (start_workers).
        const size_t batches = match_batches(*p, options.size_hint, p->options.match_models);
        p->options.match_models = static_cast<unsigned>(std::max<size_t>(batches, 1));
    }
    if (!allocate_slot(*p)) return nullptr;
    return p.release();
}

void parallel_destroy(ParallelEncoder* p) {
    if (p == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(p->lock);
        p->stopping.store(true);
        p->changed.notify_all();
    }
    for (std::thread& t : p->workers) t.join();
    for (auto& s : p->sorters) sorted_match_free(*s);
    delete p;
}

size_t parallel_feed(ParallelEncoder& p, const uint8_t* in, size_t size) {
    size_t taken = 0;
    while (taken < size && p.status == STATUS_OK) {
        if (p.filling == nullptr) {
            std::lock_guard<std::mutex> guard(p.lock);
            if (!open_batch(p)) break;
        }
        Batch& b = *p.filling;
        const size_t n = std::min(size - taken, b.capacity - b.length);
        std::memcpy(b.bytes() + b.length, in + taken, n);
        if (p.first_stretch && b.start < match_slide_at(p.match_mode, 0)) {
            std::memcpy(p.first_stretch.get() + b.start + b.length, in + taken, n);  // never past the slide
        }
        b.length += n;
        taken += n;
        if (b.length == b.capacity) submit(p);
    }
    return taken;
}

void parallel_end_input(ParallelEncoder& p) {
    if (p.input_ended) return;
    if (p.filling != nullptr && p.filling->length == 0) {
        p.filling->stage = Stage::free;
        p.filling = nullptr;
    }
    if (p.filling != nullptr && !p.started && !p.options.thread_single_batch) {
        code_in_caller(p, *p.filling);
    } else if (p.filling != nullptr) {
        submit(p);
    }
    std::lock_guard<std::mutex> guard(p.lock);
    p.input_ended = true;
    p.changed.notify_all();
}

size_t parallel_take(ParallelEncoder& p, uint8_t* out, size_t capacity, bool wait) {
    size_t written = 0;
    std::unique_lock<std::mutex> guard(p.lock);
    while (!p.queue.empty() && written < capacity) {
        Batch& b = *p.queue.front();
        if (b.stage != Stage::coded) {
            if (!wait || p.status != STATUS_OK) break;
            p.changed.wait(guard);
            continue;
        }
        const size_t n = std::min(b.out_length - b.out_taken, capacity - written);
        std::memcpy(out + written, b.out.get() + b.out_taken, n);
        b.out_taken += n;
        written += n;
        if (b.out_taken < b.out_length) break;
        // The newest batch stays until the next one has opened: that one may
        // copy its half window from it.
        if (&b == p.queue.back() && !p.input_ended && p.filling == nullptr) break;
        if (p.match_mode != 0) p.carried_prediction = b.classes[b.length];
        // Once the last batch of the first stretch leaves, every batch of it
        // has been predicted and the first slide's batch has taken its half
        // window.
        if (p.first_stretch && b.start + b.length == match_slide_at(p.match_mode, 0)) p.first_stretch.reset();
        b.stage = Stage::free;
        p.queue.erase(p.queue.begin());
        wait = false;  // a slot is free: the caller can go on feeding
    }
    return written;
}

bool parallel_has_output(ParallelEncoder& p) {
    std::lock_guard<std::mutex> guard(p.lock);
    return !p.queue.empty() && p.queue.front()->stage == Stage::coded &&
           p.queue.front()->out_taken < p.queue.front()->out_length;
}

bool parallel_drained(ParallelEncoder& p) {
    std::lock_guard<std::mutex> guard(p.lock);
    return p.input_ended && p.queue.empty();
}

Status parallel_status(ParallelEncoder& p) { return p.status; }

ParallelProgress parallel_compress(ParallelEncoder& p, const uint8_t* in, size_t size, size_t* in_used,
                                   uint8_t* out, size_t capacity, size_t* written) {
    for (;;) {
        *written += parallel_take(p, out + *written, capacity - *written, false);
        if (*written == capacity && parallel_has_output(p)) return ParallelProgress::output_full;
        if (*in_used == size) return ParallelProgress::done;
        const size_t taken = parallel_feed(p, in + *in_used, size - *in_used);
        *in_used += taken;
        if (p.status != STATUS_OK) return ParallelProgress::failed;
        if (taken == 0) {
            // Every batch waits for its stream bytes to go out.
            if (*written == capacity) return ParallelProgress::output_full;
            *written += parallel_take(p, out + *written, capacity - *written, true);
        }
    }
}

ParallelProgress parallel_finish(ParallelEncoder& p, uint8_t* out, size_t capacity, size_t* written) {
    parallel_end_input(p);
    for (;;) {
        *written += parallel_take(p, out + *written, capacity - *written, true);
        if (p.status != STATUS_OK) return ParallelProgress::failed;
        if (parallel_drained(p)) return ParallelProgress::done;
        if (*written == capacity) return ParallelProgress::output_full;
    }
}

size_t encoder_memory(const CodecSettings& settings, unsigned threads, unsigned match_models) {
    const size_t window = MATCH_WINDOW_SIZE[settings.match_mode];
    // The rank table, the literal lists with their flags, the encoder's buffers.
    const size_t tables = 3 * RANK_TABLE_TRIPLES + LITERAL_CONTEXTS * (LITERAL_LIST_SIZE + 1) + sizeof(Encoder);
    // The match stage of a stretch: the sort's memory (the predictions are
    // a batch's). The single-threaded encoder holds the stretch with the
    // half window before it and the predictions besides.
    const size_t model = window == 0 ? 0 : sorted_match_memory(settings.match_mode);
    if (threads <= 1) return tables + (window == 0 ? 0 : model + window / 2 + window + window + 1);
    threads = std::min(threads, MAX_ENCODER_THREADS);
    const size_t models = match_models == 0 ? threads : std::min(match_models, threads);
    const size_t batch = window == 0 ? ParallelOptions{}.batch_bytes : window / 2 + 1;
    // Input with its half-window room; predictions (then classes), ranks
    // and part numbers, a byte each per input byte; and the stream bytes made
    // (which never exceed 73/72 of the bytes coded, and the carried block).
    const size_t slot = window / 2 + 4 * batch + batch + batch / 72 + MAX_BLOCK_BYTES + 256;
    const size_t slots = window == 0 ? SLOTS_WITHOUT_MATCH : models + 1;
    // Each thread's stack holds its gathering arrays, 32 KiB.
    const size_t stacks = threads * (size_t{128} << 10);
    // The copy of the first stretch (S bytes) adds at most a half window for
    // a while: the batches' half-window rooms stay untouched until the first
    // slide, and the copy is released soon after the first slide's batch has
    // taken its half window.
    return tables + (window == 0 ? 0 : models) * model + slots * slot + stacks;
}

unsigned match_models_within(const CodecSettings& settings, unsigned threads, uint64_t limit) {
    unsigned models = std::min(threads, MAX_ENCODER_THREADS);
    while (models > 0 && encoder_memory(settings, threads, models) > limit) models--;
    return models;
}

}  // namespace vozidu
