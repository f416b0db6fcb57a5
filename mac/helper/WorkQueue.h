// A named serial work queue: one thread running its tasks in order. The host
// keeps one per USB object ("DeviceQueue", "ControlInferfaceQueue",
// "StreamInferfaceQueue") for that object's notifications; the USB layer on
// Linux delivers none yet, so the queues mostly sit idle.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tollvane::helper {

class WorkQueue {
public:
    explicit WorkQueue(std::string name);
    // Runs the tasks already queued, then ends the thread.
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    const std::string& name() const { return name_; }

    void async(std::function<void()> task);
    // Runs the task on the queue and waits for it (never call from the queue).
    void sync(const std::function<void()>& task);

private:
    void run();

    const std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace tollvane::helper
