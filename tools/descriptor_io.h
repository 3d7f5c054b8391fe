// libsndfile's virtual I/O over an open descriptor, for files, pipes and devices alike.
//
// On a descriptor that cannot seek (a pipe, a FIFO, a terminal) libsndfile's own I/O fails for
// formats whose readers look at the first bytes and then seek back to the start, FLAC among
// them. Here the first bytes read are kept, so seeks within them, and forward seeks, work on
// any descriptor. Reads and writes stop at once when a SIGINT or SIGTERM has arrived; the
// caller then checks Interrupted().
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <vector>

namespace veltrix::render {

class DescriptorIo {
 public:
  // Does not take ownership of `descriptor`.
  explicit DescriptorIo(int descriptor);
  DescriptorIo(const DescriptorIo&) = delete;
  DescriptorIo& operator=(const DescriptorIo&) = delete;

  bool seekable() const { return seekable_; }
  // The callbacks; `this` is their user data.
  static SF_VIRTUAL_IO* Callbacks();
  // errno of the last failed read or write, 0 when none failed.
  int lastError() const { return lastError_; }

 private:
  static sf_count_t Length(void* self);
  static sf_count_t Seek(sf_count_t offset, int whence, void* self);
  static sf_count_t Read(void* buffer, sf_count_t count, void* self);
  static sf_count_t Write(const void* buffer, sf_count_t count, void* self);
  static sf_count_t Tell(void* self);

  sf_count_t ReadDescriptor(char* buffer, sf_count_t count);

  int descriptor_;
  bool seekable_;
  int lastError_ = 0;
  // Non-seekable only: where libsndfile is, the bytes read so far from the start (up to
  // kKeptBytes), and how many bytes have come from the descriptor in all.
  sf_count_t position_ = 0;
  std::vector<char> kept_;
  sf_count_t consumed_ = 0;
  bool writing_ = false;  // a stream written to can only go on where it is
};

}  // namespace veltrix::render
