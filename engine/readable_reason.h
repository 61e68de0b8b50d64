#pragma once

#include <QString>

// The reasons a run gives for a book (libxml2's parse and schema messages as the validator words
// them, the run's and undo's own English sentences, the system's error texts) as a person who reads
// Russian understands them. The record and shelvio-cli keep the original wording, which scripts
// read; this is for showing only.

struct ReadableReason {
  QString text;       // one or two short Russian sentences; empty only for an empty reason
  QString original;   // the reason as the run gave it
  int line = 0;       // the book's line the complaint is about; 0 when it names none
  bool known = true;  // false when no rule knew the reason and a general sentence stands for it
};

// The Russian sentence for reason, beginning with its line ("Строка 12: ...") where it names one.
// A reason no rule knows gets a general sentence, never an empty one.
ReadableReason ExplainReason(const QString& reason);

// A path as the file list shows names: each part by DisplayName on its own, so that a windows-1251
// name in a folder with a UTF-8 Cyrillic name still reads as Cyrillic.
QString DisplayPath(const QString& path);

// DisplayPath over a path that DisplayName has already shown whole: its "\xHH" escapes are taken
// back to their bytes first.
QString RedisplayPath(const QString& shown);
