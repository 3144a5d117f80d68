// The address of a thread-local of the default model (a host may load the library with
// dlopen), taken once per function: each taking is a call, which GCC repeats at every use
// rather than keep the address in a register.
#pragma once

namespace ZOK {

template <class T>
inline T& threadLocal(T& variable)
{
    T* address = &variable;
    // The address becomes opaque to the compiler, so that it is kept instead of taken again.
    asm("" : "+r"(address));
    return *address;
}

// A cache kept per thread in a thread-local of plain members, so that a look costs no call to
// a guard. Its clean-up is registered on its first keep and runs at the thread's end: it marks
// the cache gone and lets go of what it holds (Cache::Free), and later keeps and takes go to
// the allocator.
template <class Cache>
struct ThreadCache : Cache {
    bool registered = false;
    bool gone = false;
};

// Out of line, so that the callers' common path stays small.
template <class Cache>
[[gnu::noinline]] void registerThreadCache(ThreadCache<Cache>& cache)
{
    struct Cleanup {
        ThreadCache<Cache>* cache;
        ~Cleanup()
        {
            cache->gone = true;
            cache->Free();
        }
    };
    static thread_local Cleanup cleanup{&cache};
    (void)cleanup;
    cache.registered = true;
}

} // namespace ZOK
