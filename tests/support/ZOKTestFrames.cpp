/*
 * Builds frames and deflated message bodies by hand, so that a decoder can be fed what a peer
 * might send, and records what the decoder hands on. frameHeader leaves the length bytes to
 * makeFrame, and peerFrame puts the plain or masked body behind them. deflateBody and inflateBody
 * use a fresh zlib stream for each call, while PeerDeflater keeps one across calls, so the order
 * of its messages matters. mixedEndings runs one such peer through a fixed list of endings.
 */
#include "ZOKTestFrames.h"

#include "ZOKBinary.h"
#include "ZOKFrame.h"

#include <zlib.h>

#include <random>

namespace ZOK::test {

std::string octets(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(char(b));
    return s;
}

std::string frameHeader(size_t length, int firstByte)
{
    char buffer[10];
    int n = makeFrame(buffer, length, false);
    buffer[0] = char(firstByte);
    return std::string(buffer, size_t(n));
}

std::string peerFrame(int firstByte, std::string const& body, std::string const& key)
{
    std::string f = frameHeader(body.size(), firstByte);
    if (key.size() != 4)
        return f + body;
    // The top bit of byte 1 says that a key follows; the low seven bits keep the length, so 0x05
    // becomes 0x85.
    f[1] = char(f[1] | 0x80);
    std::string masked = body;
    for (size_t i = 0; i < masked.size(); ++i)
        masked[i] = char(masked[i] ^ key[i % 4]);
    return f + key + masked;
}

std::string deflateBody(std::string const& data, int windowBits)
{
    z_stream z{};
    if (deflateInit2(&z, -1, Z_DEFLATED, -windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound is meant for a single Z_FINISH; the extra 32 bytes leave room for the marker of
    // a sync flush.
    std::string out(deflateBound(&z, uLong(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    if (out.size() < 4 || out.substr(out.size() - 4) != octets({0, 0, 0xFF, 0xFF}))
        return {};
    out.resize(out.size() - 4);
    return out;
}

bool inflateBody(std::string const& body, std::string& out, int windowBits)
{
    z_stream z{};
    if (inflateInit2(&z, -windowBits) != Z_OK)
        return false;
    std::string in = body + octets({0, 0, 0xFF, 0xFF});
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    out.clear();
    int rc = Z_OK;
    char chunk[4096];
    // A full chunk may hide more output, so the loop goes on even with no input left. If nothing
    // remains by then, that call returns Z_BUF_ERROR and adds nothing, which is why the code is
    // accepted below.
    do {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_SYNC_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    } while (rc == Z_OK && (z.avail_in || z.avail_out == 0));
    inflateEnd(&z);
    // A body that ends in a final block gives Z_STREAM_END and is refused here, as is input left
    // over.
    return (rc == Z_OK || rc == Z_BUF_ERROR) && z.avail_in == 0;
}

char const* toString(DeflateEnd end)
{
    switch (end) {
    case DeflateEnd::SyncFlush:
        return "sync flush";
    case DeflateEnd::Final:
        return "final block";
    case DeflateEnd::FinalEmpty:
        return "final block and empty block";
    }
    return "?";
}

PeerDeflater::PeerDeflater(bool contextTakeover)
    : z_(std::make_unique<z_stream>()), contextTakeover_(contextTakeover)
{
    // A null z_ marks a failed start: Body then returns an empty string and the destructor has no
    // stream to end.
    if (deflateInit2(z_.get(), -1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        z_.reset();
}

// Defined here because the header only declares z_stream_s, and unique_ptr needs the whole type to
// delete it.
PeerDeflater::~PeerDeflater()
{
    if (z_)
        deflateEnd(z_.get());
}

std::string PeerDeflater::Body(std::string const& data, DeflateEnd end)
{
    if (!z_)
        return {};
    std::string out(deflateBound(z_.get(), uLong(data.size())) + 32, '\0');
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_->avail_in = uInt(data.size());
    z_->next_out = reinterpret_cast<Bytef*>(out.data());
    z_->avail_out = uInt(out.size());
    bool const final = end != DeflateEnd::SyncFlush;
    int rc = deflate(z_.get(), final ? Z_FINISH : Z_SYNC_FLUSH);
    // Nothing new to flush: an empty stored block less its tail, as our own sender writes.
    if (!final && data.empty() && rc == Z_BUF_ERROR)
        return octets({0});
    if (rc != (final ? Z_STREAM_END : Z_OK) || z_->avail_in)
        return {};
    out.resize(out.size() - z_->avail_out);
    // A finished stream takes no more input until it is reset. Without takeover the reset follows
    // a sync flush too, so the next body cannot refer back to this one.
    if (final || !contextTakeover_)
        deflateReset(z_.get());
    std::string const tail = octets({0, 0, 0xFF, 0xFF});
    if (end == DeflateEnd::Final)
        return out;
    // The final block ends on a byte boundary: the empty block takes a byte of its own.
    if (end == DeflateEnd::FinalEmpty)
        out += octets({0}) + tail;
    if (out.size() < 4 || out.substr(out.size() - 4) != tail)
        return {};
    out.resize(out.size() - 4);
    return out;
}

std::vector<CompressedMessage> mixedEndings(bool contextTakeover)
{
    using E = DeflateEnd;
    // The order covers all nine pairs of endings: for instance sync flush after itself at 2 and 3,
    // final after itself at 5 and 6, final then final-empty at 10 and 11.
    E const ends[] = {E::SyncFlush, E::Final,     E::SyncFlush,  E::SyncFlush, E::FinalEmpty, E::Final,
                      E::Final,     E::SyncFlush, E::FinalEmpty, E::SyncFlush, E::Final,      E::FinalEmpty,
                      E::FinalEmpty, E::Final,    E::SyncFlush};
    std::string const shared = longPattern(2000);
    PeerDeflater peer(contextTakeover);
    std::vector<CompressedMessage> run;
    int n = 0;
    for (E end : ends) {
        std::string data = std::string(1, '\0') + "{\"_\":\"mixed\",\"n\":" + std::to_string(n) + "}" + shared;
        if (n == 5 || n == 9)
            data.clear();
        if (n == 6) {
            // Noise: a body longer than a socket read, inflated into several chunks.
            std::mt19937 random(6);
            for (int i = 0; i < 9000; ++i)
                data.push_back(char(random()));
        }
        run.push_back({data, peer.Body(data, end), end});
        ++n;
    }
    return run;
}

std::string longPattern(size_t length)
{
    std::string data(length, '\0');
    // Steps of 7 alone would repeat every 256 bytes; i / 509 shifts the values by one more every
    // 509 bytes. Byte 1 is 7, byte 509 is (3563 + 1) & 0xFF = 236.
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<char>((i * 7 + i / 509) & 0xFF);
    return data;
}

// Copies the body, then releases it with freeBody, so the caller must not use it again. The null
// flag tells a null body from an empty one, since both are stored as an empty string.
void FrameRecorder::OnMessage(char* body, size_t length, size_t receptionSize)
{
    messages.push_back({body ? std::string(body, length) : std::string(), body == nullptr, receptionSize});
    order += 'm';
    freeBody(body);
}

void FrameRecorder::OnPing(char const* data, size_t length)
{
    pings.emplace_back(data ? std::string(data, length) : std::string());
    order += 'p';
}

void FrameRecorder::OnPong()
{
    ++pongs;
    order += 'P';
}

} // namespace ZOK::test
