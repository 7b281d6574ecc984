#ifndef QUORVEL_FUZZ_SCRIPTED_HTTP_H
#define QUORVEL_FUZZ_SCRIPTED_HTTP_H

// Stands in for HTTPRequest.cpp (libcurl) in the update server reply target:
// no network, and every GET answers with the reply set here, its body handed
// over in pieces of the given size as a transfer would.

#include <cstddef>
#include <cstdint>

namespace ScriptedHTTP {

struct Reply {
    long status = 200;
    bool transferFails = false;   // the GET throws, as for a refused connection
    const uint8_t* body = nullptr;
    size_t size = 0;
    size_t piece = 1;             // bytes per piece, at least 1
    bool announced = true;        // the body's length is announced before it
};

void Set(const Reply& reply);

}  // namespace ScriptedHTTP

#endif
