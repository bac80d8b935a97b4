/*
 * Pins down the observable behaviour of the JSON layer with small records: which member a key
 * reaches, the exact error texts, what a null or a failed member leaves behind, and the bytes that
 * are written. The records in demo declare their JSON form through KX_JSON, and the tests drive
 * them through Unmarshal, UnmarshalEach, UnmarshalReset, Marshal and Indent. Unmarshal into a
 * fresh record is the reference for UnmarshalReset, and there the Marshal output is compared
 * instead of the records themselves. Error texts are compared whole, so renaming a record type or
 * a JSON name here changes the expected texts too.
 */
#include "kx/json.h"

#include <gtest/gtest.h>

namespace demo {

struct TRule {
  // An int32_t member is called "int" in error texts, while the uint16_t Port of TDoc is called
  // "uint16".
  int32_t level = 0;
  std::string description;
  std::vector<std::string> groups;
};
// The quoted name is the one written and the one error paths show, as in "TRule.level"; the type
// appears without its namespace.
KX_JSON(TRule, KX_FIELD(level, "level"), KX_FIELD(description, "description"),
        KX_FIELD(groups, "groups", kx::json::kOmitEmpty))

struct TDoc {
  std::string Name;
  uint16_t Port = 0;
  bool On = false;
  double Ratio = 0;
  TRule Rule;
  std::map<std::string, kx::json::Empty> Set;
  std::vector<int64_t> Ids;
  std::optional<std::string> Note;
  kx::Time When;
  kx::json::Value Data;
};
// The marks decide how an empty member is written: kOmitEmpty leaves it out (port at 0),
// kEmptyList writes set as {}, and ids, without a mark, becomes null.
KX_JSON(TDoc, KX_FIELD(Name, "name"), KX_FIELD(Port, "port", kx::json::kOmitEmpty),
        KX_FIELD(On, "on"), KX_FIELD(Ratio, "ratio"), KX_FIELD(Rule, "rule"),
        KX_FIELD(Set, "set", kx::json::kEmptyList), KX_FIELD(Ids, "ids"),
        KX_FIELD(Note, "note", kx::json::kOmitEmpty), KX_FIELD(When, "when"),
        KX_FIELD(Data, "data", kx::json::kOmitEmpty))

struct TRules {
  std::vector<TRule> rules;
};
KX_JSON(TRules, KX_FIELD(rules, "rules"))

// A record of texts, whole numbers, flags, lists and nested records, as alert lines are made of,
// with a member outside its JSON form.
struct TLine {
  std::string id;
  std::string systemTime;
  int64_t level = 0;
  // The default is not zero on purpose of the reset test: after the full document port is 443, and
  // a reset with {} must bring back 8080, as in a fresh record, not 0.
  uint16_t port = 8080;
  int8_t small = 0;
  bool mail = false;
  std::vector<std::string> groups;
  std::vector<TRule> rules;
  TRule rule;
  bool local = false;  // not in the JSON form
};
KX_JSON(TLine, KX_FIELD(id, "id"), KX_FIELD(systemTime, "systemTime"), KX_FIELD(level, "level"),
        KX_FIELD(port, "port"), KX_FIELD(small, "small"), KX_FIELD(mail, "mail"),
        KX_FIELD(groups, "groups"), KX_FIELD(rules, "rules"), KX_FIELD(rule, "rule"))

}  // namespace demo

namespace kx::json {
namespace {

using demo::TDoc;

TEST(Json, KeysExactThenCaseInsensitiveLastWins) {
  TDoc d;
  // "NAME" and "Rule" match no name exactly and fall back to the case-insensitive match, "x"
  // matches nothing and is skipped without an error, and of the three values for name the last in
  // document order stays.
  auto err = Unmarshal(R"({"NAME":"upper","name":"exact","Rule":{"LEVEL":7},"x":1,"name":"last"})",
                       d);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(d.Name, "last");
  EXPECT_EQ(d.Rule.level, 7);
}

TEST(Json, TypeErrorStillFillsOtherMembers) {
  TDoc d;
  d.Port = 9;
  // Two members fail here, port and rule.level, but the error reports the first one; decoding goes
  // on past both, so name and rule.description are still filled.
  auto err = Unmarshal(R"({"port":"80","name":"n","rule":{"level":"high","description":"d"}})", d);
  EXPECT_EQ(err.text(), "json: cannot unmarshal string into Go struct field TDoc.port of type uint16");
  // A member whose value does not fit its type keeps what it held before.
  EXPECT_EQ(d.Port, 9);
  EXPECT_EQ(d.Name, "n");
  EXPECT_EQ(d.Rule.description, "d");
  // 70000 is above 65535, the largest uint16_t. Unlike a value of the wrong type, a number that
  // does not fit is quoted in the text, and a nested member is named by its full path,
  // "rule.level".
  TDoc range;
  EXPECT_EQ(Unmarshal(R"({"port":70000})", range).text(),
            "json: cannot unmarshal number 70000 into Go struct field TDoc.port of type uint16");
  EXPECT_EQ(Unmarshal(R"({"rule":{"level":1.5}})", range).text(),
            "json: cannot unmarshal number 1.5 into Go struct field TDoc.rule.level of type int");
}

TEST(Json, SyntaxErrorsUseThePeersTexts) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"tru ", "invalid character ' ' in literal true (expecting 'e')"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"-x", "invalid character 'x' in numeric literal"},
  };
  for (const auto& c : cases) {
    TDoc d;
    // Set beforehand, so that a decoder that clears the record before it finds the syntax error
    // would fail the check below.
    d.Name = "kept";
    EXPECT_EQ(Unmarshal(c.in, d).text(), c.want) << c.in;
    EXPECT_EQ(d.Name, "kept");
  }
}

TEST(Json, InvalidUtf8AndLoneSurrogatesBecomeReplacementChar) {
  TDoc d;
  EXPECT_TRUE(Unmarshal("{\"name\":\"a\xFF\xE2\x82z\"}", d).ok());
  // Each bad byte gives its own U+FFFD: one for FF and one each for E2 and 82, which begin a
  // three-byte sequence that z cuts short, so three in all.
  EXPECT_EQ(d.Name, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_TRUE(Unmarshal(R"({"name":"\ud800x\ud83d\ude00"})", d).ok());
  EXPECT_EQ(d.Name, "\xEF\xBF\xBDx\xF0\x9F\x98\x80");
}

TEST(Json, NullKeepsScalarsAndEmptiesLists) {
  TDoc d;
  d.Name = "n";
  d.Ids = {1};
  d.Note = "x";
  // Null is no error for these members, but its effect depends on the type: a string stays as it
  // was, a list is emptied and an optional loses its value.
  EXPECT_TRUE(Unmarshal(R"({"name":null,"ids":null,"note":null})", d).ok());
  EXPECT_EQ(d.Name, "n");
  EXPECT_TRUE(d.Ids.empty());
  EXPECT_FALSE(d.Note.has_value());
}

TEST(Json, ReusedRecordShowsOnlyTheNewDocument) {
  demo::TRules r;
  ASSERT_TRUE(Unmarshal(R"({"rules":[{"level":1,"groups":["a","b"]},{"level":2}]})", r).ok());
  // The new element lands where the old first one was, so level 1 and the groups a and b would
  // show through if list elements were reused without clearing them.
  ASSERT_TRUE(Unmarshal(R"({"rules":[{"description":"d"}]})", r).ok());
  ASSERT_EQ(r.rules.size(), 1u);
  EXPECT_EQ(r.rules[0].level, 0);
  EXPECT_TRUE(r.rules[0].groups.empty());
  EXPECT_EQ(r.rules[0].description, "d");
}

// One element of the wrong form costs that element only; a document that is no array at all
// is the error and changes nothing.
TEST(Json, UnmarshalEachLeavesOutTheElementsThatDoNotDecode) {
  struct Case {
    const char* name;
    const char* in;
    std::vector<int32_t> levels;  // of the elements kept
    std::vector<std::string> bad;  // "position: error"
    std::string err;
  };
  // Element 3 of the mixed list has a valid level but bad groups, and is left out whole rather
  // than kept half filled. A null list empties the result without an error, whereas an object or a
  // syntax error leaves the old 9 in place, even when a good element came before the broken end.
  const Case cases[] = {
      {"all good", R"([{"level":1},{"level":2}])", {1, 2}, {}, ""},
      {"wrong types between good ones",
       R"([{"level":1},{"level":"x"},7,{"level":3,"groups":[1]},{"level":4}])",
       {1, 4},
       {"1: json: cannot unmarshal string into Go struct field TRule.level of type int",
        "2: json: cannot unmarshal number into Go value of type TRule",
        "3: json: cannot unmarshal number into Go struct field TRule.groups of type string"},
       ""},
      {"null element is an empty record", R"([null,{"level":5}])", {0, 5}, {}, ""},
      {"null list", "null", {}, {}, ""},
      {"not a list", R"({"level":1})", {9}, {},
       "json: cannot unmarshal object into Go value of type []TRule"},
      {"syntax error", R"([{"level":1},)", {9}, {}, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list starts with one record of level 9, which tells a list that was replaced from one
    // that was not touched.
    std::vector<demo::TRule> list(1);
    list[0].level = 9;
    std::vector<std::string> bad;
    // The position counts the elements of the input, not those kept: in the mixed list the
    // failures are 1, 2 and 3 although just one record precedes them in the result.
    kx::Error err = kx::json::UnmarshalEach(c.in, list, [&](size_t at, const kx::Error& e) {
      bad.push_back(std::to_string(at) + ": " + e.text());
    });
    EXPECT_EQ(err.text(), c.err);
    std::vector<int32_t> levels;
    for (const auto& r : list) levels.push_back(r.level);
    EXPECT_EQ(levels, c.levels);
    EXPECT_EQ(bad, c.bad);
  }
}

// UnmarshalReset must give exactly what a fresh record and Unmarshal give (members, error text),
// whatever the record held before, on good and bad documents alike.
TEST(Json, UnmarshalResetMatchesAFreshRecord) {
  const std::string full =
      R"({"id":"1.2","systemTime":"t","level":-7,"port":443,"small":-128,"mail":true,)"
      R"("groups":["syslog","authentication_failed_with_a_long_name"],)"
      R"("rules":[{"level":1,"description":"one","groups":["a"]},{"level":2}],)"
      R"("rule":{"level":5,"description":"sshd: authentication failed.","groups":["x","y"]}})";
  // Each document is tried for equal results, not against a written expectation. Among them are
  // broken values under the unknown key "other", which must fail just as they do for Unmarshal
  // although nothing is stored from them, and numbers just past a limit, such as
  // 9223372036854775808, one above the largest int64_t.
  const std::vector<std::string> docs = {
      full,
      "{}",
      R"( { "id" : "spaced" , "level" : 3 } )",
      R"({"ID":"upper","LEVEL":4,"systemtime":"folded","SystemTime":"again"})",
      R"({"id":"a","id":"b"})",
      R"({"rule":{"level":1},"rule":{"description":"merged"}})",
      R"({"id":null,"groups":null,"rule":null,"rules":[null,{"level":9}]})",
      R"({"groups":["a",null,"b"]})",
      R"({"other":{"deep":[1,2.5,-3e4,true,false,null,"s\n",{"k":"v"}]},"id":"after"})",
      R"({"other":[1,,2],"id":"x"})",
      R"({"other":tru,"id":"x"})",
      R"({"other":{"a" 1},"id":"x"})",
      R"({"other":"\q","id":"x"})",
      R"({"other":01,"id":"x"})",
      R"({"id":"x","rule":{"level":5)",
      R"({"id":"x"} trailing)",
      R"({"id":"x"}})",
      "[]", "null", R"("text")", "12", "",
      R"({"level":"5","id":"still set"})",
      R"({"level":1.5})",
      R"({"port":70000,"id":"x"})",
      R"({"port":-1})",
      R"({"small":200})",
      R"({"level":9223372036854775808})",
      R"({"mail":"true"})",
      R"({"groups":"a"})",
      R"({"rule":[]})",
      R"({"rules":{}})",
      R"({"n\u0061me":"escaped key","id":"x"})",
      R"({"\u0069d":"escaped known key"})",
      "{\"n\xC3\xA0me\":\"non-ASCII key\",\"id\":\"x\"}",
      "{\"id\":\"bad \xFF utf-8\"}",
      R"({"id":"lone \ud800 surrogate"})",
      R"({"id":"pair \ud83d\ude00 and \u00e9 and \"quote\""})",
      "{\"id\":\"raw \x01 control\"}",
      R"({"":1,"id":"x"})",
      R"({"rules":[{"level":1,"level":2}]})",
      R"({"rules":[{"description":"d"}]})",
  };
  {
    // Makes sure that the full document really decodes, since it also serves below as the earlier
    // content of the record.
    demo::TLine plain;
    ASSERT_TRUE(UnmarshalReset(full, plain).ok());
    EXPECT_EQ(plain.rule.groups.size(), 2u);
  }
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    demo::TLine want;
    const Error want_err = Unmarshal(doc, want);
    // Each document meets an empty record and a filled one; leftovers could show only in the
    // second.
    for (const std::string& before : {std::string("{}"), full}) {
      demo::TLine got;
      ASSERT_TRUE(Unmarshal(before, got).ok());
      // local has no JSON name, so a reset must leave it alone. Marshal does not show it either,
      // hence the separate check at the end.
      got.local = true;
      const Error got_err = UnmarshalReset(doc, got);
      EXPECT_EQ(got_err.text(), want_err.text());
      EXPECT_EQ(Marshal(got), Marshal(want));
      EXPECT_TRUE(got.local);
    }
  }
}

// A record with times, fractions, maps, optionals and whole values reads the same too.
TEST(Json, UnmarshalResetOfRecordsWithTimesMapsAndValues) {
  const std::string doc =
      R"({"name":"n","port":80,"on":true,"ratio":0.5,"set":{"a":{}},"ids":[1,2],"note":"x",)"
      R"("when":"2024-03-11T08:16:02Z","data":{"k":[1,"v"]}})";
  demo::TDoc want;
  ASSERT_TRUE(Unmarshal(doc, want).ok());
  demo::TDoc got;
  got.Name = "old";
  // Three old ids against two new ones: an overwrite in place without shortening would leave the
  // 9.
  got.Ids = {7, 8, 9};
  ASSERT_TRUE(UnmarshalReset(doc, got).ok());
  EXPECT_EQ(Marshal(got), Marshal(want));
  // Resets the record just filled with a document of one member, so the map, the optional, the
  // time and the whole value must all return to their defaults.
  ASSERT_TRUE(UnmarshalReset(R"({"ratio":2})", got).ok());
  demo::TDoc only_ratio;
  only_ratio.Ratio = 2;
  EXPECT_EQ(Marshal(got), Marshal(only_ratio));
}

TEST(Json, WritesLikeThePeers) {
  TDoc d;
  d.Name = "<a&b>\xE2\x80\xA8\"\n\xFF";
  d.Ratio = 1e21;
  d.Rule.level = 3;
  d.Ids = {};
  EXPECT_EQ(Marshal(d),
            R"({"name":"\u003ca\u0026b\u003e\u2028\"\n\ufffd","on":false,"ratio":1e+21,)"
            R"("rule":{"level":3,"description":""},"set":{},"ids":null,)"
            R"("when":"0001-01-01T00:00:00Z"})");
  // Inserted as b, then a; the output has them in key order.
  d.Set["b"];
  d.Set["a"];
  d.Ids = {5, -1};
  // 0.000001 is still written in plain decimals, while 1e-7 below switches to an exponent, as 1e21
  // did at the large end.
  d.Ratio = 0.000001;
  d.Port = 443;
  std::string out = Marshal(d);
  EXPECT_NE(out.find(R"("port":443,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("ratio":0.000001,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("set":{"a":{},"b":{}},"ids":[5,-1])"), std::string::npos) << out;
  d.Ratio = 1e-7;
  EXPECT_NE(Marshal(d).find(R"("ratio":1e-7,)"), std::string::npos);
}

TEST(Json, RoundTripOfGenericValuesAndTimes) {
  TDoc d;
  const std::string in =
      R"({"name":"x","on":true,"ratio":2.5,"rule":{"level":1,"description":"","groups":["a"]},)"
      R"("set":{"k":{}},"ids":[1],"note":"n","when":"2024-05-06T07:08:09.5+02:00",)"
      R"("data":{"z":[1,"two",null,true],"a":{"b":1.25}}})";
  ASSERT_TRUE(Unmarshal(in, d).ok());
  // The output differs from the input in one place: the keys of data come back sorted, a before z.
  // The array keeps its order, and the time keeps its fraction and its +02:00 offset instead of
  // turning into UTC.
  EXPECT_EQ(Marshal(d),
            R"({"name":"x","on":true,"ratio":2.5,"rule":{"level":1,"description":"","groups":["a"]},)"
            R"("set":{"k":{}},"ids":[1],"note":"n","when":"2024-05-06T07:08:09.5+02:00",)"
            R"("data":{"a":{"b":1.25},"z":[1,"two",null,true]}})");
}

TEST(Json, EmptyListMarkReachesNestedContainers) {
  // The outer map has an entry and the inner one is empty, so the mark passed for the whole value
  // has to reach the inner map to turn null into {}.
  std::map<std::string, std::map<std::string, Empty>> table{{"p", {}}};
  EXPECT_EQ(Marshal(table, kEmptyList), R"({"p":{}})");
  EXPECT_EQ(Marshal(table), R"({"p":null})");
}

TEST(Json, Indent) {
  // The comma inside "x,y" must not break the line, and the empty object stays closed as {}.
  auto r = Indent(R"({"a":[1,2],"b":{},"c":"x,y"})", "", "  ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": \"x,y\"\n}");
}

}  // namespace
}  // namespace kx::json
