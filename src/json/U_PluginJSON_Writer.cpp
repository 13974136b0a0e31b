// The writer: objects to JSON trees, member by member in position order.
#include "json/U_PluginJSON_Internal.h"
#include "tools/QxSysTools.h"

namespace nelvo {

using namespace json_detail;

namespace {

// Reads the writer's option set at the moment of each test, so every step of a walk follows the
// options of the writer it was made from.
bool Has(const TJSONStreamer& writer, TJSONStreamOption option) {
    return writer.Options.Contains(option);
}

// One walk of the writer over an object and what it holds; depth counts the arrays and
// objects made on the way down.
class TWriteWalk {
public:
    // The walk holds only a reference to its writer, so it must not outlive it; each public
    // TJSONStreamer call makes a fresh one that lasts for that call alone.
    explicit TWriteWalk(const TJSONStreamer& writer) : writer_(writer) {}

    TJSONData SaveObject(const TPersistent& object);
    std::optional<TJSONData> SaveProperty(const TPersistent& object, const TPropInfo& member);

private:
    TJSONData MemberValue(const TPersistent& object, const TPropInfo& member);
    TJSONData ObjectValue(const TPersistent* object);
    TJSONData StringsValue(const TStringList& list);
    TJSONData CollectionValue(const TCollection& collection);
    TJSONData EnumValue(const TPropInfo& member, int ordinal);
    TJSONData SetValue(const TPropInfo& member, std::uint64_t bits);
    TJSONData DateTimeValue(const TDateTime& value);
    TJSONData VariantValue(const TVariant& value);
    void SaveMembers(const TPersistent& object, TJSONData& json);

    const TJSONStreamer& writer_;
    // Passed to a TDepthGuard by every step that makes an array or object; it starts at zero for
    // each walk.
    int depth_ = 0;
};

TJSONData TWriteWalk::SaveObject(const TPersistent& object) {
    TDepthGuard guard(depth_);
    TJSONData json = TJSONData::object();
    // The before hook runs for every object, string lists and collections included, and may put
    // keys into json first; keys the walk writes later replace any of the same name.
    if (writer_.BeforeStreamObject) writer_.BeforeStreamObject(writer_, object, json);
    // A string list or collection passed in here gets one key, "Strings" or "Items", in place of
    // its members, and the after hook is skipped for it.
    if (const auto* list = dynamic_cast<const TStringList*>(&object)) {
        json["Strings"] = StringsValue(*list);
    } else if (const auto* collection = dynamic_cast<const TCollection*>(&object)) {
        json["Items"] = CollectionValue(*collection);
    } else {
        SaveMembers(object, json);
        if (writer_.AfterStreamObject) writer_.AfterStreamObject(writer_, object, json);
    }
    return json;
}

// Every member is written, whatever its value: there is no default-value filtering.
void TWriteWalk::SaveMembers(const TPersistent& object, TJSONData& json) {
    // Members are visited in the order TPropInfoList gives them, which is also their order in the
    // resulting object.
    const TPropInfoList members(object, AllKindsButMethods(), false);
    const bool lower = Has(writer_, TJSONStreamOption::jsoLowerPropertyNames);
    for (const TPropInfo* member : members) {
        std::optional<TJSONData> value = SaveProperty(object, *member);
        // A member whose value the hook cleared is left out. With lower-case names on, two names
        // that differ only by case share one key, and the later member overwrites the earlier.
        if (value) json[lower ? LowerCase(member->Name) : member->Name] = std::move(*value);
    }
}

std::optional<TJSONData> TWriteWalk::SaveProperty(const TPersistent& object,
                                                  const TPropInfo& member) {
    // The value is computed before the hook runs, so an unsupported member raises before the hook
    // can see it; the hook may replace the value or clear it to drop the member.
    std::optional<TJSONData> value = MemberValue(object, member);
    if (writer_.OnStreamProperty) writer_.OnStreamProperty(writer_, object, member, value);
    return value;
}

template <class T>
const TValueAccess<T>& Access(const TPropInfo& member) {
    // The accessor must hold exactly T; for example, a tkInteger member whose accessor is typed
    // for std::int64_t raises here.
    if (const auto* access = std::get_if<TValueAccess<T>>(&member.Access)) return *access;
    RaiseRTTI("Unsupported property kind for property: \"{}\"", member.Name);
}

TJSONData TWriteWalk::MemberValue(const TPersistent& object, const TPropInfo& member) {
    using K = TTypeKind;
    switch (member.Kind) {
        case K::tkInteger:
            return Access<std::int32_t>(member).get(object);
        case K::tkInt64:
            return Access<std::int64_t>(member).get(object);
        // Written as an unsigned integer, not as a float: a float loses digits above 2^53.
        case K::tkQWord:
            return Access<std::uint64_t>(member).get(object);
        case K::tkBool:
            return Access<bool>(member).get(object);
        case K::tkChar:
            // A char member becomes a one-character string.
            return std::string(1, Access<char>(member).get(object));
        case K::tkEnumeration:
            return EnumValue(member, Access<TEnumOrdinal>(member).get(object).value);
        case K::tkSet:
            return SetValue(member, Access<TSetBits>(member).get(object).bits);
        case K::tkFloat:
            // Date-time members are floats too, so they are tested first and go to DateTimeValue;
            // other floats are written as plain numbers.
            if (member.IsDateTime()) return DateTimeValue(Access<TDateTime>(member).get(object));
            return Access<double>(member).get(object);
        case K::tkString:
        case K::tkWString:
            return Access<std::string>(member).get(object);
        case K::tkVariant:
            return VariantValue(Access<TVariant>(member).get(object));
        case K::tkClass:
            // A class member without an object accessor falls through to the raise below, as do
            // kinds not listed.
            if (const auto* access = std::get_if<TObjectAccess>(&member.Access))
                return ObjectValue(access->get(object));
            break;
        default:
            break;
    }
    RaiseRTTI("Unsupported property kind for property: \"{}\"", member.Name);
}

// A member's object: its own writer is not used, so its own hook does not run.
TJSONData TWriteWalk::ObjectValue(const TPersistent* object) {
    // A missing object is written as JSON null.
    if (!object) return nullptr;
    // A string list or collection held by a member is written as its bare value, not wrapped in
    // "Strings" or "Items", and no before hook runs for it; other objects go through SaveObject
    // and get both hooks.
    if (const auto* list = dynamic_cast<const TStringList*>(object)) return StringsValue(*list);
    if (const auto* collection = dynamic_cast<const TCollection*>(object))
        return CollectionValue(*collection);
    return SaveObject(*object);
}

TJSONData TWriteWalk::StringsValue(const TStringList& list) {
    TDepthGuard guard(depth_);
    // When both list options are set, the array form wins; with neither, the list is written as
    // its single Text() string.
    if (Has(writer_, TJSONStreamOption::jsoTStringsAsArray)) {
        TJSONData array = TJSONData::array();
        array.get_ref<TJSONData::array_t&>().reserve(static_cast<std::size_t>(list.Count()));
        for (int i = 0; i < list.Count(); ++i) array.push_back(list[i]);
        return array;
    }
    if (Has(writer_, TJSONStreamOption::jsoTStringsAsObject)) {
        TJSONData json = TJSONData::object();
        // Each string becomes a key, so for duplicate strings only the last one's object survives;
        // a string without an object maps to null.
        for (int i = 0; i < list.Count(); ++i) json[list[i]] = ObjectValue(list.Objects(i));
        return json;
    }
    return list.Text();
}

TJSONData TWriteWalk::CollectionValue(const TCollection& collection) {
    TDepthGuard guard(depth_);
    TJSONData array = TJSONData::array();
    // Each item goes through SaveObject, so the hooks run once per item.
    for (int i = 0; i < collection.Count(); ++i) array.push_back(SaveObject(collection.Items(i)));
    return array;
}

TJSONData TWriteWalk::EnumValue(const TPropInfo& member, int ordinal) {
    const TEnumNames& names = *member.EnumNames;
    // The range check comes before the integer option, so a bad ordinal raises in both forms: with
    // three names, ordinal 3 raises.
    if (ordinal < 0 || static_cast<std::size_t>(ordinal) >= names.size())
        RaiseRTTI("{} is not a valid ordinal for enumerated property \"{}\"", ordinal, member.Name);
    if (Has(writer_, TJSONStreamOption::jsoEnumeratedAsInteger)) return ordinal;
    return names[static_cast<std::size_t>(ordinal)];
}

// Bits are read from 0 up to 63. With names {a,b,c} and bits 0b101: default gives ["a","c"],
// numbers give [0,2], the string form gives "a,c", or "[a,c]" with brackets; the string option
// takes precedence over numbers.
TJSONData TWriteWalk::SetValue(const TPropInfo& member, std::uint64_t bits) {
    const TEnumNames& names = *member.EnumNames;
    const bool asString = Has(writer_, TJSONStreamOption::jsoSetAsString);
    const bool asNumbers = Has(writer_, TJSONStreamOption::jsoSetEnumeratedAsInteger);
    TJSONData array = TJSONData::array();
    std::string text;
    for (std::size_t ordinal = 0; ordinal < 64; ++ordinal) {
        if ((bits & (std::uint64_t{1} << ordinal)) == 0) continue;
        // A set bit past the last name raises instead of being skipped.
        if (ordinal >= names.size())
            RaiseRTTI("{} is not a valid ordinal for set property \"{}\"", ordinal, member.Name);
        if (asString) {
            if (!text.empty()) text += ',';
            text += names[ordinal];
        } else if (asNumbers) {
            array.push_back(ordinal);
        } else {
            array.push_back(names[ordinal]);
        }
    }
    // An empty set is [] in array form, and "" or "[]" in string form.
    if (!asString) return array;
    return Has(writer_, TJSONStreamOption::jsoSetBrackets) ? "[" + text + "]" : text;
}

TJSONData TWriteWalk::DateTimeValue(const TDateTime& value) {
    // Without the string option a date-time is its DateTimeToSerial number, and the empty check
    // does not apply.
    if (!Has(writer_, TJSONStreamOption::jsoDateTimeAsString)) return DateTimeToSerial(value);
    // The empty check is made only when asked for; a zero date-time then becomes "" instead of a
    // formatted date.
    if (Has(writer_, TJSONStreamOption::jsoCheckEmptyDateTime) && IsZeroDateTime(value)) return "";
    const std::string& format = writer_.DateTimeFormat;
    // An empty format on the writer falls back to DefaultJSONDateTimeFormat.
    return FormatDateTime(format.empty() ? DefaultJSONDateTimeFormat : format, value);
}

TJSONData TWriteWalk::VariantValue(const TVariant& value) {
    // Each nested array adds one depth level, and its elements are converted recursively.
    if (value.IsArray()) {
        TDepthGuard guard(depth_);
        TJSONData array = TJSONData::array();
        for (const TVariant& element : value.Elements()) array.push_back(VariantValue(element));
        return array;
    }
    const auto& payload = value.Value();
    switch (value.VarType()) {
        case varEmpty:
        case varNull:
            return nullptr;
        case varSmallint:
        case varInteger:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64:
            // Every integer variant type expects a std::int64_t payload; any other payload falls
            // to the raise at the end.
            if (const auto* i = std::get_if<std::int64_t>(&payload)) return *i;
            break;
        case varUInt64:
            if (const auto* u = std::get_if<std::uint64_t>(&payload)) return *u;
            break;
        case varSingle:
        case varDouble:
            if (const auto* d = std::get_if<double>(&payload)) return *d;
            break;
        case varCurrency:
            // Currency is stored scaled by 10000: a scaled value of 12345 is written as 1.2345.
            if (const auto* c = std::get_if<TCurrency>(&payload)) return c->scaled / 10000.0;
            break;
        case varBoolean:
            if (const auto* b = std::get_if<bool>(&payload)) return *b;
            break;
        case varOleStr:
        case varString:
        case varUString:
            if (const auto* s = std::get_if<std::string>(&payload)) return *s;
            break;
        default:
            break;
    }
    RaiseRTTI("Unsupported variant type : {}", static_cast<int>(value.VarType()));
}

}  // namespace

TJSONData TJSONStreamer::SaveObject(const TPersistent& object) const {
    // A new walk per call, so depth counting starts from zero every time.
    return TWriteWalk(*this).SaveObject(object);
}

std::optional<TJSONData> TJSONStreamer::SaveProperty(const TPersistent& object,
                                                     const TPropInfo& member) const {
    // Returns an empty optional when the property hook cleared the value.
    return TWriteWalk(*this).SaveProperty(object, member);
}

}  // namespace nelvo
