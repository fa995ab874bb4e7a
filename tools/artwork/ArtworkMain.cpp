// Draws the editor's pictures into a folder, or checks that the committed ones are
// exactly what this generator draws.
//
//   sferavox-artwork <output folder>
//   sferavox-artwork --check <folder with the committed pictures>
//   sferavox-artwork --icons <theme folder>   (the application icon, made at build
//                                             time: <folder>/<n>x<n>/apps/sferavox-hd.png
//                                             and scalable/apps/sferavox-hd.svg)

#include "Artwork.h"

#include <iostream>

namespace
{
// Null means the font file could not be read or was empty, which main reports before ending with
// exit code 1.
juce::Typeface::Ptr loadRoboto()
{
    juce::MemoryBlock data;
    if (! juce::File(SFERAVOX_ROBOTO_FONT).loadFileAsData(data) || data.getSize() == 0)
        return nullptr;
    return juce::Typeface::createSystemTypefaceFor(data.getData(), data.getSize());
}

// Writes every picture into folder; returns false if any write fails.
bool generate(const juce::File& folder, const juce::Typeface::Ptr& typeface)
{
    // An existing folder also counts as success, so generating again over earlier output works.
    if (! folder.createDirectory())
        return false;
    for (auto& picture : artwork::allPictures())
    {
        const juce::Image image = picture.draw(typeface);
        // The size is checked before encoding, so a mismatch ends the run with this picture
        // unwritten, while those already written stay in the folder.
        if (image.getWidth() != picture.width || image.getHeight() != picture.height)
        {
            std::cerr << picture.fileName << ": drawn at the wrong size\n";
            return false;
        }
        const juce::MemoryBlock bytes = artwork::encode(picture, image);
        const juce::File file = folder.getChildFile(picture.fileName);
        if (! file.replaceWithData(bytes.getData(), bytes.getSize()))
        {
            std::cerr << file.getFullPathName() << ": cannot write\n";
            return false;
        }
    }
    return true;
}

// Needs no typeface, so main can call it before the font is loaded. The first failure ends it, and
// icons already written stay.
bool writeIcons(const juce::File& theme)
{
    for (const int size : artwork::appIconSizes())
    {
        const juce::File file = theme.getChildFile(juce::String(size) + "x" + juce::String(size) + "/apps/sferavox-hd.png");
        juce::MemoryBlock bytes;
        juce::MemoryOutputStream stream(bytes, false);
        if (! file.getParentDirectory().createDirectory() ||
            ! juce::PNGImageFormat().writeImageToStream(artwork::drawAppIcon(size), stream))
            return false;
        // Flushing trims the block to the bytes really written. Before that, bytes.getSize() can
        // include spare room the stream reserved while growing, which would end up in the file.
        stream.flush();
        if (! file.replaceWithData(bytes.getData(), bytes.getSize()))
        {
            std::cerr << file.getFullPathName() << ": cannot write\n";
            return false;
        }
    }
    const juce::File svg = theme.getChildFile("scalable/apps/sferavox-hd.svg");
    // The two false arguments give UTF-8 without a byte order mark, and the fixed "\n" keeps the
    // file the same on every platform.
    if (! svg.getParentDirectory().createDirectory() || ! svg.replaceWithText(artwork::appIconSvg(), false, false, "\n"))
    {
        std::cerr << svg.getFullPathName() << ": cannot write\n";
        return false;
    }
    return true;
}

// Returns the process exit code: 0 if every picture matches byte for byte, 1 if one differs or
// generating fails. The loop goes on after a difference, so one run names them all.
int check(const juce::File& committed, const juce::Typeface::Ptr& typeface)
{
    const juce::TemporaryFile temporary;
    // Only a unique path so far; generate creates it as a folder.
    const juce::File folder = temporary.getFile();
    if (! generate(folder, typeface))
        return 1;

    int differences = 0;
    for (auto& picture : artwork::allPictures())
    {
        juce::MemoryBlock fresh, stored;
        folder.getChildFile(picture.fileName).loadFileAsData(fresh);
        // A committed picture that is missing or unreadable counts as a difference too. Other
        // files in the committed folder are not looked at.
        if (! committed.getChildFile(picture.fileName).loadFileAsData(stored) || fresh != stored)
        {
            std::cerr << picture.fileName << ": differs from the generator's output\n";
            ++differences;
        }
    }
    // The TemporaryFile destructor can't remove a folder that still has files in it, so the folder
    // is emptied and deleted here.
    folder.deleteRecursively();
    std::cout << (differences == 0 ? "all pictures match\n" : "pictures differ\n");
    return differences == 0 ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    const juce::StringArray args(argv + 1, argc - 1);
    if (args.size() == 2 && args[0] == "--icons")
        return writeIcons(juce::File::getCurrentWorkingDirectory().getChildFile(args[1])) ? 0 : 1;
    const bool checking = args.size() == 2 && args[0] == "--check";
    if (! checking && args.size() != 1)
    {
        std::cerr << "usage: sferavox-artwork <output folder> | --check <folder> | --icons <theme folder>\n";
        // Code 2 marks wrong usage, apart from 1 for failed work or differing pictures.
        return 2;
    }

    const juce::Typeface::Ptr roboto = loadRoboto();
    if (roboto == nullptr)
    {
        std::cerr << "cannot read " << SFERAVOX_ROBOTO_FONT << "\n";
        return 1;
    }

    // getChildFile resolves a relative argument against the working directory and takes an
    // absolute path as it is.
    const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile(args[checking ? 1 : 0]);
    if (checking)
        return check(folder, roboto);
    return generate(folder, roboto) ? 0 : 1;
}
