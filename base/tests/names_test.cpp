#include "base/names.h"

#include <gtest/gtest.h>

#include "tests/support/qstring_printer.h"

namespace {

struct TextCase {
  const char* input;  // UTF-8
  const char* expected;
};

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

TEST(Transliterate, FollowsTheTableForEveryLetterOfBothCases) {
  // Each row pins the table entry by entry; a shifted or swapped entry (ь/ы/ъ order, Ё/ё) fails.
  const TextCase cases[] = {
      {"абвгдеёжзийклмнопрстуфхцчшщьыъэюя", "abvgdejozhzijklmnoprstufhcchshsch'y'ejuja"},
      {"АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЬЫЪЭЮЯ", "ABVGDEYoZhZIJKLMNOPRSTUFHCChShSch'Y'EJuJa"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Transliterate(U(c.input)), U(c.expected));
  }
}

TEST(Transliterate, ReplacesWholeEntriesAndPassesEverythingElse) {
  const TextCase cases[] = {
      // words: multi-letter entries are copied whole whatever the neighbours' case
      {"щука", "schuka"},
      {"Щука", "Schuka"},
      {"ЩУКА", "SchUKA"},
      {"Ёж", "Yozh"},
      {"ёж", "jozh"},
      {"Объём", "Ob'jom"},
      {"Мягкий знак", "Mjagkij znak"},
      {"Юлия", "Julija"},
      {"Война и мир 2", "Vojna i mir 2"},
      // Cyrillic letters outside the Russian alphabet pass unchanged
      {"Їжак", "Їzhak"},
      {"іїєґў ІЇЄҐЎ", "іїєґў ІЇЄҐЎ"},
      // paths: delimiters and drive colons stay
      {"C:\\Книги\\И\\Иванов Иван", "C:\\Knigi\\I\\Ivanov Ivan"},
      {"/книги/end/", "/knigi/end/"},
      // nothing to do
      {"", ""},
      {"Latin 123 !?", "Latin 123 !?"},
      // a character beyond the BMP stays a valid pair
      {"ж😀ж", "zh😀zh"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Transliterate(U(c.input)), U(c.expected));
  }
}

// Each published table, pinned letter by letter in alphabet order: a shifted entry, a sign spelt by
// the wrong table or a capital spelt as a lower-case letter fails here.
TEST(Transliterate, FollowsEachPublishedTableForEveryLetter) {
  struct Case {
    TranslitTable table;
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      // GOST 7.79-2000 system B: ц before ч is "cz"; ъ "``", ы "y`", ь "`", э "e`"
      {TranslitTable::Gost, "абвгдеёжзийклмнопрстуфхцчшщъыьэюя",
       "abvgdeyozhzijklmnoprstufxczchshshh``y``e`yuya"},
      {TranslitTable::Gost, "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ",
       "ABVGDEYOZHZIJKLMNOPRSTUFXCZCHSHSHH``Y``E`YUYA"},
      // ICAO Doc 9303: ё as е, й as и, ъ "ie", ь left out
      {TranslitTable::Icao, "абвгдеёжзийклмнопрстуфхцчшщъыьэюя",
       "abvgdeezhziiklmnoprstufkhtschshshchieyeiuia"},
      {TranslitTable::Icao, "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ",
       "ABVGDEEZHZIIKLMNOPRSTUFKHTSCHSHSHCHIEYEIUIA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Transliterate(U(c.input), c.table), U(c.expected));
  }
}

// The words that tell the three tables apart, and the rules the published ones add to a letter's
// entry: GOST's ц by the letter after it, and capitals within a word in capitals.
TEST(Transliterate, TheTablesDifferWhereTheyShould) {
  struct Case {
    const char* input;
    const char* classic;
    const char* gost;
    const char* icao;
  };
  const Case cases[] = {
      {"Щука", "Schuka", "Shhuka", "Shchuka"},
      {"ЩУКА", "SchUKA", "SHHUKA", "SHCHUKA"},
      {"Щ", "Sch", "Shh", "Shch"},
      {"Ёлка", "Yolka", "Yolka", "Elka"},
      {"ёж", "jozh", "yozh", "ezh"},
      {"Юрий", "Jurij", "Yurij", "Iurii"},
      {"Хрущёв", "Hruschjov", "Xrushhyov", "Khrushchev"},
      {"Объявление", "Ob'javlenie", "Ob``yavlenie", "Obieiavlenie"},
      {"Соловьёв", "Solov'jov", "Solov`yov", "Solovev"},
      {"Эхо", "Eho", "E`xo", "Ekho"},
      // GOST's ц: "c" before a Latin i, e, y or j, "cz" elsewhere, the end of a word included
      {"Цирк", "Cirk", "Cirk", "Tsirk"},
      {"Цыган", "Cygan", "Cy`gan", "Tsygan"},
      {"Царь", "Car'", "Czar`", "Tsar"},
      {"Шприц", "Shpric", "Shpricz", "Shprits"},
      {"Лицей", "Licej", "Licej", "Litsei"},
      // other letters and the classic table's irregular capital Ё pass as before
      {"Їжак, Ёж 2", "Їzhak, Yozh 2", "Їzhak, Yozh 2", "Їzhak, Ezh 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Transliterate(U(c.input), TranslitTable::Classic), U(c.classic));
    EXPECT_EQ(Transliterate(U(c.input), TranslitTable::Gost), U(c.gost));
    EXPECT_EQ(Transliterate(U(c.input), TranslitTable::Icao), U(c.icao));
  }
}

// A library copied to a memory card lost every book whose name FAT refused or changed: a colon, a
// trailing dot (stripped by the card, so the record no longer named the file), a device name.
TEST(ProfileName, WindowsNamesAreOnesFatAndNtfsKeep) {
  const TextCase cases[] = {
      // the nine and the controls become "_"
      {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
      {"tab\there\x01\x7f", "tab_here__"},
      // no dot or blank at the end; inside they stay
      {"Т. 1.", "Т. 1"},
      {"a . .  ", "a"},
      {"...", ""},
      {" a.b c", " a.b c"},
      // device names, alone or before a dot, in any case; only these exact ones
      {"CON", "CON_"},
      {"con.fb2", "con_.fb2"},
      {"Nul", "Nul_"},
      {"AUX.tar.gz", "AUX_.tar.gz"},
      {"CON .x", "CON_ .x"},
      {"com1", "com1_"},
      {"LPT9.txt", "LPT9_.txt"},
      {"COM\u00b9", "COM\u00b9_"},
      {"COM0", "COM0"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"A CON", "A CON"},
      // letters of any script stay
      {"Тихий дом «Ёлки»", "Тихий дом «Ёлки»"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ProfileName(U(c.input), NameProfile::Windows, TranslitTable::Classic), U(c.expected));
    // Linux takes every one of them as it is.
    EXPECT_EQ(ProfileName(U(c.input), NameProfile::Linux, TranslitTable::Classic), U(c.input));
  }
}

// A reader that shows only Latin letters showed a name with any other letter as boxes.
TEST(ProfileName, AsciiNamesArePrintableAsciiAndWindowsSafe) {
  struct Case {
    const char* input;
    TranslitTable table;
    const char* expected;
  };
  const Case cases[] = {
      {"Тихий дом", TranslitTable::Classic, "Tihij dom"},
      {"Щукин", TranslitTable::Gost, "Shhukin"},
      {"Щукин", TranslitTable::Icao, "Shchukin"},
      // accents go, letters without a decomposition are spelt, Ukrainian and Belarusian letters too
      {"Crème brûlée", TranslitTable::Classic, "Creme brulee"},
      {"Ærøskøbing Straße Łódź", TranslitTable::Classic, "AEroskobing Strasse Lodz"},
      {"Їжак і ґанок, ўсё", TranslitTable::Icao, "Yizhak i ganok, use"},
      // typographic marks; the double quotation mark is one Windows refuses
      {"«Война» — мир… № 5", TranslitTable::Classic, "'Vojna' - mir... No 5"},
      {"\"x\" \u00a0ﬁn", TranslitTable::Classic, "_x_  fin"},
      // what cannot be spelt is one "_" a character, a surrogate pair counting as one
      {"三体", TranslitTable::Classic, "__"},
      {"a😀b", TranslitTable::Classic, "a_b"},
      // the Windows rules hold too
      {"Кон: CON", TranslitTable::Classic, "Kon_ CON"},
      {"Con", TranslitTable::Classic, "Con_"},
      {"Имя.", TranslitTable::Classic, "Imja"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const QString name = ProfileName(U(c.input), NameProfile::Ascii, c.table);
    EXPECT_EQ(name, U(c.expected));
    for (const QChar ch : name)
      EXPECT_TRUE(ch.unicode() >= 0x20 && ch.unicode() <= 0x7E) << int(ch.unicode());
  }
}

TEST(CheckSymbols, RemovesTheNineCharactersOnly) {
  const TextCase cases[] = {
      {"A/B: C?", "AB C"},
      {"\\/:*?\"<>|", ""},
      {"", ""},
      // dots, spaces, control characters and other punctuation stay
      {"..  .\t\x01;,'!#%&()[]{}", "..  .\t\x01;,'!#%&()[]{}"},
      {"Книга: \"Том 1\" <черновик>|", "Книга Том 1 черновик"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(CheckSymbols(U(c.input)), U(c.expected));
  }
}

TEST(TrimControl, RemovesCodesUpToSpaceAtBothEndsOnly) {
  const TextCase cases[] = {
      {"  \t\r\n\x01 a \t b\x1f \x20", "a \t b"},
      {"  ", ""},
      {"", ""},
      // U+00A0 and other Unicode spaces are above 32 and stay
      {"\u00a0x\u3000", "\u00a0x\u3000"},
      {"x", "x"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(TrimControl(U(c.input)), U(c.expected));
  }
}

}  // namespace
