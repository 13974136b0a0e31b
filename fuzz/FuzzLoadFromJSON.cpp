// Request bodies and plugin replies are outside input. Any bytes must read into a record or
// fail with the host's own exceptions; what was read must write, read back and write again to
// the same text; and the compact text of any parsed tree must parse back to the same tree.
#include <cstdint>
#include <string_view>

#include "json/U_PluginJSON.h"
#include "support/JsonTestRecords.h"

namespace {

using namespace nelvo;
using namespace nelvo::test;

[[noreturn]] void Fail() {
    __builtin_trap();
}

// Reads the text; false when it fails with one of the host's exceptions. Any other exception
// escapes and libFuzzer reports it.
bool Read(TjsonPersistent& record, std::string_view text) {
    try {
        return record.LoadFromJSON(text);
    } catch (const nelvo::Exception&) {
        return false;
    }
}

void CheckCompactText(std::string_view text) {
    TJSONData tree;
    try {
        tree = ParseJSON(text);
    } catch (const EJSON&) {
        return;
    }
    if (ParseJSON(JSONToCompactText(tree)) != tree) Fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckCompactText(text);
    // The hooks, and a member that holds nothing until the reading hook creates it: written as
    // null, which does not read back, so these only have to read and write.
    TCommand command;
    if (Read(command, text)) command.AsJSONString();
    TInitKey key;
    if (Read(key, text)) key.AsJSONString();
    TRoundTripKinds record;
    if (!Read(record, text)) return 0;
    const std::string written = record.AsJSONString();
    TRoundTripKinds again;
    if (!Read(again, written) || again.AsJSONString() != written) Fail();
    return 0;
}
