/*
 * Collects text in a buffer and writes it to a file descriptor; all writing ends in put_out(). The
 * first failure is kept in error_, after which further text is dropped, and flush() and close()
 * throw it. fd_ is -1 once close() has run.
 */
#include "trace/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace board {
namespace {
constexpr std::size_t kBufferSize = 64 * 1024;
// Reserving ahead: steps of the size written so far, within these bounds.
constexpr std::uint64_t kReserveMin = 1 << 20, kReserveMax = 64 << 20;
}  // namespace

OutputFile::OutputFile(std::string path, std::string kind) : path_(std::move(path)), kind_(std::move(kind)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw OutputError(kind_ + ": cannot open \"" + path_ + "\" for writing: " + std::strerror(errno));
    }
    struct stat st{};
    regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    buffer_.reserve(kBufferSize);
}

OutputFile::~OutputFile() {
    if (fd_ < 0) return;
    // Neither call throws on a failed write; they only set error_.
    drain();
    give_back();
    ::close(fd_);
}

void OutputFile::reserve(std::size_t n) {
    if (written_ + n <= reserved_) return;
    // The step grows with the file, within the bounds, plus the bytes now due: with nothing
    // written and n = 65536 it is 1048576 + 65536 = 1114112.
    const std::uint64_t step = std::min(std::max(written_, kReserveMin), kReserveMax) + n;
    // Only a help: a file system that cannot reserve is written without it.
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(written_), static_cast<off_t>(step)) != 0) {
        reserve_ = false;
        return;
    }
    reserved_ = written_ + step;
}

void OutputFile::give_back() {
    if (reserved_ == 0) return;
    reserved_ = 0;
    // Truncating to the size the file has frees the blocks past its end.
    struct stat st{};
    // Reserving kept the file's size unchanged, so st_size is the end of the data and the cut
    // loses none of it.
    if (::fstat(fd_, &st) == 0 && ::ftruncate(fd_, st.st_size) != 0 && error_.empty()) error_ = std::strerror(errno);
}

void OutputFile::write(std::string_view text) {
    if (!error_.empty()) return;
    if (fd_ < 0) {
        error_ = "written after it was closed";
        return;
    }
    // Only with an empty buffer: otherwise this text would land ahead of text still waiting.
    if (buffer_.empty() && text.size() >= kBufferSize) {
        // Large enough to go to the file as it is.
        put_out(text);
        return;
    }
    buffer_.append(text);
    if (buffer_.size() >= kBufferSize) drain();
}

void OutputFile::write_through(std::string_view text) {
    if (!error_.empty()) return;
    if (fd_ < 0) {
        error_ = "written after it was closed";
        return;
    }
    drain();
    put_out(text);
}

void OutputFile::drain() {
    put_out(buffer_);
    // Cleared even after a failure: unwritten text is dropped, not retried.
    buffer_.clear();
}

void OutputFile::put_out(std::string_view text) {
    if (reserve_ && !text.empty()) reserve(text.size());
    std::size_t done = 0;
    // A write may take only part: if 100 of 300 bytes go out, the next call starts at byte 100
    // with 200 left.
    while (done < text.size() && error_.empty()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            written_ += static_cast<std::uint64_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            error_ = n < 0 ? std::strerror(errno) : "the file took no more bytes";
        }
    }
}

void OutputFile::fail() const { throw OutputError(kind_ + ": cannot write \"" + path_ + "\": " + error_); }

void OutputFile::flush() {
    if (fd_ >= 0) drain();
    if (!error_.empty()) fail();
}

void OutputFile::close() {
    if (fd_ < 0) {
        if (!error_.empty()) fail();
        return;
    }
    drain();
    give_back();
    if (::close(fd_) != 0 && error_.empty()) error_ = std::strerror(errno);
    // Reset before fail() can throw, so that the destructor does not close the descriptor again.
    fd_ = -1;
    if (!error_.empty()) fail();
}

}  // namespace board
