/*
 * Pins how typed task variables become text, how their names are trimmed and checked, and which
 * texts count as booleans. Small helpers build the values, buildVarMap turns name and value pairs
 * into a map, and the getters are then tested on that map. Two tests pass the result on to
 * splitDeps and firstNonEmpty, because the text form fixed here is what those functions get to
 * see.
 */
#include "internal/vars/vars.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "common/base/text.h"
#include "internal/languages/languages.h"

using namespace ombrel;

namespace {

// Takes a double, so whole numbers such as 3 and 1000000 are held as floating point too, which is
// why the large ones print with an exponent.
Value num(double d) { return Value{d}; }
Value str(std::string s) { return Value{std::move(s)}; }
Value boolean(bool b) { return Value{b}; }
Value list(Value::List l) { return Value{std::move(l)}; }
Value object(Value::Map m) { return Value{std::move(m)}; }

}  // namespace

// Numbers up to 100000 print plainly, while 1000000 becomes "1e+06" and 1234567 keeps all its
// digits as "1.234567e+06". Map keys are sorted by byte value, so B comes before a and b. Nested
// strings are not quoted, so "[q r]" may stand for one item or two.
TEST(Vars, ValueTextForms) {
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {Value{}, "<nil>"},
      {str("  hi there "), "  hi there "},
      {boolean(true), "true"},
      {boolean(false), "false"},
      {num(3), "3"},
      {num(-42), "-42"},
      {num(0.25), "0.25"},
      {num(1000000), "1e+06"},
      {num(1234567), "1.234567e+06"},
      {num(0.00001), "1e-05"},
      {num(100000), "100000"},
      {list({num(1), str("two"), boolean(true)}), "[1 two true]"},
      {list({}), "[]"},
      {object({{"b", num(1)}, {"a", str("x")}}), "map[a:x b:1]"},
      {object({{"b", Value{}}, {"B", num(2)}, {"a", list({str("q r"), object({{"z", boolean(false)}})})}}),
       "map[B:2 a:[q r map[z:false]] b:<nil>]"},
      {object({}), "map[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(valueText(c.in), c.want);
}

// Names are trimmed but stay case-sensitive, and pairs with a blank name are dropped. When two
// names are equal after trimming, the later pair wins: "CODE_IMAGE " replaces "first".
TEST(Vars, BuildVarMapNamesAndOrder) {
  VarMap m = buildVarMap({
      {" CODE_LANGUAGE\t", str("python")},
      {"code_language", str("ruby")},
      {"   ", str("dropped")},
      {"", str("dropped")},
      {"CODE_IMAGE", str("first")},
      {"CODE_IMAGE ", str("  second\n")},
      {"CODE_DEPS", list({str("a"), str("b")})},
      {"N", num(1000000)},
  });
  EXPECT_EQ(m.getString("CODE_LANGUAGE"), "python");
  EXPECT_EQ(m.getString("code_language"), "ruby");
  EXPECT_EQ(m.getString("CODE_IMAGE"), "second");
  // The stored text keeps its white space; getString trims it on reading.
  EXPECT_EQ(m.raw("CODE_IMAGE"), "  second\n");
  EXPECT_EQ(m.raw(""), std::nullopt);
  EXPECT_EQ(m.raw("MISSING"), std::nullopt);
  // For a missing name raw gives nullopt but getString gives an empty string, so only raw can tell
  // missing from blank.
  EXPECT_EQ(m.getString("MISSING"), "");
  EXPECT_EQ(m.getString("N"), "1e+06");
  // A list reaches the dependency split as its text form, brackets and all.
  EXPECT_THAT(splitDeps(m.getString("CODE_DEPS")), testing::ElementsAre("[a", "b]"));
}

// A null language is the text "<nil>", not blank, so no default applies.
TEST(Vars, NullLanguageIsNotBlank) {
  VarMap m = buildVarMap({{"CODE_LANGUAGE", Value{}}});
  EXPECT_EQ(m.getString("CODE_LANGUAGE"), "<nil>");
  EXPECT_EQ(firstNonEmpty({m.getString("CODE_LANGUAGE"), "python"}), "<nil>");
}

// Both "no" and "maybe" give the value false; the second member of the pair tells a real false
// from text that was not understood. Numbers count only as 0 or 1, and "off" is not accepted.
TEST(Vars, GetBool) {
  struct Case {
    Value in;
    bool value, recognised;
  } cases[] = {
      {num(1), true, true},          {boolean(true), true, true}, {str(" YES "), true, true},
      {str("y"), true, true},        {str("True"), true, true},   {num(0), false, true},
      {boolean(false), false, true}, {str("N"), false, true},     {str("no"), false, true},
      {str("FALSE"), false, true},   {str("off"), false, false},  {str("maybe"), false, false},
      {str(""), false, false},       {Value{}, false, false},     {num(2), false, false},
  };
  for (const auto& c : cases) {
    VarMap m = buildVarMap({{"CODE_UPLOAD_ARTIFACTS", c.in}});
    EXPECT_EQ(m.getBool("CODE_UPLOAD_ARTIFACTS"), std::make_pair(c.value, c.recognised)) << valueText(c.in);
  }
  EXPECT_EQ(VarMap{}.getBool("CODE_UPLOAD_ARTIFACTS"), std::make_pair(false, false));
}

TEST(Vars, Declarations) {
  const std::vector<VariableSpec> want = {
      {"CODE_LANGUAGE",
       "Язык кода: python, node, typescript, go, ruby, php, bash (или алиас). Обязателен, если не задан "
       "default_language",
       true, "string"},
      {"CODE_DEPS", "Список зависимостей через запятую/пробел/перенос строки (напр. requests, pandas)", false,
       "string"},
      {"CODE_DEPS_FILE", "Содержимое нативного файла зависимостей (requirements.txt / package.json / go.mod)", false,
       "string"},
      {"CODE_IMAGE", "Переопределение docker-образа для запуска кода", false, "string"},
      {"CODE_NETWORK", "Сеть контейнера на стадии запуска кода (none|bridge|host|<name>)", false, "string"},
      {"CODE_UPLOAD_ARTIFACTS", "Загружать ли файлы из $ARTIFACT_DIR как артефакты", false, "boolean"},
  };
  auto got = codeVariableSpecs("");
  // Guards the indexing below. Rows are compared by position, so the order of the declarations is
  // fixed as well.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].Name);
    EXPECT_EQ(got[i].Name, want[i].Name);
    EXPECT_EQ(got[i].Description, want[i].Description);
    EXPECT_EQ(got[i].Required, want[i].Required);
    EXPECT_EQ(got[i].Type, want[i].Type);
  }
  // With a default language given, the first row, CODE_LANGUAGE, is no longer required.
  EXPECT_FALSE(codeVariableSpecs("python")[0].Required);
}

// After trimming, a name must start with a letter or underscore and go on with letters, digits or
// underscores.
TEST(Vars, NamesMustBeEnvironmentNames) {
  for (const char* good : {"A", "_x1", " CODE_LANGUAGE\t", "lower_case", "A1B2"})
    EXPECT_TRUE(checkVariableNames({{good, str("v")}}).has_value()) << good;
  // The last entry is a letter outside ASCII in UTF-8, so only ASCII letters pass.
  for (const char* bad : {"", "  ", "1A", "A-B", "A B", "A=B", "=A", "A\nB", "A\x01", "\xc3\x84"}) {
    // A good name stands before the tested one and another bad name after it, so reporting either
    // the first entry or the last bad one would fail the test.
    auto st = checkVariableNames({{"OK", str("v")}, {bad, str("v")}, {"=also bad", str("v")}});
    ASSERT_FALSE(st.has_value()) << bad;
    // The first bad one is named, as the task gave it.
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("invalid task variable name " + quote(bad) + ":"));
  }
}
