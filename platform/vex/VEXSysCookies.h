// Stand-in for the closed system library's cookie store: one per process, keyed
// by URL (host, path and scheme), shared with every VEXHttpClient.
#pragma once

class VEXUnicodeString;

// Finds the cookie of that name that a request to url would carry. On success
// (0) *text is a new[] "name=value" text that the caller delete[]s; otherwise
// *text is null.
int VEXSysGetCookie(VEXUnicodeString const& url, VEXUnicodeString const& name, char** text, int flags);

// Stores "name=value" (anything from a ";" on is ignored) for the host of url,
// on the path of url's folder, for the length of the process. 0 on success.
int VEXSysSetCookie(VEXUnicodeString const& url, VEXUnicodeString const& cookie, int flags);
