// Threads of one call: started for the call and joined before it returns,
// so that nothing outlives the call and no state is shared between calls.
#ifndef CRIDCALC_ARRAYS_WORKERS_H
#define CRIDCALC_ARRAYS_WORKERS_H

#include <pthread.h>

#include <memory>

namespace arrays {

class Workers {
public:
    using Body = void (*)(void *context, int worker);

    // Room for up to `capacity` threads (none if even that is refused).
    explicit Workers(int capacity);
    ~Workers() { join(); }
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    // Starts body(context, w) on a thread of its own for every w in
    // [first, first + count), as far as there is room; returns how many
    // started. A worker that could not be started is simply missing
    // (running(w) is false).
    int start(Body body, void *context, int first, int count);
    bool running(int worker) const;

    // Waits for every started worker to return.
    void join();

private:
    struct Launch {
        Body body;
        void *context;
        int worker;
        pthread_t thread;
        bool running;
    };
    static void *run(void *launch);

    std::unique_ptr<Launch[]> launches_;
    int capacity_, used_ = 0;
};

// Runs body(context, w) for every w in [0, count): worker 0 on the calling
// thread, the others on threads of their own where they can be started,
// and the missing ones on the calling thread after worker 0. Returns when
// every worker has returned.
void run_workers(Workers::Body body, void *context, int count);

}  // namespace arrays

#endif
