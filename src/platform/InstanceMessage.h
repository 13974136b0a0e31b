// The wire form of one later start's parameters on the single-instance channel: a header (magic
// and body length) followed by the count and each parameter with its length. Every byte of every
// parameter survives, an empty list included. The bytes come from another process, so reading is
// strict: one whole, well-formed frame or nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nelvo::platform {

// The largest message a later start may send, framing included. The owner reads each message
// whole before acting on it, so a bound keeps one sender from making it allocate without end.
inline constexpr std::size_t kMaxInstanceMessageBytes = 1u << 20;
// The header that announces the body: read first, alone.
inline constexpr std::size_t kInstanceHeaderBytes = 8;

// Nothing when the message would exceed kMaxInstanceMessageBytes.
std::optional<std::string> EncodeInstanceParams(const std::vector<std::string>& params);
// The parameters of one whole message; nothing unless the message is exactly one well-formed
// frame.
std::optional<std::vector<std::string>> DecodeInstanceParams(std::string_view message);
// The body length a header announces; nothing when the header is not ours or announces more
// than a message may hold, so that a reader never waits for or allocates such a body.
std::optional<std::size_t> InstanceBodySize(std::string_view header);

}  // namespace nelvo::platform
