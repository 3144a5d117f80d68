// One named POSIX shared-memory object mapped into this process. The name is the
// hypervisor's port and a 32-bit key, so the processes that share both find the
// same object; a reference count in the object's first word makes the last
// process that lets go of it remove the name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ZOK {

class ContextImpl;

class FileMapping {
public:
    // Reference count and a reserved word in front of the user buffer.
    static constexpr size_t kPrefix = 8;
    // Keys of this value mean "draw a fresh one" to Create.
    static constexpr unsigned int kAnyKey = 0;

    FileMapping() = default;
    ~FileMapping();
    FileMapping(FileMapping const&) = delete;
    FileMapping& operator=(FileMapping const&) = delete;

    // A new object of size user bytes, created exclusively with mode 0600. Key 0
    // draws an unguessable start key and moves on to the next key only while the
    // name exists already; the key tried last is left in key. Null on failure.
    void* Create(int port, unsigned int& key, size_t size);
    void* Create(unsigned int& key, size_t size) { return Create(0, key, size); }
    void* Create(ContextImpl const& context, unsigned int& key, size_t size);
    // The retry walk of Create with key 0, from the key after key.
    void* CreateAfter(int port, unsigned int& key, size_t size);
    // The existing object of that name; null when it is missing, cannot be mapped
    // or is too short to hold the prefix.
    void* Open(unsigned int key) { return Open(0, key); }
    void* Open(int port, unsigned int key);
    void* Open(ContextImpl const& context, unsigned int key);

    bool IsMapped() const { return address_ != nullptr; }
    void* GetBuffer() const { return address_ ? static_cast<char*>(address_) + kPrefix : nullptr; }
    size_t GetSize() const { return length_ >= kPrefix ? length_ - kPrefix : 0; }
    std::string const& GetName() const { return name_; }
    // The count of mappings still open in every process; 0 when nothing is mapped.
    int32_t GetReferenceCount() const;

    // Removes the name at once; the object lives until the last mapping goes, and
    // no later release removes a name again. 0 when nothing is mapped.
    int Unlink();
    // What the destructor does: the last reference removes the name, then unmaps.
    void Close();

    // Five digits of the port (0 for none or a negative one), then the key in
    // seven base-32 letters, least significant first.
    static std::string MakeName(int port, unsigned int key);
    // Whether an object of that name exists (tests and diagnosis).
    static bool Exists(std::string const& name);

private:
    enum class Attempt { Done, NameTaken, Failed };

    Attempt DoCreate(std::string const& name, size_t size);
    void* DoOpen(std::string const& name);

    void* address_ = nullptr;
    size_t length_ = 0;
    std::string name_;
};

// A start key for a shared-memory name that a peer must not guess: from the
// system's random source, never 0 nor 0xFFFFFFFF.
unsigned int drawSharedMemoryKey();

} // namespace ZOK
