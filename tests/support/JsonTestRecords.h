// Small records shaped like the host's own: a result envelope with a collection payload, a
// request with plain-object members and a reading hook, a command with and without a writing
// hook, a reply, a record with one member of every kind and one with every kind that reads back
// as it was written. The tests, the fuzz harness and the benchmarks share them, so nothing here
// needs the test framework.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/U_PluginJSON.h"

namespace nelvo::test {

// --- results ---------------------------------------------------------------------------------

class TResultError : public TPersistent {
public:
    // These defaults are what an error that was never read or set writes: code 0 with the text
    // "success".
    std::int32_t code = 0;
    std::string text = "success";
    // The table is a function-local static, so it is built once on first use and every instance
    // shares it.
    static const TMemberTable& Table() {
        static const TMemberTable table{Field("code", &TResultError::code),
                                        Field("text", &TResultError::text)};
        return table;
    }
    // Each record returns its own class's table here, so a base-class reference still reaches the
    // most-derived member list.
    const TMemberTable& Members() const override { return Table(); }
};

class TSignedItem : public TCollectionItem {
public:
    std::string signType;
    std::string data;
    static const TMemberTable& Table() {
        static const TMemberTable table{Field("signType", &TSignedItem::signType),
                                        Field("data", &TSignedItem::data)};
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};
// A collection type of its own, so a result can hold signed items under one named type.
class TSignedItems : public TCollectionOf<TSignedItem> {};

class TResultBase : public TjsonPersistent {
public:
    TResultError error;
    static const TMemberTable& Table() {
        // Starts from the base persistent table and adds the error object. Because error is held
        // by value, it is present whether or not the JSON carried it.
        static const TMemberTable table =
            TjsonPersistent::Table().Extend({ReadOnlyObject("error", &TResultBase::error)});
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};

class TResultSign : public TResultBase {
public:
    // Created together with the record, so the data member is present before anything is read into
    // it.
    std::unique_ptr<TSignedItems> data = std::make_unique<TSignedItems>();
    static const TMemberTable& Table() {
        static const TMemberTable table =
            TResultBase::Table().Extend({ReadOnlyObject("data", &TResultSign::data)});
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};

class TResultSignPreInit : public TResultSign {
public:
    std::string keySessID;
    static const TMemberTable& Table() {
        static const TMemberTable table =
            TResultSign::Table().Extend({Field("keySessID", &TResultSignPreInit::keySessID)});
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};

// --- requests --------------------------------------------------------------------------------

class TProviderInfo : public TPersistent {
public:
    std::string providerName;
    std::int32_t providerType = 0;
    static const TMemberTable& Table() {
        static const TMemberTable table{Field("providerName", &TProviderInfo::providerName),
                                        Field("providerType", &TProviderInfo::providerType)};
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};

class TContainerInfo : public TPersistent {
public:
    // The member name keeps its leading underscore, because it is the same key the reading hook in
    // TInitKey looks for.
    std::string _type;
    static const TMemberTable& Table() {
        static const TMemberTable table{Field("_type", &TContainerInfo::_type)};
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};

class TContainerInfoFile : public TContainerInfo {
public:
    std::string keyFile;
    static const TMemberTable& Table() {
        // Extends TContainerInfo's table, so a file container carries _type as well as keyFile.
        static const TMemberTable table =
            TContainerInfo::Table().Extend({Field("keyFile", &TContainerInfoFile::keyFile)});
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};

// Its reading hook creates the container description from the kind the JSON names, as the
// key-initialisation request does.
class TInitKey : public TjsonPersistent, public IjsonPropertyReader {
public:
    // providerInfo exists from the start, while containerInfo stays empty until the reading hook
    // picks its concrete type.
    std::unique_ptr<TProviderInfo> providerInfo = std::make_unique<TProviderInfo>();
    std::string X509data;
    std::unique_ptr<TContainerInfo> containerInfo;  // none until read
    // Counts every call to the hook, including those for members other than containerInfo, so
    // tests can see how often the reader consults it.
    int hookCalls = 0;

    static const TMemberTable& Table() {
        static const TMemberTable table = TjsonPersistent::Table().Extend({
            ReadOnlyObject("providerInfo", &TInitKey::providerInfo),
            Field("X509data", &TInitKey::X509data),
            ReadOnlyObject("containerInfo", &TInitKey::containerInfo),
        });
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }

    // Replaces containerInfo each time that member comes by and ignores all other members. An
    // object whose "_type" is "File", such as {"_type":"File","keyFile":"k"}, gets a
    // TContainerInfoFile. Any other value gets the plain base type: an object with another _type
    // or with none, null, or a string. The bool argument is left untouched.
    void ReadProperty(TJSONDeStreamer&, TPersistent&, const TPropInfo& member,
                      const TJSONData& value, bool&) override {
        ++hookCalls;
        if (member.Name != "containerInfo") return;
        if (value.is_object() && value.value("_type", "") == "File")
            containerInfo = std::make_unique<TContainerInfoFile>();
        else
            containerInfo = std::make_unique<TContainerInfo>();
    }
};

// A base that owns a list its descendants publish.
class TSignBase : public TjsonPersistent {
public:
    // Owned by the base and held by value, so descendants can publish it without owning a copy of
    // their own.
    TjsonStringList data;
    static const TMemberTable& Table() {
        static const TMemberTable table =
            TjsonPersistent::Table().Extend({ReadOnlyObject("data", &TSignBase::data)});
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};

class TSign : public TSignBase {
public:
    std::string keySessID;
    std::string signType;
    static const TMemberTable& Table() {
        static const TMemberTable table = TSignBase::Table().Extend({
            Field("keySessID", &TSign::keySessID), Field("signType", &TSign::signType),
            ReadOnlyObject("data", &TSign::data),  // declared again: keeps the base position
        });
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};

class TSignPreInit : public TSignBase {
public:
    // Created with the record and published through Field, not ReadOnlyObject, so the nested
    // request with its own reading hook is there to read into.
    std::unique_ptr<TInitKey> keyInfo = std::make_unique<TInitKey>();
    std::string signType;
    static const TMemberTable& Table() {
        static const TMemberTable table = TSignBase::Table().Extend({
            Field("keyInfo", &TSignPreInit::keyInfo),
            Field("signType", &TSignPreInit::signType),
            ReadOnlyObject("data", &TSignPreInit::data),
        });
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};

// --- commands --------------------------------------------------------------------------------

// A plugin command as plain members: Params is written as the string list it is.
class TPlainCommand : public TjsonPersistent {
public:
    // The command members come after the base persistent ones, in this order: ID, Plugin, Method,
    // Params.
    std::string ID;
    std::string Plugin;
    std::string Method;
    // A plain string list here. TCommand below overrides only how it is written.
    TjsonStringList Params;
    static const TMemberTable& Table() {
        static const TMemberTable table = TjsonPersistent::Table().Extend({
            Field("ID", &TPlainCommand::ID),
            Field("Plugin", &TPlainCommand::Plugin),
            Field("Method", &TPlainCommand::Method),
            ReadOnlyObject("Params", &TPlainCommand::Params),
        });
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};

// Writes Params as an array of one-member objects, split at the first "=".
class TCommand : public TPlainCommand, public IjsonPropertyWriter {
public:
    // Acts only when the record being written is this very command and the member is Params;
    // otherwise value is left as it was. Each line becomes an object of one member, split at its
    // first "=": "pin=12=3" gives {"pin":"12=3"}, "flag" gives {"flag":""}, and "=x" gives
    // {"":"x"}.
    void WriteProperty(const TJSONStreamer&, const TPersistent& object, const TPropInfo& member,
                       std::optional<TJSONData>& value) const override {
        // The identity check keeps the hook from acting on any other object that is passed to it
        // while this command is being written.
        if (&object != this || member.Name != "Params") return;
        TJSONData params = TJSONData::array();
        for (const std::string& line : Params.Lines()) {
            const std::size_t eq = line.find('=');
            TJSONData param = TJSONData::object();
            param[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
            params.push_back(std::move(param));
        }
        value = std::move(params);
    }
};

// Holds a command as a plain member: the command's hook must not run for it.
class TCommandHolder : public TjsonPersistent {
public:
    // Held by value as a nested object, so writing the holder shows whether the nested command's
    // own writing hook is consulted.
    TCommand command;
    static const TMemberTable& Table() {
        static const TMemberTable table =
            TjsonPersistent::Table().Extend({ReadOnlyObject("command", &TCommandHolder::command)});
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};

// The plugin's reply to a command.
class TReply : public TjsonPersistent {
public:
    // ID and Result sit after the base members, in this order.
    std::string ID;
    std::string Result;
    static const TMemberTable& Table() {
        static const TMemberTable table = TjsonPersistent::Table().Extend({
            Field("ID", &TReply::ID),
            Field("Result", &TReply::Result),
        });
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};

// --- every kind ------------------------------------------------------------------------------

enum class TMode { mdOff, mdOn, mdAuto };
// The names follow the enumerators' order, mdOff, mdOn, mdAuto, which both the enum and the set
// fields take them from.
inline const TEnumNames ModeNames{"mdOff", "mdOn", "mdAuto"};

class TAllKinds : public TjsonPersistent {
public:
    std::int32_t integer = 0;
    std::int64_t int64 = 0;
    std::uint64_t qword = 0;
    bool flag = false;
    // A single character, which TRoundTripKinds leaves out because a lone byte of a multi-byte
    // text is not UTF-8 on its own.
    char letter = 'a';
    TMode mode = TMode::mdOff;
    TSet<TMode> modes;
    double real = 0;
    TDateTime stamp;
    std::string text;
    // Uses WideField rather than Field, so the same std::string member is published as the wide
    // kind.
    std::string wide;
    TVariant any;
    // A writable object member that is empty until a test gives it one; while it is empty it is
    // written as null.
    std::unique_ptr<TProviderInfo> object;  // writable, none until given
    TjsonStringList lines;
    // Held by value, so the items collection is always present, even when it holds no entries.
    TSignedItems items;

    static const TMemberTable& Table() {
        static const TMemberTable table = TjsonPersistent::Table().Extend({
            Field("integer", &TAllKinds::integer),
            Field("int64", &TAllKinds::int64),
            Field("qword", &TAllKinds::qword),
            Field("flag", &TAllKinds::flag),
            Field("letter", &TAllKinds::letter),
            EnumField("mode", &TAllKinds::mode, ModeNames),
            SetField("modes", &TAllKinds::modes, ModeNames),
            Field("real", &TAllKinds::real),
            Field("stamp", &TAllKinds::stamp),
            Field("text", &TAllKinds::text),
            WideField("wide", &TAllKinds::wide),
            Field("any", &TAllKinds::any),
            Field("object", &TAllKinds::object),
            ReadOnlyObject("lines", &TAllKinds::lines),
            ReadOnlyObject("items", &TAllKinds::items),
        });
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};

// A collection item with an object inside it.
class TSignedItemInfo : public TSignedItem {
public:
    // Created with each item, so every item in a collection of this type carries a nested object.
    std::unique_ptr<TProviderInfo> info = std::make_unique<TProviderInfo>();
    static const TMemberTable& Table() {
        static const TMemberTable table =
            TSignedItem::Table().Extend({ReadOnlyObject("info", &TSignedItemInfo::info)});
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};

// Every kind that reads back as it was written: no character, whose single byte of a multi-byte
// text is no UTF-8 on its own, and only objects that are always there (a missing one is written
// as null, which does not read back).
class TRoundTripKinds : public TjsonPersistent {
public:
    // The same kinds as TAllKinds except for the character, the wide text and the optional object,
    // which is replaced by an object that always exists.
    std::int32_t integer = 0;
    std::int64_t int64 = 0;
    std::uint64_t qword = 0;
    bool flag = false;
    TMode mode = TMode::mdOff;
    TSet<TMode> modes;
    double real = 0;
    TDateTime stamp;
    std::string text;
    TVariant any;
    // Always present, unlike TAllKinds::object, so it never writes null and reads back into the
    // same instance.
    std::unique_ptr<TProviderInfo> info = std::make_unique<TProviderInfo>();
    TjsonStringList lines;
    // A collection of TSignedItemInfo, so the round trip also covers an object nested inside each
    // item.
    TCollectionOf<TSignedItemInfo> items;

    static const TMemberTable& Table() {
        // The member order matches TAllKinds for the kinds the two records share.
        static const TMemberTable table = TjsonPersistent::Table().Extend({
            Field("integer", &TRoundTripKinds::integer),
            Field("int64", &TRoundTripKinds::int64),
            Field("qword", &TRoundTripKinds::qword),
            Field("flag", &TRoundTripKinds::flag),
            EnumField("mode", &TRoundTripKinds::mode, ModeNames),
            SetField("modes", &TRoundTripKinds::modes, ModeNames),
            Field("real", &TRoundTripKinds::real),
            Field("stamp", &TRoundTripKinds::stamp),
            Field("text", &TRoundTripKinds::text),
            Field("any", &TRoundTripKinds::any),
            ReadOnlyObject("info", &TRoundTripKinds::info),
            ReadOnlyObject("lines", &TRoundTripKinds::lines),
            ReadOnlyObject("items", &TRoundTripKinds::items),
        });
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};

}  // namespace nelvo::test
