#include "ZOKNodeSocket.h"

#include "ZOKBinary.h"
#include "ZOKClock.h"
#include "ZOKEngine.h"
#include "ZOKFrame.h"
#include "ZOKHeader.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace ZOK {

namespace {

constexpr char kPingFrame[2] = {char(kFrameFin | kOpcodePing), 0};
// Status 1000, normal closure.
constexpr char kCloseFrame[4] = {char(kFrameFin | kOpcodeClose), 2, 0x03, char(0xE8)};
// One read buffer per I/O thread.
thread_local char readBuffer[65536];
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
    append_ = [this](char const* data, size_t length) {
        out_.append(data, length);
        return length;
    };
}

NodeSocket::~NodeSocket()
{
    // What was taken for sending goes out, if the peer still reads.
    if (socket_->GetFd() != -1 && (!out_.empty() || HasPendingControl())) {
        socket_->SetFullSendTimeout(kCloseWait);
        Flush(true);
    }
    if (compressor_) {
        deflateEnd(stream(compressor_));
        delete stream(compressor_);
    }
}

std::string NodeSocket::GetIP() const { return socket_->GetIP(); }

int NodeSocket::GetSocketHandle() const { return socket_->GetFd(); }

int NodeSocket::GetPollHandle() const
{
    int fd = socket_->GetFd();
    return fd < 0 ? kPolled : fd;
}

int NodeSocket::GetListenHandle() const
{
    int const fd = socket_->GetFd();
    // A message sent directly since the last Listen makes the next ones gather until
    // a Listen: it comes at the next step.
    if (fd < 0 || sentThisStep_ || !out_.empty() || HasUnsent() || pingRequested_.load())
        return kPolled;
    TlsObject* tls = socket_->GetTLS();
    return tls && sslPending(tls) > 0 ? kPolled : fd;
}

// What is held waits for room in the socket (bytes gathered in a step included: a
// writable socket ends the wait at once). Not over TLS, whose write may wait for bytes
// to read while the socket has room: it is polled, as before.
int NodeSocket::GetWriteHandle() const
{
    if (!HasUnsent())
        return kNothingHeld;
    int fd = socket_->GetFd();
    return fd < 0 || socket_->GetTLS() ? kPolled : fd;
}

void NodeSocket::Register(int handle) { socket_->Register(handle); }

void NodeSocket::Drop()
{
    out_.clear();
    outSent_ = 0;
    pongs_.clear();
    pingWaiting_ = false;
    socket_->Close();
}

size_t NodeSocket::TrySend(char const* data, size_t length)
{
    int n = socket_->Send(data, length);
    return n > 0 ? size_t(n) : 0;
}

bool NodeSocket::HasPendingControl() const { return pingWaiting_ || !pongs_.empty(); }

bool NodeSocket::TakeControl()
{
    if (!HasPendingControl())
        return false;
    if (pingWaiting_) {
        out_.append(kPingFrame, sizeof kPingFrame);
        pingWaiting_ = false;
    }
    for (std::string const& pong : pongs_)
        out_.append(pong);
    pongs_.clear();
    return true;
}

bool NodeSocket::Flush(bool wait)
{
    if (dataPending_)
        return false;
    // Control frames join what was taken before only while it is small: behind a
    // backlog that does not drain they wait, and their own bound holds.
    if (out_.size() - outSent_ < kGathered)
        TakeControl();
    do {
        if (!WriteOut(wait))
            return false;
    } while (TakeControl());
    return true;
}

bool NodeSocket::WriteOut(bool wait)
{
    while (outSent_ < out_.size()) {
        char const* rest = out_.data() + outSent_;
        size_t left = out_.size() - outSent_;
        if (wait) {
            if (!socket_->FullSend(rest, left))
                return false;
            outSent_ = out_.size();
            break;
        }
        size_t n = TrySend(rest, left);
        if (!n) {
            // A stream that never drains whole must not keep what it has written.
            if (outSent_ >= kGathered && outSent_ * 2 >= out_.size()) {
                out_.erase(0, outSent_);
                outSent_ = 0;
            }
            return false;
        }
        outSent_ += n;
    }
    out_.clear();
    outSent_ = 0;
    return true;
}

bool NodeSocket::Send(Output& output)
{
    Deflater* deflater = compressor_ ? this : nullptr;
    if (dataPending_) {
        // Whatever was offered and not finished stays committed: a TLS write that
        // would block keeps the bytes it was given, so nothing may come in between.
        dataPending_ = !output.Send(write_, deflater);
        if (!dataPending_)
            Flush(false);
        return !dataPending_;
    }
    size_t const size = size_t(output.GetPayload().GetSize());
    if (size <= kGathered && (sentThisStep_ || !out_.empty())) {
        // Later messages of a step are gathered and written together.
        if (out_.size() - outSent_ >= kGatherLimit && !Flush(false) && out_.size() - outSent_ >= kGatherLimit)
            return false;
        output.Send(append_, deflater);
        if (out_.size() - outSent_ >= kGathered)
            Flush(false);
        return true;
    }
    if (!Flush(false))
        return false;
    sentThisStep_ = true;
    dataPending_ = !output.Send(write_, deflater);
    if (!dataPending_)
        Flush(false);
    return !dataPending_;
}

bool NodeSocket::Send(int opcode, char const* data, size_t length)
{
    if (!Flush(true))
        return false;
    std::string frame = frameOf(opcode, data, length);
    return socket_->FullSend(frame.data(), frame.size());
}

void NodeSocket::OnMessage(char* body, size_t length, size_t receptionSize)
{
    if (deliver_)
        (*deliver_)(body, length, receptionSize);
    else
        freeBody(body);
}

void NodeSocket::OnPing(char const* data, size_t length)
{
    if (pongs_.size() == kPongsWaiting)
        pongs_.pop_front();
    pongs_.push_back(frameOf(kOpcodePong, data, length));
}

void NodeSocket::OnPong() { lastPong_.store(getCurrentTime()); }

void NodeSocket::SendClose()
{
    Flush(false);
    if (dataPending_ || !out_.empty())
        return; // a frame is cut: a close frame now would land inside it
    socket_->SetFullSendTimeout(kCloseWait);
    socket_->FullSend(kCloseFrame, sizeof kCloseFrame);
}

bool NodeSocket::Decoded(Result rc)
{
    if (rc != S_OK) {
        SendClose();
        out_.clear();
        outSent_ = 0;
        socket_->Close();
        return true;
    }
    Flush(false);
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
    sentThisStep_ = false;
    if (pingRequested_.exchange(false))
        pingWaiting_ = true;
    Flush(false);

    Result rc = S_OK;
    bool closed = false;
    deliver_ = &deliver;
    size_t total = 0;
    for (int reads = 0; reads < kReadsPerStep && total < kReadPerStep && rc == S_OK; ++reads) {
        size_t room = 0;
        int asked = 0, n = 0;
        if (char* window = decoder_.BodyWindow(room)) {
            // A large body is read straight into its own buffer.
            asked = int(std::min<size_t>(room, INT_MAX));
            n = socket_->Receive(window, size_t(asked));
            if (n > 0)
                rc = decoder_.BodyReceived(size_t(n), *this);
        } else {
            asked = int(sizeof readBuffer);
            n = socket_->Receive(readBuffer, sizeof readBuffer);
            if (n > 0)
                rc = decoder_.Feed(readBuffer, size_t(n), *this);
        }
        if (n < 0)
            closed = true;
        if (n <= 0)
            break;
        total += size_t(n);
        // A plain socket that gave less than asked has nothing more now; a TLS one
        // gives one record at a time.
        if (n < asked && !socket_->GetTLS())
            break;
    }
    deliver_ = nullptr;

    if (closed && rc == S_OK) {
        out_.clear();
        outSent_ = 0;
        socket_->Close();
        return true;
    }
    // A frame under way keeps the step busy only while its bytes come: a peer that
    // stalls half way leaves the loop to its back-off. Bytes the TLS layer holds
    // decoded are not seen by a wait on the socket: they keep it busy too.
    busy = (decoder_.InBody() && total > 0) || (socket_->GetTLS() && sslPending(socket_->GetTLS()) > 0);
    return Decoded(rc);
}

bool NodeSocket::ListenThrough(Engine& engine, Client const& self, NodeInterpreter& interpreter,
                               std::function<bool(Deliver const&, bool&)> const& read)
{
    Deliver deliver = [&](char* body, size_t length, size_t receptionSize) {
        engine.PushBody(self, body, length, receptionSize, &interpreter);
    };
    bool busy = false;
    bool finished = read(deliver, busy);
    if (busy)
        engine.SetWorking();
    return finished;
}

bool NodeSocket::Listen(Engine& engine, Client const& self, NodeInterpreter& interpreter)
{
    return ListenThrough(engine, self, interpreter,
                         [this](Deliver const& deliver, bool& busy) { return Read(deliver, busy); });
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
