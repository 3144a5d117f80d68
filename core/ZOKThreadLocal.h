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

} // namespace ZOK
