// The storing thread (see storer.h). Records travel in a ring of batches: the
// walk fills one batch while the thread adds the records of the batches before
// it, in order. The walk waits only when every batch is on its way, the thread
// only when none is. A batch holds its records' values one after the other, each
// ending in its NUL, and for each record which values it was given and which of
// them repeat the record before's (the files of one directory share its text):
// those are not copied again.
#include "kestro/storer.h"

#include "dos/file.h"
#include "isam/isam.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// A batch goes to the thread with 256 records, or once it holds 20 KiB of values:
// the ring then holds 640 KiB at most, but for the last record of each batch
// (within the room reserved past the bound, unless one value is longer).
constexpr size_t BATCH_RECORDS = 256;
constexpr size_t BATCHES = 32;
constexpr size_t BATCH_BYTES = 20 * 1024;
constexpr size_t BATCH_ROOM = BATCH_BYTES + 8 * 1024;
constexpr size_t NOT_GIVEN = SIZE_MAX;

// Per record: bit k set when value k was given, bit STORER_VALUES + k when it is
// the value k of the record before, which is then not copied again.
using value_bits = uint32_t;
static_assert(2 * STORER_VALUES <= 32, "two bits per value");
constexpr value_bits given_bit(int k) { return value_bits(1) << k; }
constexpr value_bits repeat_bit(int k) { return value_bits(1) << (STORER_VALUES + k); }

struct batch {
    std::string bytes;
    std::vector<value_bits> given;
    // Where the last record's values begin in bytes (NOT_GIVEN: it had none).
    std::array<size_t, STORER_VALUES> last_at;
};

void clear_batch(batch &b)
{
    b.bytes.clear();
    b.given.clear();
    b.last_at.fill(NOT_GIVEN);
}

struct storing {
    isam_db *db = nullptr;
    isam_index *index = nullptr;
    const storer_derived *derived = nullptr;
    // The derived value of the record being added: the thread's while it stores,
    // the walk's when it adds a record itself (the thread has stored the others).
    std::string made;
    int depth = 0; // storer_begin calls not yet ended
    bool threaded = false;
    std::thread thread;
    std::mutex mu;
    std::condition_variable filled, emptied;
    // Batch n is batches[n % BATCHES]. Changed under mu; submitted only by the
    // walk, taken only by the thread.
    uint64_t submitted = 0; // batches handed to the thread
    uint64_t taken = 0;     // of them, stored
    bool ending = false;
    std::array<batch, BATCHES> batches;
    // The walk's own: batch submitted % BATCHES is the walk's to fill (the thread
    // has stored what it held before).
    bool filling = false;
};

storing st;
std::atomic<uint64_t> stored{0}, refused{0};
std::atomic<int16_t> first_error{0};
std::atomic<int> first_cause{0};

using lock = std::unique_lock<std::mutex>;

void add_one(const char **values)
{
    if (const storer_derived *d = st.derived; d && !values[d->to] && values[d->from]) {
        st.made.clear();
        d->make(values[d->from], st.made);
        values[d->to] = st.made.empty() ? nullptr : st.made.c_str();
    }
    dos_error_clear();
    if (iaddrec(st.db, st.index, values) == 1) {
        stored.fetch_add(1, std::memory_order_relaxed);
    } else if (refused.fetch_add(1, std::memory_order_relaxed) == 0) {
        first_error.store(isam_errno, std::memory_order_relaxed);
        first_cause.store(dos_error_code(), std::memory_order_relaxed);
    }
}

void store_batch(batch &b)
{
    const char *at = b.bytes.data();
    const char *before[STORER_VALUES] = {};
    for (value_bits bits : b.given) {
        const char *values[STORER_VALUES];
        for (int k = 0; k < STORER_VALUES; k++) {
            if (!(bits & given_bit(k))) {
                values[k] = nullptr;
            } else if (bits & repeat_bit(k)) {
                values[k] = before[k];
            } else {
                values[k] = at;
                at += std::strlen(at) + 1;
            }
            before[k] = values[k];
        }
        add_one(values);
    }
    clear_batch(b);
}

void run_thread()
{
    lock lk(st.mu);
    for (;;) {
        st.filled.wait(lk, [] { return st.taken < st.submitted || st.ending; });
        if (st.taken == st.submitted)
            return;
        batch &b = st.batches[st.taken % BATCHES];
        lk.unlock();
        store_batch(b);
        lk.lock();
        st.taken++;
        st.emptied.notify_one();
    }
}

batch &batch_to_fill() { return st.batches[st.submitted % BATCHES]; }

// Hand the batch being filled to the thread.
void submit()
{
    lock lk(st.mu);
    st.submitted++;
    st.filling = false;
    st.filled.notify_one();
}

// Wait until the thread has stored every batch handed to it.
void wait_until_stored()
{
    lock lk(st.mu);
    st.emptied.wait(lk, [] { return st.taken == st.submitted; });
}

// Wait until the batch to be filled next is not on its way.
void wait_for_room()
{
    lock lk(st.mu);
    st.emptied.wait(lk, [] { return st.submitted - st.taken < BATCHES; });
    st.filling = true;
}

// Start the thread with the signals the program handles blocked in it: they are
// the walk's. Those a thread's own fault raises (a file grown past its limit,
// among others) stay as they are.
bool start_thread()
{
    sigset_t handled, old;
    sigfillset(&handled);
    for (int sig : {SIGXFSZ, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        sigdelset(&handled, sig);
    pthread_sigmask(SIG_BLOCK, &handled, &old);
    bool started = true;
    try {
        for (batch &b : st.batches) {
            b.bytes.reserve(BATCH_ROOM);
            b.given.reserve(BATCH_RECORDS);
            clear_batch(b);
        }
        st.thread = std::thread(run_thread);
    } catch (const std::exception &) {
        started = false; // the records are stored by the walk itself
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

// The ring's memory given back once the storing has ended (some 900 KiB that
// the phases after the walk need more).
void release_batches()
{
    for (batch &b : st.batches) {
        std::string().swap(b.bytes);
        std::vector<value_bits>().swap(b.given);
        b.last_at.fill(NOT_GIVEN);
    }
}

// Copy a record's values into the batch being filled; false, with the batch as it
// was, when there is no memory for them.
bool copy_into(batch &b, const char *const *values)
{
    const size_t before = b.bytes.size();
    value_bits bits = 0;
    std::array<size_t, STORER_VALUES> at;
    try {
        for (int k = 0; k < STORER_VALUES; k++) {
            at[k] = NOT_GIVEN;
            if (!values[k])
                continue;
            bits |= given_bit(k);
            const size_t last = b.last_at[k];
            if (last != NOT_GIVEN && std::strcmp(b.bytes.data() + last, values[k]) == 0) {
                bits |= repeat_bit(k);
                at[k] = last;
                continue;
            }
            at[k] = b.bytes.size();
            b.bytes.append(values[k], std::strlen(values[k]) + 1);
        }
    } catch (const std::exception &) {
        b.bytes.resize(before);
        return false;
    }
    b.given.push_back(bits); // within the room reserved
    b.last_at = at;
    return true;
}

} // namespace

void storer_begin(isam_db *db, isam_index *index, const storer_derived *derived)
{
    if (st.depth++ > 0)
        return;
    st.db = db;
    st.index = index;
    st.derived = derived;
    st.submitted = st.taken = 0;
    st.ending = false;
    st.filling = false;
    st.threaded = start_thread();
}

void storer_add(const char *const *values)
{
    if (st.threaded) {
        if (!st.filling)
            wait_for_room();
        batch &b = batch_to_fill();
        if (copy_into(b, values)) {
            if (b.given.size() == BATCH_RECORDS || b.bytes.size() >= BATCH_BYTES)
                submit();
            return;
        }
        // No memory to copy the record: it follows the ones before it directly.
        if (!b.given.empty())
            submit();
        wait_until_stored();
        st.filling = false;
    }
    const char *copy[STORER_VALUES];
    std::copy(values, values + STORER_VALUES, copy);
    add_one(copy);
}

void storer_end()
{
    if (st.depth == 0 || --st.depth > 0)
        return;
    if (st.threaded) {
        if (st.filling && !batch_to_fill().given.empty())
            submit();
        {
            lock lk(st.mu);
            st.ending = true;
            st.filled.notify_one();
        }
        st.thread.join();
        st.threaded = false;
        release_batches();
    }
    st.db = nullptr;
    st.index = nullptr;
    st.derived = nullptr;
    std::string().swap(st.made);
}

storer_counts storer_get_counts()
{
    storer_counts c;
    c.stored = stored.load(std::memory_order_relaxed);
    c.refused = refused.load(std::memory_order_relaxed);
    c.first_error = first_error.load(std::memory_order_relaxed);
    c.first_cause = first_cause.load(std::memory_order_relaxed);
    return c;
}
