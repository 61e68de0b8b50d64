#pragma once

#include <QString>

// The text without the nine characters that Windows file names cannot hold: \ / : * ? " < > |
QString CheckSymbols(const QString& text);

// The tables that spell Russian letters in Latin ones: the program's own (Ё "Yo" but ё "jo", both
// signs "'"), GOST 7.79-2000 system B (library catalogues: щ "shh", ъ "``", ц "c" or "cz"), and
// the one of Russian passports, ICAO Doc 9303 (щ "shch", ъ "ie", ь left out).
enum class TranslitTable { Classic, Gost, Icao };

// Russian letters of both cases replaced by their Latin spelling from table; every other character
// passes unchanged. The program's own table writes each entry as it stands whatever the
// neighbours' case (ЩУКА gives SchUKA); the two published ones write a letter of several in capitals
// within a word in capitals (ЩУКА gives SHHUKA, SHCHUKA).
QString Transliterate(const QString& text, TranslitTable table = TranslitTable::Classic);

// What a name must be for the file systems the library is to live on. Linux takes any bytes but
// "/" and NUL. Windows is what FAT32, exFAT and NTFS take, so that a library copied to a memory card
// or a Windows disk keeps every book. Ascii is Windows with only printable ASCII, for readers that
// show only Latin letters.
enum class NameProfile { Linux, Windows, Ascii };

// One name (a path component, no delimiter in it) as profile lets it stand; Linux leaves it as it
// is. Windows and Ascii: each of \ / : * ? " < > | and each control character (IsNameControl)
// becomes "_", trailing dots and blanks go, and a device name (CON, PRN, AUX, NUL, COM1..COM9,
// LPT1..LPT9, in any case, alone or before a dot) gets a "_" after it ("CON.fb2" gives
// "CON_.fb2"). Ascii first transliterates Russian letters by table, takes accents off other
// letters and spells a few more (ß "ss", ї "yi", typographic dashes and quotes), and turns every
// other character into "_". The result may be empty.
QString ProfileName(const QString& name, NameProfile profile, TranslitTable table);

// Characters of code 32 or below removed from both ends; nothing inside changes.
QString TrimControl(const QString& text);

// True for the characters that never reach a generated name, and that a listing shows escaped:
// control characters (U+0000..U+001F, U+007F..U+009F), the line and paragraph separators U+2028
// and U+2029, and the bidirectional overrides and isolates (U+202A..U+202E, U+2066..U+2069). They
// are invisible, break lines in listings and terminals, or reorder what a person sees of a name.
constexpr bool IsNameControl(char16_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// A value taken from a book, fit to stand in a file or folder name: the characters of
// IsNameControl are removed. A run of blanks and such characters that held a blank or a line break
// becomes one space; one that held none of those simply goes. Other blanks stay as they are.
QString CleanNameValue(const QString& text);

// The first character of text, whole: both halves of a surrogate pair. Empty for empty text.
QString FirstCharacter(const QString& text);

// text cut at a character boundary so that its UTF-8 form takes at most maxBytes bytes.
QString ShortenToBytes(const QString& text, qsizetype maxBytes);
