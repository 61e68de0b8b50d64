#pragma once

// What the run reads of its options (the settings they are kept in: SettingOf, engine/settings/settings.h).
// Each is read at the moment the run needs it, so a change in the shell applies to the next book that reads
// it.
// NameProfile and TranslitTable are texts of a closed set: kNameProfiles and kTranslitTables.
enum class TextOption { BadDir, EndDir, DoubleDir, NewNamePattern, SortPattern, NameProfile, TranslitTable };
// Valid unticked is the lenient mode: a book that loads as a FictionBook but does not conform is
// handled like a valid one.
enum class CheckOption {
  Rename,
  Sort,
  Archive,
  Translit,
  TranslitDir,
  SortLast,
  SortFirst,
  SortMiddle,
  FullGenres,
  Valid
};
// ZipInput (listing .fb2.zip books) is read where the list is made, not by the run.

// Options that choose among several ways.
enum class NumberOption {
  Repeats,  // what a taken destination name means: kRepeatsByName or kRepeatsByContent
};
// A taken name makes the book a repeat, whatever the file there holds.
inline constexpr int kRepeatsByName = 0;
// The file there is read: the same book is a repeat, the same document an edition (the newer
// keeps the name), another book gets a numbered name.
inline constexpr int kRepeatsByContent = 1;

inline constexpr TextOption kTextOptions[] = {
    TextOption::BadDir,      TextOption::EndDir,      TextOption::DoubleDir,    TextOption::NewNamePattern,
    TextOption::SortPattern, TextOption::NameProfile, TextOption::TranslitTable};
inline constexpr CheckOption kCheckOptions[] = {
    CheckOption::Rename,      CheckOption::Sort,     CheckOption::Archive,   CheckOption::Translit,
    CheckOption::TranslitDir, CheckOption::SortLast, CheckOption::SortFirst, CheckOption::SortMiddle,
    CheckOption::FullGenres,  CheckOption::Valid};
inline constexpr NumberOption kNumberOptions[] = {NumberOption::Repeats};
