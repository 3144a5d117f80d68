/*
 * Starts a std::thread in the constructor and gives it up in Join, which the destructor runs too,
 * since destroying a joinable std::thread terminates the process.
 */
#include "ZOKTask.h"

#include <pthread.h>

#include <cstring>
#include <system_error>

namespace ZOK {

TaskImpl::TaskImpl(void (*function)(void*), void* argument)
{
    if (!function)
        return;
    try {
        thread_ = std::thread(function, argument);
        started_ = true;
    } catch (std::system_error const&) {
        // Out of threads: reported through Started(), not thrown.
    }
}

TaskImpl::~TaskImpl() { Join(); }

void TaskImpl::Join()
{
    if (!thread_.joinable())
        return;
    // A thread cannot join itself: std::thread::join would fail with an exception.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void setThreadName(std::thread& thread, char const* name)
{
    if (!name || !thread.joinable())
        return;
#if defined(__linux__)
    constexpr std::size_t kMax = 15;
    char label[kMax + 1];
    std::size_t n = std::strlen(name);
    if (n > kMax) {
        // name[n] is the first byte dropped: with 14 ASCII bytes and a two-byte character, n steps
        // from 15 to 14.
        n = kMax;
        // Do not leave half a UTF-8 sequence at the end.
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
            --n;
    }
    std::memcpy(label, name, n);
    label[n] = '\0';
    pthread_setname_np(thread.native_handle(), label);
#endif
}

} // namespace ZOK
