#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// File handling the resource generators share. Single-threaded programs.
namespace ToolFiles
{
// Replaces `path` with `size` bytes: written to a fresh temporary file beside
// it (O_EXCL, not following links), every write checked, flushed to disk and
// closed, and only then renamed over the old file. Refuses a target that exists
// and is not a regular file (a link, a device, a pipe). On failure the old file
// is untouched and no temporary is left. Returns an empty string or the reason.
std::string replaceFile(const std::filesystem::path& path, const void* data, size_t size);

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::vector<uint8_t>> readFile(const std::filesystem::path& path);

// A new, empty folder under the system's temporary folder, named after `prefix`.
std::optional<std::filesystem::path> makeTemporaryFolder(const std::string& prefix);
} // namespace ToolFiles
