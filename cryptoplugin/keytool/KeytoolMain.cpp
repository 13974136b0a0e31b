// nelvo-keytool: the key store of the reference crypto plugin from the command line.
#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#endif

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "engine/GostSupport.h"
#include "keystore/KeyStore.h"
#include "keytool/AuthorityStore.h"
#include "keytool/DemoSetup.h"
#include "keytool/KeytoolCommands.h"
#include "objects/ObjectError.h"

namespace {

using namespace nelvo::cryptoplugin;

// Exit codes: 1 when a command fails and main catches its error, 2 when the command line is wrong.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The default paths shown depend on the platform the tool is built for.
void PrintUsage(std::ostream& out) {
    out << "Usage: nelvo-keytool COMMAND [ARGUMENTS]\n"
           "Works on the key store in $NELVO_KEYSTORE (default "
#ifdef _WIN32
           "%LOCALAPPDATA%\\NelvoPlugin\\keys).\n"
#else
           "~/.local/share/NelvoPlugin/keys).\n"
#endif
           "Keeps the demo CA apart from it, in $NELVO_AUTHORITY_STORE (default: the folder\n"
           "\"authorities\" beside the key store), where the plugin never signs with it.\n\n"
           "  demo                      create the demo CA and a demo user container (once)\n"
           "  list                      one line per container: name, subject, serial, validity\n"
           "  import-p12 FILE [NAME]    import a PKCS#12 file (pass phrase in NELVO_P12_PASSWORD)\n"
           "  install-cert FILE         put an issued certificate into the container of its key\n"
           "  export-ca FILE            write the demo CA certificate as PEM (\"-\": standard "
           "output)\n";
}

// Returns the exit code. An explicit help request prints to standard output and returns 0; no
// arguments at all prints usage to standard error and returns 2.
int Run(const std::vector<std::string>& args) {
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        PrintUsage(args.empty() ? std::cerr : std::cout);
        return args.empty() ? kExitUsage : 0;
    }
    const std::string& command = args[0];
    // Counted without the command itself, so wants(1, 2) means one or two arguments after it.
    const std::size_t arguments = args.size() - 1;
    const auto wants = [&](std::size_t least, std::size_t most) {
        return arguments >= least && arguments <= most;
    };
    GostAvailable();  // GOST keys in the store must be readable
    const KeyStore store = KeyStore::FromEnvironment();
    // A known command with the wrong number of arguments falls to the last branch, like an unknown
    // command.
    if (command == "demo" && wants(0, 0)) {
        keytool::RunDemo(store, keytool::OpenAuthorityStore(store), std::cout);
    } else if (command == "list" && wants(0, 0)) {
        keytool::ListContainers(store, std::cout);
    } else if (command == "import-p12" && wants(1, 2)) {
        // The optional second argument names the container; an empty name lets ImportPkcs12 derive
        // one from the serial.
        keytool::ImportPkcs12(store, args[1], arguments == 2 ? args[2] : "", std::cout);
    } else if (command == "install-cert" && wants(1, 1)) {
        keytool::InstallCertificate(store, args[1], std::cout);
    } else if (command == "export-ca" && wants(1, 1)) {
        // export-ca moves a demo CA still held in the key store first, so the export finds it in
        // the authority store.
        const KeyStore authorities = keytool::OpenAuthorityStore(store);
        // Notes go to standard error: "-" writes the certificate to standard output.
        keytool::MoveAuthorityOutOfKeyStore(store, authorities, std::cerr);
        keytool::ExportDemoAuthority(authorities, args[1], std::cout);
    } else {
        std::cerr << "nelvo-keytool: unknown command or wrong arguments: " << command << "\n\n";
        PrintUsage(std::cerr);
        return kExitUsage;
    }
    return 0;
}

// The arguments in UTF-8. Windows hands main() its narrow arguments in the ANSI code page, which
// cannot carry every file name; the wide command line can.
std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
    // On Windows, the wide command line is split again and each argument converted through
    // std::filesystem::path. Index 0 is the program and is skipped, as argv + 1 does below.
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide != nullptr) {
        std::vector<std::string> args;
        for (int i = 1; i < count; ++i) args.push_back(std::filesystem::path(wide[i]).string());
        ::LocalFree(wide);
        return args;
    }
#endif
    // Used when CommandLineToArgvW fails, and on other platforms: argv without the program name.
    return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace

// Any error is printed to standard error with the tool's prefix, and the process exits with
// kExitFailure; both handlers print the same way.
int main(int argc, char** argv) {
    try {
        return Run(Arguments(argc, argv));
    } catch (const ObjectError& error) {
        std::cerr << "nelvo-keytool: " << error.what() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "nelvo-keytool: " << error.what() << "\n";
    }
    return kExitFailure;
}
