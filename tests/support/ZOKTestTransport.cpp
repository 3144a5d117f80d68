/*
 * Builds binary payloads and the exact bytes their messages should take on the wire, and records
 * what outputs really write, so that a test can compare the two. The recorder puts what it sees
 * into a Record held by reference, so the record must outlive the transport. The recorder's
 * members that change the record lock its mutex first, since an engine may call them from another
 * thread than the test's.
 */
#include "ZOKTestTransport.h"

#include "ZOKBinaryWriter.h"
#include "ZOKHeader.h"
#include "ZOKOutput.h"

#include <algorithm>
#include <cstring>

namespace ZOK::test {

Binary bytes(std::string const& s)
{
    if (s.empty())
        return Binary();
    char* p = allocateArrayChar(s.size());
    std::memcpy(p, s.data(), s.size());
    return Binary(p, s.size(), deallocateArrayChar);
}

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    // With seed 1 the bytes start 1, 132, 7 (263 cut to eight bits). As 131 is odd, 256 bytes pass
    // before the sequence repeats.
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 131 + size_t(seed)) & 0xFF);
    return s;
}

Binary sliced(std::vector<std::string> const& parts)
{
    std::vector<Binary> slices;
    for (auto const& p : parts)
        slices.push_back(bytes(p));
    return createSlicedBinary(std::move(slices));
}

std::string flatten(Binary const& b)
{
    std::string s;
    for (BinarySlice const& slice : b)
        s.append(slice.GetData(), slice.GetSize());
    return s;
}

std::string extensionBlock(Extensions const& extensions)
{
    BinaryWriter writer;
    if (failed(extensions.Write(writer)))
        return {};
    return flatten(writer.CreateBinary(true));
}

std::shared_ptr<Extensions> tracedExtensions()
{
    TraceContext context;
    TraceId id{};
    std::memcpy(id, "abcdefghijklmnopqrstuvwxy", 25);
    context.SetZOKCurrentTraceId(id);
    return std::make_shared<Extensions>(context);
}

std::string headerBytes(uint64_t header)
{
    char encoded[8];
    Header::encode(header, encoded);
    return std::string(encoded, size_t(Header::size(header)));
}

std::string referenceFrame(std::string const& body, bool compressed)
{
    std::string frame(1, char(compressed ? 0xC2 : 0x82));
    size_t n = body.size();
    // Lengths below 126 fit in one byte; 300 is written as 126, 1, 44, and 65536 or more as 127
    // and eight bytes, highest first.
    if (n < 126) {
        frame += char(n);
    } else if (n < 65536) {
        frame += char(126);
        frame += char(n >> 8);
        frame += char(n & 0xFF);
    } else {
        frame += char(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += char((uint64_t(n) >> shift) & 0xFF);
    }
    return frame + body;
}

std::string referenceFrame(uint64_t header, Binary const& payload, std::shared_ptr<Extensions> const& extensions)
{
    // The header's extended flag is made to agree with the presence of the block that follows it.
    std::string body = headerBytes(extensions ? Header::setExtended(header) : Header::clearExtended(header));
    if (extensions)
        body += extensionBlock(*extensions);
    return referenceFrame(body + flatten(payload), false);
}

RecordingIPC::~RecordingIPC()
{
    std::lock_guard lock(record_.mutex);
    record_.destroyed = true;
}

bool RecordingIPC::Send(Output& output)
{
    std::lock_guard lock(record_.mutex);
    ++record_.sends;
    return output.Send(
        [this](char const* data, size_t length) {
            // The budget runs with the mutex held, so it must not call Bytes(), which locks it
            // again. Returning less than length tells the output where to resume.
            size_t n = record_.budget ? std::min(length, record_.budget(length)) : length;
            record_.bytes.append(data, n);
            return n;
        },
        nullptr);
}

void RecordingIPC::Close()
{
    std::lock_guard lock(record_.mutex);
    ++record_.closes;
}

bool RecordingIPC::Listen(Engine&, Client const&, NodeInterpreter&)
{
    std::lock_guard lock(record_.mutex);
    ++record_.listens;
    return record_.gone.load();
}

void RecordingIPC::Register(int handle)
{
    std::lock_guard lock(record_.mutex);
    record_.registered = handle;
}

} // namespace ZOK::test
