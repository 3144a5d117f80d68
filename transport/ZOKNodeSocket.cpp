#include "ZOKNodeSocket.h"

#include "ZOKBinary.h"
#include "ZOKClock.h"
#include "ZOKEngine.h"
#include "ZOKFrame.h"
#include "ZOKHeader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace ZOK {

namespace {

constexpr char kPingFrame[2] = {char(kFrameFin | kOpcodePing), 0};
// Status 1000, normal closure.
constexpr char kCloseFrame[4] = {char(kFrameFin | kOpcodeClose), 2, 0x03, char(0xE8)};
// A connection that is being dropped gets its close frame only if the peer reads.
constexpr int kCloseWait = 1000;
// An empty message, compressed: an empty stored block less its 00 00 FF FF.
constexpr char kEmptyDeflated[1] = {0};
// zlib's counts are 32 bits wide.
constexpr size_t kZlibPiece = size_t(1) << 30;
// Room that a deflate output grows by when deflateBound was not enough.
constexpr size_t kDeflateGrowth = 4096;

z_stream* stream(void* p) { return static_cast<z_stream*>(p); }

std::string frameOf(int opcode, char const* data, size_t length)
{
    char head[kMaxFrameHeader];
    int h = makeFrame(head, length, false);
    head[0] = char(kFrameFin | opcode);
    std::string frame(head, size_t(h));
    frame.append(data, length);
    return frame;
}

// A growing output for deflate.
struct DeflateOutput {
    char* data = nullptr;
    size_t capacity = 0;
    size_t used = 0;

    ~DeflateOutput() { deallocateArrayChar(data); }

    bool Reserve(size_t room)
    {
        if (capacity - used >= room)
            return true;
        size_t grown = std::max(capacity + capacity / 2, used + room);
        char* bigger = allocateArrayChar(grown);
        if (!bigger)
            return false;
        if (used)
            std::memcpy(bigger, data, used);
        deallocateArrayChar(data);
        data = bigger;
        capacity = grown;
        return true;
    }
};

// Runs deflate over input with flush until zlib has taken all of it and, for a
// flush, written everything out. False when memory runs out or zlib fails.
bool deflateInto(z_stream* z, DeflateOutput& out, char const* input, size_t length, int flush)
{
    for (;;) {
        uInt part = uInt(std::min(length, kZlibPiece));
        z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
        z->avail_in = part;
        bool lastPart = part == length;
        int mode = lastPart ? flush : Z_NO_FLUSH;
        do {
            if (out.capacity == out.used && !out.Reserve(kDeflateGrowth))
                return false;
            size_t room = std::min(out.capacity - out.used, kZlibPiece);
            z->next_out = reinterpret_cast<Bytef*>(out.data + out.used);
            z->avail_out = uInt(room);
            int rc = deflate(z, mode);
            out.used += room - z->avail_out;
            if (rc == Z_STREAM_ERROR)
                return false;
            // A flush is complete once deflate leaves room in the output.
        } while (z->avail_in || (mode != Z_NO_FLUSH && z->avail_out == 0));
        input += part;
        length -= part;
        if (lastPart)
            return true;
    }
}

} // namespace

NodeSocket::NodeSocket(std::unique_ptr<Socket> socket, bool local)
    : socket_(socket ? std::move(socket) : std::make_unique<Socket>()), local_(local)
{
    write_ = [this](char const* data, size_t length) { return TrySend(data, length); };
}

NodeSocket::~NodeSocket()
{
    if (compressor_) {
        deflateEnd(stream(compressor_));
        delete stream(compressor_);
    }
}

std::string NodeSocket::GetIP() const { return socket_->GetIP(); }

int NodeSocket::GetSocketHandle() const { return socket_->GetFd(); }

void NodeSocket::Register(int handle) { socket_->Register(handle); }

size_t NodeSocket::TrySend(char const* data, size_t length)
{
    int n = socket_->Send(data, length);
    return n > 0 ? size_t(n) : 0;
}

bool NodeSocket::HasPendingControl() const { return controlSent_ < control_.size() || pongWaiting_ || pingWaiting_; }

bool NodeSocket::FlushControl(bool wait)
{
    if (dataPending_)
        return !HasPendingControl();
    for (;;) {
        if (controlSent_ == control_.size()) {
            control_.clear();
            controlSent_ = 0;
            if (pingWaiting_) {
                control_.assign(kPingFrame, sizeof kPingFrame);
                pingWaiting_ = false;
            } else if (pongWaiting_) {
                control_.swap(pong_);
                pong_.clear();
                pongWaiting_ = false;
            } else {
                return true;
            }
        }
        char const* rest = control_.data() + controlSent_;
        size_t left = control_.size() - controlSent_;
        if (wait) {
            if (!socket_->FullSend(rest, left))
                return false;
            controlSent_ = control_.size();
            continue;
        }
        size_t n = TrySend(rest, left);
        if (!n)
            return false;
        controlSent_ += n;
    }
}

bool NodeSocket::Send(Output& output)
{
    if (!dataPending_ && !FlushControl(false))
        return false;
    bool done = output.Send(write_, compressor_ ? this : nullptr);
    // Whatever was offered and not finished stays committed: a TLS write that would
    // block keeps the bytes it was given, so nothing else may come in between.
    dataPending_ = !done;
    if (done)
        FlushControl(false);
    return done;
}

bool NodeSocket::Send(int opcode, char const* data, size_t length)
{
    if (dataPending_ || !FlushControl(true))
        return false;
    std::string frame = frameOf(opcode, data, length);
    return socket_->FullSend(frame.data(), frame.size());
}

void NodeSocket::OnMessage(char* body, size_t length, size_t receptionSize)
{
    if (deliver_)
        (*deliver_)(body, length, receptionSize);
    else
        deallocateArrayChar(body);
}

void NodeSocket::OnPing(char const* data, size_t length)
{
    pong_ = frameOf(kOpcodePong, data, length);
    pongWaiting_ = true;
}

void NodeSocket::OnPong() { lastPong_.store(getCurrentTime()); }

void NodeSocket::SendClose()
{
    FlushControl(false);
    if (dataPending_ || controlSent_ < control_.size())
        return; // a frame is cut: a close frame now would land inside it
    socket_->SetFullSendTimeout(kCloseWait);
    socket_->FullSend(kCloseFrame, sizeof kCloseFrame);
}

bool NodeSocket::Decoded(Result rc)
{
    if (rc != S_OK) {
        SendClose();
        socket_->Close();
        return true;
    }
    FlushControl(false);
    return false;
}

bool NodeSocket::Feed(char const* data, size_t length, Deliver const& deliver)
{
    deliver_ = &deliver;
    Result rc = decoder_.Feed(data, length, *this);
    deliver_ = nullptr;
    return Decoded(rc);
}

bool NodeSocket::Read(Deliver const& deliver, bool& busy)
{
    busy = false;
    if (pingRequested_.exchange(false))
        pingWaiting_ = true;
    FlushControl(false);

    Result rc = S_OK;
    size_t room = 0;
    deliver_ = &deliver;
    if (char* window = decoder_.BodyWindow(room)) {
        // A large body is read straight into its own buffer.
        int n = socket_->Receive(window, room);
        if (n > 0)
            rc = decoder_.BodyReceived(size_t(n), *this);
        else if (n < 0)
            rc = E_ABORT;
    } else {
        char buffer[kReadBuffer];
        int n = socket_->Receive(buffer, sizeof buffer);
        if (n > 0)
            rc = decoder_.Feed(buffer, size_t(n), *this);
        else if (n < 0)
            rc = E_ABORT;
    }
    deliver_ = nullptr;

    if (rc == E_ABORT) {
        socket_->Close();
        return true;
    }
    busy = decoder_.InBody();
    return Decoded(rc);
}

bool NodeSocket::Listen(Engine& engine, Client const& self, NodeInterpreter& interpreter)
{
    Deliver deliver = [&](char* body, size_t length, size_t receptionSize) {
        engine.PushInput(self, body, length, receptionSize, &interpreter);
    };
    bool busy = false;
    bool finished = Read(deliver, busy);
    if (busy)
        engine.SetWorking();
    return finished;
}

int NodeSocket::DeflateInit(int windowBits, bool noContextTakeover)
{
    int w = windowBits >= 8 && windowBits <= 15 ? windowBits : 15;
    if (compressor_) {
        deflateEnd(stream(compressor_));
        delete stream(compressor_);
        compressor_ = nullptr;
    }
    z_stream* z = new z_stream{};
    int rc = deflateInit2(z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -w, 9, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        delete z;
        return rc;
    }
    compressor_ = z;
    noContextTakeover_ = noContextTakeover;
    return rc;
}

void NodeSocket::Deflate(uint64_t header, Binary& payload)
{
    z_stream* z = stream(compressor_);
    if (!z)
        return;
    char head[8];
    Header::encode(header, head);
    size_t hs = size_t(Header::size(header));
    DeflateOutput out;
    bool ok = out.Reserve(size_t(deflateBound(z, uLong(std::min<uint64_t>(payload.GetSize() + hs, kZlibPiece)))) + 32) &&
              deflateInto(z, out, head, hs, Z_NO_FLUSH);
    for (BinarySlice const& slice : payload) {
        if (!ok)
            break;
        ok = deflateInto(z, out, slice.GetData(), size_t(slice.GetSize()), Z_NO_FLUSH);
    }
    ok = ok && deflateInto(z, out, nullptr, 0, noContextTakeover_ ? Z_FULL_FLUSH : Z_SYNC_FLUSH);
    if (!ok || out.used < 4) {
        // Start afresh (the peer's history stays valid for a stream that no longer
        // refers to it); the message goes as the compressed empty message, which the
        // peer drops.
        deflateReset(z);
        payload = Binary(kEmptyDeflated, sizeof kEmptyDeflated, noDeallocate);
        return;
    }
    // The flush ends with 00 00 FF FF, which the receiver puts back.
    char* data = out.data;
    size_t size = out.used - 4;
    out.data = nullptr;
    payload = Binary(data, size, deallocateArrayChar);
    if (!size)
        deallocateArrayChar(data);
}

} // namespace ZOK
