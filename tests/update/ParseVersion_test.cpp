// Version numbers and the manifest text: what the update decision is made of.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "update/U_AutoUpdate.h"
#include "update/U_AutoUpdate_Thread.h"

namespace nelvo::test {
namespace {

constexpr std::uint64_t V(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    return a << 48 | b << 32 | c << 16 | d;
}

TEST(ParseVersion, PartsMissingPartsAndWhatIsNotANumber) {
    const struct {
        const char* text;
        std::uint64_t version;
    } cases[] = {
        {"3.4.1.101", V(3, 4, 1, 101)},
        {"3.4.1.101.7.9", V(3, 4, 1, 101)},  // parts after the fourth are ignored
        {"3.4", V(3, 4, 0, 0)},
        {"3", V(3, 0, 0, 0)},
        {"", 0},
        {"3..1", V(3, 0, 1, 0)},
        {"3.x.1.2", V(3, 0, 1, 2)},  // a part that is not a number counts as 0
        {"3.4a.1.2", V(3, 0, 1, 2)},
        {"3. 4.1.2", V(3, 0, 1, 2)},
        {"v3.4.1.2", V(0, 4, 1, 2)},
        {"+3.4.1.2", V(3, 4, 1, 2)},
        {"65535.65535.65535.65535", V(65535, 65535, 65535, 65535)},
        {"65536.65537.70000.1", V(0, 1, 4464, 1)},  // higher bits are dropped
        {"-1.0.0.0", V(65535, 0, 0, 0)},            // as the 16 low bits of the number
        {"2147483647.0.0.0", V(65535, 0, 0, 0)},
        {"2147483648.0.0.0", 0},  // beyond a 32-bit number: not a number
        {"99999999999999999999.1", V(0, 1, 0, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseVersion(c.text), c.version) << c.text;
}

TEST(ParseVersion, ComparesLikeTheVersions) {
    const std::uint64_t running = ParseVersion("3.4.1.100");
    EXPECT_LT(running, ParseVersion("3.4.1.101"));
    EXPECT_EQ(running, ParseVersion("3.4.1.100"));
    EXPECT_GT(running, ParseVersion("3.4.0.999"));
    EXPECT_GT(ParseVersion("3.4.1.100"), ParseVersion("3.3.65535.65535"));
    EXPECT_GT(ParseVersion("10.0"), ParseVersion("9.99.99.99"));
}

TEST(UpdateManifest, ReadsTheVersionMemberOrRefusesTheText) {
    const struct {
        const char* text;
        bool ok;
        const char* version;
    } cases[] = {
        {R"({"minimalNelvoPluginVersion":"3.4.1.101"})", true, "3.4.1.101"},
        {R"({ "other": 1, "minimalNelvoPluginVersion" : "3.4.1.101", "more": [1,2] })", true,
         "3.4.1.101"},
        {R"({})", true, ""},  // no member: version 0, nothing to fetch
        {R"({"MinimalNelvoPluginVersion":"9.9.9.9"})", true, ""},
        {"", false, ""},  // a 204 answer
        {"<html><body>Bank</body></html>", false, ""},
        {R"({"minimalNelvoPluginVersion":"3.4.1.101")", false, ""},
        {R"(["3.4.1.101"])", false, ""},
        {R"("3.4.1.101")", false, ""},
        {R"({"minimalNelvoPluginVersion":{"v":"3"}})", false, ""},
        {R"({"minimalNelvoPluginVersion":["3"]})", false, ""},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> version = ReadUpdateManifest(c.text);
        EXPECT_EQ(version.has_value(), c.ok) << c.text;
        if (c.ok && version) {
            EXPECT_EQ(*version, c.version) << c.text;
        }
    }
}

}  // namespace
}  // namespace nelvo::test
