#include "engine/run/repeat_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "archive/zipped_book.h"
#include "base/native_name.h"
#include "base/posix_file.h"

namespace {

QString SystemText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The bytes of one book as a reader sees them: a plain file's, or the one entry of a .fb2.zip.
class BookBytes {
 public:
  // False with *why for anything but a regular file that can be read (and for an archive, one that
  // holds one book). The entry is examined first and opened after, so that neither a link is
  // followed nor a FIFO or a device opened.
  bool Open(const QString& path, bool zipped, QString* why) {
    const QByteArray name = NativeName(path);
    struct stat entry {};
    if (::lstat(name.constData(), &entry) != 0) return Fail(why, SystemText(errno));
    if (S_ISLNK(entry.st_mode)) return Fail(why, QStringLiteral("it is a link"));
    if (S_ISDIR(entry.st_mode)) return Fail(why, QStringLiteral("it is a folder"));
    if (!S_ISREG(entry.st_mode)) return Fail(why, QStringLiteral("it is not a regular file"));
    fd_.Reset(::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!fd_.Valid() || ::fstat(fd_.Get(), &opened) != 0)
      return Fail(why, QStringLiteral("it cannot be read: %1").arg(SystemText(errno)));
    if (!S_ISREG(opened.st_mode) || opened.st_ino != entry.st_ino || opened.st_dev != entry.st_dev)
      return Fail(why, QStringLiteral("it changed while it was opened"));
    fileSize_ = opened.st_size;
    if (zipped) {
      zipped_ = std::make_unique<ZippedBook>();
      if (!zipped_->Open(path, fd_.Get()))
        return Fail(why, QStringLiteral("it is not one book: %1").arg(zipped_->Reason()));
    }
    return true;
  }

  qint64 Size() const { return zipped_ ? static_cast<qint64>(zipped_->Size()) : fileSize_; }

  // Rewinds to the book's first byte and hands its bytes out from there.
  BookReader Reader() {
    if (zipped_) {
      const bool rewound = zipped_->Rewind();
      return [this, rewound](char* buffer, qint64 length) -> qint64 {
        return rewound ? zipped_->Read(buffer, length) : -1;
      };
    }
    offset_ = 0;
    return [this](char* buffer, qint64 length) -> qint64 {
      for (;;) {
        const ssize_t count = ::pread(fd_.Get(), buffer, static_cast<size_t>(length), offset_);
        if (count < 0 && errno == EINTR) continue;
        if (count > 0) offset_ += count;
        return count;
      }
    };
  }

  // Of the book's bytes; unknown when they cannot be read to their end.
  BookDigest Digest() {
    BookDigester digester;
    const BookReader read = Reader();
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
      const qint64 count = read(buffer.get(), kChunk);
      if (count < 0) return BookDigest();
      if (count == 0) return digester.Result();
      digester.Add(buffer.get(), static_cast<size_t>(count));
    }
  }

  DocumentIdentity Identity() { return ReadDocumentIdentity(Reader()); }

  // Of the whole file, an archive's own bytes included.
  BookDigest FileDigest() {
    if (::lseek(fd_.Get(), 0, SEEK_SET) != 0) return BookDigest();
    return DigestOfOpenFile(fd_.Get());
  }

 private:
  static constexpr qint64 kChunk = 256 * 1024;

  static bool Fail(QString* why, const QString& text) {
    *why = text;
    return false;
  }

  posix_file::FileDescriptor fd_;
  std::unique_ptr<ZippedBook> zipped_;
  qint64 fileSize_ = 0;
  off_t offset_ = 0;
};

bool IsPackedName(const QString& path) { return IsZippedBookName(path.mid(path.lastIndexOf(u'/') + 1)); }

}  // namespace

ArrivingBook::ArrivingBook(const QString& path, bool zipped, const BookDigest& digest)
    : path_(path),
      zipped_(zipped),
      digest_(zipped ? BookDigest() : digest),
      digestRead_(!zipped && digest.known) {}

bool ArrivingBook::ReadOwnBytes() {
  if (!digestRead_) {
    BookBytes own;
    QString why;
    if (own.Open(path_, zipped_, &why)) digest_ = own.Digest();
    digestRead_ = true;
  }
  return digest_.known;
}

Comparison ArrivingBook::CompareWith(const QString& held) {
  Comparison result;
  BookBytes file;
  if (!file.Open(held, IsPackedName(held), &result.why)) return result;
  // The same book first: equal sizes are rare between different books, so most files at a name
  // are told apart without reading them.
  if (ReadOwnBytes() && file.Size() == digest_.size) {
    const BookDigest heldDigest = file.Digest();
    if (!heldDigest.known) {
      result.why = QStringLiteral("it cannot be read to its end");
      return result;
    }
    if (heldDigest == digest_) {
      result.likeness = Likeness::SameBook;
      return result;
    }
  }
  if (!identityRead_) {
    BookBytes own;
    QString why;
    if (own.Open(path_, zipped_, &why)) identity_ = own.Identity();
    identityRead_ = true;
  }
  // A document without an id cannot be told from another: only equal ids make editions.
  if (identity_.id.isEmpty()) return result;
  const DocumentIdentity heldIdentity = file.Identity();
  if (heldIdentity.id != identity_.id) return result;
  result.heldVersion = heldIdentity.version;
  result.bookVersion = identity_.version;
  if (CompareVersions(identity_.version, heldIdentity.version) > 0) {
    // Set aside only with its digest on record, or no undo could tell it back.
    result.heldFile = file.FileDigest();
    if (!result.heldFile.known) {
      result.why = QStringLiteral("it cannot be read to its end");
      return result;
    }
    result.likeness = Likeness::OlderEdition;
  } else {
    result.likeness = Likeness::NotOlder;
  }
  return result;
}
