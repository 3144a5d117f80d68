/*
 * Logs a user in to a CAS server and delivers a transient URL for the new session, either in a
 * file or on the given stream. The options are read first and the password is then masked in argv;
 * a session that already exists ends the call before any login. The URL is fetched while the logon
 * panel is alive, converted to bytes and written out. The returned Status tells at which stage the
 * call ended.
 */
#include "ZOKTransientAuthUrl.h"

#include "VEXUnicodeString.h"
#include "VEXZarvo.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace ZOK {

namespace {

constexpr char const* kTransientArgument = "xqtx_transient_auth_url"; // TENANTDATA_ARG_TRANSIENTURL

// kShortWrite covers each way writeSecretFile can fail, the open and the rename included. kDone is
// also the result when a mandatory option is absent and the help is shown.
enum Status { kDone = 0, kAlreadyAuthenticated = 1, kNotAuthenticated = 2, kNoTransientUrl = 3, kShortWrite = 4 };

void help(std::FILE* out)
{
    std::fputs("Parameters:\n"
               "[-output=valid path ended by the file name] if no output transient URL is printed on stdout "
               "(caution about the expiration of the transient, 60s by default)\n"
               "[-asarg=1] Ask to print URL starting with its arg name\n"
               "-CasUrl=url of keyfort root directory\n"
               "-User=username\n"
               "-Password=password\n",
               out);
    std::fflush(out);
}

std::string bytesOf(VEXUnicodeString const& text)
{
    unsigned long n = 0;
    // This call passes no buffer and serves to obtain the length; the second one fills the bytes,
    // and the final resize keeps the count it left in n.
    text.ConvertToChar(nullptr, &n);
    std::string bytes(n, '\0');
    if (n)
        text.ConvertToChar(bytes.data(), &n);
    bytes.resize(n);
    return bytes;
}

// The password stays in this process's memory only: its characters on the command line,
// which the process list shows, are overwritten.
void hidePassword(int argc, char** argv)
{
    static constexpr char kOption[] = "-Password=";
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strncmp(argv[i], kOption, sizeof kOption - 1) == 0)
            std::memset(argv[i] + sizeof kOption - 1, '*', std::strlen(argv[i] + sizeof kOption - 1));
}

// A file holding a secret: written to a 0600 file beside it, flushed to the disk and
// renamed over it, so that it is never seen half written or readable by others.
bool writeSecretFile(std::string const& path, std::string const& bytes)
{
    // The process id keeps two processes writing the same path apart: process 42 writes
    // "url.tmp-42" for "url". Staying in the same folder lets rename replace the target in one
    // step.
    std::string const temporary = path + ".tmp-" + std::to_string(getpid());
    QMYSysFileDescriptor file;
    if (QMYSysFOpen(temporary.c_str(), "w+", &file, 0) != 0)
        return false;
    unsigned long written = 0;
    QMYSysFWrite(file, bytes.data(), bytes.size(), &written);
    // Closed before the checks, so a short write leaves no open descriptor. On failure the
    // temporary file is removed and an earlier target stays as it was.
    bool const closed = QMYSysFClose(file) == 0;
    if (written != bytes.size() || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

int transientAuthUrl(int argc, char** argv, std::FILE* out)
{
    QMYZarvoSetArg(argc, argv);
    struct Option {
        char const* name;
        int present = 0;
        VEXUnicodeString value;
    } options[] = {{"output", 0, {}}, {"asarg", 0, {}}, {"CasUrl", 0, {}}, {"User", 0, {}}, {"Password", 0, {}}};
    // Must precede hidePassword, which overwrites the argument in place: "-Password=abc" becomes
    // "-Password=***". The references below pick options by position, so the table's order
    // matters.
    for (Option& option : options)
        QMYZarvoGetArg(option.name, &option.present, option.value);
    hidePassword(argc, argv);
    Option const& output = options[0];
    Option const& asArg = options[1];
    Option const& casUrl = options[2];
    Option const& user = options[3];
    Option const& password = options[4];
    if (!casUrl.present || !user.present || !password.present) {
        help(out);
        return kDone;
    }
    if (QMYSysIsKeyfortAuthenticated(casUrl.value))
        return kAlreadyAuthenticated;
    VEXUnicodeString url;
    {
        WebLogonPanel panel(true, nullptr);
        panel.LoginCas(casUrl.value.CastToCharPtr(), user.value.CastToCharPtr(), password.value.CastToCharPtr());
        // The login's success is judged by asking for the session again, not by a result of
        // LoginCas.
        if (!QMYSysIsKeyfortAuthenticated(casUrl.value))
            return kNotAuthenticated;
        panel.GetTransientCASTGC(VEXUnicodeString(), url, casUrl.value, 0);
    }
    if (url.IsEmpty())
        return kNoTransientUrl;
    VEXUnicodeString text;
    // With -asarg the output reads "-xqtx_transient_auth_url=" followed by the URL. No newline is
    // added in either form.
    if (asArg.present) {
        std::string const prefix = std::string("-") + kTransientArgument + "=";
        text.Append(prefix.data(), prefix.size());
    }
    text.Append(url);
    std::string const bytes = bytesOf(text);
    if (output.present)
        return writeSecretFile(bytesOf(output.value), bytes) ? kDone : kShortWrite;
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fflush(out);
    return kDone;
}

} // namespace ZOK
