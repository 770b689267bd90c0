// The content engine's calls that wait for its groups and end it: a group
// waited for (the caller's thread reads in the pool's place when it has no
// threads), its state kept for the next group or freed; cancelling, progress,
// and the engine's end. The threads and the queue: content.cpp; which thread
// owns what: content_work.h.
#include "kestro/hostui/content_work.h"

#include <chrono>

namespace {

// Vectors of a group this large are freed with it rather than kept for the next.
constexpr size_t KEPT_CAPACITY = 16;

// A waited-for group's state made ready for another group, or freed.
void recycle(content_engine *e, content_work *w)
{
    for (file_task &t : w->tasks)
        free_state(t);
    if (w->tasks.capacity() > KEPT_CAPACITY || w->first_path.capacity() > KEPT_CAPACITY ||
        e->spare.size() == e->spare.capacity()) {
        delete w;
        return;
    }
    w->group = nullptr;
    w->seq = 0;
    w->first_path.clear();
    w->tasks.clear();
    w->step = 0;
    w->pending = 0;
    w->block = 0;
    w->done.store(false, std::memory_order_relaxed);
    w->out_of_memory = false;
    w->stopped = false;
    e->spare.push_back(w); // room reserved
}

} // namespace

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
        return g->refused ? -1 : 1;
    if (!w->done.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lock(e->mu);
        e->awaited = w;
        while (!w->done) {
            if (!e->threads.empty() || !take_and_run(e, lock, e->locals.back()))
                e->group_done.wait(lock, [w] { return w->done.load(); });
        }
        e->awaited = nullptr;
    }
    g->work = nullptr;
    const bool no_memory = w->out_of_memory;
    recycle(e, w);
    if (no_memory)
        return -1;
    return g->errors.empty() ? 0 : 1;
}

bool content_ready(content_engine *e, content_group *g, int ms)
{
    content_work *w = g->work;
    if (!w || w->done.load(std::memory_order_acquire))
        return true;
    std::unique_lock<std::mutex> lock(e->mu);
    if (e->threads.empty())
        return true;
    e->awaited = w;
    const bool done =
        e->group_done.wait_for(lock, std::chrono::milliseconds(ms), [w] { return w->done.load(); });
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
    for (content_work *w : e->spare)
        delete w;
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
