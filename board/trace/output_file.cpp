#include "trace/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace board {
namespace {
constexpr std::size_t kBufferSize = 64 * 1024;
}  // namespace

OutputFile::OutputFile(std::string path, std::string kind) : path_(std::move(path)), kind_(std::move(kind)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw OutputError(kind_ + ": cannot open \"" + path_ + "\" for writing: " + std::strerror(errno));
    }
    buffer_.reserve(kBufferSize);
}

OutputFile::~OutputFile() {
    if (fd_ < 0) return;
    drain();
    ::close(fd_);
}

void OutputFile::write(std::string_view text) {
    if (!error_.empty()) return;
    if (fd_ < 0) {
        error_ = "written after it was closed";
        return;
    }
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
    buffer_.clear();
}

void OutputFile::put_out(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size() && error_.empty()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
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
    if (::close(fd_) != 0 && error_.empty()) error_ = std::strerror(errno);
    fd_ = -1;
    if (!error_.empty()) fail();
}

}  // namespace board
