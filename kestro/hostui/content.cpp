// The content engine's pool: groups handed over, their steps (the stats of a
// catalogue's files, the first reads, the rest) queued for a pool of threads,
// oldest group first, and each group completed once its last task is done.
// Waiting for a group, cancelling and ending the engine: content_wait.cpp; what
// the reads and the plans do: content_read.cpp and content_plan.cpp; which
// thread owns what: content_work.h.
#include "kestro/hostui/content_work.h"

#include <algorithm>
#include <csignal>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <utility>

// Mark the group done (under the mutex), its classes found.
void complete(content_engine *e, content_work *w)
{
    try {
        finish_group(w);
    } catch (const std::bad_alloc &) {
        w->out_of_memory = true;
    }
    w->done.store(true, std::memory_order_release);
    if (w == e->awaited)
        e->group_done.notify_one();
}

namespace {

// Room must be reserved: the push cannot fail.
void enqueue(content_engine *e, content_work *w, size_t task)
{
    e->queue.push_back(queued{w->seq, w, task});
    std::push_heap(e->queue.begin(), e->queue.end());
    e->queue_length.store(e->queue.size(), std::memory_order_relaxed);
    w->pending++;
}

// How many threads new tasks need woken (under the mutex): only as many as the
// queue holds beyond what the busy threads will take next, since waking one
// costs more than a small file's read.
size_t to_wake(const content_engine *e, size_t tasks)
{
    const size_t busy = e->threads.size() - e->idle;
    if (e->queue.size() <= busy)
        return 0;
    return std::min({tasks, e->queue.size() - busy, e->idle});
}

// Wake them (under the mutex).
void wake(content_engine *e, size_t tasks)
{
    const size_t n = to_wake(e, tasks);
    for (size_t i = 0; i < n; i++)
        e->work_ready.notify_one();
}

// The next step of a group whose step is over (content_work.h says who owns it).
next_step plan_next(content_engine *e, content_work *w)
{
    next_step next;
    if (e->cancelled.load())
        return next; // completed under the mutex, as stopped
    try {
        if (w->step == 0) {
            plan_group(w);
            w->step = 1;
            for (size_t i = 0; i < w->tasks.size(); i++)
                if (w->tasks[i].step == 0)
                    next.tasks.push_back(i);
            if (!next.tasks.empty())
                return next;
        }
        if (w->step == 1) {
            w->step = 2;
            next.tasks = rest_to_read(w);
            if (!next.tasks.empty())
                return next;
        }
        finish_group(w);
    } catch (const std::bad_alloc &) {
        w->out_of_memory = true;
        next.tasks.clear();
    }
    next.finished = true;
    return next;
}

// Hand the group's next step over (under the mutex): its tasks queued, or the
// group done. The number of tasks queued, for wake.
size_t launch(content_engine *e, content_work *w, const next_step &next)
{
    if (e->cancelled.load() && !next.finished) {
        w->stopped = w->step < 2; // the second reads not planned: no class is sure
        for (size_t i : next.tasks)
            if (w->step == 2) { // planned, not made
                w->tasks[i].failed = true;
                w->tasks[i].reason = CONTENT_STOPPED;
                free_state(w->tasks[i]);
            }
        complete(e, w);
        return 0;
    }
    if (next.stat_chunks > 0 || !next.tasks.empty()) {
        try {
            e->queue.reserve(e->queue.size() + next.tasks.size() + next.stat_chunks);
        } catch (const std::bad_alloc &) {
            w->out_of_memory = true;
            complete(e, w);
            return 0;
        }
        for (size_t c = 0; c < next.stat_chunks; c++)
            enqueue(e, w, c);
        if (next.stat_chunks > 0)
            return next.stat_chunks;
        for (size_t i : next.tasks)
            enqueue(e, w, i);
        if (w->step == 1)
            e->files_planned.fetch_add(next.tasks.size(), std::memory_order_relaxed);
        return next.tasks.size();
    }
    if (!next.finished) { // a step of no tasks (a group of no files)
        complete(e, w);
        return 0;
    }
    w->done.store(true, std::memory_order_release);
    if (w == e->awaited)
        e->group_done.notify_one();
    return 0;
}

} // namespace

// Take queued tasks and run them: one read, or the stats of up to STATS_AT_ONCE
// files (a group's are few: taken one group at a time, the mutex would be taken
// for each few). False when none is queued. The thread that ran a step's last
// task plans the group's next step with the mutex released.
bool take_and_run(content_engine *e, std::unique_lock<std::mutex> &lock, thread_state &local)
{
    if (e->queue.empty())
        return false;
    local.taken.clear();
    size_t files = 0;
    while (!e->queue.empty() && local.taken.size() < local.taken.capacity()) {
        const queued &top = e->queue.front();
        const bool stats = top.work->step == 0;
        if (!local.taken.empty() && (!stats || files >= STATS_AT_ONCE))
            break;
        std::pop_heap(e->queue.begin(), e->queue.end());
        local.taken.push_back(e->queue.back());
        e->queue.pop_back();
        if (!stats)
            break;
        files += std::min(STAT_CHUNK, local.taken.back().work->group->files.size() -
                                          local.taken.back().task * STAT_CHUNK);
    }
    e->queue_length.store(e->queue.size(), std::memory_order_relaxed);
    // More queued than this thread took: the next thread woken here, not by the
    // one that queued them (waking costs the caller's thread most).
    const bool more = !e->queue.empty() && e->idle > 0 && !e->spinning.load();
    lock.unlock();
    if (more)
        e->work_ready.notify_one();
    for (const queued &q : local.taken) {
        content_work *w = q.work;
        if (w->step == 0)
            recheck_files(w, q.task, local.dirs);
        else
            read_task(e, w->group->files[w->tasks[q.task].file], w->tasks[q.task], local);
    }
    lock.lock();
    local.owned.clear();
    for (const queued &q : local.taken)
        if (--q.work->pending == 0)
            local.owned.push_back(q.work);
    if (local.owned.empty())
        return true;
    lock.unlock();
    local.next.clear();
    for (content_work *w : local.owned)
        local.next.push_back(plan_next(e, w));
    lock.lock();
    size_t tasks = 0;
    for (size_t i = 0; i < local.owned.size(); i++)
        tasks += launch(e, local.owned[i], local.next[i]);
    wake(e, tasks);
    return true;
}

namespace {

// Yields the thread out of tasks that spins makes before it sleeps: tasks come in
// faster than a sleeping thread is woken, and one that is still awake takes them
// unasked.
constexpr int SPINS = 256;

void worker(content_engine *e, size_t index)
{
    pthread_setname_np(pthread_self(), "kestro-content"); // so top and perf tell them
    std::unique_lock<std::mutex> lock(e->mu);
    for (;;) {
        // One thread at a time spins (many would all rush at the mutex when a
        // task comes, and the one that gets it takes a batch of them).
        bool none = false;
        if (e->queue.empty() && !e->stopping && e->spinning.compare_exchange_strong(none, true)) {
            lock.unlock();
            for (int i = 0; i < SPINS && e->queue_length.load(std::memory_order_relaxed) == 0; i++)
                std::this_thread::yield();
            e->spinning.store(false);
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

// A group's state: one a group done earlier left (the caller's thread keeps
// them, so that handing a group over allocates nothing), or a new one.
content_work *new_work(content_engine *e)
{
    if (e->spare.empty())
        return new (std::nothrow) content_work;
    content_work *w = e->spare.back();
    e->spare.pop_back();
    return w;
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
        for (thread_state &local : e->locals)
            local.reserve();
        e->spare.reserve(SPARE_WORK);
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

size_t content_submit_many(content_engine *e, content_group *const *groups, size_t n)
{
    // The groups are the caller's until they are queued: their stats, or their plans.
    std::vector<std::pair<content_work *, next_step>> ready;
    try {
        ready.reserve(n);
    } catch (const std::bad_alloc &) {
        n = 0;
    }
    for (size_t i = 0; i < n; i++) {
        content_group *g = groups[i];
        content_work *w = new_work(e);
        if (!w)
            break;
        w->group = g;
        w->block = e->opt.first_block;
        g->errors.clear();
        g->classes = 0;
        const bool recheck = std::any_of(g->files.begin(), g->files.end(),
                                         [](const content_file &f) { return f.recheck; });
        next_step next;
        if (recheck)
            next.stat_chunks = (g->files.size() + STAT_CHUNK - 1) / STAT_CHUNK;
        else
            next = plan_next(e, w);
        ready.emplace_back(w, std::move(next)); // room reserved
    }
    std::unique_lock<std::mutex> lock(e->mu);
    size_t tasks = 0;
    for (auto &[w, next] : ready) {
        w->seq = e->next_seq++;
        w->group->work = w;
        tasks += launch(e, w, next);
    }
    // One thread woken at most, after the mutex is let go: a thread woken here
    // runs on this thread's core and holds it up, and one woken under the mutex
    // would only wait for it. The thread woken takes its share and wakes the
    // next while more is queued.
    const bool one = to_wake(e, tasks) > 0;
    lock.unlock();
    if (one)
        e->work_ready.notify_one();
    return ready.size();
}

int content_submit(content_engine *e, content_group *g)
{
    return content_submit_many(e, &g, 1) == 1 ? 1 : -1;
}
