// The content engine's pool: groups handed over, their steps (the stats of a
// catalogue's files, the first reads, the rest) queued for a pool of threads,
// oldest group first, and each group completed once its last task is done;
// cancelling. What the reads and the plans do: content_read.cpp and
// content_plan.cpp; which thread owns what: content_work.h.
#include "kestro/hostui/content_work.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <new>
#include <sched.h>
#include <utility>

namespace {

// Mark the group done (under the mutex), its classes found.
void complete(content_engine *e, content_work *w)
{
    try {
        finish_group(w);
    } catch (const std::bad_alloc &) {
        w->out_of_memory = true;
    }
    w->done = true;
    if (w == e->awaited)
        e->group_done.notify_one();
}

// Room must be reserved: the push cannot fail.
void enqueue(content_engine *e, content_work *w, size_t task)
{
    e->queue.push_back(queued{w->seq, w, task});
    std::push_heap(e->queue.begin(), e->queue.end());
    e->queue_length.store(e->queue.size(), std::memory_order_relaxed);
    w->pending++;
}

void reserve_queue(content_engine *e, size_t more) { e->queue.reserve(e->queue.size() + more); }

// After the first reads: the files whose first blocks agree with another's
// (read or known) are read to the end. False when nothing is left to read.
bool plan_rest(content_engine *e, content_work *w)
{
    std::vector<size_t> rest;
    try {
        rest = rest_to_read(w);
        reserve_queue(e, rest.size());
    } catch (const std::bad_alloc &) {
        w->out_of_memory = true;
        return false;
    }
    for (size_t i : rest)
        enqueue(e, w, i);
    return w->pending > 0;
}

// Wake threads for new tasks (under the mutex): only as many as the queue holds
// beyond what the busy threads will take next, since waking one costs more than
// a small file's read.
void wake(content_engine *e, size_t tasks)
{
    const size_t busy = e->threads.size() - e->idle;
    if (e->queue.size() <= busy)
        return;
    const size_t n = std::min({tasks, e->queue.size() - busy, e->idle});
    for (size_t i = 0; i < n; i++)
        e->work_ready.notify_one();
}

// Queue the first reads of a planned group (under the mutex): false when there
// are none.
bool queue_first_reads(content_engine *e, content_work *w)
{
    w->step = 1;
    reserve_queue(e, w->tasks.size());
    for (size_t i = 0; i < w->tasks.size(); i++)
        if (w->tasks[i].step == 0)
            enqueue(e, w, i);
    e->files_planned.fetch_add(w->pending, std::memory_order_relaxed);
    return w->pending > 0;
}

// A step's last task is done (under the mutex): the next step, or the classes.
void step_done(content_engine *e, content_work *w)
{
    if (e->cancelled.load()) {
        w->stopped = w->step < 2; // the second reads not planned: no class is sure
        complete(e, w);
        return;
    }
    if (w->step == 0) {
        try {
            plan_group(w);
            if (queue_first_reads(e, w)) {
                wake(e, w->pending);
                return;
            }
        } catch (const std::bad_alloc &) {
            w->out_of_memory = true;
            complete(e, w);
            return;
        }
    }
    if (w->step == 1) {
        w->step = 2;
        if (plan_rest(e, w)) {
            wake(e, w->pending);
            return;
        }
    }
    complete(e, w);
}

// Take one queued task and read it; false when none is queued.
bool take_and_run(content_engine *e, std::unique_lock<std::mutex> &lock, thread_state &local)
{
    if (e->queue.empty())
        return false;
    std::pop_heap(e->queue.begin(), e->queue.end());
    const queued q = e->queue.back();
    e->queue.pop_back();
    e->queue_length.store(e->queue.size(), std::memory_order_relaxed);
    lock.unlock();
    if (q.work->step == 0)
        recheck_files(q.work, q.task, local.dirs);
    else
        read_task(e, q.work->group->files[q.work->tasks[q.task].file], q.work->tasks[q.task],
                  local);
    lock.lock();
    if (--q.work->pending == 0)
        step_done(e, q.work);
    return true;
}

// Yields a thread out of tasks makes before it sleeps: tasks come in faster than
// a sleeping thread is woken, and one that is still awake takes them unasked.
constexpr int SPINS = 256;

void worker(content_engine *e, size_t index)
{
    std::unique_lock<std::mutex> lock(e->mu);
    for (;;) {
        if (e->queue.empty() && !e->stopping) {
            lock.unlock();
            for (int i = 0; i < SPINS && e->queue_length.load(std::memory_order_relaxed) == 0; i++)
                std::this_thread::yield();
            lock.lock();
        }
        e->idle++;
        e->work_ready.wait(lock, [e] { return e->stopping || !e->queue.empty(); });
        e->idle--;
        if (e->stopping && e->queue.empty())
            return;
        take_and_run(e, lock, e->locals[index]);
    }
}

unsigned usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

} // namespace

content_engine *content_begin(const content_options &opt)
{
    content_engine *e = new (std::nothrow) content_engine;
    if (!e)
        return nullptr;
    e->opt = opt;
    if (e->opt.first_block == 0)
        e->opt.first_block = 1;
    if (e->opt.block == 0)
        e->opt.block = 1;
    const unsigned threads = opt.threads ? opt.threads : usable_cores();
    try {
        e->locals.resize(threads + 1);
    } catch (const std::bad_alloc &) {
        delete e;
        return nullptr;
    }
    // The threads start with the signals the program handles blocked: they are
    // the report's. Those a thread's own fault raises stay as they are.
    sigset_t handled, old;
    sigfillset(&handled);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        sigdelset(&handled, sig);
    pthread_sigmask(SIG_BLOCK, &handled, &old);
    for (unsigned i = 0; i < threads; i++) {
        try {
            e->threads.emplace_back(worker, e, size_t(i));
        } catch (const std::exception &) {
            break; // fewer threads; with none, the caller reads while it waits
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return e;
}

int content_submit(content_engine *e, content_group *g)
{
    content_work *w = new (std::nothrow) content_work;
    if (!w)
        return -1;
    w->group = g;
    w->block = e->opt.first_block;
    g->errors.clear();
    g->classes = 0;
    const bool recheck = std::any_of(g->files.begin(), g->files.end(),
                                     [](const content_file &f) { return f.recheck; });
    try {
        if (!recheck)
            plan_group(w); // else once the files are stat'ed
        std::lock_guard<std::mutex> lock(e->mu);
        w->seq = e->next_seq++;
        g->work = w;
        if (recheck) {
            const size_t chunks = (g->files.size() + STAT_CHUNK - 1) / STAT_CHUNK;
            reserve_queue(e, chunks);
            for (size_t c = 0; c < chunks; c++)
                enqueue(e, w, c);
        } else if (!queue_first_reads(e, w))
            step_done(e, w); // the first hashes all known: on to the rest
        wake(e, w->pending);
    } catch (const std::bad_alloc &) {
        // Nothing was queued: room is reserved before the first push.
        g->work = nullptr;
        delete w;
        return -1;
    }
    return 1;
}

void content_cancel(content_engine *e)
{
    std::lock_guard<std::mutex> lock(e->mu);
    e->cancelled.store(true);
    // The queued tasks are not made: their files get the reason "stopped".
    std::vector<queued> dropped;
    dropped.swap(e->queue);
    e->queue_length.store(0, std::memory_order_relaxed);
    for (const queued &q : dropped) {
        content_work *w = q.work;
        if (w->step > 0) {
            file_task &t = w->tasks[q.task];
            t.failed = true;
            t.reason = CONTENT_STOPPED;
            free_state(t);
        }
        if (--w->pending == 0) {
            w->stopped = w->step < 2;
            complete(e, w);
        }
    }
}

int content_wait(content_engine *e, content_group *g)
{
    content_work *w = g->work;
    if (!w)
        return 1;
    {
        std::unique_lock<std::mutex> lock(e->mu);
        e->awaited = w;
        while (!w->done) {
            if (!e->threads.empty() || !take_and_run(e, lock, e->locals.back()))
                e->group_done.wait(lock, [w] { return w->done; });
        }
        e->awaited = nullptr;
    }
    g->work = nullptr;
    const bool no_memory = w->out_of_memory;
    delete w;
    if (no_memory)
        return -1;
    return g->errors.empty() ? 0 : 1;
}

bool content_ready(content_engine *e, content_group *g, int ms)
{
    content_work *w = g->work;
    std::unique_lock<std::mutex> lock(e->mu);
    if (!w || e->threads.empty())
        return true;
    e->awaited = w;
    const bool done =
        e->group_done.wait_for(lock, std::chrono::milliseconds(ms), [w] { return w->done; });
    e->awaited = nullptr;
    return done;
}

content_progress content_progress_of(const content_engine *e)
{
    content_progress p;
    p.files = e->files_planned.load(std::memory_order_relaxed);
    p.read = e->files_read.load(std::memory_order_relaxed);
    p.bytes = e->bytes_read.load(std::memory_order_relaxed);
    return p;
}

void content_end(content_engine *e)
{
    if (!e)
        return;
    {
        std::lock_guard<std::mutex> lock(e->mu);
        e->stopping = true;
    }
    e->work_ready.notify_all();
    for (auto &t : e->threads)
        t.join();
    delete e;
}

int content_classify(content_group &group, const content_options &opt)
{
    content_engine *e = content_begin(opt);
    if (!e)
        return -1;
    int status = content_submit(e, &group) == 1 ? content_wait(e, &group) : -1;
    content_end(e);
    return status;
}
