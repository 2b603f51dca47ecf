// The trusted certificate authorities, parsed once for the whole process and shared by every TLS
// connection. Parsing the system bundle costs tens of milliseconds of CPU and a few hundred KiB; a scan
// makes thousands of TLS handshakes on up to a thousand threads at once.
#pragma once

#include <string>

namespace qrl::net {

// Installs the shared store into an OpenSSL SSL_CTX (passed as void* so callers need no OpenSSL
// headers). The store is loaded on first use from the system bundle; when it cannot be read the context
// trusts no authority, so every verified connection fails rather than passing unchecked.
void useSharedCertStore(void* sslCtx);

// The bundle file the store is loaded from.
std::string certBundlePath();

}  // namespace qrl::net
