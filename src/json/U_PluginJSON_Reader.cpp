// The reader: JSON trees into objects, member by member in position order.
#include "json/U_PluginJSON_Internal.h"
#include "tools/QxSysTools.h"

namespace nelvo {

using namespace json_detail;

namespace {

// One walk of the reader over a tree; depth counts the objects entered on the way down.
class TReadWalk {
public:
    // The walk holds the reader by reference, and it reads the reader's hooks and options at every
    // step, so it must not outlive the reader.
    explicit TReadWalk(TJSONDeStreamer& reader) : reader_(reader) {}

    void LoadTop(TJSONData& json, TPersistent& object);
    void LoadObject(TJSONData& json, TPersistent& object);
    void LoadProperty(TPersistent& object, const TPropInfo& member, TJSONData& value);

private:
    void LoadMembers(TJSONData& json, TPersistent& object);
    TJSONData* FindMember(TJSONData& json, const std::string& name);
    void StoreValue(TPersistent& object, const TPropInfo& member, TJSONData& value);
    void StoreEnum(TPersistent& object, const TPropInfo& member, const TJSONData& value);
    void StoreSet(TPersistent& object, const TPropInfo& member, const TJSONData& value);
    void StoreFloat(TPersistent& object, const TPropInfo& member, const TJSONData& value);
    void StoreObject(TPersistent& object, const TPropInfo& member, TJSONData& value);
    void LoadStrings(TJSONData& value, TStringList& list);
    void LoadStringObjects(TJSONData& value, TStringList& list);
    void LoadCollection(TJSONData& value, TCollection& collection);
    TVariant VariantOf(const TJSONData& value);
    int OrdinalOf(const TPropInfo& member, const TJSONData& value, const char* what);

    TJSONDeStreamer& reader_;
    // TDepthGuard raises an error once this has reached JSONMaxDepth and otherwise increments it.
    // LoadObject takes a guard for every object it enters, and VariantOf takes one for every array
    // it converts.
    int depth_ = 0;
};

// The top value of a text: an object for any object, an array only for a string list or a
// collection, a string only for a string list.
void TReadWalk::LoadTop(TJSONData& json, TPersistent& object) {
    // Both casts are made up front because the array branch and the string branch both need them.
    auto* list = dynamic_cast<TStringList*>(&object);
    auto* collection = dynamic_cast<TCollection*>(&object);
    // An object value goes through LoadObject even for a list or a collection. There it may be the
    // wrapped form {"Strings": [...]} or {"Items": [...]}.
    if (json.is_object()) return LoadObject(json, object);
    if (json.is_array()) {
        if (list) return LoadStrings(json, *list);
        if (collection) return LoadCollection(json, *collection);
        RaiseRTTI("JSON array cannot be streamed to object of class \"{}\"", object.ClassName());
    }
    if (json.is_string() && list) return LoadStrings(json, *list);
    RaiseRTTI("Cannot destream object from JSON data of type \"{}\"", JSONTypeName(json));
}

void TReadWalk::LoadObject(TJSONData& json, TPersistent& object) {
    // Nested objects count here. A collection's items also pass through LoadObject, so each item
    // level adds one.
    TDepthGuard guard(depth_);
    // BeforeLoadObject runs after the depth check and before any member is read. AfterLoadObject
    // is reached only when loading did not throw.
    if (reader_.BeforeLoadObject) reader_.BeforeLoadObject(reader_, object, json);
    // Lists and collections are tested before the object check, so nested members of those classes
    // accept arrays and strings too.
    if (auto* list = dynamic_cast<TStringList*>(&object)) {
        LoadStrings(json, *list);
    } else if (auto* collection = dynamic_cast<TCollection*>(&object)) {
        LoadCollection(json, *collection);
    } else {
        if (!json.is_object())
            RaiseRTTI("Cannot destream object from JSON data of type \"{}\"", JSONTypeName(json));
        LoadMembers(json, object);
    }
    if (reader_.AfterLoadObject) reader_.AfterLoadObject(reader_, object, json);
}

// JSON members that match no entry are not read; entries without a JSON member keep their
// values.
void TReadWalk::LoadMembers(TJSONData& json, TPersistent& object) {
    // The loop is driven by the object's entries rather than the JSON members. A JSON member with
    // no matching entry is therefore never visited.
    const TPropInfoList members(object, AllKindsButMethods(), false);
    for (const TPropInfo* member : members) {
        TJSONData* value = FindMember(json, member->Name);
        if (!value) continue;
        // LoadStrings moves strings out of the tree. With case-insensitive names, entries "Name"
        // and "name" both find one JSON member, so the second entry would otherwise read the
        // emptied strings. Case-sensitive lookup matches each member at most once, so reading in
        // place is enough there.
        if (reader_.CaseInsensitiveNames) {
            // Two entries may match one JSON member here: each reads its own copy.
            TJSONData copy = *value;
            LoadProperty(object, *member, copy);
        } else {
            LoadProperty(object, *member, *value);
        }
    }
}

TJSONData* TReadWalk::FindMember(TJSONData& json, const std::string& name) {
    if (!reader_.CaseInsensitiveNames) {
        auto found = json.find(name);
        return found == json.end() ? nullptr : &*found;
    }
    // The first key that matches in the object's iteration order wins when the JSON holds several
    // keys differing only in case.
    for (auto& [key, value] : json.items())
        if (SameText(key, name)) return &value;
    return nullptr;
}

void TReadWalk::LoadProperty(TPersistent& object, const TPropInfo& member, TJSONData& value) {
    try {
        bool handled = false;
        // The hook sets handled to take over the member; then the default conversion is skipped.
        if (reader_.OnLoadProperty) reader_.OnLoadProperty(reader_, object, member, value, handled);
        if (!handled) StoreValue(object, member, value);
    } catch (const std::exception& e) {
        // This is a fresh flag, independent of what OnLoadProperty may have set before throwing.
        bool handled = false;
        if (reader_.OnLoadPropertyError)
            reader_.OnLoadPropertyError(reader_, e, object, member, value, handled);
        else
            handled = reader_.SkipPropertyErrors;
        if (!handled) throw;
    }
}

template <class T>
void Store(TPersistent& object, const TPropInfo& member, T value) {
    // The member's Access must hold the TValueAccess alternative for exactly the type of the value
    // passed, so each caller wraps ordinals and sets in their own types to pick the right one.
    const auto* access = std::get_if<TValueAccess<T>>(&member.Access);
    if (!access) RaiseRTTI("Unknown property kind for property : \"{}\"", member.Name);
    // A member without write access is written but never stored.
    if (access->set) access->set(object, std::move(value));
}

void TReadWalk::StoreValue(TPersistent& object, const TPropInfo& member, TJSONData& value) {
    using K = TTypeKind;
    // The branch is chosen by the member's kind, not by the JSON type. The JSONTo* conversions
    // decide which JSON values they accept.
    switch (member.Kind) {
        case K::tkInteger:
            return Store(object, member, JSONToInt32(value));
        case K::tkInt64:
            return Store(object, member, JSONToInt64(value));
        case K::tkQWord:
            return Store(object, member, JSONToUInt64(value));
        case K::tkBool:
            return Store(object, member, JSONToBool(value));
        // Only the first byte of the text is stored: "xyz" stores 'x'. An empty string leaves the
        // member as it was.
        case K::tkChar: {
            const std::string text = JSONToString(value);
            if (!text.empty()) Store(object, member, text.front());
            return;
        }
        case K::tkEnumeration:
            return StoreEnum(object, member, value);
        case K::tkSet:
            return StoreSet(object, member, value);
        case K::tkFloat:
            return StoreFloat(object, member, value);
        case K::tkString:
        case K::tkWString:
            return Store(object, member, JSONToString(value));
        case K::tkVariant:
            return Store(object, member, VariantOf(value));
        case K::tkClass:
            return StoreObject(object, member, value);
        case K::tkMethod:
            RaiseRTTI("Unsupported property kind for property: \"{}\"", member.Name);
        default:
            RaiseRTTI("Unknown property kind for property : \"{}\"", member.Name);
    }
}

// The callers guarantee the value is a number or a string. Because of the get_ref below, any other
// type would throw.
int TReadWalk::OrdinalOf(const TPropInfo& member, const TJSONData& value, const char* what) {
    const TEnumNames& names = *member.EnumNames;
    if (value.is_number()) {
        const std::int64_t ordinal = JSONToInt64(value);
        // With names {a, b, c}, 0 to 2 pass, while -1 and 3 raise.
        if (ordinal < 0 || static_cast<std::uint64_t>(ordinal) >= names.size())
            RaiseRTTI("{} is not a valid ordinal for {} property \"{}\"", ordinal, what,
                      member.Name);
        return static_cast<int>(ordinal);
    }
    // Value names are identifiers: letter case does not tell them apart.
    const auto& text = value.get_ref<const std::string&>();
    // The first name that matches, ignoring case, gives the ordinal: "B" gives 1 for {a, b, c}.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (SameText(names[i], text)) return static_cast<int>(i);
    RaiseRTTI("\"{}\" is not a valid value for {} property \"{}\"", text, what, member.Name);
}

void TReadWalk::StoreEnum(TPersistent& object, const TPropInfo& member, const TJSONData& value) {
    if (!value.is_number() && !value.is_string())
        RaiseRTTI("Unsupported JSON type for enumerated property \"{}\" : \"{}\"", member.Name,
                  JSONTypeName(value));
    Store(object, member, TEnumOrdinal{OrdinalOf(member, value, "enumerated")});
}

// A set is a text of value names ("a,b", "[a, b]") or an array of names or ordinals.
void TReadWalk::StoreSet(TPersistent& object, const TPropInfo& member, const TJSONData& value) {
    // Each named value sets bit 1 << ordinal. A duplicate just sets its bit again. With names {a,
    // b, c}, "a,c" gives binary 101, that is 5.
    std::uint64_t bits = 0;
    auto include = [&](const TJSONData& element) {
        if (!element.is_number() && !element.is_string())
            RaiseRTTI("Unsupported JSON type for set property \"{}\" : \"{}\"", member.Name,
                      JSONTypeName(element));
        bits |= std::uint64_t{1} << OrdinalOf(member, element, "set");
    };
    if (value.is_string()) {
        std::string text = Trim(value.get_ref<const std::string&>());
        // Only one pair of brackets is stripped: "[a, b]" becomes "a, b".
        if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
            text = Trim(std::string_view(text).substr(1, text.size() - 2));
        // The pieces are split at commas. The condition start <= size lets the piece after the
        // last comma be read. For "a, b": the comma is at 1, giving "a" and start 2; no further
        // comma gives size 4, so " b" is trimmed to "b" and start becomes 5, which ends the loop.
        // An empty text sets nothing, and "a," yields an empty piece that matches no name and
        // raises.
        for (std::size_t start = 0; !text.empty() && start <= text.size();) {
            const std::size_t comma = std::min(text.find(',', start), text.size());
            // Each piece is wrapped as a JSON string, so "1" is looked up as a value name and not
            // as an ordinal.
            include(TJSONData(Trim(std::string_view(text).substr(start, comma - start))));
            start = comma + 1;
        }
    } else if (value.is_array()) {
        for (const TJSONData& element : value) include(element);
    } else {
        RaiseRTTI("Unsupported JSON type for set property \"{}\" : \"{}\"", member.Name,
                  JSONTypeName(value));
    }
    // The whole set is replaced, so values that are not listed end up cleared.
    Store(object, member, TSetBits{bits});
}

void TReadWalk::StoreFloat(TPersistent& object, const TPropInfo& member, const TJSONData& value) {
    if (!member.IsDateTime()) return Store(object, member, JSONToFloat(value));
    // For a date-time member, a number is taken as a serial value.
    if (!value.is_string()) return Store(object, member, SerialToDateTime(JSONToFloat(value)));
    const auto& text = value.get_ref<const std::string&>();
    const std::string& format = reader_.DateTimeFormat;
    std::optional<TDateTime> parsed =
        TryParseDateTime(text, format.empty() ? DefaultJSONDateTimeFormat : format);
    // The host's own date-time, date and time forms, when no pattern was set.
    for (const char* form : {"yyyy-mm-dd hh:nn:ss", "yyyy-mm-dd", "hh:nn:ss"})
        if (!parsed && format.empty()) parsed = TryParseDateTime(text, form);
    if (!parsed) RaiseRTTI("\"{}\" is not a valid date and time", text);
    Store(object, member, *parsed);
}

void TReadWalk::StoreObject(TPersistent& object, const TPropInfo& member, TJSONData& value) {
    const auto* access = std::get_if<TObjectAccess>(&member.Access);
    if (!access) RaiseRTTI("Unknown property kind for property : \"{}\"", member.Name);
    // Lists and collections already held are loaded in place, and their loaders raise on an
    // unsuitable JSON type.
    TPersistent* held = access->getMutable(object);
    if (auto* list = dynamic_cast<TStringList*>(held)) return LoadStrings(value, *list);
    if (auto* collection = dynamic_cast<TCollection*>(held))
        return LoadCollection(value, *collection);
    if (!held) {
        if (!value.is_string() && !value.is_object())
            RaiseRTTI("Unsupported JSON type for object property: \"{}\"", JSONTypeName(value));
        std::unique_ptr<TPersistent> instance;
        if (reader_.OnCreateObject)
            instance = reader_.OnCreateObject(reader_, object, &member, value, member.Name);
        // A read-only member keeps holding nothing; the instance goes.
        if (instance && access->set && !access->set(object, instance))
            RaiseRTTI("An object of class \"{}\" cannot be stored in property \"{}\"",
                      instance->ClassName(), member.Name);
        // The member is read again, so the object loaded is whatever the setter actually kept.
        held = access->getMutable(object);
    }
    // A null or other non-object value leaves an existing held object unchanged.
    if (held && value.is_object()) LoadObject(value, *held);
}

void TReadWalk::LoadStrings(TJSONData& value, TStringList& list) {
    // A string replaces the list's contents through SetText.
    if (value.is_string()) return list.SetText(value.get_ref<const std::string&>());
    if (value.is_array()) {
        // The list is cleared first. A bad element raises midway, leaving the earlier elements
        // added.
        list.Clear();
        for (std::size_t i = 0; i < value.size(); ++i) {
            TJSONData& element = value[i];
            if (!element.is_string())
                RaiseRTTI("Array element {} is not a valid type for a stringlist item: \"{}\"", i,
                          JSONTypeName(element));
            list.Add(std::move(element.get_ref<std::string&>()));
        }
        return;
    }
    if (value.is_object()) {
        // The wrapped form needs "Strings" as the only member and its value an array. {"Strings":
        // "x"} falls through to LoadStringObjects, which raises on the string "x".
        const bool wrapped = value.size() == 1 && value.contains("Strings");
        if (wrapped && value["Strings"].is_array()) return LoadStrings(value["Strings"], list);
        return LoadStringObjects(value, list);
    }
    RaiseRTTI("Unsupported JSON type for stringlists: \"{}\"", JSONTypeName(value));
}

// An object: each member a line, its value the line's attached object.
void TReadWalk::LoadStringObjects(TJSONData& value, TStringList& list) {
    list.Clear();
    for (auto& [name, element] : value.items()) {
        std::unique_ptr<TPersistent> instance;
        // The element is only handed to OnCreateObject; nothing here loads its members into the
        // instance. Without the hook, the line gets no object.
        if (element.is_object()) {
            if (reader_.OnCreateObject)
                instance = reader_.OnCreateObject(reader_, list, nullptr, element, name);
        } else if (!element.is_null()) {
            RaiseRTTI("Object Element {} is not a valid type for a stringlist object: \"{}\"", name,
                      JSONTypeName(element));
        }
        list.AddObject(name, std::move(instance));
    }
}

void TReadWalk::LoadCollection(TJSONData& value, TCollection& collection) {
    TJSONData* elements = &value;
    // From an object only the "Items" array is read, and its other members are ignored.
    if (value.is_object()) {
        auto items = value.find("Items");
        elements = items != value.end() && items->is_array() ? &*items : nullptr;
    }
    if (!elements || !elements->is_array())
        RaiseRTTI("Unsupported JSON type for collections: \"{}\"", JSONTypeName(value));
    // The collection is cleared before its items are checked, so a bad element raises with the
    // earlier items already added.
    collection.Clear();
    for (std::size_t i = 0; i < elements->size(); ++i) {
        TJSONData& element = (*elements)[i];
        if (!element.is_object())
            RaiseRTTI("Array element {} is not a valid type for a collection item: \"{}\"", i,
                      JSONTypeName(element));
        // Each item is created by collection.Add and then filled through LoadObject, which counts
        // depth and runs the object hooks.
        LoadObject(element, collection.Add());
    }
}

TVariant TReadWalk::VariantOf(const TJSONData& value) {
    switch (value.type()) {
        case TJSONData::value_t::null:
            return TVariant::Null();
        case TJSONData::value_t::boolean:
            return TVariant(value.get<bool>());
        case TJSONData::value_t::number_integer: {
            const auto number = value.get<std::int64_t>();
            // Integers are narrowed when they fit: 5 becomes an int and 3000000000 an int64.
            if (number >= INT32_MIN && number <= INT32_MAX)
                return TVariant(static_cast<int>(number));
            return TVariant(number);
        }
        case TJSONData::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number <= INT32_MAX) return TVariant(static_cast<int>(number));
            // Unsigned values above INT64_MAX stay uint64.
            if (number <= INT64_MAX) return TVariant(static_cast<std::int64_t>(number));
            return TVariant(number);
        }
        case TJSONData::value_t::number_float:
            return TVariant(value.get<double>());
        case TJSONData::value_t::string:
            return TVariant(value.get<std::string>());
        case TJSONData::value_t::array: {
            TDepthGuard guard(depth_);
            std::vector<TVariant> elements;
            elements.reserve(value.size());
            for (const TJSONData& element : value) elements.push_back(VariantOf(element));
            return TVariant::Array(std::move(elements));
        }
        // JSON objects land here and raise.
        default:
            RaiseRTTI("Unsupported JSON type for variant value : \"{}\"", JSONTypeName(value));
    }
}

}  // namespace

void TJSONDeStreamer::LoadObject(std::string_view text, TPersistent& object) {
    // Each call builds a new walk, so depth starts from zero every time. This text overload alone
    // goes through LoadTop, which also accepts a top-level array or string.
    TJSONData json = ParseJSON(text);
    TReadWalk(*this).LoadTop(json, object);
}

void TJSONDeStreamer::LoadObject(TJSONData& json, TPersistent& object) {
    // A tree goes straight to LoadObject, where a non-object tree raises unless the target is a
    // list or a collection.
    TReadWalk(*this).LoadObject(json, object);
}

void TJSONDeStreamer::LoadProperty(TPersistent& object, const TPropInfo& member, TJSONData& value) {
    // A single member read still gets the property hooks and the error handling of LoadProperty.
    TReadWalk(*this).LoadProperty(object, member, value);
}

}  // namespace nelvo
