// The PROXY protocol header a TCP load balancer puts in front of a caller's
// bytes (version 1 text or version 2 binary), so that the server learns the
// caller's own address. Bytes in, verdict out; no socket is touched here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The longest header read before a verdict: a version 1 line is at most 107
// bytes, a version 2 header with IPv6 addresses and a few TLVs fits in this.
inline constexpr size_t PROXY_HEADER_MAX = 536;

enum class ProxyVerdict : uint8_t {
    incomplete,  // the bytes so far start a header; more are needed
    valid,       // a whole header: `length` bytes, `source` the caller
    invalid,     // not a PROXY header
};

struct ProxyHeader {
    ProxyVerdict verdict = ProxyVerdict::incomplete;
    size_t length = 0;   // bytes of the header, to be dropped before the caller's own
    std::string source;  // "192.0.2.7:50312" or "[2001:db8::7]:50312"; empty for
                         // a LOCAL or UNKNOWN header (the balancer's own check)
};

// Reads the header at the start of `bytes`.
ProxyHeader proxy_header_parse(std::string_view bytes);

// How many more bytes the header that `bytes` start needs at least: the rest
// of a version 2 header once its length is known, else one (a version 1 line
// is read up to its end, never beyond it), so that a reader takes the header
// and none of the caller's own bytes.
size_t proxy_header_wanted(std::string_view bytes);
