/*
 * Rebuilds a recording as one segment file. The frames that PcvReader::openReadable finds readable
 * are copied byte for byte after the first segment's 16-byte header. A table of each frame's
 * 8-byte little-endian file offset and a 24-byte trailer follow them. Everything is written to a
 * temporary file beside the output, which is synced, closed and only then linked or renamed into
 * place, so the output name never shows a partial copy. TemporaryFile removes its own name on
 * every exit, after a successful link too, which leaves the output as the only name.
 */
#include "pcv_repair.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace {

const char kOutputExists[] = "输出文件已存在：";
const char kWriteFailed[] = "无法写入输出文件：";
const char kTooManyFrames[] = "帧数超出单个分卷的索引范围";
const char kReadFailed[] = "读取帧失败";

void appendLittleEndian(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The file descriptor of the temporary copy; removed unless `keep` was called.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {
    // O_EXCL makes the open fail rather than reuse a file already at that name, and the process id
    // in the name keeps repairs from different processes apart.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  bool write(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      // A write interrupted by a signal is retried, a short write continues from done, and a zero
      // return or any other error ends the copy.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
      written_ += static_cast<uint64_t>(n);
    }
    return true;
  }
  uint64_t written() const { return written_; }

  // Flushes and closes, before the copy is put in place.
  bool finish() {
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return synced && closed;
  }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t written_ = 0;
};

// Moves `from` to `to` unless `to` exists. Hard links first; file systems without them (FAT on
// removable media) get a rename that refuses to replace, where the kernel offers one.
bool placeWithoutReplacing(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  // Only the errors that mean the file system has no hard links go on to the rename paths; EEXIST
  // and every other error are reported as they are.
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL here means RENAME_NOREPLACE is not offered, so existence is checked by hand and errno
  // is set to EEXIST to match the link path.
  if (errno != EINVAL) return false;
  if (::access(to.c_str(), F_OK) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool fail(std::string& error, const std::string& text) {
  error = text;
  return false;
}

}  // namespace

bool repairRecording(const std::string& source, const std::string& output, RepairResult& result,
                     std::string& error) {
  result = RepairResult();
  // Any result other than "does not exist" refuses the output, including an access failure for
  // another reason.
  if (::access(output.c_str(), F_OK) == 0 || errno != ENOENT) return fail(error, kOutputExists + output);
  PcvReader reader;
  if (!reader.openReadable(source, result.damage)) return fail(error, reader.error());
  // The trailer stores the frame count in four bytes.
  if (reader.frameCount() > std::numeric_limits<uint32_t>::max()) return fail(error, kTooManyFrames);

  TemporaryFile copy(output + ".partial-" + std::to_string(::getpid()));
  if (!copy.isOpen()) return fail(error, kWriteFailed + output + "（" + std::strerror(errno) + "）");
  std::vector<uint8_t> bytes;
  if (!reader.readSegmentHeader(bytes)) return fail(error, kReadFailed);
  if (!copy.write(bytes)) return fail(error, kWriteFailed + copy.path());
  std::vector<uint8_t> index;
  index.reserve(reader.frameCount() * 8 + 24);
  for (size_t i = 0; i < reader.frameCount(); ++i) {
    // Each entry is the offset where that frame's record starts. With the 16-byte header and
    // frames of 100 and 50 bytes, the entries are 16 and 116, the table starts at 166 and the file
    // ends at 166 + 16 + 24 = 206.
    appendLittleEndian(index, copy.written(), 8);
    if (!reader.readFrameRecord(i, bytes)) return fail(error, kReadFailed);
    if (!copy.write(bytes)) return fail(error, kWriteFailed + copy.path());
  }
  // The trailer points back at the start of the offset table, which directly follows the last
  // frame.
  const uint64_t indexOffset = copy.written();
  index.insert(index.end(), {'K', 'V', 'I', 'D', 'X', '2', 0, 0});
  appendLittleEndian(index, indexOffset, 8);
  appendLittleEndian(index, reader.frameCount(), 4);
  appendLittleEndian(index, 1, 4);
  if (!copy.write(index) || !copy.finish()) return fail(error, kWriteFailed + copy.path());
  if (!placeWithoutReplacing(copy.path(), output)) {
    return fail(error, (errno == EEXIST ? kOutputExists : kWriteFailed) + output);
  }
  result.framesKept = reader.frameCount();
  result.bytesDropped = result.damage.bytesLost;
  return true;
}
