// The user's Root store: our CA goes in under its name, is found, and only certificates of that
// name leave again, the one being kept excepted. Each test makes its own throw-away
// certificates, so the store of the machine running the tests is left as it was found.
#include <windows.h>

#include <gtest/gtest.h>
#include <wincrypt.h>

#include <string>

#include "platform/RootStore.h"

namespace nelvo::platform {
namespace {

// A self-signed certificate with this common name, in DER.
std::string SelfSigned(const std::wstring& commonName) {
    const std::wstring subject = L"CN=" + commonName;
    DWORD size = 0;
    CertStrToNameW(X509_ASN_ENCODING, subject.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &size,
                   nullptr);
    std::string name(size, '\0');
    CertStrToNameW(X509_ASN_ENCODING, subject.c_str(), CERT_X500_NAME_STR, nullptr,
                   reinterpret_cast<BYTE*>(name.data()), &size, nullptr);
    CERT_NAME_BLOB blob{size, reinterpret_cast<BYTE*>(name.data())};
    PCCERT_CONTEXT cert =
        CertCreateSelfSignCertificate(0, &blob, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (cert == nullptr) return {};
    std::string der(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    CertFreeCertificateContext(cert);
    return der;
}

// Names of this test's own: the tests run in parallel in one store.
class RootStoreTest : public ::testing::Test {
protected:
    void TearDown() override {
        (void)RemoveUserRoots(kName);
        (void)RemoveUserRoots(kOtherName);
    }
    const std::string kName = std::string("Nelvo test CA ") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string kOtherName = "Somebody else's CA " + kName;
};

bool Holds(const std::string& der) {
    const TResult<bool> holds = UserRootStoreHolds(der);
    EXPECT_TRUE(holds.Ok()) << holds.Error();
    return holds && *holds;
}

TEST_F(RootStoreTest, AnAddedRootIsTrustedAndItsNameTakesItOutAgain) {
    const std::string ca = SelfSigned(L"Nelvo Root Store Test One");
    ASSERT_FALSE(ca.empty());
    EXPECT_FALSE(Holds(ca));
    const TStatus added = AddUserRoot(ca, kName);
    ASSERT_TRUE(added.Ok()) << added.Error();
    EXPECT_TRUE(Holds(ca));
    const TResult<int> removed = RemoveUserRoots(kName);
    ASSERT_TRUE(removed.Ok()) << removed.Error();
    EXPECT_EQ(*removed, 1);
    EXPECT_FALSE(Holds(ca));
    const TResult<int> again = RemoveUserRoots(kName);
    ASSERT_TRUE(again.Ok());
    EXPECT_EQ(*again, 0);
}

TEST_F(RootStoreTest, OlderRootsOfOurNameGoWhileTheKeptOneAndOthersNamesStay) {
    const std::string older = SelfSigned(L"Nelvo Root Store Test Older");
    const std::string current = SelfSigned(L"Nelvo Root Store Test Current");
    const std::string foreign = SelfSigned(L"Nelvo Root Store Test Foreign");
    ASSERT_TRUE(AddUserRoot(older, kName).Ok());
    ASSERT_TRUE(AddUserRoot(current, kName).Ok());
    ASSERT_TRUE(AddUserRoot(foreign, kOtherName).Ok());
    const TResult<int> removed = RemoveUserRoots(kName, current);
    ASSERT_TRUE(removed.Ok()) << removed.Error();
    EXPECT_EQ(*removed, 1);
    EXPECT_FALSE(Holds(older));
    EXPECT_TRUE(Holds(current));
    EXPECT_TRUE(Holds(foreign));
}

TEST_F(RootStoreTest, BytesThatAreNoCertificateAreRefused) {
    EXPECT_FALSE(UserRootStoreHolds("not a certificate").Ok());
    EXPECT_FALSE(AddUserRoot("not a certificate", kName).Ok());
}

}  // namespace
}  // namespace nelvo::platform
