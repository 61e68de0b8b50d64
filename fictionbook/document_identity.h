#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>

// What tells editions of one document apart: the id and version of its <document-info>, trimmed;
// empty where the book has none.
struct DocumentIdentity {
  QString id;
  QString version;
};

// Hands the next bytes of a book: the count, 0 at its end, -1 on a failure.
using BookReader = std::function<qint64(char* buffer, qint64 length)>;

// Reads the identity from the book's bytes, pulled through read only as far as the end of its
// <document-info> (or of <description>): a book of any size costs its first kilobytes. Nothing is
// fetched or expanded. What cannot be read (a broken or absent description) gives empty fields.
DocumentIdentity ReadDocumentIdentity(const BookReader& read);

// Compares two versions as dotted numbers ("1.10" after "1.9", "1" equal to "1.0"): less than
// zero when a is older, zero when equal, more when newer. A missing (empty) version is older than
// any other; a version that is not dotted numbers counts as missing.
int CompareVersions(const QString& a, const QString& b);
