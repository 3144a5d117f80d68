// Assigning a value to itself, for the tests of its copy and move: written through a
// second name, as code that meets it does (and as compilers do not warn about).
#pragma once

#include <utility>

namespace ZOK::test {

template <class T>
void assignToItself(T& value)
{
    T& same = value;
    value = same;
}

template <class T>
void moveToItself(T& value)
{
    T& same = value;
    value = std::move(same);
}

} // namespace ZOK::test
