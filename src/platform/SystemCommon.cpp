// What both systems build from the platform's own calls, written once.
#include "platform/File.h"
#include "platform/Net.h"
#include "platform/Socket.h"

namespace nelvo::platform {

std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes) {
    File file;
    if (!file.Open(path, File::Mode::Read)) return std::nullopt;
    std::string out;
    char buffer[65536];
    for (;;) {
        const std::int64_t n = file.Read(buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        if (out.size() + static_cast<std::size_t>(n) > maxBytes) return std::nullopt;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

bool CanListenOnLocalhost(int port) {
    // The same socket the listener makes: a port is free exactly when a listener could take it.
    int error = 0;
    return ListenOnLocalhost(port, 0, error).Valid();
}

}  // namespace nelvo::platform
