// The trusted-domain lists: Origins, the trust rule, the allowed origin and the confirmation of
// unknown domains.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settings/SettingsTestSupport.h"
#include "settings/U_Settings.h"
#include "support/TempDir.h"

namespace nelvo {
namespace {

using Entries = std::vector<std::string>;
using test::CapturedRecord;
using test::ScopedLogCapture;
using testing::ElementsAre;

const std::string kService = ServiceHostName;

TEST(DomainListTest, OriginsStartWithTheServiceHostAndHoldEachEntrysHost) {
    TDomainList list;
    EXPECT_EQ(list.Origins().Items(), Entries{kService});

    list.SetText("https://A.example:8443/x;b.example:81; ;\"  \";c.example;");
    EXPECT_EQ(list.Origins().Items(), (Entries{kService, "a.example", "b.example", "c.example"}));
    // Blank entries leave the list itself too.
    EXPECT_EQ(list.Text(), "https://A.example:8443/x;b.example:81;c.example");
}

TEST(DomainListTest, AnEntryWithoutHostAddsNothingToOrigins) {
    TDomainList list;
    list.SetText("https://;a.example");
    EXPECT_EQ(list.Items().Items(), (Entries{"https://", "a.example"}));
    EXPECT_EQ(list.Origins().Items(), (Entries{kService, "a.example"}));
}

TEST(DomainListTest, SettingTheSameTextKeepsTheListAsItIs) {
    TDomainList list;
    list.SetText("a.example;");
    ASSERT_EQ(list.Text(), "a.example");  // the blank entry went with the rebuild
    list.SetText("a.example");
    EXPECT_EQ(list.Items().Items(), Entries{"a.example"});
    list.SetText("b.example");
    EXPECT_EQ(list.Origins().Items(), (Entries{kService, "b.example"}));
}

TEST(DomainListTest, InsertMissingPutsDefaultsOnTopInReverseOrderTrustedAtOnce) {
    TDomainList list;
    list.SetText("user.example;B.example");
    list.InsertMissing(TBaseDomainList("a.example;b.example;c.example"));
    EXPECT_EQ(list.Text(), "c.example;a.example;user.example;B.example");
    EXPECT_TRUE(list.IsKnown("https://c.example/"));
    EXPECT_TRUE(list.IsKnown("https://a.example/"));
}

// A bank's page is known over https on any port (its certificate for the name proves it,
// whatever port serves it); plain http only in developer mode, as anyone on the network path can
// change such a page. Anything that is not a page address of a browser is not known.
TEST(DomainListTest, IsKnownTakesHttpsPagesOfListedHosts) {
    const struct {
        const char* value;
        bool known;
        bool knownWithPlainHttp;
    } cases[] = {
        {"", true, true},
        {"https://BANK.example/any/page", true, true},
        {"HTTPS://bank.example:8443", true, true},
        {"https://bank.example:1/x?y#z", true, true},
        {"http://bank.example", false, true},
        {"http://bank.example:8443/pay", false, true},
        {"https://bank.example.evil.example", false, false},
        {"https://bank.example@evil.example", false, false},
        {"https://user@bank.example", false, false},
        {"bank.example", false, false},
        {"bank.example:8443", false, false},
        {"null", false, false},
        {"file:///home/user/bank.example", false, false},
        {"chrome-extension://bank.example", false, false},
        {"ftp://bank.example", false, false},
        {"https://bank.example:0", false, false},
        {"https://bank.example:65536", false, false},
        {" ", false, false},
        {"https:///bank.example", false, false},
    };
    TDomainList list;
    list.SetText("Bank.example:8443");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        list.SetPlainHttp(false);
        EXPECT_EQ(list.IsKnown(c.value), c.known);
        list.SetPlainHttp(true);
        EXPECT_EQ(list.IsKnown(c.value), c.knownWithPlainHttp);
    }
}

// Developer mode of the settings file, and nothing else, lets plain http pages in.
TEST(DomainListTest, PlainHttpFollowsDeveloperMode) {
    for (const bool dev : {false, true}) {
        test::TempDir dir;
        const std::string ini = dir / "nelvo-host.ini";
        test::WriteFile(ini, dev ? "[Server]\nDevMode=1\n" : "[Server]\nDevMode=yes\n");
        THostSettings settings(ini);
        settings.Load();
        EXPECT_EQ(settings.Server().DomainList().IsKnown("http://www.zrb.example"), dev);
        EXPECT_TRUE(settings.Server().DomainList().IsKnown("https://www.zrb.example"));
    }
}

// Only a page that could be a bank's site may become a trusted domain: a "yes" to an opaque
// origin would trust every sandboxed frame and file: page, to a plain http page whatever the
// network path puts there, to a loopback name any local program.
TEST(DomainListTest, OnlyHttpsPagesOfRealHostsMayBeAskedAbout) {
    const struct {
        const char* page;
        bool may;
        bool mayWithPlainHttp;
    } cases[] = {
        {"https://new.bank.example", true, true},
        {"https://new.bank.example:8443/pay?x=1", true, true},
        {"https://192.0.2.7", true, true},
        {"http://new.bank.example", false, true},
        {"null", false, false},
        {"file:///tmp/page.html", false, false},
        {"chrome-extension://abcdefgh", false, false},
        {"data:text/html,x", false, false},
        {"https://", false, false},
        {"https:///page", false, false},
        {"https://bank.example@evil.example", false, false},
        {"https://[::1]:8443", false, false},
        {"https://localhost", false, false},
        {"https://LOCALHOST:8443", false, false},
        {"https://evil.localhost", false, false},
        {"https://nelvo-plugin.localhost:9999", false, false},
        {"https://.example", false, false},
        {"https://new_bank.example", false, false},
        {"new.bank.example", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(MayAskAboutPage(c.page, false), c.may);
        EXPECT_EQ(MayAskAboutPage(c.page, true), c.mayWithPlainHttp);
    }
}

// The service host name resolves to the loopback address for every program of the machine: it
// is trusted only as a page of the host's own two listeners, whatever the domain list holds.
struct ServiceOriginCase {
    std::string origin;
    TServicePorts ports;
    bool trusted;
    friend void PrintTo(const ServiceOriginCase& c, std::ostream* os) {
        *os << c.origin << " with ports " << c.ports.Http << "/" << c.ports.Https;
    }
};

class ServiceOriginTest : public testing::TestWithParam<ServiceOriginCase> {};

TEST_P(ServiceOriginTest, TrustedOnTheHostsOwnPortsOnly) {
    const ServiceOriginCase& c = GetParam();
    TDomainList plain;
    TDomainListPlus plus;
    // Even an entry of the user's naming the service host does not open other ports.
    plus.SetText(kService + ";a.example");
    bool asked = false;
    plus.SetOnConfirmDomain([&](const std::string&, const std::string&, TDomainAnswer answer) {
        asked = true;
        answer(true);
    });
    EXPECT_EQ(plain.IsTrusted(c.origin, "", c.ports), c.trusted);
    EXPECT_EQ(plus.IsTrusted(c.origin, "", c.ports), c.trusted);
    EXPECT_EQ(plus.IsTrusted("https://a.example", c.origin + "/test/CAdES_COM", c.ports),
              c.trusted);
    EXPECT_EQ(plus.AllowOrigin(c.origin, c.ports), c.trusted ? c.origin : "null");
    // No answer of the user could make another local server the host: nobody is asked.
    EXPECT_FALSE(asked);
    EXPECT_EQ(plus.Text(), kService + ";a.example");
}

const TServicePorts kOwn{11741, 11742};

INSTANTIATE_TEST_SUITE_P(
    Ports, ServiceOriginTest,
    testing::Values(
        ServiceOriginCase{
            .origin = "https://" + kService + ":11742", .ports = kOwn, .trusted = true},
        ServiceOriginCase{
            .origin = "http://" + kService + ":11741", .ports = kOwn, .trusted = true},
        ServiceOriginCase{
            .origin = "HTTPS://NELVO-Plugin.LocalHost:11742", .ports = kOwn, .trusted = true},
        ServiceOriginCase{
            .origin = "https://" + kService + ":11743", .ports = {11741, 11743}, .trusted = true},
        // another local server under the same name
        ServiceOriginCase{
            .origin = "http://" + kService + ":8080", .ports = kOwn, .trusted = false},
        ServiceOriginCase{
            .origin = "https://" + kService + ":11743", .ports = kOwn, .trusted = false},
        // each scheme with its own listener's port only
        ServiceOriginCase{
            .origin = "http://" + kService + ":11742", .ports = kOwn, .trusted = false},
        ServiceOriginCase{
            .origin = "https://" + kService + ":11741", .ports = kOwn, .trusted = false},
        // no port: the scheme's default port, trusted only when a listener holds it
        ServiceOriginCase{.origin = "https://" + kService, .ports = kOwn, .trusted = false},
        ServiceOriginCase{.origin = "http://" + kService, .ports = kOwn, .trusted = false},
        ServiceOriginCase{.origin = "https://" + kService, .ports = {11741, 443}, .trusted = true},
        ServiceOriginCase{.origin = "http://" + kService, .ports = {80, 11742}, .trusted = true},
        ServiceOriginCase{
            .origin = "https://" + kService + ":443", .ports = {11741, 443}, .trusted = true},
        // ports as no browser writes them, and no scheme at all
        ServiceOriginCase{
            .origin = "https://" + kService + ":011742", .ports = kOwn, .trusted = false},
        ServiceOriginCase{.origin = "https://" + kService + ":", .ports = kOwn, .trusted = false},
        ServiceOriginCase{
            .origin = "https://" + kService + ":+11742", .ports = kOwn, .trusted = false},
        ServiceOriginCase{.origin = kService + ":11742", .ports = kOwn, .trusted = false},
        ServiceOriginCase{.origin = kService, .ports = kOwn, .trusted = false},
        // the host's ports unknown: nothing under the name is trusted
        ServiceOriginCase{
            .origin = "https://" + kService + ":11742", .ports = {}, .trusted = false}));

struct TrustCase {
    std::string origin;
    std::string referer;
    bool plain;  // TDomainList
    bool plus;   // TDomainListPlus without a confirmation handler
    friend void PrintTo(const TrustCase& c, std::ostream* os) {
        *os << testing::PrintToString(c.origin) << " " << testing::PrintToString(c.referer);
    }
};

class IsTrustedTest : public testing::TestWithParam<TrustCase> {};

TEST_P(IsTrustedTest, FollowsTheRuleOfEachList) {
    const TrustCase& c = GetParam();
    TDomainList plain;
    TDomainListPlus plus;
    plain.SetText("a.example;b.example:8443");
    plus.SetText("a.example;b.example:8443");
    EXPECT_EQ(plain.IsTrusted(c.origin, c.referer), c.plain);
    EXPECT_EQ(plus.IsTrusted(c.origin, c.referer), c.plus);
    EXPECT_EQ(plus.Text(), "a.example;b.example:8443");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, IsTrustedTest,
    testing::Values(
        TrustCase{.origin = "", .referer = "", .plain = true, .plus = false},
        TrustCase{.origin = "https://a.example", .referer = "", .plain = true, .plus = true},
        TrustCase{.origin = "", .referer = "https://A.example/page", .plain = true, .plus = true},
        TrustCase{.origin = "https://a.example",
                  .referer = "https://b.example:9/x",
                  .plain = true,
                  .plus = true},
        TrustCase{.origin = "https://a.example",
                  .referer = "https://evil.example/x",
                  .plain = false,
                  .plus = false},
        TrustCase{.origin = "https://evil.example",
                  .referer = "https://a.example/x",
                  .plain = false,
                  .plus = false},
        TrustCase{.origin = "https://evil.example", .referer = "", .plain = false, .plus = false},
        TrustCase{.origin = "null", .referer = "", .plain = false, .plus = false}));

struct AllowCase {
    std::string origin;
    std::string allowed;
    friend void PrintTo(const AllowCase& c, std::ostream* os) {
        *os << testing::PrintToString(c.origin);
    }
};

class AllowOriginTest : public testing::TestWithParam<AllowCase> {};

TEST_P(AllowOriginTest, EchoesKnownOriginsVerbatim) {
    TDomainList list;
    list.SetText("a.example");
    EXPECT_EQ(list.AllowOrigin(GetParam().origin), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, AllowOriginTest,
    testing::Values(AllowCase{"", "*"},
                    AllowCase{"HTTPS://A.Example:8443", "HTTPS://A.Example:8443"},
                    AllowCase{"http://a.example", "null"},
                    AllowCase{"https://evil.example", "null"}, AllowCase{"null", "null"}));

// A confirmation handler that records what it was asked and answers as told.
struct FakeUser {
    bool answer = true;
    std::vector<std::pair<std::string, std::string>> asked;  // page, domain
    int newDomains = 0;

    void Attach(TDomainListPlus& list) {
        list.SetOnConfirmDomain(
            [this](const std::string& page, const std::string& domain, TDomainAnswer done) {
                asked.emplace_back(page, domain);
                done(answer);
            });
        list.SetOnNewDomain([this] { ++newDomains; });
    }
};

class ConfirmDomainTest : public testing::Test {
protected:
    ConfirmDomainTest() {
        list.SetText("a.example");
        user.Attach(list);
    }

    ScopedLogCapture log;
    TDomainListPlus list;
    FakeUser user;
};

TEST_F(ConfirmDomainTest, AcceptedRefererIsAddedWithItsPortAndTrustedFromThen) {
    const std::string referer = "https://B.example:8443/pay?x=1";
    EXPECT_TRUE(list.IsTrusted("https://a.example", referer));

    EXPECT_THAT(user.asked, ElementsAre(std::pair{referer, std::string("b.example:8443")}));
    EXPECT_EQ(list.Text(), "a.example;b.example:8443");
    EXPECT_EQ(list.Origins().Items(), (Entries{kService, "a.example", "b.example"}));
    EXPECT_EQ(user.newDomains, 1);
    const std::vector<CapturedRecord> records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Trusted domain ADDED: b.example:8443");
    EXPECT_EQ(records[0].type, TQxLogerTraceType::ttMessage);
    EXPECT_EQ(records[0].sender, "TDomainListPlus");

    EXPECT_TRUE(list.IsTrusted("https://b.example", "https://b.example/other"));
    EXPECT_EQ(user.asked.size(), 1u);
    EXPECT_EQ(list.AllowOrigin("https://b.example"), "https://b.example");
}

TEST_F(ConfirmDomainTest, RefusedDomainChangesNothing) {
    user.answer = false;
    EXPECT_FALSE(list.IsTrusted("https://evil.example", ""));

    EXPECT_THAT(user.asked, ElementsAre(std::pair{std::string("https://evil.example"),
                                                  std::string("evil.example")}));
    EXPECT_EQ(list.Text(), "a.example");
    EXPECT_EQ(list.Origins().Items(), (Entries{kService, "a.example"}));
    EXPECT_EQ(user.newDomains, 0);
    const std::vector<CapturedRecord> records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Trusted domain CANCELED: evil.example");
    EXPECT_EQ(records[0].type, TQxLogerTraceType::ttMessage);
}

// A trusted Referer with an unknown Origin: asking about the trusted one would let the unknown
// Origin through on a "yes".
TEST_F(ConfirmDomainTest, AsksAboutTheAddressThatIsNotTrusted) {
    EXPECT_TRUE(list.IsTrusted("https://new.example:444", "https://a.example/page"));
    EXPECT_THAT(user.asked, ElementsAre(std::pair{std::string("https://new.example:444"),
                                                  std::string("new.example:444")}));
    EXPECT_EQ(list.Text(), "a.example;new.example:444");
}

TEST_F(ConfirmDomainTest, AnAddressWithoutHostIsRefusedWithoutAsking) {
    EXPECT_FALSE(list.IsTrusted("", "https:///page"));
    EXPECT_TRUE(user.asked.empty());
    EXPECT_EQ(list.Origins().Items(), (Entries{kService, "a.example"}));
}

TEST_F(ConfirmDomainTest, PagesThatCannotBeABanksAreRefusedWithoutAsking) {
    for (const char* origin : {"null", "http://evil.example", "file://", "https://localhost:1"}) {
        EXPECT_FALSE(list.IsTrusted(origin, "")) << origin;
        EXPECT_FALSE(list.IsTrusted("https://a.example", origin)) << origin;
    }
    EXPECT_TRUE(user.asked.empty());
    EXPECT_EQ(list.Text(), "a.example");
    ASSERT_FALSE(log.Records().empty());
    EXPECT_EQ(log.Records()[0].message,
              "Trusted domain question not asked, not a bank's page: null");
    // Developer mode lets a plain http page of the developer's own be asked about.
    list.SetPlainHttp(true);
    EXPECT_TRUE(list.IsTrusted("http://dev.example:8080", ""));
    EXPECT_EQ(list.Text(), "a.example;dev.example:8080");
}

TEST_F(ConfirmDomainTest, NoRequestWithoutOriginAndRefererReachesTheUser) {
    EXPECT_FALSE(list.IsTrusted("", ""));
    EXPECT_TRUE(user.asked.empty());
}

TEST_F(ConfirmDomainTest, ClearedHandlerRefusesUnknownDomains) {
    list.SetOnConfirmDomain(nullptr);
    EXPECT_FALSE(list.IsTrusted("https://evil.example", ""));
    EXPECT_TRUE(user.asked.empty());
    EXPECT_TRUE(log.Records().empty());
}

}  // namespace
}  // namespace nelvo
