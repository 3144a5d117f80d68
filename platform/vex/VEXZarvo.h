// Stand-in for the closed system library's command-line arguments, file output, and its
// CAS logon panel and authentication test, as TransientAuthUrl uses them.
//
// The logon panel logs in by password (the login ticket of "/login?action=get_auth_params",
// then the POST of "/login" with it, the user and the password) over VEXHttpClient, whose
// process-wide cookie store keeps the ticket-granting cookie. Requests go only to an
// "https" CAS URL or "http" on a loopback host, each within 60 s.
#pragma once

#include "VEXUnicodeString.h"

// Registers the program's arguments (kept by pointer: they must outlive the reads).
void QMYZarvoSetArg(int argc, char** argv);
// "-name=value" among the registered arguments (the first one, names compared exactly):
// *present non-zero and value set; otherwise *present 0 and value left alone. 0, or -1
// for a null name or flag.
int QMYZarvoGetArg(char const* name, int* present, VEXUnicodeString& value);

// True when the cookie store holds, for casUrl, a "CASTGC" of the "TGT-…-cas" form.
bool QMYSysIsKeyfortAuthenticated(VEXUnicodeString const& casUrl, void* reserved = nullptr);

class WebLogonPanel {
public:
    WebLogonPanel(bool modal, void* parent);
    ~WebLogonPanel();
    WebLogonPanel(WebLogonPanel const&) = delete;
    WebLogonPanel& operator=(WebLogonPanel const&) = delete;

    // 0 when the login's answer came (the cookie store then tells whether it
    // authenticated); -1 for a refused URL or a failed request.
    int LoginCas(char const* casUrl, char const* user, char const* password, void* reserved = nullptr);
    // url: casUrl + "/api/login/cas/transient?tgt=" + the encoded "access_token" of
    // "/api/authenticated/cas/transient" (with "?service=" when service is not empty);
    // empty, and -1, when none came.
    int GetTransientCASTGC(VEXUnicodeString const& service, VEXUnicodeString& url, VEXUnicodeString const& casUrl,
                           int flags);

private:
    struct Impl;
    Impl* impl_;
};

// Files. Created with mode 0600 and never through a symbolic link; mode "w", "w+", "a"
// or "a+" (anything else is refused). Close flushes to the disk (fsync) before closing,
// and fails when that fails.
struct QMYSysFileDescriptor {
    int fd = -1;
};
int QMYSysFOpen(char const* path, char const* mode, QMYSysFileDescriptor* descriptor, int flags);
int QMYSysFWrite(QMYSysFileDescriptor descriptor, void const* bytes, unsigned long count, unsigned long* written);
int QMYSysFClose(QMYSysFileDescriptor descriptor);
