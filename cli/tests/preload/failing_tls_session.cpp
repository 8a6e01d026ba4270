// Loaded with LD_PRELOAD into the program under test: no TLS session of the
// HTTP client can be made, as when memory has run out, so that every probe
// of the program fails by an exception rather than by an error value.
#include <openssl/ssl.h>

extern "C" SSL* SSL_new(SSL_CTX* /*context*/) { return nullptr; }
