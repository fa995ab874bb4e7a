/*
 * Reads, replaces and creates files for the generators through three independent functions that
 * share no state. Failures come back as return values: a reason text from the replacement, an
 * empty optional from the other two.
 */
#include "ToolFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace ToolFiles
{
namespace fs = std::filesystem;

std::string replaceFile(const fs::path& path, const void* data, size_t size)
{
    struct stat existing
    {
    };
    // lstat looks at a link itself, not its target; a path that does not exist yet passes.
    if (lstat(path.c_str(), &existing) == 0 && ! S_ISREG(existing.st_mode))
        return path.string() + " is not a regular file";

    std::random_device entropy;
    // Same folder as the target, because rename cannot cross file systems.
    const auto temporary = path.parent_path() / ("." + path.filename().string() + "." + std::to_string(entropy()) + ".partial");
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return "cannot create " + temporary.string() + ": " + std::strerror(errno);

    // Call this before close(fd): errno must still be that of the failed call, so the text is also
    // built before unlink.
    const auto fail = [&](const char* what)
    {
        const std::string reason = std::string(what) + " " + temporary.string() + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return reason;
    };
    const auto* bytes = static_cast<const char*>(data);
    // write may take fewer bytes than asked: of 10, if 4 go out, the next call starts at byte 4
    // with 6 left.
    for (size_t done = 0; done < size;)
    {
        const ssize_t written = write(fd, bytes + done, size - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
        {
            const auto reason = fail("cannot write");
            close(fd);
            return reason;
        }
        done += (size_t) written;
    }
    if (fsync(fd) != 0)
    {
        const auto reason = fail("cannot flush");
        close(fd);
        return reason;
    }
    if (close(fd) != 0)
        return fail("cannot close");
    if (rename(temporary.c_str(), path.c_str()) != 0)
        return fail("cannot rename");
    return {};
}

std::optional<std::vector<uint8_t>> readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (! file)
        return std::nullopt;
    std::vector<uint8_t> bytes{ std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
    if (file.bad())
        return std::nullopt;
    return bytes;
}

std::optional<fs::path> makeTemporaryFolder(const std::string& prefix)
{
    std::error_code error;
    std::string pattern = (fs::temp_directory_path(error) / (prefix + "-XXXXXX")).string();
    // error is tested first, so no folder is made from an empty base path; mkdtemp overwrites the
    // X's in pattern with the real name.
    if (error || mkdtemp(pattern.data()) == nullptr)
        return std::nullopt;
    return fs::path(pattern);
}
} // namespace ToolFiles
