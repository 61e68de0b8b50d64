#include "base/names.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

namespace {

// The Cyrillic block U+0400..U+045F, indexed by code - kCyrillicFirst. An empty entry means the
// character passes unchanged (Ukrainian, Belarusian and other letters outside the Russian 33).
constexpr char16_t kCyrillicFirst = 0x0400;
constexpr char16_t kCyrillicLast = 0x045F;

using LatinTable = std::array<std::string_view, kCyrillicLast - kCyrillicFirst + 1>;

constexpr LatinTable MakeLatinTable() {
  LatinTable table{};
  // Upper case А..Я (U+0410..U+042F) and lower case а..я (U+0430..U+044F), in code order; the
  // irregular entries (Ё "Yo" against ё "jo", both signs "'" in either case) are deliberate.
  constexpr std::string_view kUpper[32] = {"A", "B",  "V",  "G",   "D", "E", "Zh", "Z", "I",  "J", "K",
                                           "L", "M",  "N",  "O",   "P", "R", "S",  "T", "U",  "F", "H",
                                           "C", "Ch", "Sh", "Sch", "'", "Y", "'",  "E", "Ju", "Ja"};
  constexpr std::string_view kLower[32] = {"a", "b",  "v",  "g",   "d", "e", "zh", "z", "i",  "j", "k",
                                           "l", "m",  "n",  "o",   "p", "r", "s",  "t", "u",  "f", "h",
                                           "c", "ch", "sh", "sch", "'", "y", "'",  "e", "ju", "ja"};
  for (int i = 0; i < 32; ++i) {
    table[0x10 + i] = kUpper[i];
    table[0x30 + i] = kLower[i];
  }
  table[0x01] = "Yo";  // Ё
  table[0x51] = "jo";  // ё
  return table;
}

constexpr LatinTable kLatin = MakeLatinTable();

// The published tables in lower case, а..я in code order and then ё; a capital letter takes its
// entry with the first letter raised (or all of it, within a word in capitals).
using LowerTable = std::array<std::string_view, 33>;

// GOST 7.79-2000 system B. Its ц is "c" before a Latin i, e, y or j and "cz" elsewhere: the entry
// here is the "cz", cut by the rule where it applies.
constexpr LowerTable kGost = {"a",  "b",  "v",  "g",   "d",  "e",  "zh", "z",  "i",  "j",  "k",
                              "l",  "m",  "n",  "o",   "p",  "r",  "s",  "t",  "u",  "f",  "x",
                              "cz", "ch", "sh", "shh", "``", "y`", "`",  "e`", "yu", "ya", "yo"};
// ICAO Doc 9303, as Russian passports have spelt names since 2013: й as и, ё as е, ь left out.
constexpr LowerTable kIcao = {"a",  "b",  "v",  "g",    "d",  "e", "zh", "z", "i",  "i",  "k",
                              "l",  "m",  "n",  "o",    "p",  "r", "s",  "t", "u",  "f",  "kh",
                              "ts", "ch", "sh", "shch", "ie", "y", "",   "e", "iu", "ia", "e"};
constexpr qsizetype kYoIndex = 32;

// The index of a Russian letter of either case in a LowerTable, or -1.
qsizetype RussianIndex(char16_t c) {
  if (c >= 0x0410 && c <= 0x042F) return c - 0x0410;
  if (c >= 0x0430 && c <= 0x044F) return c - 0x0430;
  if (c == 0x0401 || c == 0x0451) return kYoIndex;
  return -1;
}

bool IsRussianCapital(char16_t c) { return (c >= 0x0410 && c <= 0x042F) || c == 0x0401; }

QString TransliterateByTable(const QString& text, const LowerTable& table, bool gost) {
  QString result;
  result.reserve(text.size() + text.size() / 4);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text.at(i).unicode();
    const qsizetype index = RussianIndex(c);
    if (index < 0) {
      result.append(text.at(i));
      continue;
    }
    QString latin = QLatin1String(table[size_t(index)].data(), qsizetype(table[size_t(index)].size()));
    const QChar next = i + 1 < text.size() ? text.at(i + 1) : QChar();
    if (gost && latin == u"cz") {
      // The next letter as this table spells it decides.
      const qsizetype nextIndex = RussianIndex(next.unicode());
      const std::string_view spelt = nextIndex >= 0 ? table[size_t(nextIndex)] : std::string_view();
      const QChar nextLatin = !spelt.empty() ? QChar(QLatin1Char(spelt[0])) : next.toLower();
      if (nextLatin == u'i' || nextLatin == u'e' || nextLatin == u'y' || nextLatin == u'j') latin.chop(1);
    }
    if (IsRussianCapital(c) && !latin.isEmpty()) {
      // A capital within a word in capitals is all capitals: ЩУКА gives SHCHUKA, not ShchUKA.
      const QChar previous = i > 0 ? text.at(i - 1) : QChar();
      const bool inCapitals = next.isLetter() ? next.isUpper() : previous.isLetter() && previous.isUpper();
      latin = inCapitals ? latin.toUpper() : latin.left(1).toUpper() + latin.mid(1);
    }
    result.append(latin);
  }
  return result;
}

constexpr bool IsForbiddenInFileName(char16_t c) {
  switch (c) {
    case u'\\':
    case u'/':
    case u':':
    case u'*':
    case u'?':
    case u'"':
    case u'<':
    case u'>':
    case u'|':
      return true;
    default:
      return false;
  }
}

}  // namespace

QString CheckSymbols(const QString& text) {
  QString result;
  result.reserve(text.size());
  for (QChar c : text) {
    if (!IsForbiddenInFileName(c.unicode())) result.append(c);
  }
  return result;
}

QString Transliterate(const QString& text, TranslitTable table) {
  if (table == TranslitTable::Gost) return TransliterateByTable(text, kGost, true);
  if (table == TranslitTable::Icao) return TransliterateByTable(text, kIcao, false);
  QString result;
  // Most entries are one letter; a few are two or three.
  result.reserve(text.size() + text.size() / 4);
  for (QChar c : text) {
    const char16_t code = c.unicode();
    if (code >= kCyrillicFirst && code <= kCyrillicLast) {
      const std::string_view latin = kLatin[code - kCyrillicFirst];
      if (!latin.empty()) {
        result.append(QLatin1String(latin.data(), qsizetype(latin.size())));
        continue;
      }
    }
    result.append(c);
  }
  return result;
}

QString TrimControl(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && text.at(begin).unicode() <= 32) ++begin;
  while (end > begin && text.at(end - 1).unicode() <= 32) --end;
  if (begin == 0 && end == text.size()) return text;
  return text.mid(begin, end - begin);
}

namespace {

// What separates words: a run holding one of these becomes a space, not nothing.
constexpr bool SeparatesWords(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

}  // namespace

QString CleanNameValue(const QString& text) {
  if (std::none_of(text.begin(), text.end(), [](QChar c) { return IsNameControl(c.unicode()); })) return text;
  QString result;
  result.reserve(text.size());
  qsizetype i = 0;
  while (i < text.size()) {
    const char16_t c = text.at(i).unicode();
    if (c != u' ' && !IsNameControl(c)) {
      result.append(text.at(i++));
      continue;
    }
    // A run of blanks and removed characters: left alone when it holds nothing to remove.
    const qsizetype start = i;
    bool removes = false;
    bool separates = false;
    for (; i < text.size(); ++i) {
      const char16_t r = text.at(i).unicode();
      if (r != u' ' && !IsNameControl(r)) break;
      removes = removes || IsNameControl(r);
      separates = separates || SeparatesWords(r);
    }
    if (!removes)
      result.append(QStringView(text).mid(start, i - start));
    else if (separates)
      result.append(u' ');
  }
  return result;
}

QString FirstCharacter(const QString& text) {
  if (text.size() >= 2 && text.at(0).isHighSurrogate() && text.at(1).isLowSurrogate()) return text.left(2);
  return text.left(1);
}

QString ShortenToBytes(const QString& text, qsizetype maxBytes) {
  qsizetype bytes = 0;
  qsizetype i = 0;
  while (i < text.size()) {
    const char16_t c = text.at(i).unicode();
    qsizetype units = 1;
    qsizetype length = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      units = 2;
      length = 4;
    }
    if (bytes + length > maxBytes) return text.left(i);
    bytes += length;
    i += units;
  }
  return text;
}

namespace {

// Letters outside the Russian alphabet that have a usual Latin spelling but no decomposition to
// one, and the typographic marks a title often holds. A double quotation mark becomes a single one,
// as the double one cannot stand in a Windows name.
struct AsciiSpelling {
  char16_t c;
  const char* ascii;
};
constexpr AsciiSpelling kAsciiSpellings[] = {
    {u'і', "i"},  {u'І', "I"},  {u'ї', "yi"}, {u'Ї', "Yi"}, {u'є', "ye"},  {u'Є', "Ye"}, {u'ґ', "g"},
    {u'Ґ', "G"},  {u'ў', "u"},  {u'Ў', "U"},  {u'ß', "ss"}, {u'ẞ', "SS"},  {u'æ', "ae"}, {u'Æ', "AE"},
    {u'œ', "oe"}, {u'Œ', "OE"}, {u'ø', "o"},  {u'Ø', "O"},  {u'ł', "l"},   {u'Ł', "L"},  {u'đ', "d"},
    {u'Đ', "D"},  {u'ð', "d"},  {u'Ð', "D"},  {u'þ', "th"}, {u'Þ', "Th"},  {u'ı', "i"},  {u'‐', "-"},
    {u'‑', "-"},  {u'‒', "-"},  {u'–', "-"},  {u'—', "-"},  {u'―', "-"},   {u'−', "-"},  {u'‘', "'"},
    {u'’', "'"},  {u'‚', "'"},  {u'‛', "'"},  {u'“', "'"},  {u'”', "'"},   {u'„', "'"},  {u'‟', "'"},
    {u'«', "'"},  {u'»', "'"},  {u'‹', "'"},  {u'›', "'"},  {u'…', "..."}, {u'№', "No"}, {u'×', "x"},
};

constexpr bool IsPrintableAscii(char16_t c) { return c >= 0x20 && c <= 0x7E; }

// text in printable ASCII: what has a spelling above or loses only accents to decomposition is
// spelt so; every other character, a pair of surrogates counting as one, is "_".
QString ReduceToAscii(const QString& text) {
  QString result;
  result.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (IsPrintableAscii(c.unicode())) {
      result.append(c);
      continue;
    }
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      result.append(u'_');
      ++i;
      continue;
    }
    const auto* spelling = std::find_if(std::begin(kAsciiSpellings), std::end(kAsciiSpellings),
                                        [c](const AsciiSpelling& s) { return s.c == c.unicode(); });
    if (spelling != std::end(kAsciiSpellings)) {
      result.append(QLatin1String(spelling->ascii));
      continue;
    }
    if (c.isSpace()) {
      result.append(u' ');
      continue;
    }
    // "é" decomposes to "e" and an accent, "ﬁ" to "fi", "¹" to "1"; accents go.
    QString spelt;
    for (const QChar part : QString(c).normalized(QString::NormalizationForm_KD)) {
      if (IsPrintableAscii(part.unicode()))
        spelt.append(part);
      else if (part.category() != QChar::Mark_NonSpacing && part.category() != QChar::Mark_SpacingCombining &&
               part.category() != QChar::Mark_Enclosing)
        spelt.append(u'_');
    }
    result.append(spelt.isEmpty() ? QStringLiteral("_") : spelt);
  }
  return result;
}

// The characters FAT32, exFAT and NTFS refuse in a name: the nine, and the controls.
constexpr bool IsRefusedByWindows(char16_t c) { return IsForbiddenInFileName(c) || IsNameControl(c); }

// The name's part that Windows compares with its device names: before the first dot, without the
// blanks that end it ("CON .txt" is the console too).
qsizetype DeviceNameLength(const QString& name) {
  qsizetype end = name.indexOf(u'.');
  if (end < 0) end = name.size();
  while (end > 0 && name.at(end - 1) == u' ') --end;
  return end;
}

bool IsDeviceName(QStringView base) {
  static constexpr QStringView kDevices[] = {u"CON", u"PRN", u"AUX", u"NUL"};
  for (const QStringView device : kDevices) {
    if (base.compare(device, Qt::CaseInsensitive) == 0) return true;
  }
  // COM1..COM9 and LPT1..LPT9; Windows takes the superscript digits ¹ ² ³ for these too.
  if (base.size() != 4) return false;
  const QStringView stem = base.left(3);
  if (stem.compare(u"COM", Qt::CaseInsensitive) != 0 && stem.compare(u"LPT", Qt::CaseInsensitive) != 0)
    return false;
  const char16_t digit = base.at(3).unicode();
  return (digit >= u'1' && digit <= u'9') || digit == u'¹' || digit == u'²' || digit == u'³';
}

}  // namespace

QString ProfileName(const QString& name, NameProfile profile, TranslitTable table) {
  if (profile == NameProfile::Linux) return name;
  QString result = profile == NameProfile::Ascii ? ReduceToAscii(Transliterate(name, table)) : name;
  for (QChar& c : result) {
    if (IsRefusedByWindows(c.unicode())) c = u'_';
  }
  // Windows drops a trailing dot or blank without a word: the book would be found under another
  // name than the one the run recorded.
  while (!result.isEmpty() && (result.back() == u'.' || result.back().isSpace())) result.chop(1);
  if (const qsizetype length = DeviceNameLength(result); IsDeviceName(QStringView(result).left(length)))
    result.insert(length, u'_');
  return result;
}
