/*
 * Moves whole files between disk and memory on POSIX descriptors. Reads go through readPath, which
 * opens the file and lets readAll fill a new[] block; the text overloads then pass that block to
 * toText, while the raw ones keep the bytes as read. Writes pair a Writer, which puts out the
 * data, with a routine that picks the target: writeWith opens the named file directly,
 * replaceSafely fills a temporary file and renames it into place. Writers only borrow the caller's
 * data, so they have to run before it goes away.
 */
#include "ZOKFiles.h"

#include "ZOKBinary.h"
#include "ZOKEnvironment.h"
#include "ZOKMessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>

namespace ZOK {

namespace {

// Restarts an open that a signal interrupted. O_CLOEXEC keeps the descriptor out of programs
// started by exec; mode matters only with O_CREAT, and the umask still applies to it.
int openFile(char const* path, int flags, mode_t mode = 0666)
{
    int fd;
    do
        fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Closes without losing the error a deferred write may report here.
bool closeFile(int fd)
{
    return ::close(fd) == 0 || errno == EINTR;
}

bool writeAll(int fd, char const* data, size_t length)
{
    // A write may take fewer bytes than asked: if the first call takes 4 of 10, data moves on by 4
    // and length 6 is left for the next round. Length 0 writes nothing and succeeds.
    while (length > 0) {
        ssize_t const n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The whole content into a new[] block with room for a terminator; null for
// nothing read. The size from the file's status is only a first guess, so files
// whose status says 0 (/proc) or that grow are read whole.
bool readAll(int fd, char*& data, size_t& length)
{
    data = nullptr;
    length = 0;
    size_t capacity = 4096;
    struct stat st{};
    // One byte more than the reported size, so a 10-byte file gets 11: the last is kept free for
    // the terminator that toText writes.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        capacity = static_cast<size_t>(st.st_size) + 1;
    char* buffer = new (std::nothrow) char[capacity];
    if (!buffer)
        return false;
    for (;;) {
        // Full apart from the reserved byte, so a one-byte probe tells the end of the file from
        // more data. At the end no larger block is needed; otherwise the block doubles and the
        // probed byte, already consumed, is stored first.
        if (length + 1 == capacity) {
            char probe;
            ssize_t n;
            do
                n = ::read(fd, &probe, 1);
            while (n < 0 && errno == EINTR);
            if (n == 0)
                break;
            if (n < 0) {
                delete[] buffer;
                return false;
            }
            size_t const grown = capacity * 2;
            char* bigger = new (std::nothrow) char[grown];
            if (!bigger) {
                delete[] buffer;
                return false;
            }
            std::memcpy(bigger, buffer, length);
            delete[] buffer;
            buffer = bigger;
            capacity = grown;
            buffer[length++] = probe;
            continue;
        }
        ssize_t const n = ::read(fd, buffer + length, capacity - 1 - length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            delete[] buffer;
            return false;
        }
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
    }
    if (length == 0) {
        delete[] buffer;
        return true;
    }
    data = buffer;
    return true;
}

bool readPath(char const* path, char*& data, size_t& length)
{
    data = nullptr;
    length = 0;
    if (!path)
        return false;
    int const fd = openFile(path, O_RDONLY);
    if (fd < 0)
        return false;
    bool const ok = readAll(fd, data, length);
    ::close(fd);
    return ok;
}

// Lead bytes from 0x80 announce one, two or three continuation bytes; nothing
// else is checked.
bool isLenientUtf8(unsigned char const* p, size_t n)
{
    size_t i = 0;
    while (i < n) {
        unsigned char const lead = p[i++];
        if (lead < 0x80)
            continue;
        int const follow = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        for (int k = 0; k < follow; ++k, ++i)
            if (i >= n || (p[i] & 0xC0) != 0x80)
                return false;
    }
    return true;
}

// Turns a raw block into NUL-terminated UTF-8 text, taking it as Latin-1 when
// it is not UTF-8. Frees the raw block when it is replaced.
bool toText(char*& data, size_t& length)
{
    if (!data)
        return true;
    auto const* bytes = reinterpret_cast<unsigned char const*>(data);
    if (isLenientUtf8(bytes, length)) {
        data[length] = '\0';
        return true;
    }
    size_t high = 0;
    for (size_t i = 0; i < length; ++i)
        high += bytes[i] >= 0x80;
    // Each byte from 0x80 grows to two: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29), so 5
    // bytes with one such byte give 6.
    size_t const converted = length + high;
    char* out = new (std::nothrow) char[converted + 1];
    if (!out) {
        delete[] data;
        data = nullptr;
        length = 0;
        return false;
    }
    size_t o = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char const b = bytes[i];
        if (b < 0x80) {
            out[o++] = static_cast<char>(b);
        } else {
            out[o++] = static_cast<char>(0xC0 | (b >> 6));
            out[o++] = static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    out[o] = '\0';
    delete[] data;
    data = out;
    length = converted;
    return true;
}


using Writer = std::function<bool(int fd)>;

bool writeWith(char const* path, int flags, Writer const& body)
{
    if (!path)
        return false;
    int const fd = openFile(path, O_WRONLY | O_CREAT | flags);
    if (fd < 0)
        return false;
    bool ok = body(fd);
    // closeFile stands first so that the descriptor is closed even when the body failed.
    ok = closeFile(fd) && ok;
    return ok;
}

Writer bytesWriter(char const* data, size_t length)
{
    return [data, length](int fd) { return writeAll(fd, data, length); };
}

Writer slicesWriter(Binary const& data)
{
    return [&data](int fd) {
        for (auto const& slice : data)
            if (!writeAll(fd, slice.GetData(), slice.GetSize()))
                return false;
        return true;
    };
}

// Together with the process id, keeps temporary names apart between threads that write at the same
// time.
std::atomic<unsigned> tempCounter{0};

bool failWith(std::string* error, std::string const& what, int code)
{
    if (error)
        *error = getLastErrorMessage(what.c_str(), code);
    return false;
}

// The order of steps protects readers: create, set the mode, write, sync, close, rename, then sync
// the folder. Syncing before the rename keeps the new name from pointing at data that has not
// reached the disk.
bool replaceSafely(char const* path, FileAccess access, std::string* error, Writer const& body)
{
    if (!path || !*path)
        return failWith(error, "write", EINVAL);
    std::string const target = path;
    auto const slash = target.rfind('/');
    // "a/b" gives folder "a", "b" gives "." and "/b" gives "/". The temporary file goes into that
    // same folder because rename cannot cross file systems.
    std::string const folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string const name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty())
        return failWith(error, "write " + target, EISDIR);

    struct stat old{};
    // Secret never takes over the old mode, so replacing a file that was open to others still ends
    // with at most 0600.
    bool const keepMode = access == FileAccess::Normal && ::stat(path, &old) == 0 && S_ISREG(old.st_mode);
    mode_t const createMode = access == FileAccess::Secret ? 0600 : 0666;

    std::string temp;
    int fd = -1;
    // O_EXCL makes open fail on an existing name instead of reusing it; only that case is tried
    // again with the next counter value. For "a/b" in process 12 the first name could be
    // "a/.b.12.0.tmp".
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = folder + "/." + name + "." + std::to_string(getPid()) + "." + std::to_string(tempCounter++) + ".tmp";
        fd = openFile(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, createMode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return failWith(error, "create " + temp, errno);

    auto abandon = [&](std::string const& what) {
        // Saved first, since close and unlink may overwrite errno before the message is built.
        int const code = errno;
        if (fd >= 0)
            ::close(fd);
        ::unlink(temp.c_str());
        return failWith(error, what, code);
    };
    // The umask does not apply to fchmod, so an old mode such as 0664 is not cut down the way the
    // mode given to open can be.
    if (keepMode && ::fchmod(fd, old.st_mode & 07777) != 0)
        return abandon("chmod " + temp);
    if (!body(fd))
        return abandon("write " + temp);
    if (::fsync(fd) != 0)
        return abandon("fsync " + temp);
    int const closing = ::close(fd);
    // Cleared so that abandon does not close the number again, which another thread could have
    // been given in the meantime.
    fd = -1;
    if (closing != 0 && errno != EINTR)
        return abandon("close " + temp);
    if (::rename(temp.c_str(), path) != 0)
        return abandon("rename " + temp);

    // Makes the rename itself durable; some file systems cannot sync a folder.
    int const dir = openFile(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        bool const synced = ::fsync(dir) == 0 || errno == EINVAL || errno == ENOTSUP;
        int const code = errno;
        ::close(dir);
        if (!synced)
            return failWith(error, "fsync " + folder, code);
    }
    return true;
}

} // namespace

bool dirExist(char const* path)
{
    struct stat st{};
    return path && ::stat(path, &st) == 0 && (st.st_mode & 0x4000) != 0;
}

bool fileExist(char const* path)
{
    struct stat st{};
    return path && ::stat(path, &st) == 0 && (st.st_mode & 0x8000) != 0;
}

bool readFile(char const* path, char*& data, unsigned long& length)
{
    size_t n = 0;
    if (!readPath(path, data, n) || !toText(data, n)) {
        data = nullptr;
        length = 0;
        return false;
    }
    length = n;
    return true;
}

bool readFile(char const* path, VEXUnicodeString& text)
{
    // Emptied up front, so a failed read leaves empty text rather than the previous content.
    text = VEXUnicodeString();
    char* data = nullptr;
    unsigned long length = 0;
    if (!readFile(path, data, length))
        return false;
    if (data)
        text = VEXUnicodeString(data, length);
    delete[] data;
    return true;
}

bool readFile(char const* path, Binary& data)
{
    char* bytes = nullptr;
    size_t length = 0;
    if (!readPath(path, bytes, length))
        return false;
    // The block is not deleted here; deallocateArrayChar goes along with it as the matching
    // release for new[].
    data = bytes ? Binary(bytes, length, deallocateArrayChar) : Binary();
    return true;
}

bool readFileBytes(char const* path, std::string& bytes)
{
    char* data = nullptr;
    size_t length = 0;
    if (!readPath(path, data, length))
        return false;
    bytes.assign(data ? data : "", length);
    delete[] data;
    return true;
}

bool writeFile(char const* path, VEXUnicodeString const& text)
{
    // Has to outlive the call, because the writer keeps only a pointer into it.
    std::string const utf8 = toStd(text);
    return writeWith(path, O_TRUNC, bytesWriter(utf8.data(), utf8.size()));
}

bool writeFile(char const* path, Binary const& data)
{
    return writeWith(path, O_TRUNC, slicesWriter(data));
}

bool appendToFile(char const* path, VEXUnicodeString const& text)
{
    std::string const utf8 = toStd(text);
    return writeWith(path, O_APPEND, bytesWriter(utf8.data(), utf8.size()));
}

bool appendToFile(char const* path, Binary const& data)
{
    return writeWith(path, O_APPEND, slicesWriter(data));
}

bool writeFileSafely(char const* path, Binary const& data, FileAccess access, std::string* error)
{
    return replaceSafely(path, access, error, slicesWriter(data));
}

bool writeFileSafely(char const* path, StringView data, FileAccess access, std::string* error)
{
    return replaceSafely(path, access, error, bytesWriter(data.Data(), data.Size()));
}

bool writeFileSafely(char const* path, VEXUnicodeString const& text, FileAccess access, std::string* error)
{
    std::string const utf8 = toStd(text);
    return replaceSafely(path, access, error, bytesWriter(utf8.data(), utf8.size()));
}

} // namespace ZOK
