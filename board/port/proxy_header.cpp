/*
 * Decides whether a connection's first bytes are a PROXY header, how long it is and which caller
 * it names. proxy_header_parse picks the version by the opening bytes and hands over to that
 * version's parser; a plain `{}` result means incomplete. Nothing is kept between calls, so each
 * call needs all the bytes from the start, and proxy_header_wanted tells how many more to read.
 */
#include "board/port/proxy_header.h"

#include <arpa/inet.h>

#include <charconv>

namespace {

constexpr std::string_view PROXY_V1_START = "PROXY ";
constexpr size_t PROXY_V1_MAX = 107;
// The length is given because the signature contains a zero byte, at which a plain literal would
// end.
constexpr std::string_view PROXY_V2_SIGNATURE{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr size_t PROXY_V2_FIXED = 16;

// A header that is not one.
ProxyHeader proxy_invalid() {
    return {ProxyVerdict::invalid, 0, {}};
}

// True when `bytes` is `start` or the beginning of it.
bool proxy_is_prefix(std::string_view bytes, std::string_view start) {
    return bytes.size() < start.size() && start.substr(0, bytes.size()) == bytes;
}

// The next word of a version 1 line, up to a blank; advances `line` past it and the blank.
std::string_view proxy_next_word(std::string_view& line) {
    // Without a blank the word is the whole rest and `line` becomes empty. Two blanks in a row
    // give an empty word, which no protocol, address or port check accepts.
    const size_t blank = line.find(' ');
    const std::string_view word = line.substr(0, blank);
    line = blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
    return word;
}

// A decimal port of 0..65535 written without sign or leading zero.
bool proxy_port(std::string_view text, uint16_t& port) {
    // Five digits at most keep the value far from overflow. "0" passes, "080" does not.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so the end is compared to refuse
    // "80x".
    if (error != std::errc{} || end != text.data() + text.size() || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// The caller's address as the log writes it, from a binary address of `family`.
std::string proxy_source_name(int family, const void* address, uint16_t port) {
    char host[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, address, host, sizeof host);
    if (family == AF_INET6) return "[" + std::string(host) + "]:" + std::to_string(port);
    return std::string(host) + ":" + std::to_string(port);
}

// "PROXY TCP4 SRC DST SPORT DPORT\r\n" or "PROXY UNKNOWN ...\r\n".
ProxyHeader proxy_parse_v1(std::string_view bytes) {
    // The CR and LF both have to lie within the first PROXY_V1_MAX bytes.
    const size_t end = bytes.substr(0, PROXY_V1_MAX).find("\r\n");
    if (end == std::string_view::npos) {
        // Still incomplete only while no line end has come, or just its CR.
        const size_t stray = bytes.find_first_of("\r\n");
        // With no CR or LF at all, `stray` is npos and adding 1 wraps to 0, which never equals the
        // size here, so bytes[stray] is not read. "PROXY TCP4\r" may still get its LF; "PROXY
        // TCP4\rX" cannot.
        const bool cut_at_cr = stray + 1 == bytes.size() && bytes[stray] == '\r';
        if (bytes.size() >= PROXY_V1_MAX || (stray != std::string_view::npos && !cut_at_cr)) return proxy_invalid();
        return {};
    }
    std::string_view line = bytes.substr(PROXY_V1_START.size(), end - PROXY_V1_START.size());
    const std::string_view protocol = proxy_next_word(line);
    // Whatever follows UNKNOWN is skipped unread; the 2 added to `end` counts the CR and LF.
    if (protocol == "UNKNOWN") return {ProxyVerdict::valid, end + 2, {}};
    int family;
    if (protocol == "TCP4") family = AF_INET;
    else if (protocol == "TCP6") family = AF_INET6;
    else return proxy_invalid();
    // Copied because inet_pton needs text that ends in a zero byte.
    const std::string source(proxy_next_word(line));
    const std::string destination(proxy_next_word(line));
    uint16_t source_port, destination_port;
    if (!proxy_port(proxy_next_word(line), source_port) || !proxy_port(proxy_next_word(line), destination_port) ||
        !line.empty())
        return proxy_invalid();
    unsigned char source_binary[16], destination_binary[16];
    if (inet_pton(family, source.c_str(), source_binary) != 1 ||
        inet_pton(family, destination.c_str(), destination_binary) != 1)
        return proxy_invalid();
    // The name is written anew from the binary address, so "2001:DB8:0::7" and "2001:db8::7" look
    // the same in the log.
    return {ProxyVerdict::valid, end + 2, proxy_source_name(family, source_binary, source_port)};
}

// The binary header: signature, version and command, family, length, addresses, TLVs.
ProxyHeader proxy_parse_v2(std::string_view bytes) {
    if (bytes.size() < PROXY_V2_FIXED) return {};
    const auto version_command = static_cast<uint8_t>(bytes[12]);
    const auto family = static_cast<uint8_t>(bytes[13]);
    // High byte first, each made unsigned so that a byte above 127 does not turn negative: 0x01
    // 0x02 is 258.
    const size_t length = static_cast<size_t>(static_cast<uint8_t>(bytes[14])) << 8 | static_cast<uint8_t>(bytes[15]);
    // The upper four bits are the version and the lower four the command: 0x20 is LOCAL, 0x21 is
    // PROXY.
    if (version_command >> 4 != 2 || (version_command & 0x0F) > 1) return proxy_invalid();
    // Comes before the wait for more bytes, so a length above 536 - 16 = 520 is refused at once.
    if (PROXY_V2_FIXED + length > PROXY_HEADER_MAX) return proxy_invalid();
    if (bytes.size() < PROXY_V2_FIXED + length) return {};
    const size_t total = PROXY_V2_FIXED + length;
    const bool local = (version_command & 0x0F) == 0;
    const char* addresses = bytes.data() + PROXY_V2_FIXED;
    uint16_t port;
    switch (family) {
    case 0x11:  // TCP over IPv4
        // Two 4-byte addresses and two 2-byte ports make 12, with the source port at offset 8.
        // Anything beyond is TLVs, skipped through `total`.
        if (length < 12) return proxy_invalid();
        if (local) return {ProxyVerdict::valid, total, {}};
        port = static_cast<uint16_t>(static_cast<uint8_t>(addresses[8]) << 8 | static_cast<uint8_t>(addresses[9]));
        return {ProxyVerdict::valid, total, proxy_source_name(AF_INET, addresses, port)};
    case 0x21:  // TCP over IPv6
        // Two 16-byte addresses and two ports make 36, with the source port at offset 32.
        if (length < 36) return proxy_invalid();
        if (local) return {ProxyVerdict::valid, total, {}};
        port = static_cast<uint16_t>(static_cast<uint8_t>(addresses[32]) << 8 | static_cast<uint8_t>(addresses[33]));
        return {ProxyVerdict::valid, total, proxy_source_name(AF_INET6, addresses, port)};
    case 0x00:  // unspecified: the balancer's own health check
        return {ProxyVerdict::valid, total, {}};
    default:
        // A LOCAL header's addresses are not used, so a family unknown here does no harm to it.
        return local ? ProxyHeader{ProxyVerdict::valid, total, {}} : proxy_invalid();
    }
}

}  // namespace

ProxyHeader proxy_header_parse(std::string_view bytes) {
    if (bytes.starts_with(PROXY_V2_SIGNATURE)) return proxy_parse_v2(bytes);
    if (bytes.starts_with(PROXY_V1_START)) return proxy_parse_v1(bytes);
    // No bytes at all count as a prefix too, so empty input is incomplete, not invalid.
    if (proxy_is_prefix(bytes, PROXY_V2_SIGNATURE) || proxy_is_prefix(bytes, PROXY_V1_START)) return {};
    return proxy_invalid();
}

size_t proxy_header_wanted(std::string_view bytes) {
    constexpr size_t V2_FIXED = 16;
    // The length sits in bytes 14 and 15, so before 16 bytes are in the answer is 1. With exactly
    // 16 in and a length of 12, it is 12.
    if (bytes.size() >= V2_FIXED && bytes[0] == '\r') {
        const size_t length =
            static_cast<size_t>(static_cast<uint8_t>(bytes[14])) << 8 | static_cast<uint8_t>(bytes[15]);
        if (V2_FIXED + length > bytes.size()) return V2_FIXED + length - bytes.size();
    }
    return 1;
}
