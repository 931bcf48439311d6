#include "Workers.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>

#include "Session.h"
#include "ThreadSafety.h"

namespace ipc::transport {

namespace {

using Clock = std::chrono::steady_clock;

class Workers {
  public:
    bool run(Job& job) EXCLUDES(mutex_);
    Mutex mutex_;

  private:
    static void* main(void* argument);

    std::condition_variable wake_;
    std::deque<Job> queue_ GUARDED_BY(mutex_);
    // Threads waiting for a job.
    size_t idle_ GUARDED_BY(mutex_) = 0;
};

Workers*& instance() {
    static Workers* workers = new Workers;
    return workers;
}

bool Workers::run(Job& job) {
    {
        MutexLock lock(mutex_);
        if (idle_ > queue_.size()) {
            queue_.push_back(std::move(job));
            wake_.notify_one();
            return true;
        }
    }
    // Created detached: nothing ever joins or detaches it later, so its end
    // races nothing.
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    Job* first = new Job(std::move(job));
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, &Workers::main, first);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        job = std::move(*first);
        delete first;
    }
    return error == 0;
}

void* Workers::main(void* argument) {
    Job job = std::move(*static_cast<Job*>(argument));
    delete static_cast<Job*>(argument);
    Workers& self = *instance();
    while (true) {
        serveJob(job);
        MutexLock lock(self.mutex_);
        ++self.idle_;
        auto until = Clock::now() + std::chrono::milliseconds(IDLE_THREAD_LINGER_MS);
        while (self.queue_.empty() && lock.waitUntil(self.wake_, until)) {
        }
        --self.idle_;
        if (self.queue_.empty()) {
            lock.unlock();
            connectionTable().trimIfFreed();
            return nullptr;
        }
        job = std::move(self.queue_.front());
        self.queue_.pop_front();
    }
}

}  // namespace

bool runJob(Job& job) {
    return instance()->run(job);
}

void lockWorkers(bool take) NO_THREAD_SAFETY_ANALYSIS {
    if (take) {
        instance()->mutex_.lock();
    } else {
        instance()->mutex_.unlock();
    }
}

void renewWorkersInChild() {
    // The inherited pool counts idle threads the child does not have: a job
    // handed to one would wait for ever. Its queued jobs' fds are the
    // inherited table's, closed with it; it is left behind.
    instance() = new Workers;
}

}  // namespace ipc::transport
