// Result records written exactly as the pages parse them: the envelope first, then the payload
// in its member order, every member written.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "records/U_CAdES_JSON.h"

namespace nelvo {
namespace {

// The envelope has its trailing ", " and no closing brace, so each expected text appends the
// payload members and then the final " }".
const std::string Success = R"({ "error" : { "code" : 0, "text" : "success" }, )";
// A name with every member empty, in the order the writer emits them. A certificate's subject and
// its issuer both use it.
const std::string EmptyName =
    R"({ "commonName" : "", "organizationalUnit" : "", "organization" : "", "country" : "", )"
    R"("state" : "", "locality" : "", "inn" : "", "ogrn" : "", "ogrnip" : "", "snils" : "", )"
    R"("email" : "" })";
// A certificate with nothing filled in: every string empty, an empty cipfClasses array, and
// EmptyName for both subject and issuer. It is the default certinfo payload and also the form each
// added list element takes.
const std::string EmptyCertificate =
    R"({ "serialNumber" : "", "subject" : )" + EmptyName + R"(, "issuer" : )" + EmptyName +
    R"(, "validFrom" : "", "validUntil" : "", "publicKey" : "", "thumbprint" : "", )"
    R"("cipfName" : "", "cipfClasses" : [], "body" : "" })";

// The expected texts below are compared with the whole written string, so spacing, member order
// and escaping all count. Every payload member is written even when it was never set.
TEST(CAdESResultTest, ResultsAreWrittenExactly) {
    struct Case {
        const char* name;
        // A factory rather than a value, so each result object is built only when its own case
        // runs.
        std::function<std::string()> write;
        std::string text;
    };
    // The first case shows that a "/" inside a string is written escaped, as "\/". The other cases
    // set only some members and expect the rest written as "" or [].
    const Case cases[] = {
        {.name = "text",
         .write = [] { return MakeTextResult("1.2/3"); },
         .text = Success + R"("data" : "1.2\/3" })"},
        {.name = "initkey",
         .write =
             [] {
                 TsftResultInitKey result;
                 result.data.signData = "c2ln";
                 result.data.keySessID = "{0A}";
                 return result.AsJSONString();
             },
         .text = Success + R"("data" : { "signData" : "c2ln", "keySessID" : "{0A}" } })"},
        {.name = "sign",
         .write =
             [] {
                 TsftResultSign result;
                 // Add returns a reference to the element it appended, so members can be set after
                 // it joins the array. The elements are written in the order they were added.
                 auto& first = result.data.Add();
                 first.signType = "CMS";
                 first.data = "s1";
                 // The second element gets only its signType, so its data is written as "".
                 result.data.Add().signType = "PLAIN";
                 return result.AsJSONString();
             },
         .text = Success + R"("data" : [{ "signType" : "CMS", "data" : "s1" }, )"
                           R"({ "signType" : "PLAIN", "data" : "" }] })"},
        {.name = "signpreinit, empty",
         .write = [] { return TsftResultSignPreInit().AsJSONString(); },
         .text = Success + R"("data" : [], "keySessID" : "" })"},
        {.name = "signpreinit",
         .write =
             [] {
                 TsftResultSignPreInit result;
                 // signType is left unset and still appears, as "", before data. keySessID follows
                 // the array at the top level rather than inside it.
                 result.data.Add().data = "s";
                 result.keySessID = "{0B}";
                 return result.AsJSONString();
             },
         .text =
             Success + R"("data" : [{ "signType" : "", "data" : "s" }], "keySessID" : "{0B}" })"},
        {.name = "certinfo, empty",
         .write = [] { return TsftResultCertInfo().AsJSONString(); },
         .text = Success + R"("data" : )" + EmptyCertificate + " }"},
        {.name = "certificates, none",
         .write = [] { return TsftResultCertInfoArray().AsJSONString(); },
         .text = Success + R"("certificates" : [] })"},
        {.name = "certificates",
         .write =
             [] {
                 TsftResultCertInfoArray result;
                 // An element added and never touched is written as a full EmptyCertificate, not
                 // as {}.
                 result.certificates().Add();
                 return result.AsJSONString();
             },
         .text = Success + R"("certificates" : [)" + EmptyCertificate + "] }"},
        {.name = "systeminfo",
         .write =
             [] {
                 TsftResultSysInfo result;
                 result.data.OS = "Linux";
                 result.data.OSVersion = "Linux 6.1 64-bit";
                 result.data.ipAddrees = "10.0.0.1";
                 result.data.macAddrees = "00-11-22-33-44-55";
                 return result.AsJSONString();
             },
         .text = Success + R"("data" : { "OS" : "Linux", "OSVersion" : "Linux 6.1 64-bit", )"
                           R"("ipAddrees" : "10.0.0.1", "macAddrees" : "00-11-22-33-44-55" } })"},
        {.name = "generatekey",
         .write =
             [] {
                 TsftResultGenerateKey result;
                 result.data.containerName = "c";
                 result.data.request = "MIIC";
                 return result.AsJSONString();
             },
         .text = Success + R"("data" : { "containerName" : "c", "request" : "MIIC" } })"},
        {.name = "key containers, none",
         .write = [] { return TsftResultKeyContainerRIR().AsJSONString(); },
         .text = Success + R"("data" : { "fullName" : "", "shortName" : "", "persons" : [] } })"},
        {.name = "key containers",
         .write =
             [] {
                 TsftResultKeyContainerRIR result;
                 result.data.fullName = "ZRB";
                 // persons and keyContainers are arrays again, filled through the references Add
                 // returns.
                 auto& person = result.data.persons.Add();
                 person.name = "Ivanov";
                 person.position = "CEO";
                 auto& key = person.keyContainers.Add();
                 // containerInfo is reached through a pointer, and the cast reaches keyFile. It
                 // assumes the object pointed to is a TsftContainerInfoSCOM. The expected text
                 // shows it written with "_type" : "ContainerSCOMNative" first, then its file
                 // members. providerInfo writes providerType as the number 0, and certificateInfo
                 // is EmptyCertificate.
                 static_cast<TsftContainerInfoSCOM&>(*key.containerInfo).keyFile = "k";
                 key.X509data = "MIIB";
                 return result.AsJSONString();
             },
         .text = Success +
                 R"("data" : { "fullName" : "ZRB", "shortName" : "", "persons" : [{ "name" : )"
                 R"("Ivanov", "position" : "CEO", "keyContainers" : [{ "providerInfo" : { )"
                 R"("providerInterface" : "", "providerName" : "", "providerType" : 0, )"
                 R"("providerAlhoritm" : "" }, "containerInfo" : { "_type" : )"
                 R"("ContainerSCOMNative", "keyFile" : "k", "keyPath" : "", "certPath" : "", )"
                 R"("CAFiles" : "", "CRLFiles" : "" }, "certificateInfo" : )" +
                 EmptyCertificate + R"(, "X509data" : "MIIB" }] }] } })"},
    };
    // The case name labels any mismatch, so one failing case does not hide the others.
    for (const Case& c : cases) EXPECT_EQ(c.write(), c.text) << c.name;
}

// The operation that fills a result may leave its message in the envelope (the key-container
// listing does); the code stays a number.
TEST(CAdESResultTest, EnvelopeCarriesAMessage) {
    TsftResultGenerateKey result;
    // Only the text is set, so code stays 0. The embedded quotes come out escaped as \" in the
    // written string.
    result.error.text = "Folder \"x\" not found";
    EXPECT_EQ(result.AsJSONString(),
              R"({ "error" : { "code" : 0, "text" : "Folder \"x\" not found" }, )"
              R"("data" : { "containerName" : "", "request" : "" } })");
}

}  // namespace
}  // namespace nelvo
