/*
 * Builds and checks the frame a later start sends: the magic, the body length, the parameter
 * count, then each parameter as a length and its bytes, all lengths as little-endian 32-bit
 * numbers. Encoding totals the size before writing anything. A reader passes the first 8 bytes to
 * InstanceBodySize, reads that many more, and hands the whole to DecodeInstanceParams, which
 * accepts it only when everything adds up exactly.
 */
#include "platform/InstanceMessage.h"

#include <cstdint>

namespace nelvo::platform {

namespace {

constexpr std::string_view kMagic{"NLV1", 4};
constexpr std::size_t kCountBytes = 4;

// Lengths travel as little-endian 32-bit numbers, whatever the machine.
void PutU32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

// Byte at+3 is read first and ends up in the top 8 bits; the caller must make sure four bytes
// exist at `at`.
std::uint32_t GetU32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

}  // namespace

std::optional<std::string> EncodeInstanceParams(const std::vector<std::string>& params) {
    std::size_t size = kInstanceHeaderBytes + kCountBytes;
    for (const std::string& param : params) {
        // The cap is checked inside the loop, so size stops growing before it could wrap; an empty
        // list encodes to 12 bytes with a body length of 4.
        size += 4 + param.size();
        if (size > kMaxInstanceMessageBytes) return std::nullopt;
    }
    std::string message(kMagic);
    message.reserve(size);
    PutU32(message, static_cast<std::uint32_t>(size - kInstanceHeaderBytes));
    PutU32(message, static_cast<std::uint32_t>(params.size()));
    for (const std::string& param : params) {
        PutU32(message, static_cast<std::uint32_t>(param.size()));
        message += param;
    }
    return message;
}

std::optional<std::size_t> InstanceBodySize(std::string_view header) {
    if (header.size() != kInstanceHeaderBytes || header.substr(0, kMagic.size()) != kMagic)
        return std::nullopt;
    const std::uint32_t size = GetU32(header, kMagic.size());
    if (size > kMaxInstanceMessageBytes - kInstanceHeaderBytes) return std::nullopt;
    return size;
}

std::optional<std::vector<std::string>> DecodeInstanceParams(std::string_view message) {
    if (message.size() < kInstanceHeaderBytes + kCountBytes ||
        InstanceBodySize(message.substr(0, kInstanceHeaderBytes)) !=
            message.size() - kInstanceHeaderBytes)
        return std::nullopt;
    const std::uint32_t count = GetU32(message, kInstanceHeaderBytes);
    std::size_t at = kInstanceHeaderBytes + kCountBytes;
    std::vector<std::string> params;
    for (std::uint32_t i = 0; i < count; ++i) {
        // This subtracts instead of testing at+4 > size, because at never passes message.size()
        // and the subtraction cannot overflow.
        if (message.size() - at < 4) return std::nullopt;
        const std::uint32_t size = GetU32(message, at);
        at += 4;
        if (message.size() - at < size) return std::nullopt;
        params.emplace_back(message.substr(at, size));
        at += size;
    }
    // Bytes left after the last parameter make the frame invalid.
    if (at != message.size()) return std::nullopt;
    return params;
}

}  // namespace nelvo::platform
