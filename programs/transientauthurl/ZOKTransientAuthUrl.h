// TransientAuthUrl: logs a user in to a CAS server and gives a transient authentication
// URL, printed or written to a file, with which another program opens an authenticated
// session without the password. Over the system library (libVEXZarvo) alone.
//
//   TransientAuthUrl -CasUrl=<url> -User=<name> -Password=<password> [-output=<file>] [-asarg=1]
//
// Statuses: 0 the URL given (or the help text), 1 already authenticated at start, 2 the
// login did not authenticate, 3 no transient URL, 4 the output file not written whole.
#pragma once

#include <cstdio>

namespace ZOK {

// The tool's body: out stands for standard output. Once its options are read, the
// password's characters in argv are overwritten, so that the process list no longer
// shows them.
int transientAuthUrl(int argc, char** argv, std::FILE* out);

} // namespace ZOK
