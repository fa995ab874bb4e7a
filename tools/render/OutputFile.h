#pragma once

// Output files that appear complete or not at all. Each is written to a temporary
// file created exclusively beside it, under a name nobody can guess, and renamed
// over the target only after every write, the flush and the close succeeded. The
// temporary file is removed on failure and on SIGINT, SIGTERM and SIGHUP.

#include <juce_core/juce_core.h>

#include <memory>
#include <string>
#include <vector>

namespace OutputFile
{
// Routes SIGINT, SIGTERM and SIGHUP to a thread that removes the pending files
// before the signal ends the process, and makes a write beyond the file size
// limit fail as an error (SIGXFSZ ignored). Called first in main, before any
// other thread exists, so that every thread inherits the blocked signals.
void handleSignals();

// Why `file` cannot be written as an output, or empty. A name that does not exist
// yet, or a regular file (which is replaced), is fine; so is a symbolic link that
// leads nowhere (the link itself is replaced). `name` is the path as given.
juce::String refusal(const juce::File& file, const juce::String& name);

// Whether two paths lead to the same file: one path, a symbolic link to it or a
// hard link. False when either does not exist.
bool sameFile(const juce::File& a, const juce::File& b);

class Pending
{
public:
    Pending(const juce::File& target, const juce::String& name);
    ~Pending(); // removes the temporary file unless committed

    // Creates the temporary file: an empty result when it is open, else the message.
    juce::String open();

    // A stream into the temporary file for a writer to own. It buffers; the first
    // failure is kept, and every write after it fails too.
    std::unique_ptr<juce::OutputStream> stream();

    // The cause of the first failed write, or empty.
    juce::String failure() const;

    // Flushes, syncs and closes the file and renames it over the target: an empty
    // result when the target holds the complete file, else the message.
    juce::String commit();

private:
    class Stream;
    bool write(const void* data, size_t bytes);
    bool flushBuffer();
    bool writeAll(const char* data, size_t bytes);
    bool seek(juce::int64 position);
    juce::int64 position() const { return filePosition + (juce::int64) used; }
    void discard();

    const juce::File target;
    const juce::String name;
    std::string path; // of the temporary file
    int fd = -1;
    int error = 0; // errno of the first failure
    std::vector<char> buffer;
    size_t used = 0;
    juce::int64 filePosition = 0;
    bool committed = false;
};
} // namespace OutputFile
