#include "fictionbook/document_identity.h"

#include <libxml/xmlreader.h>

#include <QStringList>
#include <algorithm>
#include <memory>

#include "base/names.h"
#include "validation/xml_reading.h"

namespace {

struct TextReaderDeleter {
  void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};
using TextReaderPtr = std::unique_ptr<xmlTextReader, TextReaderDeleter>;

struct XmlCharDeleter {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

// An id or version far beyond any real one is no reason to read on: the text is cut here.
constexpr qsizetype kFieldLimit = 4096;

int ReadCallback(void* context, char* buffer, int length) {
  const auto& read = *static_cast<const BookReader*>(context);
  const qint64 count = read(buffer, length);
  return count < 0 ? -1 : static_cast<int>(count);
}

int CloseCallback(void*) { return 0; }

bool NameIs(xmlTextReader* reader, const char* name) {
  return xmlStrEqual(xmlTextReaderConstLocalName(reader), reinterpret_cast<const xmlChar*>(name)) != 0;
}

QString ElementString(xmlTextReader* reader) {
  const std::unique_ptr<xmlChar, XmlCharDeleter> text(xmlTextReaderReadString(reader));
  if (!text) return {};
  return TrimControl(QString::fromUtf8(reinterpret_cast<const char*>(text.get())).left(kFieldLimit));
}

// The version as its numbers; empty for a text that is not dotted numbers. Leading zeros go, so
// that numbers of any length compare by length, then by digits.
QStringList VersionParts(const QString& version) {
  const QString trimmed = version.trimmed();
  if (trimmed.isEmpty()) return {};
  QStringList parts = trimmed.split(u'.');
  for (QString& part : parts) {
    if (part.isEmpty() ||
        !std::all_of(part.cbegin(), part.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
      return {};
    while (part.size() > 1 && part.startsWith(u'0')) part.remove(0, 1);
  }
  // Trailing zeros add nothing: "1.0" is "1".
  while (parts.size() > 1 && parts.last() == u"0") parts.removeLast();
  return parts;
}

}  // namespace

DocumentIdentity ReadDocumentIdentity(const BookReader& read) {
  DocumentIdentity identity;
  XmlErrorCollector errors;
  const XmlErrorScope scope(errors);
  const TextReaderPtr reader(xmlReaderForIO(ReadCallback, CloseCallback, const_cast<BookReader*>(&read),
                                            nullptr, nullptr, kParseOptions));
  if (!reader) return identity;
  bool inDescription = false;
  bool inDocumentInfo = false;
  bool idSeen = false;
  bool versionSeen = false;
  while (xmlTextReaderRead(reader.get()) == 1) {
    const int type = xmlTextReaderNodeType(reader.get());
    const int depth = xmlTextReaderDepth(reader.get());
    if (type == XML_READER_TYPE_ELEMENT) {
      // Only the root's first children up to <description> are ever looked at: a book's body is
      // not read.
      if (depth == 1) {
        if (!NameIs(reader.get(), "description")) break;
        inDescription = true;
      } else if (depth == 2 && inDescription) {
        inDocumentInfo = NameIs(reader.get(), "document-info");
      } else if (depth == 3 && inDocumentInfo) {
        if (!idSeen && NameIs(reader.get(), "id")) {
          identity.id = ElementString(reader.get());
          idSeen = true;
        } else if (!versionSeen && NameIs(reader.get(), "version")) {
          identity.version = ElementString(reader.get());
          versionSeen = true;
        }
      }
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      if (depth == 1 || (depth == 2 && inDocumentInfo)) break;
    }
    if (idSeen && versionSeen) break;
  }
  return identity;
}

int CompareVersions(const QString& a, const QString& b) {
  const QStringList first = VersionParts(a);
  const QStringList second = VersionParts(b);
  if (first.isEmpty() || second.isEmpty()) return int(!first.isEmpty()) - int(!second.isEmpty());
  for (qsizetype i = 0; i < std::max(first.size(), second.size()); ++i) {
    const QString x = first.value(i, QStringLiteral("0"));
    const QString y = second.value(i, QStringLiteral("0"));
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (const int order = x.compare(y); order != 0) return order < 0 ? -1 : 1;
  }
  return 0;
}
