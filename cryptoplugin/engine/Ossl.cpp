/*
 * Small helpers around OpenSSL: turning its error queue into text, and moving bytes into and out
 * of memory BIOs.
 */
#include "engine/Ossl.h"

#include <openssl/err.h>

#include <climits>
#include <stdexcept>

namespace nelvo::cryptoplugin {

// Takes the oldest queued error code and then clears the whole queue, so later calls do not see
// stale entries; the text is empty when no error was queued.
std::string TakeOsslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return {};
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

BioPtr ReadBio(const void* data, std::size_t size) {
    // BIO_new_mem_buf takes an int length, hence the limit. The BIO reads the caller's buffer in
    // place, so that buffer must outlive it.
    if (size > INT_MAX) throw std::length_error("data too large");
    BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(size)));
    if (!bio) throw std::bad_alloc();
    return bio;
}

BioPtr ReadBio(std::string_view text) {
    return ReadBio(text.data(), text.size());
}

Bytes BioBytes(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // A BIO with nothing written, or an error, gives empty bytes.
    if (size <= 0) return {};
    return Bytes(data, data + size);
}

}  // namespace nelvo::cryptoplugin
