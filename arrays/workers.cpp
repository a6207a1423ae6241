/*
 * Keeps a fixed table of launch records whose addresses the threads receive, so a record must stay
 * in place until join() has waited for its thread.
 */
#include "workers.h"

#include <new>

namespace arrays {

Workers::Workers(int capacity) : launches_(new (std::nothrow) Launch[capacity > 0 ? capacity : 1]())
{
    capacity_ = launches_ ? capacity : 0;
}

void *Workers::run(void *launch)
{
    const Launch &l = *static_cast<const Launch *>(launch);
    l.body(l.context, l.worker);
    return nullptr;
}

int Workers::start(Body body, void *context, int first, int count)
{
    int started = 0;
    for (int w = first; w < first + count && used_ < capacity_; ++w) {
        Launch &l = launches_[used_++];
        // Filled in before pthread_create, because the new thread may read it at once.
        l = {body, context, w, {}, false};
        l.running = pthread_create(&l.thread, nullptr, run, &l) == 0;
        started += l.running;
    }
    return started;
}

bool Workers::running(int worker) const
{
    for (int i = 0; i < used_; ++i)
        if (launches_[i].worker == worker) return launches_[i].running;
    return false;
}

void Workers::join()
{
    for (int i = 0; i < used_; ++i)
        if (launches_[i].running) pthread_join(launches_[i].thread, nullptr);
    // Emptying the table makes a repeated join, such as the destructor's, do nothing.
    used_ = 0;
}

void run_workers(Workers::Body body, void *context, int count)
{
    Workers workers(count - 1);
    workers.start(body, context, 1, count - 1);
    body(context, 0);
    // These run one after another once worker 0 has returned, so no body may wait for a
    // higher-numbered worker.
    for (int w = 1; w < count; ++w)
        if (!workers.running(w)) body(context, w);
    workers.join();
}

}  // namespace arrays
