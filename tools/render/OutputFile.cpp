#include "tools/render/OutputFile.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace OutputFile
{
namespace
{
// The temporary files that exist right now. The lock is held from a file's
// creation until it is registered, and from its rename or removal until it is
// not, so the signal thread never misses one nor removes a committed one.
std::mutex registryLock;
std::vector<std::string>& registry()
{
    static std::vector<std::string> paths;
    return paths;
}

const int cleanedSignals[] = { SIGINT, SIGTERM, SIGHUP };

// The signals to act on: those the process was not started to ignore (as nohup
// ignores SIGHUP, and a shell SIGINT for a job in the background).
sigset_t cleanedSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int s : cleanedSignals)
    {
        struct sigaction current;
        if (sigaction(s, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&set, s);
    }
    return set;
}

[[noreturn]] void signalThread(sigset_t set)
{
    int signal = 0;
    while (sigwait(&set, &signal) != 0)
    {
    }
    registryLock.lock(); // held until the process ends: nothing is created after this
    for (const auto& path : registry())
        ::unlink(path.c_str());
    // The default action ends the process as the signal would have, so that the
    // caller sees the signal in the exit status.
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    _exit(128 + signal);
}

juce::String describe(int error)
{
    return juce::String(std::strerror(error));
}

// A name for the temporary file of `fileName` that fits in a folder entry
// (NAME_MAX 255 bytes) however long the target's name is, and that nobody can
// predict: a hidden name from the target's, cut at a character boundary, and 60
// random bits.
std::string temporaryName(const std::string& fileName)
{
    constexpr size_t nameMax = 255;
    static const char digits[] = "0123456789abcdefghijklmnopqrstuv";
    std::random_device random;
    std::string suffix = ".";
    for (int i = 0; i < 2; ++i)
    {
        auto bits = random();
        for (int j = 0; j < 6; ++j, bits >>= 5)
            suffix += digits[bits & 31];
    }
    suffix += ".partial";

    size_t keep = std::min(fileName.size(), nameMax - 1 - suffix.size());
    while (keep > 0 && keep < fileName.size() && (fileName[keep] & 0xc0) == 0x80)
        --keep;
    return "." + fileName.substr(0, keep) + suffix;
}
} // namespace

void handleSignals()
{
    std::signal(SIGXFSZ, SIG_IGN);
    auto set = cleanedSet();
    const bool any = std::any_of(std::begin(cleanedSignals), std::end(cleanedSignals), [&](int s) { return sigismember(&set, s) == 1; });
    if (! any)
        return;
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(signalThread, set).detach();
}

juce::String refusal(const juce::File& file, const juce::String& name)
{
    struct stat info;
    if (::stat(file.getFullPathName().toRawUTF8(), &info) != 0)
        return {};
    if (S_ISDIR(info.st_mode))
        return name + " is a folder; give the output a file name";
    if (! S_ISREG(info.st_mode))
        return name + " is not a regular file (a device, a pipe or a socket); the output must be a file";
    return {};
}

bool sameFile(const juce::File& a, const juce::File& b)
{
    struct stat first, second;
    return ::stat(a.getFullPathName().toRawUTF8(), &first) == 0 && ::stat(b.getFullPathName().toRawUTF8(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

class Pending::Stream : public juce::OutputStream
{
public:
    explicit Stream(Pending& pending) : owner(pending) {}
    void flush() override { owner.flushBuffer(); }
    bool setPosition(juce::int64 position) override { return owner.seek(position); }
    juce::int64 getPosition() override { return owner.position(); }
    bool write(const void* data, size_t bytes) override { return owner.write(data, bytes); }

private:
    Pending& owner;
};

Pending::Pending(const juce::File& targetFile, const juce::String& displayName) : target(targetFile), name(displayName) {}

Pending::~Pending()
{
    if (! committed)
        discard();
}

juce::String Pending::open()
{
    const std::string folder = target.getParentDirectory().getFullPathName().toStdString();
    const std::string fileName = target.getFileName().toStdString();
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        std::lock_guard<std::mutex> lock(registryLock);
        const auto candidate = folder + "/" + temporaryName(fileName);
        // Exclusive: never an existing file, and never through a link planted there.
        fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
        {
            path = candidate;
            registry().push_back(path);
            buffer.resize(1 << 20);
            return {};
        }
        if (errno != EEXIST && errno != EINTR)
            return "cannot write " + name + ": " + describe(errno);
    }
    return "cannot write " + name + ": no unused temporary name in its folder";
}

std::unique_ptr<juce::OutputStream> Pending::stream()
{
    return std::make_unique<Stream>(*this);
}

juce::String Pending::failure() const
{
    return error != 0 ? describe(error) : juce::String();
}

bool Pending::writeAll(const char* data, size_t bytes)
{
    while (bytes > 0 && error == 0)
    {
        const auto done = ::write(fd, data, bytes);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
        {
            error = done < 0 ? errno : EIO;
            break;
        }
        data += done;
        bytes -= (size_t) done;
        filePosition += done;
    }
    return error == 0;
}

bool Pending::flushBuffer()
{
    if (fd < 0)
        return false;
    const bool ok = writeAll(buffer.data(), used);
    used = 0;
    return ok;
}

bool Pending::write(const void* data, size_t bytes)
{
    if (fd < 0 || error != 0)
        return false;
    if (used + bytes > buffer.size() && ! flushBuffer())
        return false;
    if (bytes >= buffer.size())
        return writeAll(static_cast<const char*>(data), bytes);
    std::memcpy(buffer.data() + used, data, bytes);
    used += bytes;
    return true;
}

bool Pending::seek(juce::int64 to)
{
    if (! flushBuffer())
        return false;
    if (::lseek(fd, (off_t) to, SEEK_SET) < 0)
    {
        error = errno;
        return false;
    }
    filePosition = to;
    return true;
}

juce::String Pending::commit()
{
    if (fd < 0)
        return "cannot write " + name + ": the file was not created";
    flushBuffer();
    // Some file systems report a full disk or a lost connection only here.
    if (error == 0 && ::fsync(fd) != 0 && errno != EINVAL)
        error = errno;
    if (::close(fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    fd = -1;
    if (error != 0)
        return "cannot write " + name + ": " + describe(error);

    // Checked again: something may have taken the name since the run began.
    if (const auto problem = refusal(target, name); problem.isNotEmpty())
        return problem;
    std::lock_guard<std::mutex> lock(registryLock);
    if (std::rename(path.c_str(), target.getFullPathName().toRawUTF8()) != 0)
        return "cannot write " + name + ": " + describe(errno);
    auto& paths = registry();
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
    committed = true;
    return {};
}

void Pending::discard()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    if (path.empty())
        return;
    std::lock_guard<std::mutex> lock(registryLock);
    ::unlink(path.c_str());
    auto& paths = registry();
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
}
} // namespace OutputFile
