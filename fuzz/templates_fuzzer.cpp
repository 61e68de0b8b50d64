// Template expansion, transliteration and name cleaning on arbitrary metadata and templates: a new
// name is one file name ending in ".fb2" below its folder, and a sort folder never climbs out.

#include <QStringList>

#include "base/names.h"
#include "engine/naming/templates.h"
#include "fuzz_support.h"

namespace {

// True when a folder component of path (every component but the last when lastIsFile) is "."
// or "..".
bool ClimbsOut(const QString& path, bool lastIsFile) {
  QString native = path;
  native.replace(u'\\', u'/');
  QStringList parts = native.split(u'/');
  if (lastIsFile) parts.removeLast();
  return parts.contains(QStringLiteral("..")) || parts.contains(QStringLiteral("."));
}

// Why a component of a name made under the Windows or Ascii profile would not survive on FAT or
// NTFS (or show on a reader of Latin letters only); null when it would.
const char* ProfileFault(const QString& component, bool ascii) {
  if (component.isEmpty()) return "an empty component under a profile";
  for (const QChar c : component) {
    if (QStringView(u"\\/:*?\"<>|").contains(c) || c.unicode() < 0x20) return "a character Windows refuses";
    if (ascii && c.unicode() > 0x7E) return "a character outside printable ASCII";
  }
  if (component.endsWith(u'.') || component.endsWith(u' ')) return "a dot or blank at the end of a component";
  if (component.startsWith(u' ')) return "a blank at the start of a component";
  // Windows drops the blanks (U+0020 only) that end a device name's part before the dot.
  QString device = component.section(u'.', 0, 0).toUpper();
  while (device.endsWith(u' ')) device.chop(1);
  static const QStringList kDevices = {"CON", "PRN", "AUX", "NUL", "COM1", "COM9", "LPT1", "LPT9"};
  if (kDevices.contains(device)) return "a device name";
  return nullptr;
}

void CheckProfile(const QString& path, bool ascii) {
  QString native = path;
  native.replace(u'\\', u'/');
  for (const QString& component : native.split(u'/')) {
    if (const char* fault = ProfileFault(component, ascii)) fuzz::Finding(fault);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields are separated by a zero byte: last, first, middle, title, genre, lang, seq, number,
  // file-name template, sort template; the first byte holds the switches.
  if (size == 0) return 0;
  const uint8_t switches = data[0];
  const QList<QByteArray> fields =
      QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)).split('\0');
  auto field = [&](int i) { return QString::fromUtf8(fields.value(i)); };
  TBookInfo info;
  info.LastName = field(0);
  info.FirstName = field(1);
  info.MiddleName = field(2);
  info.Title = field(3);
  info.Genre = field(4);
  info.Lang = field(5);
  info.SeqName = field(6);
  info.SeqNumber = field(7);
  const QString namePattern = fields.size() > 8 ? field(8) : QStringLiteral("Фамилия Имя - Название");
  const QString sortPattern = fields.size() > 9 ? field(9) : QStringLiteral("Алфавит\\Автор");

  // Bits 5 and 6 choose the profile (3 is ascii by ICAO), bit 7 GOST's table.
  const int profileBits = (switches >> 5) & 3;
  NameStyle style;
  style.profile = profileBits == 0   ? NameProfile::Linux
                  : profileBits == 1 ? NameProfile::Windows
                                     : NameProfile::Ascii;
  style.table = switches & 128     ? TranslitTable::Gost
                : profileBits == 3 ? TranslitTable::Icao
                                   : TranslitTable::Classic;

  const QString name = MakeFileName(info, namePattern, switches & 1, QStringLiteral("book.fb2"), style);
  if (!name.endsWith(QLatin1String(".fb2"))) fuzz::Finding("a new name without .fb2");
  if (ClimbsOut(name, true)) fuzz::Finding("a new name with a . or .. folder");
  const QString processed = QStringLiteral("/books/end/");
  const QString folder = MakeSortFolder(info, sortPattern, processed, switches & 2, switches & 4,
                                        switches & 8, switches & 16, style);
  if (!folder.startsWith(switches & 16 ? Transliterate(processed, style.table) : processed))
    fuzz::Finding("a sort folder outside the processed folder");
  if (ClimbsOut(folder.mid(processed.size()), false)) fuzz::Finding("a sort folder with a . or .. component");
  if (style.profile != NameProfile::Linux) {
    CheckProfile(name, style.profile == NameProfile::Ascii);
    // An empty sort template leaves the processed folder itself, with nothing of the book's.
    if (folder.size() > processed.size())
      CheckProfile(folder.mid(processed.size()), style.profile == NameProfile::Ascii);
  }

  const QString cleaned = CheckSymbols(info.Title);
  for (QChar c : QStringLiteral("\\/:*?\"<>|"))
    if (cleaned.contains(c)) fuzz::Finding("CheckSymbols left a forbidden character");
  const QString trimmed = TrimControl(info.Title);
  if (!trimmed.isEmpty() && (trimmed.front().unicode() <= 32 || trimmed.back().unicode() <= 32))
    fuzz::Finding("TrimControl left a control character at an end");
  (void)Transliterate(info.Title);
  return 0;
}
