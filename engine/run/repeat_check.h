#pragma once

#include <QString>

#include "fictionbook/document_identity.h"
#include "validation/book_digest.h"

// What the file at a book's destination name is to the book, when repeats are judged by content.
enum class Likeness {
  SameBook,      // the same bytes (an archive's: its one entry's)
  NotOlder,      // an edition of the same document, of the same version or newer
  OlderEdition,  // an edition of the same document, older than the book
  Other,         // another book, or a file that could not be compared (then Comparison::why)
};

struct Comparison {
  Likeness likeness = Likeness::Other;
  QString heldVersion;  // the two editions' versions, as written (empty: none)
  QString bookVersion;
  // Why the file could not be compared (a link, a folder, a FIFO, unreadable, not one book): such a
  // file is never taken for the book nor set aside.
  QString why;
  BookDigest heldFile;  // for an older edition: the digest of the whole file, as a record keeps it
};

// The book in hand, read no further than its comparisons need, and each part once: its bytes only
// when a file of the same size is met, its document identity only when it has to be compared.
class ArrivingBook {
 public:
  // path: the book, a .fb2.zip when zipped; digest: of its bytes as the run read them (the
  // archive's, for a packed book).
  ArrivingBook(const QString& path, bool zipped, const BookDigest& digest);

  // Compares the book with the file at held; a .fb2.zip there is compared by its one entry. Files
  // are opened without following links or waiting, and only a regular file is read. Nothing is
  // written; never throws for either file.
  Comparison CompareWith(const QString& held);

 private:
  bool ReadOwnBytes();

  QString path_;
  bool zipped_;
  BookDigest digest_;  // of the book's own bytes (a packed book's entry), once known
  bool digestRead_ = false;
  DocumentIdentity identity_;
  bool identityRead_ = false;
};
