// Member tables: positions, kinds and read-only flags from the declarations; member lists;
// class references as factories; the string list's text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/JsonTestRecords.h"

namespace nelvo {
namespace {

using namespace test;
using K = TTypeKind;

// Each member is rendered as one string of position, name, kind as its integer value, " ro" only
// when read-only, and the class name only when ObjectClass is set, so one comparison checks all
// five facts in table order.
TEST(JsonMembersTest, TablesHoldNameKindReadOnlyFlagClassAndPosition) {
    struct Row {
        std::string name;
        K kind;
        bool readOnly;
        std::string objectClass;
    };
    // The kind is printed through its integer value, so the expected strings are built with the
    // same cast through the k helper.
    auto rows = [](const TMemberTable& table) {
        std::vector<std::string> out;
        for (const TPropInfo& p : table)
            out.push_back(std::to_string(p.Position) + " " + p.Name + " " +
                          std::to_string(static_cast<int>(p.Kind)) + (p.IsReadOnly() ? " ro" : "") +
                          (p.ObjectClass ? " " + p.ObjectClassName() : ""));
        return out;
    };
    const auto k = [](K kind) { return std::to_string(static_cast<int>(kind)); };
    // Both class members of TResultSignPreInit are read-only, and the string member takes the next
    // position, 2.
    EXPECT_THAT(rows(TResultSignPreInit::Table()),
                testing::ElementsAre("0 error " + k(K::tkClass) + " ro TResultError",
                                     "1 data " + k(K::tkClass) + " ro TSignedItems",
                                     "2 keySessID " + k(K::tkString)));
    // Declared again in the derived class: same position, the derived declaration.
    EXPECT_THAT(
        rows(TSign::Table()),
        testing::ElementsAre("0 data " + k(K::tkClass) + " ro TjsonStringList",
                             "1 keySessID " + k(K::tkString), "2 signType " + k(K::tkString)));
    // " ro" would stand between the kind and the class name, so ending with the kind and then "
    // TInitKey" shows that the member at position 1 is a writable class member.
    EXPECT_THAT(rows(TSignPreInit::Table())[1], testing::EndsWith(k(K::tkClass) + " TInitKey"));

    struct NamedKind {
        std::string name;
        K kind;
    };
    // A date-time member has the float kind, like "real"; only IsDateTime tells the two apart.
    const std::vector<NamedKind> kinds = {
        {"integer", K::tkInteger}, {"int64", K::tkInt64},  {"qword", K::tkQWord},
        {"flag", K::tkBool},       {"letter", K::tkChar},  {"mode", K::tkEnumeration},
        {"modes", K::tkSet},       {"real", K::tkFloat},   {"stamp", K::tkFloat},
        {"text", K::tkString},     {"wide", K::tkWString}, {"any", K::tkVariant},
        {"object", K::tkClass},
    };
    // Each name is looked up in TAllKinds' table, and none of these members is read-only. The
    // ASSERT ends the test on a missing name before the next line dereferences it.
    for (const auto& [name, kind] : kinds) {
        const TPropInfo* info = TAllKinds::Table().Find(name);
        ASSERT_NE(info, nullptr) << name;
        EXPECT_EQ(info->Kind, kind) << name;
        EXPECT_FALSE(info->IsReadOnly()) << name;
    }
    EXPECT_TRUE(TAllKinds::Table().Find("stamp")->IsDateTime());
    EXPECT_FALSE(TAllKinds::Table().Find("real")->IsDateTime());
    // Find matches names exactly, so "Text" does not find the member "text".
    EXPECT_EQ(TAllKinds::Table().Find("Text"), nullptr);
}

// This record's only member is declared through ReadOnlyField and starts out as "fixed".
class TReadOnlyScalar : public TjsonPersistent {
public:
    std::string fixed = "fixed";
    static const TMemberTable& Table() {
        static const TMemberTable table{ReadOnlyField("fixed", &TReadOnlyScalar::fixed)};
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};

// A read-only scalar is written out, and a read that names it still succeeds but leaves the value
// as it was.
TEST(JsonMembersTest, ReadOnlyScalarIsWrittenButNeverStored) {
    TReadOnlyScalar record;
    EXPECT_TRUE(record.Table()[0].IsReadOnly());
    EXPECT_EQ(record.AsJSONString(), R"({ "fixed" : "fixed" })");
    EXPECT_TRUE(record.LoadFromJSON(R"({"fixed": "changed"})"));
    EXPECT_EQ(record.fixed, "fixed");
}

// Two members declared under the same name in one table throw logic_error, even when they point at
// different fields.
TEST(JsonMembersTest, NameDeclaredTwiceInOneClassIsRefused) {
    EXPECT_THROW(TjsonPersistent::Table().Extend(
                     {Field("a", &TSign::keySessID), Field("a", &TSign::signType)}),
                 std::logic_error);
}

// The table order is b, n, A, c, and n is the only member that is not a string.
TEST(JsonMembersTest, MemberListsFilterKindsAndSortIgnoringCase) {
    class TNames : public TPersistent {
    public:
        std::string b, A, c;
        std::int32_t n = 0;
        static const TMemberTable& Table() {
            static const TMemberTable table{Field("b", &TNames::b), Field("n", &TNames::n),
                                            Field("A", &TNames::A), Field("c", &TNames::c)};
            return table;
        }
        const TMemberTable& Members() const override { return Table(); }
    } object;
    auto names = [](const TPropInfoList& list) {
        std::string out;
        for (const TPropInfo* p : list) out += p->Name;
        return out;
    };
    // Unsorted, the list keeps table order ("bnAc"). Sorted, names compare ignoring case, so "A"
    // comes before "b" ("Abcn"). A kind filter of strings drops n, and no member has the method
    // kind.
    EXPECT_EQ(names(TPropInfoList(object, AllKinds(), false)), "bnAc");
    EXPECT_EQ(names(TPropInfoList(object, AllKinds(), true)), "Abcn");
    EXPECT_EQ(names(TPropInfoList(object, {K::tkString}, false)), "bAc");
    EXPECT_EQ(TPropInfoList(object, {K::tkMethod}, false).Count(), 0);
}

// Create makes a default instance of the referenced class, and its ClassName agrees with the
// reference's.
TEST(JsonMembersTest, ClassReferencesCreateRecordsOfTheirClass) {
    const std::vector<TJsonClassRef> classes = {TJsonClassRef::Of<TSign>(),
                                                TJsonClassRef::Of<TResultSignPreInit>()};
    std::vector<std::string> texts;
    for (const TJsonClassRef& ref : classes) {
        std::unique_ptr<TjsonPersistent> record = ref.Create();
        EXPECT_EQ(record->ClassName(), ref.ClassName());
        texts.push_back(record->AsJSONString());
    }
    // A fresh TSign writes its string list as an empty array and its strings as empty strings.
    EXPECT_EQ(texts[0], R"({ "data" : [], "keySessID" : "", "signType" : "" })");
    EXPECT_EQ(TSignedItems().ItemClass().ClassName(), "TSignedItem");
}

// Both lists split on CR LF, a lone CR and LF alike. The empty line between c and d is kept, but
// the final line break adds no empty line.
TEST(JsonMembersTest, StringListText) {
    TStringList plain;
    TjsonStringList json;
    for (TStringList* list : std::initializer_list<TStringList*>{&plain, &json}) {
        list->SetText("a\r\nb\rc\n\nd\n");
        EXPECT_EQ(list->Lines(), (std::vector<std::string>{"a", "b", "c", "", "d"}));
    }
    // The plain list ends every line with LF, the last one included, while the JSON list puts no
    // LF after the last line.
    EXPECT_EQ(plain.Text(), "a\nb\nc\n\nd\n");
    EXPECT_EQ(json.Text(), "a\nb\nc\n\nd");
    json.Clear();
    EXPECT_EQ(json.Text(), "");
    json.Add("x");
    json.Add("y");
    // DelimitedText joins the items with Delimiter. On a two-item list, index 2 is out of range
    // and throws.
    json.Delimiter = ';';
    EXPECT_EQ(json.DelimitedText(), "x;y");
    EXPECT_THROW(json.Delete(2), std::out_of_range);
}

}  // namespace
}  // namespace nelvo
