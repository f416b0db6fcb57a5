/*
 * Runs queued tasks one at a time on a single thread, in the order they were queued. async appends
 * under the mutex and wakes the thread, sync blocks on a promise until its task has run, and the
 * destructor sets the ending flag and then joins.
 */
#include "mac/helper/WorkQueue.h"

#include <pthread.h>

#include <future>

namespace tollvane::helper {

WorkQueue::WorkQueue(std::string name) : name_(std::move(name)), thread_([this] { run(); }) {}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void WorkQueue::async(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkQueue::sync(const std::function<void()>& task) {
    std::promise<void> done;
    async([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

void WorkQueue::run() {
    // Thread names are limited to 15 characters.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
        // This is reached only once ending is set, and queued tasks are run first, so the
        // destructor's join waits for all of them.
        if (tasks_.empty()) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // Unlocking lets a running task call async on its own queue without deadlocking on the
        // mutex.
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace tollvane::helper
