#include "tools/descriptor_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "tools/interruption.h"

namespace veltrix::render {
namespace {

// Enough for every header libsndfile probes before it seeks back.
constexpr std::size_t kKeptBytes = 1 << 20;

DescriptorIo& Self(void* self) { return *static_cast<DescriptorIo*>(self); }

}  // namespace

DescriptorIo::DescriptorIo(int descriptor) : descriptor_(descriptor) {
  // Only a regular file at its start, not opened for appending, is used as a file: libsndfile
  // seeks to offset 0 to write a header, which would land elsewhere in a file redirected with
  // >> or one a shell has already read from.
  struct stat status {};
  const int flags = fcntl(descriptor, F_GETFL);
  seekable_ = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && flags >= 0 &&
              (flags & O_APPEND) == 0 && lseek(descriptor, 0, SEEK_CUR) == 0;
}

SF_VIRTUAL_IO* DescriptorIo::Callbacks() {
  static SF_VIRTUAL_IO callbacks{&Length, &Seek, &Read, &Write, &Tell};
  return &callbacks;
}

sf_count_t DescriptorIo::Length(void* self) {
  DescriptorIo& io = Self(self);
  if (io.seekable_) {
    struct stat status {};
    return fstat(io.descriptor_, &status) == 0 ? status.st_size : -1;
  }
  // A stream's length is unknown; headers are taken at their word.
  return std::numeric_limits<sf_count_t>::max() / 2;
}

sf_count_t DescriptorIo::Seek(sf_count_t offset, int whence, void* self) {
  DescriptorIo& io = Self(self);
  if (io.seekable_) return lseek(io.descriptor_, offset, whence);
  sf_count_t target = -1;
  if (whence == SEEK_SET) target = offset;
  if (whence == SEEK_CUR) target = io.position_ + offset;
  if (target < 0) return -1;
  if (io.writing_) return target == io.position_ ? target : -1;
  const bool withinKept = target <= static_cast<sf_count_t>(io.kept_.size()) &&
                          io.consumed_ == static_cast<sf_count_t>(io.kept_.size());
  if (withinKept || target == io.position_) {
    io.position_ = target;
    return target;
  }
  // Forward, within the bytes that are kept: readers that look past the audio for trailing
  // chunks are refused beyond them, so that they come back to the audio while it can still be
  // read.
  if (target > io.position_ && io.position_ >= io.consumed_ &&
      target <= static_cast<sf_count_t>(kKeptBytes)) {
    char discard[4096];
    while (io.position_ < target) {
      const sf_count_t step =
          std::min<sf_count_t>(target - io.position_, static_cast<sf_count_t>(sizeof discard));
      const sf_count_t got = Read(discard, step, self);
      if (got <= 0) return -1;
    }
    return target;
  }
  return -1;
}

sf_count_t DescriptorIo::ReadDescriptor(char* buffer, sf_count_t count) {
  sf_count_t done = 0;
  while (done < count) {
    if (Interrupted()) break;
    const ssize_t got = read(descriptor_, buffer + done, static_cast<std::size_t>(count - done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      lastError_ = errno;
      break;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

sf_count_t DescriptorIo::Read(void* buffer, sf_count_t count, void* self) {
  DescriptorIo& io = Self(self);
  char* bytes = static_cast<char*>(buffer);
  if (io.seekable_) return io.ReadDescriptor(bytes, count);
  sf_count_t done = 0;
  // First what was kept, then fresh bytes from the descriptor.
  if (io.position_ < io.consumed_) {
    const sf_count_t fromKept = std::min(count, io.consumed_ - io.position_);
    std::memcpy(bytes, io.kept_.data() + io.position_, static_cast<std::size_t>(fromKept));
    done = fromKept;
    io.position_ += fromKept;
  }
  if (done < count) {
    const sf_count_t got = io.ReadDescriptor(bytes + done, count - done);
    if (io.consumed_ == static_cast<sf_count_t>(io.kept_.size()) && io.kept_.size() < kKeptBytes) {
      const std::size_t keep =
          std::min<std::size_t>(static_cast<std::size_t>(got), kKeptBytes - io.kept_.size());
      io.kept_.insert(io.kept_.end(), bytes + done, bytes + done + keep);
    }
    io.consumed_ += got;
    io.position_ += got;
    done += got;
  }
  return done;
}

sf_count_t DescriptorIo::Write(const void* buffer, sf_count_t count, void* self) {
  DescriptorIo& io = Self(self);
  const char* bytes = static_cast<const char*>(buffer);
  io.writing_ = true;
  sf_count_t done = 0;
  while (done < count) {
    if (Interrupted()) break;
    const ssize_t wrote =
        write(io.descriptor_, bytes + done, static_cast<std::size_t>(count - done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      io.lastError_ = wrote < 0 ? errno : EIO;
      break;
    }
    done += wrote;
  }
  if (!io.seekable_) io.position_ += done;
  return done;
}

sf_count_t DescriptorIo::Tell(void* self) {
  DescriptorIo& io = Self(self);
  return io.seekable_ ? lseek(io.descriptor_, 0, SEEK_CUR) : io.position_;
}

}  // namespace veltrix::render
