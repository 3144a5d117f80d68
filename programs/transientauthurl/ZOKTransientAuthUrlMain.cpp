// TransientAuthUrl: see ZOKTransientAuthUrl.h.
#include "ZOKTransientAuthUrl.h"

#include <cstdio>

// The tool's status becomes the process exit code; stdout takes its output.
int main(int argc, char** argv)
{
    return ZOK::transientAuthUrl(argc, argv, stdout);
}
