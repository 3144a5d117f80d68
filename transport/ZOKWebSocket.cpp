/*
 * Gathers an HTTP upgrade request from a socket, answers it, then lets the same connection carry
 * frames. Read collects bytes in pending_ until a blank line ends the head, and Handshake computes
 * the accept value and settles compression. Its result becomes upgraded_, which from then on sends
 * reads to frames_ and lets Send through. Bytes that arrived behind the head are fed to frames_ at
 * once, so frame order is kept.
 */
#include "ZOKWebSocket.h"

#include "ZOKBinary.h"
#include "ZOKConnector.h"
#include "ZOKEngine.h"
#include "ZOKSha1.h"

#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <string_view>

namespace ZOK {

namespace {

constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A 16-byte nonce in Base64 with its padding: six groups of four characters.
constexpr size_t kKeyLength = 24;
constexpr char kAnswerHead[] = "HTTP/1.1 101 Switching Protocols\r\n"
                               "Upgrade: websocket\r\n"
                               "Connection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: ";
constexpr char kEndOfHead[] = "\r\n\r\n";

bool sameLetters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Only ASCII letters are folded; bytes from 128 up must match exactly, whatever the
        // locale.
        if (x != y && !(x < 128 && y < 128 && std::tolower(x) == std::tolower(y)))
            return false;
    }
    return true;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A window size as offered; 0 for anything but a plain decimal number.
int windowBits(std::string_view text)
{
    // Four digits at most keep the value at 9999 or below, so the sum cannot overflow.
    if (text.empty() || text.size() > 4)
        return 0;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool loopbackPeer(int fd)
{
    sockaddr_storage peer = {};
    socklen_t size = sizeof peer;
    // A peer that cannot be determined counts as not loopback.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0)
        return false;
    return isLoopbackAddress(reinterpret_cast<sockaddr const*>(&peer));
}

} // namespace

std::string findRequestHeader(std::string const& head, char const* name)
{
    std::string_view text(head);
    std::string_view const wanted(name);
    size_t line = text.find("\r\n"); // past the request line
    while (line != std::string_view::npos) {
        line += 2;
        size_t end = text.find("\r\n", line);
        std::string_view header = text.substr(line, end == std::string_view::npos ? std::string_view::npos : end - line);
        if (header.empty())
            break; // the blank line ends the head
        // The length test comes first so that neither substr can start past the end. It also
        // admits an empty value.
        if (header.size() >= wanted.size() + 2 && sameLetters(header.substr(0, wanted.size()), wanted) &&
            header.substr(wanted.size(), 2) == ": ")
            return std::string(header.substr(wanted.size() + 2));
        line = end;
    }
    return {};
}

std::string webSocketAccept(std::string const& key)
{
    // The key is joined as the text received, not decoded from Base64 first.
    std::string text = key + kAcceptGuid;
    unsigned char digest[kSha1Size];
    sha1(reinterpret_cast<unsigned char const*>(text.data()), unsigned(text.size()), digest);
    return Binary::ToBase64(reinterpret_cast<char const*>(digest), kSha1Size);
}

WebSocketDeflate readDeflateOffer(std::string const& offer)
{
    WebSocketDeflate agreed;
    std::string_view text(offer);
    std::string name;
    size_t at = 0;
    for (;;) {
        size_t end = text.find_first_of(",;\r", at);
        // For "permessage-deflate; client_max_window_bits=12" the tokens are the name and then the
        // parameter, giving clientBits 12. Unknown tokens are skipped, as is
        // "client_max_window_bits" without a value.
        std::string_view token = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (token == "permessage-deflate" || token == "x-webkit-deflate-frame")
            name = token;
        else if (startsWith(token, "client_max_window_bits="))
            agreed.clientBits = windowBits(token.substr(23));
        else if (startsWith(token, "server_max_window_bits="))
            agreed.serverBits = windowBits(token.substr(23));
        else if (token == "client_no_context_takeover")
            agreed.clientNoContextTakeover = true;
        else if (token == "server_no_context_takeover")
            agreed.serverNoContextTakeover = true;
        // Only the first offered extension counts.
        if (end == std::string_view::npos || text[end] != ';')
            break;
        at = end + 1;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
    }
    // Parameters without a known extension name agree nothing: the empty answer tells Handshake to
    // leave compression off.
    if (name.empty())
        return agreed;
    agreed.answer = "Sec-WebSocket-Extensions: " + name;
    if (agreed.clientBits)
        agreed.answer += "; client_max_window_bits=" + std::to_string(agreed.clientBits);
    if (agreed.serverBits)
        agreed.answer += "; server_max_window_bits=" + std::to_string(agreed.serverBits);
    if (agreed.clientNoContextTakeover)
        agreed.answer += "; client_no_context_takeover";
    if (agreed.serverNoContextTakeover)
        agreed.answer += "; server_no_context_takeover";
    agreed.answer += "\r\n";
    return agreed;
}

WebSocket::WebSocket(std::unique_ptr<Socket> socket, bool upgraded) : frames_(std::move(socket)), upgraded_(upgraded) {}

bool WebSocket::Send(Output& output) { return upgraded_ && frames_.Send(output); }

void WebSocket::SetIP(std::string const& ip)
{
    // The first address known stays. An empty forwarded host leaves room for a later call.
    if (ip_.empty())
        ip_ = ip;
}

bool WebSocket::Handshake(std::string const& request)
{
    return Handshake(request, loopbackPeer(frames_.GetSocket().GetFd()));
}

bool WebSocket::Handshake(std::string const& request, bool fromLoopback)
{
    std::string key = findRequestHeader(request, "Sec-WebSocket-Key");
    // A missing header yields an empty string and is refused here too.
    if (key.size() != kKeyLength)
        return false;
    std::string answer = kAnswerHead + webSocketAccept(key) + "\r\n";
    // Only a reverse proxy on this host may name the client.
    if (fromLoopback)
        ip_ = findRequestHeader(request, "X-Forwarded-Host");
    std::string offer = findRequestHeader(request, "Sec-WebSocket-Extensions");
    if (NodeSocket::HasDeflate() && !offer.empty()) {
        WebSocketDeflate agreed = readDeflateOffer(offer);
        if (!agreed.answer.empty()) {
            answer += agreed.answer;
            // The client's window applies to what is inflated here, the server's to what is
            // deflated. Both are set before the answer goes out, so compression is ready for the
            // client's first frame.
            frames_.InflateInit(agreed.clientBits);
            frames_.DeflateInit(agreed.serverBits, agreed.serverNoContextTakeover);
        }
    }
    answer += "\r\n";
    return frames_.GetSocket().FullSend(answer.data(), answer.size());
}

bool WebSocket::Read(NodeSocket::Deliver const& deliver, bool& busy)
{
    if (upgraded_)
        return frames_.Read(deliver, busy);
    busy = false;
    Socket& socket = frames_.GetSocket();
    size_t const had = pending_.size();
    // The buffer is full and still holds no blank line, so the connection is given up.
    if (had >= kMaxRequest) {
        socket.Close();
        return true;
    }
    // Grown to full size so Receive can write straight into the string, then cut back to the bytes
    // that arrived.
    pending_.resize(kMaxRequest);
    int n = socket.Receive(pending_.data() + had, kMaxRequest - had);
    pending_.resize(had + size_t(n > 0 ? n : 0));
    if (n < 0) {
        socket.Close();
        return true;
    }
    if (n == 0)
        return false;
    // An upgrade request is a GET, so another first byte ends the connection without waiting for a
    // whole head.
    if (pending_[0] != 'G') {
        socket.Close();
        return true;
    }
    // The four-byte end mark may be split between two reads, so the search steps back three bytes.
    // With 100 bytes held it starts at 97, where "\r\n\r" may be waiting for its "\n".
    size_t end = pending_.find(kEndOfHead, had >= 3 ? had - 3 : 0);
    if (end == std::string::npos)
        return false;
    // sizeof counts the terminating null, hence the minus one; end now lies just past the blank
    // line.
    end += sizeof kEndOfHead - 1;
    std::string request = std::move(pending_);
    pending_ = std::string();
    upgraded_ = Handshake(request.substr(0, end));
    if (!upgraded_) {
        socket.Close();
        return true;
    }
    // A client that did not wait for the answer: its first frames are already here.
    if (end < request.size())
        return frames_.Feed(request.data() + end, request.size() - end, deliver);
    return false;
}

bool WebSocket::Listen(Engine& engine, Client const& self, NodeInterpreter& interpreter)
{
    // The lambda keeps this, so the object must outlive its use.
    return NodeSocket::ListenThrough(
        engine, self, interpreter,
        [this](NodeSocket::Deliver const& deliver, bool& busy) { return Read(deliver, busy); });
}

} // namespace ZOK
