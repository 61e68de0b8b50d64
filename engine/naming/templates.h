#pragma once

#include <QString>
#include <QStringView>

#include "base/names.h"
#include "fictionbook/book_info.h"

// A template word: the Russian field word that the template dialogs insert, and the token it is
// read as. The dialogs' button tags are indexes into these tables.
struct TemplateWord {
  QStringView word;
  QStringView token;
};

inline constexpr TemplateWord kFileNameWords[] = {
    {u"Фамилия", u"%last"}, {u"Имя", u"%first"}, {u"Отчество", u"%mid"},
    {u"Название", u"%tit"}, {u"Серия", u"%seq"}, {u"Номер", u"%num"},
};

inline constexpr TemplateWord kSortWords[] = {
    {u"Автор", u"%aut"}, {u"Алфавит", u"%alph"}, {u"Жанр", u"%gen"}, {u"Серия", u"%seq"}, {u"Язык", u"%lang"},
};

// What the names must be fit for, and the table transliteration follows: NameProfile and
// TranslitTable of the settings. The default is the Linux names and the program's own table.
struct NameStyle {
  NameProfile profile = NameProfile::Linux;
  TranslitTable table = TranslitTable::Classic;
};

// The book's new file name from the file-name template, always ending in ".fb2". The book's values
// are cleaned (CleanNameValue) and lose their path delimiters, so each stays within one path
// component. A part of the template whose values are all empty goes with the text that joins it
// to its neighbours; a folder level that comes out empty is left out, and a name that comes out
// empty or of punctuation only is ownName (the book's file name) without its ".fb2". No component
// begins or ends with a blank, dash, comma, colon or semicolon. A component "." or ".." becomes
// "_", one starting with "." starts with "_" instead, and every component fits the file system's
// limit for a name (FitFileName). Each component is transliterated (when asked) by style's table
// and made fit for style's profile (ProfileName) before these rules are applied, so that they hold
// of what is written; so is the own name when it stands in.
QString MakeFileName(const TBookInfo& info, const QString& pattern, bool transliterate,
                     const QString& ownName, const NameStyle& style = {});

// name with each component shortened at a character boundary to the file system's limit for one
// name, the last one to that limit less reserveBytes (room for ".zip", say) and keeping its ".fb2".
// A component that had to be cut loses the blanks, dashes and dots the cut left at its end. The
// limit is in UTF-8 bytes; a name within it is within 255 UTF-16 units too, Windows' limit.
QString FitFileName(const QString& name, qsizetype reserveBytes);

// name with " (number)" before its ".fb2" (before its end when it has none), the last component
// shortened first where needed to keep within the limit FitFileName keeps, and left without a
// blank or separator before the number.
QString NumberedFileName(const QString& name, int number, qsizetype reserveBytes);

// The sort folder path: processedFolder, with a trailing delimiter added when missing (the empty
// folder stays empty), followed by the expanded sort template. The book's values are cleaned
// (CleanNameValue) and empty parts go as in MakeFileName; a level whose values are all empty is a
// folder "Без автора" (or "Без жанра", "Без серии", "Без языка" by its first word), one for a run of
// levels that would repeat it, and no component is empty or has blanks or dashes at its ends. A
// path component of the expansion that is "." or ".." becomes "_", so a book's
// metadata never leads outside the processed folder, one starting with "." starts with "_" instead,
// and one longer than the file system's limit for a name is shortened at a character boundary.
// Each component of the expansion is transliterated (when asked) by style's table and made fit for
// style's profile before these rules apply; the processed folder the user typed is transliterated
// by that table when asked and otherwise left as it is, whatever the profile.
QString MakeSortFolder(const TBookInfo& info, const QString& pattern, const QString& processedFolder,
                       bool useLast, bool useFirst, bool useMiddle, bool transliterateFolders,
                       const NameStyle& style = {});
