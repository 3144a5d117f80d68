/*
 * Reads random bytes from the system and seeds Random objects with them, falling back to
 * generateSeed when the read fails.
 */
#include "ZOKRandom.h"

#include "ZOKClock.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace ZOK {

bool readSystemRandom(void* buffer, std::size_t size)
{
    int fd;
    do
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    // A read may deliver less than asked, so each round continues at p + got. End of file or an
    // error other than EINTR leaves got short.
    while (got < size) {
        ssize_t n = ::read(fd, p + got, size - got);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::close(fd);
    return got == size;
}

namespace {
unsigned int systemSeed(void const* self)
{
    uint32_t seed;
    return readSystemRandom(&seed, sizeof seed) ? seed : generateSeed(self);
}
} // namespace

Random::Random() : gen(systemSeed(this)) {}

} // namespace ZOK
