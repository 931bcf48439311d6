// aout and aerr over write(2). No stdio or iostreams: the client is linked
// statically and should start fast and stay small.
//
// Both streams are constant-initialized and never destroyed, so they work in
// static constructors and destructors of any translation unit. The first
// print registers an exit handler that writes out what is pending; whatever
// is printed after that handler ran goes out unbuffered.
#include "TextOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ThreadSafety.h"

namespace ipc {

namespace {

constexpr int STDIN_FD = 0;
constexpr int STDOUT_FD = 1;
constexpr int STDERR_FD = 2;
constexpr size_t OUT_BUFFER_SIZE = 4096;
// Longer error lines go out in pieces of this size.
constexpr size_t ERR_LINE_SIZE = 4096;
// uint32_t has at most 10 decimal digits.
constexpr size_t UINT32_DIGITS = 10;

// Writes all of the text, resuming after signals and partial writes. Returns
// 0, or the errno of the write that failed (a closed pipe, a full disk, a
// closed descriptor). errno is kept as the caller had it.
int writeFully(int fd, const char* text, size_t length) {
    const int savedErrno = errno;
    int failure = 0;
    while (length > 0 && failure == 0) {
        ssize_t written = ::write(fd, text, length);
        if (written > 0) {
            text += written;
            length -= static_cast<size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // An inherited non-blocking descriptor: wait until it takes more.
            pollfd waitFor{fd, POLLOUT, 0};
            if (poll(&waitFor, 1, -1) < 0 && errno != EINTR) failure = errno;
        } else {
            failure = written < 0 ? errno : EIO;
        }
    }
    errno = savedErrno;
    return failure;
}

void registerExitFlush();

class StandardOutput final : public TextOutput {
  public:
    constexpr StandardOutput() = default;

    void print(const char* text, size_t length) override {
        if (length == 0) return;
        MutexLock lock(mutex_);
        if (mode_ == Mode::UNDECIDED) {
            const int savedErrno = errno;
            mode_ = isatty(STDOUT_FD) ? Mode::LINE : Mode::BLOCK;
            errno = savedErrno;
            registerExitFlush();
        }
        if (mode_ == Mode::DIRECT) {
            writeLocked(text, length);
            return;
        }
        if (length > OUT_BUFFER_SIZE - used_) {
            flushLocked();
            if (length >= OUT_BUFFER_SIZE) {
                writeLocked(text, length);
                return;
            }
        }
        memcpy(buffer_ + used_, text, length);
        used_ += length;
        if (used_ == OUT_BUFFER_SIZE || (mode_ == Mode::LINE && memchr(text, '\n', length))) {
            flushLocked();
        }
    }

    // OK, or the negative errno of the first write that failed.
    status_t flush() {
        MutexLock lock(mutex_);
        flushLocked();
        return -failure_;
    }

    // From now on every print is written at once.
    void flushForExit() {
        MutexLock lock(mutex_);
        flushLocked();
        mode_ = Mode::DIRECT;
    }

  private:
    enum class Mode : uint8_t {
        UNDECIDED,  // nothing printed yet; isatty is asked on first use
        BLOCK,      // written when the buffer fills
        LINE,       // a terminal: also written at each newline
        DIRECT,     // exiting: unbuffered
    };

    void flushLocked() REQUIRES(mutex_) {
        if (used_ == 0) return;
        writeLocked(buffer_, used_);
        used_ = 0;
    }

    // After a failure nothing more is written: what arrived stays a prefix
    // of what was printed, never one with a hole in it.
    void writeLocked(const char* text, size_t length) REQUIRES(mutex_) {
        if (failure_ == 0) failure_ = writeFully(STDOUT_FD, text, length);
    }

    Mutex mutex_;
    Mode mode_ GUARDED_BY(mutex_) = Mode::UNDECIDED;
    int failure_ GUARDED_BY(mutex_) = 0;  // the errno of the first failed write
    size_t used_ GUARDED_BY(mutex_) = 0;
    char buffer_[OUT_BUFFER_SIZE] GUARDED_BY(mutex_) = {};
};

class StandardError final : public TextOutput {
  public:
    constexpr StandardError() = default;

    void print(const char* text, size_t length) override {
        if (length == 0) return;
        MutexLock lock(mutex_);
        registerExitFlush();
        while (length > 0) {
            const auto* newline = static_cast<const char*>(memchr(text, '\n', length));
            const size_t piece = newline ? static_cast<size_t>(newline - text) + 1 : length;
            if (piece > ERR_LINE_SIZE - used_) {
                flushLocked();
                if (piece >= ERR_LINE_SIZE) {
                    emit(text, piece);
                    text += piece;
                    length -= piece;
                    continue;
                }
            }
            memcpy(line_ + used_, text, piece);
            used_ += piece;
            if (newline) flushLocked();
            text += piece;
            length -= piece;
        }
        if (exiting_) flushLocked();
    }

    // Writes out an unfinished line; from now on nothing waits for a newline.
    void flushForExit() {
        MutexLock lock(mutex_);
        flushLocked();
        exiting_ = true;
    }

  private:
    void flushLocked() REQUIRES(mutex_) {
        if (used_ == 0) return;
        emit(line_, used_);
        used_ = 0;
    }

    // Standard output comes first, so that both read in order when they
    // share a file or a terminal.
    static void emit(const char* text, size_t length);

    Mutex mutex_;
    bool exiting_ GUARDED_BY(mutex_) = false;
    size_t used_ GUARDED_BY(mutex_) = 0;
    char line_[ERR_LINE_SIZE] GUARDED_BY(mutex_) = {};
};

// Keeps a constant-initialized object alive through static destruction.
template <typename T>
union NoDestroy {
    constexpr NoDestroy() : value() {}
    constexpr ~NoDestroy() {}
    T value;
};

constinit NoDestroy<StandardOutput> standardOutput;
constinit NoDestroy<StandardError> standardError;

void StandardError::emit(const char* text, size_t length) {
    standardOutput.value.flush();
    // A failure here has nowhere left to be reported.
    writeFully(STDERR_FD, text, length);
}

void flushAtExit() {
    standardOutput.value.flushForExit();
    standardError.value.flushForExit();
}

constinit std::atomic<bool> exitFlushRegistered{false};

void registerExitFlush() {
    if (!exitFlushRegistered.exchange(true, std::memory_order_relaxed)) atexit(flushAtExit);
}

}  // namespace

constinit TextOutput& aout = standardOutput.value;
constinit TextOutput& aerr = standardError.value;

TextOutput& operator<<(TextOutput& out, const char* text) {
    if (text) out.print(text, strlen(text));
    return out;
}

TextOutput& operator<<(TextOutput& out, uint32_t number) {
    char digits[UINT32_DIGITS];
    char* end = std::to_chars(digits, digits + UINT32_DIGITS, number).ptr;
    out.print(digits, static_cast<size_t>(end - digits));
    return out;
}

TextOutput& endl(TextOutput& out) {
    out.print("\n", 1);
    return out;
}

status_t flushStandardOutput() {
    return standardOutput.value.flush();
}

int finishStandardOutput(int exitStatus, int failureStatus, status_t* writeError) {
    const status_t written = flushStandardOutput();
    *writeError = written == -EPIPE ? OK : written;
    return written == OK ? exitStatus : failureStatus;
}

status_t reserveStandardDescriptors() {
    for (int fd = STDIN_FD; fd <= STDERR_FD; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor, so fd itself: the ones below are open.
        // Read-only, so that a write to it still fails with EBADF.
        const int stand = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (stand < 0) return -errno;
        if (stand != fd) {
            close(stand);
            return -EBADF;
        }
    }
    return OK;
}

}  // namespace ipc
