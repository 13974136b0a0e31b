// Documents travel as long member values, which the plugin reads by a faster road than the
// rest of a command. Whatever the road, a value must arrive exactly as written, and a text
// that is not a command must still be refused.
#include <gtest/gtest.h>

#include "EngineDriver.h"
#include "TestPki.h"

namespace nelvo::cryptoplugin::test {
namespace {

// An unknown instance ID comes back inside the error text, exactly as it arrived.
std::string EchoedId(const std::string& command) {
    // The reply hands out a new instance that carries the unknown-ID error. That instance is
    // released once its error text has been read.
    const Reply reply = Send(command);
    const std::string text = ReadError(kEngineClass, reply.id).text;
    Send(reply.id, kEngineClass, "Release");
    const std::size_t open = text.find('"');
    // Takes the text between the first quote and the last "\" of". Searching from the end keeps
    // quotes inside the echoed ID from cutting it short.
    return text.substr(open + 1, text.rfind("\" of") - open - 1);
}

// The ID literal is inserted into the text raw, with no escaping, so each case controls exactly
// which escapes the plugin must decode. extra adds members after the ID.
std::string Command(const std::string& idLiteral, const std::string& extra = "") {
    return "{\"ID\" : " + idLiteral + extra +
           ",\"Plugin\":\"VEDuzoziVavodaDizodizi\",\"Method\":\"ClearCash\"}";
}

TEST(LongValues, ArriveExactlyAsWritten) {
    const std::string plain(5000, 'A');
    // The escaped quote in the middle must arrive as a plain quote, as the expected ID shows.
    const std::string withEscape = std::string(3000, 'B') + "\\\"" + std::string(3000, 'C');
    const std::string cyrillic = std::string(5000, 'D') + "Ж";
    // Base64 as a writer that escapes every solidus sends it.
    std::string solidi, unescaped;
    // 2000 repetitions, each "\/" arriving as "/", so 8000 bytes of text give 6000 bytes of ID.
    for (int i = 0; i < 2000; ++i) {
        solidi += "ab\\/";
        unescaped += "ab/";
    }
    struct Case {
        const char* what;
        std::string command;
        std::string id;
    };
    const Case cases[] = {
        {"plain", Command("\"" + plain + "\""), plain},
        {"with an escape", Command("\"" + withEscape + "\""),
         std::string(3000, 'B') + "\"" + std::string(3000, 'C')},
        {"ending in an escaped backslash", Command("\"" + plain + "\\\\\""), plain + "\\"},
        {"not ASCII", Command("\"" + cyrillic + "\""), cyrillic},
        {"with escaped solidi", Command("\"" + solidi + "\""), unescaped},
        {"with an escaped backslash before a solidus", Command("\"" + plain + "\\\\/\""),
         plain + "\\/"},
        {"with escaped solidi and another escape", Command("\"" + solidi + "\\n\""),
         unescaped + "\n"},
        {"beside a U+0001 escape", Command("\"" + plain + "\"", ",\"x\":\"\\u0001#0\""), plain},
        {"after a long key", Command("\"" + plain + "\"", ",\"" + plain + "\":\"" + plain + "\""),
         plain},
        {"after long values in an array",
         Command("\"" + plain + "\"", ",\"y\":[\"" + plain + "\",\"" + plain + "\"]"), plain},
    };
    // Each long ID must come back through the error text with every escape decoded, whatever comes
    // before or after it.
    for (const Case& c : cases) EXPECT_EQ(EchoedId(c.command), c.id) << c.what;
}

TEST(LongValues, TextThatIsNoCommandIsStillRefused) {
    const std::string plain(5000, 'A');
    for (const std::string& text : {
             // A trailing word after the object, a missing comma, an unterminated string, an array
             // at top level, and an object used as a parameter value. All come with a long value,
             // so the faster road must refuse them too.
             Command("\"" + plain + "\"") + "trailing",
             "{\"ID\":\"" + plain + "\" \"Plugin\":\"x\"}",
             "{\"ID\":\"" + plain,
             "[\"ID\",\"" + plain + "\"]",
             "{\"ID\":\"" + plain + "\",\"Params\":[{\"a\":{\"b\":\"" + plain + "\"}}]}",
         }) {
        // The texts are thousands of bytes long, so only 40 bytes from each end are printed.
        EXPECT_EQ(Prepare(text).status, kBadCommand)
            << text.substr(0, 40) << "..." << text.substr(text.size() - 40);
    }
}

TEST(LongValues, LongDocumentIsSignedAsWritten) {
    std::string document(30000, '\0');
    // Since 7 and 256 share no factor, i * 7 + 3 runs through all 256 byte values, zero among
    // them, in every 256 positions. The document is therefore binary and has no text-safe form.
    for (std::size_t i = 0; i < document.size(); ++i) document[i] = static_cast<char>(i * 7 + 3);
    const X509Ptr certificate = DemoUserCertificate();
    Engine engine;
    ASSERT_TRUE(engine.Import(13, Base64(Der(certificate.get()))));
    ASSERT_TRUE(engine.Export(42, Base64(document))) << engine.LastError().text;
    // CurrentData gives the raw signature bytes, which are verified below with SHA-256 and the
    // certificate's public key.
    const std::string signature = engine.CurrentData();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr,
                         X509_get0_pubkey(certificate.get()));
    EXPECT_EQ(
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(document.data()),
                         document.size()),
        1);
    EVP_MD_CTX_free(context);
}

}  // namespace
}  // namespace nelvo::cryptoplugin::test
