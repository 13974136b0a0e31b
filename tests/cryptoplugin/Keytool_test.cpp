// nelvo-keytool on the test key store: what each command does, and its messages and exit
// codes on bad input.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "EngineDriver.h"
#include "TestPki.h"

namespace nelvo::cryptoplugin::test {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. If the file cannot be opened, the stream yields nothing and
// the result is an empty string.
std::string ReadText(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

// Places scratch files in the parent of the key store root, beside the store and not inside it, so
// list never sees them as containers.
fs::path Scratch(const std::string& name) {
    return fs::path(KeyStoreRoot()).parent_path() / name;
}

// Truncates any existing file. Binary mode keeps the bytes exactly as given.
void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The files are read before the run, so this checks that demo on a store that already holds the
// demo user keeps its key and certificate byte for byte instead of issuing new ones.
TEST(Keytool, DemoTwiceChangesNothing) {
    const fs::path user = fs::path(KeyStoreRoot()) / "NelvoDemoUser";
    const std::string key = ReadText(user / "key.pem");
    const std::string certificate = ReadText(user / "certificate.pem");
    const ToolRun again = RunKeytool({"demo"});
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(ReadText(user / "key.pem"), key);
    EXPECT_EQ(ReadText(user / "certificate.pem"), certificate);
}

TEST(Keytool, ListShowsNameSubjectSerialAndValidity) {
    const ToolRun list = RunKeytool({"list"});
    ASSERT_EQ(list.exitCode, 0) << list.output;
    const X509Ptr user = DemoUserCertificate();
    // Each container's line starts with its name and a tab. The tab keeps a longer name that
    // merely begins with NelvoDemoUser from matching.
    const std::size_t line = list.output.find("NelvoDemoUser\t");
    ASSERT_NE(line, std::string::npos) << list.output;
    // Cuts out that one line. On the last line with no newline, find returns npos, the length
    // becomes huge, and substr takes the rest of the output.
    const std::string text = list.output.substr(line, list.output.find('\n', line) - line);
    EXPECT_NE(text.find("CN = Иванов Иван Иванович"), std::string::npos) << text;
    // The tab on each side makes the serial match only as a whole tab-delimited column, not as
    // part of another field.
    EXPECT_NE(text.find("\t" + SerialHex(user.get()) + "\t"), std::string::npos) << text;
    // The " - " stands between the two ends of the validity period.
    EXPECT_NE(text.find(" - "), std::string::npos) << text;
}

TEST(Keytool, ExportCaWritesTheDemoAuthority) {
    const fs::path file = Scratch("exported-ca.pem");
    const ToolRun run = RunKeytool({"export-ca", file.string()});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The exported file must equal the authority's PEM text exactly, not just hold the same
    // certificate.
    EXPECT_EQ(ReadText(file), Pem(DemoAuthority().certificate.get()));
}

TEST(Keytool, ImportP12ThenSignWithIt) {
    const KeyPtr key = NewKey("EC");
    const Authority authority = DemoAuthority();
    CertParams wanted;
    wanted.commonName = "From PKCS12";
    const X509Ptr certificate = MakeCertificate(wanted, key.get(), &authority);
    // The bundle is protected by the password "secret" and holds the key and its certificate under
    // the friendly name "p12", with no chain. The zeros select PKCS12_create's default algorithms,
    // iteration counts and key type.
    PKCS12* bundle =
        PKCS12_create("secret", "p12", key.get(), certificate.get(), nullptr, 0, 0, 0, 0, 0);
    ASSERT_NE(bundle, nullptr);
    unsigned char* der = nullptr;
    // With der null, i2d_PKCS12 allocates the buffer itself. The bytes are copied into the file
    // before OPENSSL_free releases them.
    const int size = i2d_PKCS12(bundle, &der);
    PKCS12_free(bundle);
    const fs::path file = Scratch("import.p12");
    WriteBytes(file, std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(size)));
    OPENSSL_free(der);

    // The password travels in NELVO_P12_PASSWORD, not on the command line. A wrong one must fail
    // with exit code 1 and a message mentioning the pass phrase.
    const ToolRun wrong =
        RunKeytool({"import-p12", file.string(), "p12-wrong"}, {{"NELVO_P12_PASSWORD", "nope"}});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_NE(wrong.output.find("pass phrase"), std::string::npos) << wrong.output;

    // From the store root, "../escaped" would resolve to the scratch path checked below, so the
    // test checks both that the name is refused and that nothing was written there.
    const ToolRun escaping =
        RunKeytool({"import-p12", file.string(), "../escaped"}, {{"NELVO_P12_PASSWORD", "secret"}});
    EXPECT_EQ(escaping.exitCode, 1);
    EXPECT_NE(escaping.output.find("invalid container name"), std::string::npos) << escaping.output;
    EXPECT_FALSE(fs::exists(Scratch("escaped")));

    // A fresh name per run, so an earlier run's container cannot make the import below fail with
    // "already exists".
    const std::string name = UniqueName("p12");
    const ToolRun run =
        RunKeytool({"import-p12", file.string(), name}, {{"NELVO_P12_PASSWORD", "secret"}});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fs::exists(fs::path(KeyStoreRoot()) / name / "key.pem"));

    Engine engine;
    // The engine finds the imported container from its certificate alone, and the Export that
    // follows must succeed with the imported key.
    ASSERT_TRUE(engine.Import(13, Base64(Der(certificate.get())))) << engine.LastError().text;
    EXPECT_TRUE(engine.Export(61, Base64("data"), 2)) << engine.LastError().text;

    // The same import again, now against an existing container. It must fail, and the first
    // import's files stay as they are.
    const ToolRun twice =
        RunKeytool({"import-p12", file.string(), name}, {{"NELVO_P12_PASSWORD", "secret"}});
    EXPECT_EQ(twice.exitCode, 1) << "an existing container is never replaced";
    EXPECT_NE(twice.output.find("already exists"), std::string::npos) << twice.output;
}

TEST(Keytool, BadInputGetsAMessageAndANonZeroExit) {
    const KeyPtr key = NewKey("EC");
    // A self-signed certificate for a key the store has never seen, which install-cert must refuse
    // with "not in the key store".
    const X509Ptr stranger = MakeCertificate({}, key.get(), nullptr);
    const fs::path strangerFile = Scratch("stranger.pem");
    WriteBytes(strangerFile, Pem(stranger.get()));
    const fs::path garbage = Scratch("garbage.bin");
    WriteBytes(garbage, "this is no certificate");

    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        const char* message;
    };
    // Exit code 2 marks a command line that cannot be understood: no command, an unknown command,
    // or a missing argument. Exit code 1 marks a well-formed command whose input is bad: a file
    // that is missing, unreadable, or of the wrong kind.
    const Case cases[] = {
        {{}, 2, "Usage"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"export-ca"}, 2, "Usage"},
        {{"install-cert", strangerFile.string()}, 1, "not in the key store"},
        {{"install-cert", garbage.string()}, 1, "holds no certificate"},
        {{"install-cert", "/no/such/file"}, 1, "no such file"},
        {{"import-p12", garbage.string()}, 1, "not a PKCS#12 file"},
        {{"import-p12", "/no/such/file.p12"}, 1, "no such file"},
    };
    for (const Case& c : cases) {
        const ToolRun run = RunKeytool(c.arguments);
        // Labels each failure with its command, or "(none)" for the empty argument list, where
        // arguments[0] does not exist.
        const std::string what = c.arguments.empty() ? "(none)" : c.arguments[0];
        EXPECT_EQ(run.exitCode, c.exitCode) << what << ": " << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << what << ": " << run.output;
    }
}

// What a crash in the middle of a container write leaves: a hidden temporary folder. It is no
// container, and it keeps no name from being used.
TEST(Keytool, LeftoversOfAnInterruptedWriteAreNoContainer) {
    const std::string name = UniqueName("interrupted");
    // The leftover folder has a leading dot, the container name, and a ".tmp-" suffix. The
    // truncated key.pem inside cannot be parsed.
    const fs::path leftover = fs::path(KeyStoreRoot()) / ("." + name + ".tmp-ABC123");
    fs::create_directories(leftover);
    WriteBytes(leftover / "key.pem", "-----BEGIN PRIV");
    const ToolRun list = RunKeytool({"list"});
    // The name must not appear in the list at all, not even as a damaged entry.
    EXPECT_EQ(list.output.find(name), std::string::npos) << list.output;
    Engine engine;
    // The new container takes the same name the leftover carries. A successful Export below shows
    // the leftover does not block the name.
    engine.Set("Container Name Location", "ZRB_NAME:" + name);
    engine.Set("Key gen - Common name", name);
    engine.Set("Key gen - Request Type", "EC");
    EXPECT_TRUE(engine.Export(11, "")) << engine.LastError().text;
    // Afterwards the name is listed with the "(certificate requested)" marker after its tab, so
    // the new container is the one list shows.
    EXPECT_NE(RunKeytool({"list"}).output.find(name + "\t(certificate requested)"),
              std::string::npos);
}

TEST(Keytool, ExportCaWithoutDemo) {
    const fs::path empty = Scratch("empty-store");
    // Both stores point at folders that do not exist, so there is no demo authority to export. The
    // message must point the user to the demo command.
    const ToolRun run = RunKeytool(
        {"export-ca", "-"}, {{"NELVO_KEYSTORE", empty.string()},
                             {"NELVO_AUTHORITY_STORE", Scratch("empty-authorities").string()}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("nelvo-keytool demo"), std::string::npos) << run.output;
}

// Lists the names directly in a folder, without recursing. The error_code overload turns a missing
// folder into an empty set instead of an exception.
std::set<std::string> Entries(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

fs::path FreshScratch(const std::string& prefix) {
    // A uniquely named folder beside the key store, so each case starts from an empty tree.
    const fs::path folder = Scratch(UniqueName(prefix));
    fs::create_directories(folder);
    return folder;
}

void CopyContainer(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    // The folder is made owner-only before the files go in, matching the access the other tests
    // demand of store folders. copy_file with default options fails if a target file already
    // exists.
    fs::permissions(to, fs::perms::owner_all);
    for (const char* file : {"key.pem", "certificate.pem"}) fs::copy_file(from / file, to / file);
}

X509Ptr ReadPemCertificate(const fs::path& file) {
    const std::string text = ReadText(file);
    // The memory BIO reads the string's own buffer, so the string must outlive it. The BIO is
    // freed before returning. A parse failure gives an empty X509Ptr, which callers test as false.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509Ptr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return certificate;
}

TEST(KeytoolAuthority, DemoKeepsTheCaOutOfThePluginsReach) {
    const fs::path authority = fs::path(AuthorityStoreRoot()) / "NelvoDemoCA";
    // The demo CA must live only in the authority store, never as a container in the key store.
    EXPECT_FALSE(fs::exists(fs::path(KeyStoreRoot()) / "NelvoDemoCA"));
    // OthersAccess must come back empty for the authority store, the CA folder, and the CA key
    // file.
    EXPECT_EQ(OthersAccess(AuthorityStoreRoot(), true), "");
    EXPECT_EQ(OthersAccess(authority, true), "");
    EXPECT_EQ(OthersAccess(authority / "key.pem", false), "");
    EXPECT_EQ(RunKeytool({"list"}).output.find("NelvoDemoCA"), std::string::npos);

    const Authority demo = DemoAuthority();
    Engine byCaCertificate;
    // Importing the CA's own certificate must fail, with error code "17".
    EXPECT_FALSE(byCaCertificate.Import(13, Base64(Der(demo.certificate.get()))));
    EXPECT_EQ(byCaCertificate.LastError().code, "17");
    // A made-up end-entity certificate for the CA's key finds no such key in the store.
    Authority pageIssuer;
    // A throwaway self-signed issuer. Only the subject key of madeUp matters, and that key is the
    // demo CA's.
    pageIssuer.key = NewKey("EC");
    pageIssuer.certificate = MakeCertificate({}, pageIssuer.key.get(), nullptr);
    const X509Ptr madeUp = MakeCertificate({}, demo.key.get(), &pageIssuer);
    Engine byMadeUp;
    EXPECT_FALSE(byMadeUp.Import(13, Base64(Der(madeUp.get()))));
    // With the CA key outside the key store, the plugin finds no container for it and fails with
    // code "12".
    EXPECT_EQ(byMadeUp.LastError().code, "12");
}

// A store made by an earlier keytool holds the demo CA as a container of its own.
TEST(KeytoolAuthority, AnOldLayoutStoreIsMendedWithoutLosingAnything) {
    // Nothing creates no authority folder. SameCa places a byte copy of the demo CA. OtherCa
    // places an unrelated CA under the same name NelvoDemoCA.
    enum class Before { Nothing, SameCa, OtherCa };
    struct Case {
        const char* what;
        Before authorityStore;  // what the authority store holds before the run
        const char* command;
        bool movedAside;  // kept as NelvoDemoCA-<serial> because the name is taken
    };
    const Case cases[] = {
        {"demo, empty authority store", Before::Nothing, "demo", false},
        {"export-ca, empty authority store", Before::Nothing, "export-ca", false},
        {"demo, copy already placed", Before::SameCa, "demo", false},
        {"demo, another CA in place", Before::OtherCa, "demo", true},
    };
    const fs::path demoCa = fs::path(AuthorityStoreRoot()) / "NelvoDemoCA";
    const fs::path demoUser = fs::path(KeyStoreRoot()) / "NelvoDemoUser";
    // The real demo CA is the source of every old-layout copy. Its serial gives the name used when
    // NelvoDemoCA is already taken, as in "NelvoDemoCA-" followed by the serial in hex.
    const X509Ptr demoCertificate = ReadPemCertificate(demoCa / "certificate.pem");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path scratch = FreshScratch("old-layout");
        const fs::path keys = scratch / "keys";
        const fs::path authorities = scratch / "authorities";
        // The old layout: both the CA and the user sit as containers in the key store.
        CopyContainer(demoCa, keys / "NelvoDemoCA");
        CopyContainer(demoUser, keys / "NelvoDemoUser");
        const KeyPtr otherKey = NewKey("EC");
        CertParams otherParams;
        otherParams.commonName = "Another CA";
        otherParams.authority = true;
        const X509Ptr other = MakeCertificate(otherParams, otherKey.get(), nullptr);
        if (c.authorityStore == Before::SameCa) {
            CopyContainer(demoCa, authorities / "NelvoDemoCA");
        } else if (c.authorityStore == Before::OtherCa) {
            fs::create_directories(authorities / "NelvoDemoCA");
            WriteBytes(authorities / "NelvoDemoCA" / "certificate.pem", Pem(other.get()));
            BIO* bio = BIO_new(BIO_s_mem());
            PEM_write_bio_PrivateKey(bio, otherKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
            char* text = nullptr;
            const long size = BIO_get_mem_data(bio, &text);
            WriteBytes(authorities / "NelvoDemoCA" / "key.pem",
                       std::string(text, static_cast<std::size_t>(size)));
            BIO_free(bio);
        }
        fs::permissions(scratch, fs::perms::owner_all);
        // The authority folder exists only in the SameCa and OtherCa cases, and fs::permissions
        // throws on a missing path, hence the check.
        if (fs::exists(authorities)) fs::permissions(authorities, fs::perms::owner_all);

        // NELVO_AUTHORITY_STORE is left unset, so the tool falls back to the "authorities" folder
        // beside the key store, which is where the checks below look.
        const Environment environment{{"NELVO_KEYSTORE", keys.string()}};
        const fs::path exported = scratch / "exported.pem";
        const std::vector<std::string> arguments =
            std::string(c.command) == "demo"
                ? std::vector<std::string>{"demo"}
                : std::vector<std::string>{"export-ca", exported.string()};
        const ToolRun run = RunKeytool(arguments, environment);
        ASSERT_EQ(run.exitCode, 0) << run.output;

        // Exactly one entry is left: the CA has moved out, and no temporary folder from the move
        // remains.
        EXPECT_EQ(Entries(keys), std::set<std::string>{"NelvoDemoUser"})
            << "the CA left the key store, and no temporary folder stayed behind";
        EXPECT_EQ(ReadText(keys / "NelvoDemoUser" / "key.pem"), ReadText(demoUser / "key.pem"));
        const fs::path moved =
            authorities / (c.movedAside ? "NelvoDemoCA-" + SerialHex(demoCertificate.get())
                                        : std::string("NelvoDemoCA"));
        EXPECT_EQ(ReadText(moved / "key.pem"), ReadText(demoCa / "key.pem"));
        EXPECT_EQ(ReadText(moved / "certificate.pem"), ReadText(demoCa / "certificate.pem"));
        if (c.movedAside) {
            EXPECT_EQ(ReadText(authorities / "NelvoDemoCA" / "certificate.pem"), Pem(other.get()))
                << "the authority in place is kept";
        }
        if (std::string(c.command) == "export-ca") {
            EXPECT_EQ(ReadText(exported), ReadText(demoCa / "certificate.pem"));
        }

        // Snapshot of the authority store, so the second run below can be checked to change
        // nothing.
        const std::set<std::string> placed = Entries(authorities);
        const ToolRun again = RunKeytool({"demo"}, environment);
        EXPECT_EQ(again.exitCode, 0) << again.output;
        EXPECT_EQ(Entries(keys), std::set<std::string>{"NelvoDemoUser"});
        EXPECT_EQ(Entries(authorities), placed) << "a second run changes nothing";
    }
}

TEST(KeytoolAuthority, DemosRunningAtOnceMakeOneAuthority) {
    struct Case {
        const char* what;
        bool oldLayout;  // the key store starts with the demo CA inside
    };
    for (const Case& c : {Case{"empty store", false}, Case{"old layout", true}}) {
        SCOPED_TRACE(c.what);
        const fs::path scratch = FreshScratch("concurrent");
        const fs::path keys = scratch / "keys";
        if (c.oldLayout)
            CopyContainer(fs::path(AuthorityStoreRoot()) / "NelvoDemoCA", keys / "NelvoDemoCA");
        // The runs are allocated before any thread starts, so no resize can move an element while
        // a thread writes to it. Each thread writes only its own run.
        std::vector<ToolRun> runs(4);
        std::vector<std::thread> threads;
        for (ToolRun& run : runs) {
            // The captured references stay valid because every thread is joined before runs and
            // keys go out of scope.
            threads.emplace_back([&run, &keys] {
                run = RunKeytool({"demo"}, {{"NELVO_KEYSTORE", keys.string()}});
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (const ToolRun& run : runs) EXPECT_EQ(run.exitCode, 0) << run.output;

        EXPECT_EQ(Entries(keys), std::set<std::string>{"NelvoDemoUser"});
        // Four concurrent demo runs must end with exactly one authority and one user, whether the
        // store started empty or held the CA in the old layout.
        EXPECT_EQ(Entries(scratch / "authorities"), std::set<std::string>{"NelvoDemoCA"});
        const X509Ptr authority =
            ReadPemCertificate(scratch / "authorities" / "NelvoDemoCA" / "certificate.pem");
        const X509Ptr user = ReadPemCertificate(keys / "NelvoDemoUser" / "certificate.pem");
        ASSERT_TRUE(authority && user);
        // X509_verify returns 1 only when the user certificate's signature checks out under the
        // authority's public key, which ties the user to the single authority left in place.
        EXPECT_EQ(X509_verify(user.get(), X509_get0_pubkey(authority.get())), 1)
            << "the user was issued by the one authority";
    }
}

TEST(KeytoolAuthority, AuthorityStoreMustLieOutsideTheKeyStoreAndBeOurs) {
    enum class Prepare { Nothing, OthersMayWrite, PlainFile };
    struct Case {
        const char* what;
        const char* keys;         // below the case's scratch folder
        const char* authorities;  // NELVO_AUTHORITY_STORE below it; "" leaves it unset
        Prepare prepare;          // done to the folder "authorities" beside the key store
        int exitCode;
        const char* message;
    };
    // The first four cases place the authority store on, inside, or around the key store.
    // "other/../keys/ca" resolves to "keys/ca", so the comparison must work on resolved paths. A
    // trailing slash on the key store must not stop the default location from being accepted.
    const Case cases[] = {
        {"the key store itself", "keys", "keys", Prepare::Nothing, 1, "outside the key store"},
        {"inside the key store", "keys", "keys/ca", Prepare::Nothing, 1, "outside the key store"},
        {"holding the key store", "ca/keys", "ca", Prepare::Nothing, 1, "outside the key store"},
        {"inside through a dot-dot", "keys", "other/../keys/ca", Prepare::Nothing, 1,
         "outside the key store"},
        {"key store named with a trailing slash", "keys/", "", Prepare::Nothing, 0,
         "Created the demo CA"},
        {"writable by others", "keys", "", Prepare::OthersMayWrite, 1, "nobody else"},
        {"a file", "keys", "", Prepare::PlainFile, 1, "not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path scratch = FreshScratch("authority-place");
        const fs::path beside = scratch / "authorities";
        if (c.prepare == Prepare::OthersMayWrite) {
            OpenToOthers(beside);
        } else if (c.prepare == Prepare::PlainFile) {
            WriteBytes(beside, "");
        }
        Environment environment{{"NELVO_KEYSTORE", (scratch / c.keys).string()}};
        // An empty authorities entry leaves the variable unset, so the default folder beside the
        // key store is used.
        if (*c.authorities != '\0')
            environment.push_back({"NELVO_AUTHORITY_STORE", (scratch / c.authorities).string()});
        const ToolRun run = RunKeytool({"demo"}, environment);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        if (c.exitCode == 0) {
            EXPECT_TRUE(fs::exists(beside / "NelvoDemoCA" / "key.pem"));
            EXPECT_EQ(Entries(scratch / "keys"), std::set<std::string>{"NelvoDemoUser"});
        } else {
            // A refused run must create nothing at all, not even the user container.
            EXPECT_FALSE(fs::exists(scratch / c.keys / "NelvoDemoUser"))
                << "nothing is made when the authority has no safe place";
        }
    }
}

// Folder and file names outside ASCII: a user's profile folder may be named in any script, and
// so may a folder the user chooses for the store or a file the tool is given.
TEST(Keytool, StoresAndFilesNamedOutsideAscii) {
    // The folder name mixes Cyrillic with a Latin letter carrying a diaeresis. The u8 literal
    // gives fs::path UTF-8 input.
    const fs::path folder = FreshScratch("names") / fs::path(u8"Ключи Zoë");
    const fs::path keys = folder / "keys";
    const Environment environment{{"NELVO_KEYSTORE", keys.string()}};
    const ToolRun demo = RunKeytool({"demo"}, environment);
    ASSERT_EQ(demo.exitCode, 0) << demo.output;
    EXPECT_EQ(Entries(keys), std::set<std::string>{"NelvoDemoUser"});
    EXPECT_EQ(OthersAccess(keys / "NelvoDemoUser", true), "");
    EXPECT_EQ(OthersAccess(keys / "NelvoDemoUser" / "key.pem", false), "");
    // The authority store made beside the non-ASCII key store must also be closed to others.
    EXPECT_EQ(OthersAccess(folder / "authorities", true), "");

    const ToolRun list = RunKeytool({"list"}, environment);
    EXPECT_NE(list.output.find("NelvoDemoUser\t"), std::string::npos) << list.output;

    // The target file of export-ca is also named outside ASCII.
    const fs::path exported = folder / fs::path(u8"УЦ.pem");
    const ToolRun run = RunKeytool({"export-ca", exported.string()}, environment);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(ReadText(exported),
              ReadText(folder / "authorities" / "NelvoDemoCA" / "certificate.pem"));
}

}  // namespace
}  // namespace nelvo::cryptoplugin::test
