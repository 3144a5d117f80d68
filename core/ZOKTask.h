// A thread that runs one function, joined at the latest when the task is destroyed.
#pragma once

#include <thread>

namespace ZOK {

class TaskImpl {
public:
    // Starts the thread at once; with a null function, or when no thread can be started,
    // nothing runs and Started() is false.
    TaskImpl(void (*function)(void*), void* argument);
    ~TaskImpl();
    TaskImpl(TaskImpl const&) = delete;
    TaskImpl& operator=(TaskImpl const&) = delete;

    bool Started() const { return started_; }
    // Waits for the thread's end unless it was joined already. Called on the task's own
    // thread it cannot wait: the thread is let go to end by itself.
    void Join();
    void SetName(char const*) {}

private:
    std::thread thread_;
    bool started_ = false;
};

// Labels a started thread; the operating system keeps at most 15 bytes of it (cut at a
// character boundary). No effect on a thread that is not running or a null name.
void setThreadName(std::thread& thread, char const* name);

} // namespace ZOK
