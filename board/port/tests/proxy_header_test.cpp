// The PROXY protocol header: both versions, cut short, malformed, and the
// caller's bytes that follow it left alone.
#include <gtest/gtest.h>

#include <string>

#include "board/port/proxy_header.h"

namespace {

// A version 2 header: signature, version/command byte, family, then `body` with its length.
std::string proxy_v2(uint8_t command, uint8_t family, const std::string& body) {
    // The length is given because the signature's fifth byte is a NUL, at which a plain C string
    // would end: 4 + 1 + 2 + 4 + 1 = 12 bytes.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    // The high half of the byte is the version, fixed at 2, the low half the command: 1 gives
    // 0x21, 0 (LOCAL) gives 0x20. The case with another version therefore spells its header out.
    header.push_back(static_cast<char>(0x20 | command));
    header.push_back(static_cast<char>(family));
    // The length goes high byte first and counts the body alone: 12 bytes become 00 0C, and the
    // whole header is 28.
    header.push_back(static_cast<char>(body.size() >> 8));
    header.push_back(static_cast<char>(body.size() & 0xFF));
    return header + body;
}

const std::string V2_IPV4_BODY("\xC0\x00\x02\x07" "\x0A\x00\x00\x01" "\xC3\x58" "\x09\x13", 12);
// Source 2001:db8::7 and destination ::1 at 16 bytes each, then both ports: 36 bytes.
const std::string V2_IPV6_BODY = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07" +
                                 std::string(15, '\0') + "\x01" + "\xC3\x58" + "\x09\x13";
// A type byte, a two-byte length of 3 and the value. The literal is split so that abc is not read
// as more hex digits of the escape before it.
const std::string V2_TLV = std::string("\x04\x00\x03" "abc", 6);

TEST(ProxyHeader, ReadsEachFormAndRefusesWhatIsNotOne) {
    struct Case {
        const char* name;
        std::string bytes;
        ProxyVerdict verdict;
        // What the header itself takes up, without the caller's bytes behind it; 0 unless the
        // verdict is valid.
        size_t length;
        // Empty also for valid headers that give no caller's address, UNKNOWN and LOCAL.
        const char* source;
    };
    const std::string v1 = "PROXY TCP4 192.0.2.7 10.0.0.1 50008 2323\r\n";
    const std::string v2 = proxy_v2(1, 0x11, V2_IPV4_BODY);
    // The v1 text at the limit is 14 + 91 + 2 = 107 bytes; the filler of the largest v2 header
    // brings 16 + 12 bytes up to PROXY_HEADER_MAX. Incomplete means that more bytes could still
    // make a header of it, so 114 bytes of v1 without a line end are invalid, and so is a v2 body
    // that is all there but too short for its family (35 of 36 bytes for IPv6). A LOCAL header's
    // addresses count in its length, 16 + 12 = 28, yet give no source.
    const Case cases[] = {
        {"v1 IPv4, caller bytes after it", v1 + "\xFF\xFB\x18", ProxyVerdict::valid, v1.size(), "192.0.2.7:50008"},
        {"v1 IPv6", "PROXY TCP6 2001:db8::7 ::1 50008 2323\r\n", ProxyVerdict::valid, 39, "[2001:db8::7]:50008"},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ProxyVerdict::valid, 15, ""},
        {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:: ffff:: 1 2\r\n", ProxyVerdict::valid, 33, ""},
        {"v1 cut short", "PROXY TCP4 192.0.2.7 10.0", ProxyVerdict::incomplete, 0, ""},
        {"v1 cut before LF", "PROXY TCP4 192.0.2.7 10.0.0.1 50008 2323\r", ProxyVerdict::incomplete, 0, ""},
        {"v1 start only", "PRO", ProxyVerdict::incomplete, 0, ""},
        {"v1 bad address", "PROXY TCP4 192.0.2.300 10.0.0.1 50008 2323\r\n", ProxyVerdict::invalid, 0, ""},
        {"v1 IPv6 address under TCP4", "PROXY TCP4 ::1 ::1 50008 2323\r\n", ProxyVerdict::invalid, 0, ""},
        {"v1 port too big", "PROXY TCP4 192.0.2.7 10.0.0.1 65536 2323\r\n", ProxyVerdict::invalid, 0, ""},
        {"v1 port with sign", "PROXY TCP4 192.0.2.7 10.0.0.1 +5000 2323\r\n", ProxyVerdict::invalid, 0, ""},
        {"v1 port with a leading zero", "PROXY TCP4 192.0.2.7 10.0.0.1 05000 2323\r\n", ProxyVerdict::invalid, 0, ""},
        {"v1 port 0", "PROXY TCP4 192.0.2.7 10.0.0.1 0 2323\r\n", ProxyVerdict::valid, 38, "192.0.2.7:0"},
        {"v1 port 65535", "PROXY TCP4 192.0.2.7 10.0.0.1 65535 2323\r\n", ProxyVerdict::valid, 42, "192.0.2.7:65535"},
        {"v1 missing port", "PROXY TCP4 192.0.2.7 10.0.0.1 50008\r\n", ProxyVerdict::invalid, 0, ""},
        {"v1 extra word", "PROXY TCP4 192.0.2.7 10.0.0.1 50008 2323 x\r\n", ProxyVerdict::invalid, 0, ""},
        {"v1 unknown protocol", "PROXY UDP4 192.0.2.7 10.0.0.1 50008 2323\r\n", ProxyVerdict::invalid, 0, ""},
        {"v1 bare LF", "PROXY TCP4 192.0.2.7 10.0.0.1 50008 2323\n", ProxyVerdict::invalid, 0, ""},
        {"v1 of exactly 107 bytes", "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", ProxyVerdict::valid, 107, ""},
        {"v1 of 108 bytes", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", ProxyVerdict::invalid, 0, ""},
        {"v1 no line end in 107 bytes", "PROXY UNKNOWN " + std::string(100, 'x'), ProxyVerdict::invalid, 0, ""},
        {"v2 IPv4, caller bytes after it", v2 + "\xFF\xFB", ProxyVerdict::valid, v2.size(), "192.0.2.7:50008"},
        {"v2 IPv6", proxy_v2(1, 0x21, V2_IPV6_BODY), ProxyVerdict::valid, 52, "[2001:db8::7]:50008"},
        {"v2 with TLVs", proxy_v2(1, 0x11, V2_IPV4_BODY + V2_TLV), ProxyVerdict::valid, 34, "192.0.2.7:50008"},
        {"v2 LOCAL", proxy_v2(0, 0x00, ""), ProxyVerdict::valid, 16, ""},
        {"v2 LOCAL with addresses", proxy_v2(0, 0x11, V2_IPV4_BODY), ProxyVerdict::valid, 28, ""},
        {"v2 cut in the signature", std::string("\r\n\r\n\0\r", 6), ProxyVerdict::incomplete, 0, ""},
        {"v2 cut in the addresses", v2.substr(0, 20), ProxyVerdict::incomplete, 0, ""},
        {"v2 version 1 byte", "\r\n\r\n" + std::string("\0", 1) + "\r\nQUIT\n\x11\x11" + std::string("\0\x0C", 2) +
                                  V2_IPV4_BODY,
         ProxyVerdict::invalid, 0, ""},
        {"v2 command 2", proxy_v2(2, 0x11, V2_IPV4_BODY), ProxyVerdict::invalid, 0, ""},
        {"v2 addresses too short", proxy_v2(1, 0x11, V2_IPV4_BODY.substr(0, 8)), ProxyVerdict::invalid, 0, ""},
        {"v2 UDP", proxy_v2(1, 0x12, V2_IPV4_BODY), ProxyVerdict::invalid, 0, ""},
        {"v2 IPv6 addresses one byte short", proxy_v2(1, 0x21, V2_IPV6_BODY.substr(0, 35)), ProxyVerdict::invalid, 0,
         ""},
        {"v2 of exactly the largest size",
         proxy_v2(1, 0x11, V2_IPV4_BODY + std::string(PROXY_HEADER_MAX - 16 - V2_IPV4_BODY.size(), 'x')),
         ProxyVerdict::valid, PROXY_HEADER_MAX, "192.0.2.7:50008"},
        {"v2 one byte larger",
         proxy_v2(1, 0x11, V2_IPV4_BODY + std::string(PROXY_HEADER_MAX - 15 - V2_IPV4_BODY.size(), 'x')),
         ProxyVerdict::invalid, 0, ""},
        {"v2 too long", proxy_v2(1, 0x11, V2_IPV4_BODY + std::string(PROXY_HEADER_MAX, 'x')), ProxyVerdict::invalid,
         0, ""},
        {"telnet bytes", "\xFF\xFB\x01", ProxyVerdict::invalid, 0, ""},
        {"plain text", "hello\r\n", ProxyVerdict::invalid, 0, ""},
        {"nothing yet", "", ProxyVerdict::incomplete, 0, ""},
    };
    for (const Case& c : cases) {
        const ProxyHeader header = proxy_header_parse(c.bytes);
        // EXPECT rather than ASSERT lets the rows after a failed one still run; the name tells
        // which row it was.
        EXPECT_EQ(header.verdict, c.verdict) << c.name;
        EXPECT_EQ(header.length, c.length) << c.name;
        EXPECT_EQ(header.source, c.source) << c.name;
    }
}

}  // namespace
