/*
 * Maps a named shared-memory object and keeps its reference count across processes. Create and
 * Open release any mapping already held, build a name from port and key, and leave the system
 * calls to DoCreate and DoOpen, which set address_, length_ and name_ only after mmap has
 * succeeded. The count starts at 1, rises with each open and falls in Close.
 */
#include "ZOKFileMapping.h"

#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKRandom.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace ZOK {

namespace {

// Exactly 32 letters, one per five-bit value, so a masked index of 0 to 31 stays inside the array.
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef";
constexpr unsigned int kMaxAttempts = 2147483647u;

// Several processes change the count at once, so the mapped word itself is accessed atomically.
std::atomic_ref<int32_t> countOf(void* address) { return std::atomic_ref<int32_t>(*static_cast<int32_t*>(address)); }

// shm_open wants one leading slash for a portable name.
std::string objectPath(std::string const& name) { return "/" + name; }

int openObject(std::string const& name, int flags)
{
    int fd;
    do
        fd = shm_open(objectPath(name).c_str(), flags, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Keys 0 and 0xFFFFFFFF mean "none" and "removed" in the tables that list keys.
unsigned int nextKey(unsigned int key)
{
    // Unsigned wrap-around is part of the walk: from 0xFFFFFFFE it steps over 0xFFFFFFFF and 0 and
    // yields 1.
    do
        ++key;
    while (key == 0 || key == 0xFFFFFFFFu);
    return key;
}

} // namespace

unsigned int drawSharedMemoryKey()
{
    unsigned int key = 0;
    if (!readSystemRandom(&key, sizeof key))
        key = generateSeed(&key);
    // Either source can produce a reserved value; both 0 and 0xFFFFFFFF become 1 here.
    if (key == 0 || key == 0xFFFFFFFFu)
        key = nextKey(key);
    return key;
}

std::string FileMapping::MakeName(int port, unsigned int key)
{
    std::string name(12, '0');
    unsigned int p = port > 0 ? static_cast<unsigned int>(port) % 100000u : 0u;
    for (int i = 4; i >= 0; --i, p /= 10)
        name[size_t(i)] = char('0' + p % 10);
    // Seven groups of five bits span 35, so the last letter holds just the key's top two bits and
    // lies between A and D. Port 5222 with key 33 gives 05222BBAAAAA.
    for (int i = 0; i < 7; ++i)
        name[size_t(5 + i)] = kLetters[(key >> (5 * i)) & 31u];
    return name;
}

bool FileMapping::Exists(std::string const& name)
{
    // Opened without mapping, so the reference count is untouched; any failure to open counts as
    // absent.
    int fd = openObject(name, O_RDONLY);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

FileMapping::~FileMapping() { Close(); }

void* FileMapping::Create(int port, unsigned int& key, size_t size)
{
    Close();
    // Keeps size + kPrefix in DoCreate from wrapping round to a tiny object.
    if (size > SIZE_MAX - kPrefix)
        return nullptr;
    // A key given by the caller gets a single attempt: a taken name yields null, not another key.
    if (key != kAnyKey)
        return DoCreate(MakeName(port, key), size) == Attempt::Done ? GetBuffer() : nullptr;
    key = drawSharedMemoryKey();
    return CreateAfter(port, key, size);
}

void* FileMapping::CreateAfter(int port, unsigned int& key, size_t size)
{
    Close();
    if (size > SIZE_MAX - kPrefix)
        return nullptr;
    for (unsigned int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        key = nextKey(key);
        // A clash with an existing name costs one attempt; any other error would
        // only repeat itself under the next name.
        Attempt result = DoCreate(MakeName(port, key), size);
        if (result == Attempt::Done)
            return GetBuffer();
        if (result == Attempt::Failed)
            return nullptr;
    }
    return nullptr;
}

FileMapping::Attempt FileMapping::DoCreate(std::string const& name, size_t size)
{
    size_t length = size + kPrefix;
    int fd = openObject(name, O_CREAT | O_EXCL | O_RDWR);
    if (fd < 0)
        return errno == EEXIST ? Attempt::NameTaken : Attempt::Failed;
    int rc;
    do
        rc = ftruncate(fd, static_cast<off_t>(length));
    while (rc < 0 && errno == EINTR);
    // A failed resize is folded into MAP_FAILED, so both errors share one cleanup. The mapping
    // outlives the descriptor, which can be closed either way.
    void* address = rc == 0 ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (address == MAP_FAILED) {
        // Nobody knows the name yet: leave nothing behind.
        shm_unlink(objectPath(name).c_str());
        return Attempt::Failed;
    }
    address_ = address;
    length_ = length;
    name_ = name;
    countOf(address_).store(1);
    return Attempt::Done;
}

void* FileMapping::Create(ContextImpl const& context, unsigned int& key, size_t size)
{
    return Create(context.GetHypervisorPort(), key, size);
}

void* FileMapping::Open(ContextImpl const& context, unsigned int key) { return Open(context.GetHypervisorPort(), key); }

void* FileMapping::Open(int port, unsigned int key)
{
    Close();
    return DoOpen(MakeName(port, key));
}

void* FileMapping::DoOpen(std::string const& name)
{
    int fd = openObject(name, O_RDWR);
    if (fd < 0)
        return nullptr;
    struct stat status {};
    void* address = MAP_FAILED;
    size_t length = 0;
    // The count must lie inside the mapping before it is touched. An object its creator has not
    // resized yet has length 0 and is refused too.
    if (fstat(fd, &status) == 0 && status.st_size >= off_t(kPrefix) &&
        static_cast<unsigned long long>(status.st_size) <= SIZE_MAX) {
        length = static_cast<size_t>(status.st_size);
        address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (address == MAP_FAILED)
        return nullptr;
    address_ = address;
    length_ = length;
    name_ = name;
    countOf(address_).fetch_add(1);
    return GetBuffer();
}

int32_t FileMapping::GetReferenceCount() const { return address_ ? countOf(address_).load() : 0; }

int FileMapping::Unlink()
{
    if (!address_)
        return 0;
    // Close removes the name only when it finds 1. With two mappings open, the later releases find
    // 0 and -1 instead.
    countOf(address_).store(0);
    return shm_unlink(objectPath(name_).c_str());
}

void FileMapping::Close()
{
    if (!address_)
        return;
    // fetch_sub returns the value before the decrement, so 1 marks the last reference. This has to
    // precede munmap, because the count lives in the mapping.
    if (countOf(address_).fetch_sub(1) == 1)
        shm_unlink(objectPath(name_).c_str());
    munmap(address_, length_);
    address_ = nullptr;
    length_ = 0;
    name_.clear();
}

} // namespace ZOK
